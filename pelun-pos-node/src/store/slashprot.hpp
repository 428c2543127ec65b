// Slashing protection: the validator's signing watermarks in slashing_protection.bin. A watermark is
// made durable (temporary file, fsync, rename, directory fsync) before the signature it guards exists.
//
// File: magic "PNSKSLP1" (unbound, 76 bytes) or "PNSKSLP2" (bound, 140 bytes), version u32, the four
// watermarks u64 (2^64-1 for none), for bound records the key hash and network digest (32 bytes each),
// then the first 32 bytes of SHAKE256 over everything before.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/attestation.hpp"
#include "pelun-pos-node/src/store/env.hpp"

namespace pelun_pos::slashprot {

using pelun::ByteView;
using pelun::Bytes;
using pelun::Hash32;
using pelun::IoError;
using pelun::Result;
using pelun::Unit;

inline constexpr std::size_t UNBOUND_LEN = 76;
inline constexpr std::size_t BOUND_LEN = 140;

struct SlashingWatermarks {
    std::optional<std::uint64_t> last_proposed_slot;
    std::optional<std::uint64_t> last_attested_slot;
    std::optional<std::uint64_t> last_source_epoch;
    std::optional<std::uint64_t> last_target_epoch;
    bool operator==(const SlashingWatermarks&) const = default;
};

// The validator key (SHA3-256 of its enveloped public key) and network (digest of the manifest file)
// a record belongs to.
struct Binding {
    Hash32 key_hash{};
    Hash32 network{};
    bool operator==(const Binding&) const = default;
};

// Why signing was refused.
struct Refusal {
    enum class Kind { Proposal, AttestSlot, TargetEpoch, SourceEpoch, NotDurable };
    Kind kind = Kind::NotDurable;
    std::uint64_t asked = 0;  // the slot or epoch asked for
    std::uint64_t last = 0;   // the stored watermark
    IoError io;               // NotDurable only
    std::string to_string() const;
};

// Signs a 32-byte digest with enveloped hybrid secret key bytes (tests put a fake in its place).
using Signer = std::function<Result<Bytes, std::string>(ByteView secret_key, const Hash32& message)>;
// The hybrid scheme's signing operation (pelun_crypto::crypto::sign).
Signer default_signer();

class SlashingProtection {
public:
    // Creates dir when missing and loads the record. A missing file means no watermarks; a corrupt one,
    // or one bound to another key or network, is refused (invalid data).
    static Result<SlashingProtection, IoError> open_with(const std::string& dir, std::optional<Binding> expected,
                                                         env::Env& e = env::posix_env(),
                                                         Signer sign = default_signer());

    // Durably replaces the file with next, then adopts next in memory. On failure nothing changes.
    Result<Unit, Refusal> commit(const SlashingWatermarks& next);

    // Signs a block proposal's signing root unless a block at this slot or later was already signed.
    Result<Bytes, Refusal> guard_proposal(std::uint64_t slot, ByteView secret_key, const Hash32& signing_root);
    // Signs the vote's signing root unless it repeats or contradicts an earlier vote.
    Result<Bytes, Refusal> guard_attestation(const pelun_pos_committee::attestation::AttestationData& data,
                                             ByteView secret_key);

    const SlashingWatermarks& watermarks() const { return watermarks_; }
    const std::optional<Binding>& binding() const { return binding_; }
    const std::string& path() const { return path_; }

private:
    SlashingProtection() = default;
    // The checks and commit of guard_attestation, then the signature over signing_root.
    Result<Bytes, Refusal> guard_vote(std::uint64_t slot, std::uint64_t source_epoch, std::uint64_t target_epoch,
                                      ByteView secret_key, const Hash32& signing_root);
    Bytes sign_root(ByteView secret_key, const Hash32& root) const;

    SlashingWatermarks watermarks_;
    std::string path_;
    std::string dir_;
    std::optional<Binding> binding_;
    env::Env* env_ = nullptr;
    Signer sign_;
};

}  // namespace pelun_pos::slashprot
