// The genesis manifest ("PNSKMAN1", "PNSKMAN2" bound), its loader and network digest, the genesis
// identity (mix, header id, cached state root), the supply check, the genesis state and the
// carryover snapshot reader.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/header.hpp"
#include "pelun-pos-committee/src/transition/eutxo.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-node/src/codec.hpp"

namespace pelun_pos::genesis {

using pelun::Bytes;
using pelun::Hash32;
using pelun::IoError;
using pelun::Result;
using pelun::u128;
using pelun_pos_committee::state_root::EutxoEntry;
using pelun_pos_committee::transition::CommittedState;

inline constexpr std::uint32_t MAX_VALIDATORS = 1'000'000;
inline constexpr std::uint32_t MAX_ALLOCATIONS = 64;
inline constexpr std::size_t MIN_HYBRID_PUBKEY_BYTES = 1957;
inline constexpr u128 ISSUED_SUPPLY_SAT = 5'714'640'000'000'000'000ull;
inline constexpr u128 HARD_CAP_SAT = 10'000'000'000'000'000'000ull;
inline constexpr u128 GENESIS_BASE_FEE = 10;

struct ManifestValidator {
    std::uint32_t index = 0;
    u128 stake_sat = 0;
    Hash32 randao_commitment{};
    Bytes pubkey;
    Bytes withdrawal_credentials;
    u128 commission_bps = 0;
    bool operator==(const ManifestValidator&) const = default;
};

struct GenesisAllocation {
    std::uint8_t kind = 0;
    Hash32 script_hash{};
    u128 amount_sat = 0;  // below 2^64
    std::uint64_t txid_nonce = 0;
    bool operator==(const GenesisAllocation&) const = default;
};

struct CarryoverCommitment {
    Hash32 file_digest{};
    Hash32 set_root{};
    std::uint64_t entry_count = 0;
    u128 total_sat = 0;
    bool operator==(const CarryoverCommitment&) const = default;
};

// What ingestion found in a snapshot that matched its commitment.
struct CarryoverReport {
    std::uint64_t entry_count = 0;
    u128 carried_total_sat = 0;  // after the x100/21 split
    u128 pre_split_sum_sat = 0;
    u128 remainder_sat = 0;
    Hash32 set_root{};
};

struct CarryoverError {
    enum class Tag : std::uint8_t { Io = 0, Line = 1, FileDigest = 2, SetRoot = 3, EntryCount = 4, Total = 5, NotCommitted = 6 };
    Tag tag = Tag::Io;
    IoError io;               // Io
    std::uint64_t line = 0;   // Line
    std::string message;      // Line
    Hash32 computed{}, committed{};             // FileDigest, SetRoot
    std::uint64_t file_count = 0, committed_count = 0;  // EntryCount
    u128 file_total = 0, committed_total = 0;           // Total

    std::string text() const;
};

// A failure to build the genesis state; the text says why.
struct GenesisError {
    std::string text;
};

// A once-initialised root: the first caller computes it while others wait; copies carry the value.
class OnceRoot {
public:
    OnceRoot() = default;
    OnceRoot(const OnceRoot& o) : v_(o.get()) {}
    OnceRoot& operator=(const OnceRoot& o) {
        if (this != &o) {
            auto v = o.get();
            std::lock_guard<std::mutex> l(m_);
            v_ = v;
        }
        return *this;
    }
    std::optional<Hash32> get() const {
        std::lock_guard<std::mutex> l(m_);
        return v_;
    }
    template <class F>
    Result<Hash32, GenesisError> get_or_try_init(F&& compute) const {
        std::lock_guard<std::mutex> l(m_);
        if (v_) return *v_;
        Result<Hash32, GenesisError> r = compute();
        if (r) v_ = *r;
        return r;
    }
    void reset() {
        std::lock_guard<std::mutex> l(m_);
        v_.reset();
    }
    bool operator==(const OnceRoot&) const { return true; }  // a cache: never part of a manifest's value

private:
    mutable std::mutex m_;
    mutable std::optional<Hash32> v_;
};

struct Manifest {
    std::optional<CarryoverCommitment> carryover;
    std::vector<ManifestValidator> validators;
    std::vector<std::uint32_t> cohort;
    std::vector<GenesisAllocation> allocations;
    std::vector<EutxoEntry> carryover_entries;  // filled by ingest_carryover
    std::uint64_t genesis_time_ms = 0;
    std::uint64_t slot_ms = 0;
    OnceRoot cached_root;
    bool bound = false;  // "PNSKMAN2"

    bool operator==(const Manifest&) const = default;

    // (manifest, network digest = SHA3-256 of the file's bytes).
    static Result<std::pair<Manifest, Hash32>, IoError> load(const std::string& path);
    static Result<Manifest, codec::DecodeErr> decode(pelun::ByteView bytes);
    Bytes encode() const;

    Hash32 genesis_mix() const;
    // The genesis block's header: every field zero but the version word, the genesis mix and, for
    // a bound manifest, the genesis state root. genesis_id is BlockId::of this header.
    pelun_pos_committee::header::BlockHeaderV4 genesis_header() const;
    Result<pelun_pos_committee::header::BlockHeaderV4, GenesisError> try_genesis_header() const;
    // The id of the genesis header. For a bound manifest it carries the genesis state root; a
    // manifest whose genesis cannot be built stops the process here (start-up builds the genesis
    // state first and reports the failure itself).
    Hash32 genesis_id() const;
    Result<Hash32, GenesisError> try_genesis_id() const;
    // The root of the genesis state anchored at the provisional header's id, cached.
    Hash32 genesis_state_root() const;
    Result<Hash32, GenesisError> try_genesis_state_root() const;
    // None when the funding is acceptable, else the refusal.
    std::optional<std::string> check_supply() const;

    Result<CommittedState, GenesisError> state_anchored_at(const Hash32& anchor) const;
    Result<CommittedState, GenesisError> genesis_state() const;

    // Reads the snapshot file, checks it against the commitment and, on success, fills
    // carryover_entries (and forgets a cached root computed without them).
    Result<CarryoverReport, CarryoverError> ingest_carryover(const std::string& path);
};

// SHA3-256 of the 77-byte preimage naming an allocation's output.
Hash32 allocation_output_id(const GenesisAllocation& a);

}  // namespace pelun_pos::genesis
