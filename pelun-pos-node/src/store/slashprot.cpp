/*
 * Keeps the validator's slashing-protection watermarks in a small checksummed file, and signs only
 * through guards that check those watermarks and persist them first. open_with reads and validates
 * the record and checks its binding to the expected validator key and network. Each guard compares
 * the request with the watermarks, commits the raised watermarks through a durable file replace,
 * and only then signs. Records come in an unbound and a bound layout, both ending in a SHAKE256
 * checksum of the bytes before it; commit writes the bound layout whenever a binding is held.
 */
#include "common/src/io.hpp"
#include "pelun-pos-node/src/store/slashprot.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <unistd.h>

#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/codec.hpp"

namespace pelun_pos::slashprot {

using pelun::Err;
using pelun::IoKind;

namespace {

// On disk, the largest u64 stands for an empty watermark, and mark reads it back as nullopt.
constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();
constexpr char MAGIC_UNBOUND[] = "PNSKSLP1";
constexpr char MAGIC_BOUND[] = "PNSKSLP2";

Hash32 checksum(ByteView b) {
    Bytes s = pelun_crypto::shake256(b, 32);
    Hash32 h;
    std::copy(s.begin(), s.end(), h.begin());
    return h;
}

// The layout is 8 magic bytes, a u32 version (1 or 2), and the proposed-slot, attested-slot,
// source-epoch and target-epoch watermarks as u64. Bound records then carry the 32-byte key_hash
// and network. Last comes a 32-byte checksum: 8+4+32+32 = 76 bytes unbound, plus 64 = 140 bound.
Bytes encode(const SlashingWatermarks& w, const std::optional<Binding>& binding) {
    Bytes b;
    b.reserve(BOUND_LEN);
    pelun::put_raw(b, pelun::view(std::string_view(binding ? MAGIC_BOUND : MAGIC_UNBOUND, 8)));
    pelun::put_u32(b, binding ? 2 : 1);
    for (auto v : {w.last_proposed_slot, w.last_attested_slot, w.last_source_epoch, w.last_target_epoch})
        pelun::put_u64(b, v.value_or(NONE));
    if (binding) {
        pelun::put_raw(b, binding->key_hash);
        pelun::put_raw(b, binding->network);
    }
    Hash32 c = checksum(b);
    pelun::put_raw(b, c);
    return b;
}

std::optional<std::uint64_t> mark(const std::uint8_t* p) {
    std::uint64_t v = pelun::le64(p);
    if (v == NONE) return std::nullopt;
    return v;
}

// Turns a failed persist into a NotDurable refusal, so the caller gets no signature.
Result<Unit, Refusal> not_durable(IoError e) {
    Refusal r;
    r.kind = Refusal::Kind::NotDurable;
    r.io = std::move(e);
    return Err(std::move(r));
}

Refusal refuse(Refusal::Kind k, std::uint64_t asked, std::uint64_t last) {
    Refusal r;
    r.kind = k;
    r.asked = asked;
    r.last = last;
    return r;
}

}  // namespace

std::string Refusal::to_string() const {
    switch (kind) {
        case Kind::Proposal:
            return fmt::format("slashing protection: refusing to propose for slot {}; slot {} is already signed "
                               "(a second block here is a proposer offence)",
                               asked, last);
        case Kind::AttestSlot:
            return fmt::format("slashing protection: refusing to attest at slot {}; slot {} is already signed",
                               asked, last);
        case Kind::TargetEpoch:
            return fmt::format("slashing protection: refusing to attest to target epoch {}; target epoch {} is "
                               "already signed (double vote)",
                               asked, last);
        case Kind::SourceEpoch:
            return fmt::format("slashing protection: refusing to attest from source epoch {}; source epoch {} is "
                               "already signed (surround vote)",
                               asked, last);
        case Kind::NotDurable:
            return "slashing protection: refusing to sign because the watermark could not be made durable: " +
                   io.message;
    }
    return {};
}

Signer default_signer() {
    // Wraps the pelun_crypto signing call and turns its error into a string.
    return [](ByteView secret_key, const Hash32& message) -> Result<Bytes, std::string> {
        auto sig = pelun_crypto::crypto::sign(secret_key, message);
        if (!sig) return Err(pelun_crypto::crypto::debug_string(sig.error()));
        return std::move(sig).value();
    };
}

Result<SlashingProtection, IoError> SlashingProtection::open_with(const std::string& dir,
                                                                  std::optional<Binding> expected, env::Env& e,
                                                                  Signer sign) {
    // Creating the directory first lets a fresh node write the file later.
    if (auto d = e.create_dirs(dir); !d) return Err(d.error());
    SlashingProtection p;
    p.path_ = env::join(dir, "slashing_protection.bin");
    p.dir_ = dir;
    p.env_ = &e;
    p.sign_ = std::move(sign);

    auto f = e.open(p.path_, env::kRead);
    // A missing file opens with empty watermarks and the expected binding, if any; any other open
    // error is returned.
    if (!f) {
        if (f.error().kind != IoKind::NotFound) return Err(f.error());
        p.binding_ = expected;
        return p;
    }
    // Any valid record is 76 or 140 bytes; read a little more to see a longer file as corrupt.
    std::uint8_t buf[BOUND_LEN + 1];
    std::size_t n = 0;
    // Reads at most BOUND_LEN + 1 = 141 bytes, so any longer file yields n = 141, which matches
    // neither layout.
    while (n < sizeof buf) {
        auto r = (*f)->read(buf + n, sizeof buf - n);
        if (!r) return Err(r.error());
        if (*r == 0) break;
        n += *r;
    }
    // Length, magic and version must all agree with one layout.
    const bool bound = n == BOUND_LEN && std::memcmp(buf, MAGIC_BOUND, 8) == 0 && pelun::le32(buf + 8) == 2;
    const bool unbound = n == UNBOUND_LEN && std::memcmp(buf, MAGIC_UNBOUND, 8) == 0 && pelun::le32(buf + 8) == 1;
    bool ok = bound || unbound;
    if (ok) {
        // The checksum covers every byte except the trailing 32.
        Hash32 c = checksum(ByteView(buf, n - 32));
        ok = std::memcmp(c.data(), buf + n - 32, 32) == 0;
    }
    if (!ok) {
        return Err(IoError{IoKind::InvalidData,
                           fmt::format("{} is corrupt. This node cannot prove which duties it has already signed, "
                                       "so it will not sign. Restore the file from the box's backup (deleting it "
                                       "re-arms double-signing).",
                                       p.path_)});
    }
    // The watermarks begin at offset 12, right after the 8 magic bytes and the 4-byte version.
    p.watermarks_ = SlashingWatermarks{mark(buf + 12), mark(buf + 20), mark(buf + 28), mark(buf + 36)};
    if (unbound) {
        if (expected) {
            pelun::write_line(1, fmt::format("slashing protection: {} is a legacy unbound record; it will be bound to "
                                   "validator key {} / network {} on its next write",
                                   p.path_, codec::hex8(expected->key_hash), codec::hex8(expected->network)));
        }
        // Without an expected binding, an unbound record stays unbound; with one, the next commit
        // writes the bound layout.
        p.binding_ = expected;
        return p;
    }
    Binding stored;
    // key_hash sits at offset 44 and network at 76, right after the four watermarks.
    std::memcpy(stored.key_hash.data(), buf + 44, 32);
    std::memcpy(stored.network.data(), buf + 76, 32);
    // The stored binding is compared only when one is expected; otherwise it is taken as it
    // stands.
    if (expected && !(*expected == stored)) {
        const bool key_differs = expected->key_hash != stored.key_hash;
        const bool net_differs = expected->network != stored.network;
        const char* what = key_differs && net_differs ? "a different validator key AND a different network"
                           : key_differs             ? "a DIFFERENT VALIDATOR KEY"
                                                     : "a DIFFERENT NETWORK";
        return Err(IoError{
            IoKind::InvalidData,
            fmt::format("{} was written for {}: file has validator key {} on network {}, this node is validator "
                        "key {} on network {}. Refusing to sign: another validator's watermarks say nothing about "
                        "what THIS key has signed. If this data dir was restored from another box's backup, "
                        "restore this validator's own slashing_protection.bin (or accept the double-signing risk "
                        "explicitly by removing the file).",
                        p.path_, what, codec::hex8(stored.key_hash), codec::hex8(stored.network),
                        codec::hex8(expected->key_hash), codec::hex8(expected->network))});
    }
    p.binding_ = stored;
    return p;
}

Result<Unit, Refusal> SlashingProtection::commit(const SlashingWatermarks& next) {
    const Bytes record = encode(next, binding_);
    // The file is replaced before the in-memory watermarks change, so a failed write leaves them
    // at the last durable state.
    if (auto r = env::replace_file(*env_, path_ + ".tmp", path_, dir_, record); !r) return not_durable(r.error());
    watermarks_ = next;
    return Unit{};
}

// A signer error ends the process through _exit(1) once stdout is flushed; _exit skips destructors
// and atexit handlers.
Bytes SlashingProtection::sign_root(ByteView secret_key, const Hash32& root) const {
    auto sig = sign_(secret_key, root);
    if (!sig) {
        // A keystore key that the scheme refuses: no signature may come out of it.
        std::fflush(stdout);
        pelun::write_line(2, "FATAL: hybrid signing over a well-formed keystore key cannot fail");
        ::_exit(1);
    }
    return std::move(sig).value();
}

Result<Bytes, Refusal> SlashingProtection::guard_proposal(std::uint64_t slot, ByteView secret_key,
                                                          const Hash32& signing_root) {
    // The slot must be strictly higher: with 10 recorded, slot 10 is refused and slot 11 passes.
    if (watermarks_.last_proposed_slot && *watermarks_.last_proposed_slot >= slot)
        return Err(refuse(Refusal::Kind::Proposal, slot, *watermarks_.last_proposed_slot));
    SlashingWatermarks next = watermarks_;
    next.last_proposed_slot = slot;
    // The watermark is durable before any signature exists, so a crash between the two steps can
    // lose a signature but never leaves one unrecorded.
    if (auto c = commit(next); !c) return Err(c.error());
    return sign_root(secret_key, signing_root);
}

Result<Bytes, Refusal> SlashingProtection::guard_vote(std::uint64_t slot, std::uint64_t source_epoch,
                                                      std::uint64_t target_epoch, ByteView secret_key,
                                                      const Hash32& signing_root) {
    const auto& w = watermarks_;
    // The checks run in this order and the first failure is reported. With 5/2/3 recorded
    // (slot/source/target), slot 6, source 2, target 4 passes, because an equal source is allowed;
    // source 1 is refused as SourceEpoch.
    if (w.last_attested_slot && slot <= *w.last_attested_slot)
        return Err(refuse(Refusal::Kind::AttestSlot, slot, *w.last_attested_slot));
    if (w.last_target_epoch && target_epoch <= *w.last_target_epoch)
        return Err(refuse(Refusal::Kind::TargetEpoch, target_epoch, *w.last_target_epoch));
    if (w.last_source_epoch && source_epoch < *w.last_source_epoch)
        return Err(refuse(Refusal::Kind::SourceEpoch, source_epoch, *w.last_source_epoch));
    SlashingWatermarks next = w;
    next.last_attested_slot = slot;
    next.last_source_epoch = source_epoch;
    next.last_target_epoch = target_epoch;
    if (auto c = commit(next); !c) return Err(c.error());
    return sign_root(secret_key, signing_root);
}

Result<Bytes, Refusal> SlashingProtection::guard_attestation(
    const pelun_pos_committee::attestation::AttestationData& data, ByteView secret_key) {
    // Signs the signing root of the attestation data, after guard_vote has checked and committed
    // its slot and epochs.
    return guard_vote(data.slot, data.source_epoch, data.target_epoch, secret_key, data.signing_root());
}

}  // namespace pelun_pos::slashprot
