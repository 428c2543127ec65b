/*
 * Reads and writes the binary genesis manifest and derives the genesis block from it. decode walks
 * the magic, timing, validators, cohort, an optional carryover commitment and the allocations,
 * bounding counts and reservations by caps or by the bytes left. encode writes the same fields in
 * the same order. The magic decides whether the manifest is bound: only a bound one gets a RANDAO
 * mix derived from its timing and carryover digest, and a state root in its genesis header. Each
 * non-try accessor stops the process when the genesis state cannot be built.
 */
#include "pelun-pos-node/src/chain/genesis.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"
#include "pelun-pos-committee/src/header.hpp"

namespace pelun_pos::genesis {

using codec::DecodeErr;
using pelun::ByteView;
using pelun::Err;

namespace {

constexpr std::string_view MAGIC_V1 = "PNSKMAN1";
constexpr std::string_view MAGIC_V2 = "PNSKMAN2";
// Index, stake and RANDAO commitment: the part of a validator record that is read without
// per-field checks once this many bytes remain.
constexpr std::size_t VALIDATOR_FIXED = 4 + 16 + 32;
// kind, script hash, amount and nonce: 1 + 32 + 16 + 8 bytes.
constexpr std::size_t ALLOCATION_BYTES = 57;
// File digest, set root, entry count and total: 32 + 32 + 8 + 16 bytes.
constexpr std::size_t COMMITMENT_BYTES = 88;

// Reads a value into dst or returns its error from the enclosing function; the do-while(0) makes
// it a single statement, so it also works after an unbraced if.
#define PELUN_READ(dst, expr)            \
    do {                                 \
        auto _r = (expr);                \
        if (!_r) return Err(_r.error()); \
        dst = std::move(_r).value();     \
    } while (0)

DecodeErr fail(std::string_view text) { return DecodeErr{text}; }

// Stops the process: the genesis of this manifest cannot be built.
[[noreturn]] void genesis_fatal(const GenesisError& e) {
    // stdout is flushed first so earlier output is not lost, because std::_Exit ends the process
    // without running destructors or atexit handlers.
    std::fflush(stdout);
    std::string line = "FATAL: genesis state cannot be built: " + e.text + "\n";
    std::fputs(line.c_str(), stderr);
    std::_Exit(1);
}

pelun_pos_committee::header::BlockHeaderV4 base_header(const Manifest& m) {
    pelun_pos_committee::header::BlockHeaderV4 h;  // every field zero but the version word
    if (m.bound) h.randao_mix = m.genesis_mix();
    return h;
}

}  // namespace

Result<Manifest, DecodeErr> Manifest::decode(ByteView bytes) {
    using codec::Reader;
    Manifest m;
    if (bytes.size() < 8) return Err(fail(codec::E_TRUNCATED));
    // PNSKMAN2 marks a bound manifest, PNSKMAN1 is read with bound false, and any other 8 bytes
    // are refused.
    if (std::memcmp(bytes.data(), MAGIC_V2.data(), 8) == 0) {
        m.bound = true;
    } else if (std::memcmp(bytes.data(), MAGIC_V1.data(), 8) != 0) {
        return Err(fail("not a genesis manifest"));
    }
    // The cursor starts at byte 0, so the magic that was already compared is skipped through the
    // cursor.
    Reader r(bytes);
    (void)r.raw(8);
    // 8 magic bytes plus the two u64 fields: with 24 bytes present, the two unchecked reads below
    // cannot fail.
    if (bytes.size() < 24) return Err(fail(codec::E_TRUNCATED));
    m.genesis_time_ms = *r.u64();
    m.slot_ms = *r.u64();
    if (m.slot_ms == 0) return Err(fail("slot_ms zero"));
    std::uint32_t v_count;
    PELUN_READ(v_count, r.u32());
    if (v_count > MAX_VALIDATORS) return Err(fail("validator count over cap"));
    // Room for no more records than the remaining bytes could hold.
    const std::size_t min_record = VALIDATOR_FIXED + 4 + MIN_HYBRID_PUBKEY_BYTES + 4 + 16;
    m.validators.reserve(std::min<std::size_t>(v_count, r.remaining() / min_record));
    for (std::uint32_t i = 0; i < v_count; ++i) {
        ManifestValidator v;
        // One check covers the three fixed fields so they can be dereferenced directly; the
        // variable-length fields and the commission go through PELUN_READ.
        if (r.remaining() < VALIDATOR_FIXED) return Err(fail(codec::E_TRUNCATED));
        v.index = *r.u32();
        v.stake_sat = *r.u128();
        v.randao_commitment = *r.array32();
        PELUN_READ(v.pubkey, r.bytes());
        if (v.pubkey.size() < 4) return Err(fail("validator pubkey shorter than its suite header"));
        if (v.pubkey[0] != 0x7E || v.pubkey[1] != 0x3A) return Err(fail("validator pubkey is not suite-enveloped"));
        // Bytes 2 and 3 of the pubkey, read little-endian, name the suite; only the value 1 is
        // accepted.
        if (pelun::le16(v.pubkey.data() + 2) != 1) {
            return Err(fail("validator pubkey is not the hybrid ML-DSA-65 + Falcon-1024 suite — Viroviv-4 consensus "
                            "signatures must verify on BOTH halves"));
        }
        if (v.pubkey.size() < MIN_HYBRID_PUBKEY_BYTES) {
            return Err(fail("validator pubkey claims the hybrid suite but carries no Falcon-1024 half"));
        }
        PELUN_READ(v.withdrawal_credentials, r.bytes());
        PELUN_READ(v.commission_bps, r.u128());
        m.validators.push_back(std::move(v));
    }
    std::uint32_t c_count;
    PELUN_READ(c_count, r.u32());
    // The cohort may not outnumber the validators; its indices are stored exactly as read.
    if (c_count > v_count) return Err(fail("cohort larger than set"));
    m.cohort.reserve(std::min<std::size_t>(c_count, r.remaining() / 4));
    for (std::uint32_t i = 0; i < c_count; ++i) {
        std::uint32_t idx;
        PELUN_READ(idx, r.u32());
        m.cohort.push_back(idx);
    }
    std::uint8_t flag;
    PELUN_READ(flag, r.u8());
    // Only 0 and 1 are accepted, matching the 0 or 1 that encode writes for this flag.
    if (flag > 1) return Err(fail("carryover flag not canonical"));
    if (flag == 1) {
        if (r.remaining() < COMMITMENT_BYTES) return Err(fail(codec::E_TRUNCATED));
        CarryoverCommitment c;
        c.file_digest = *r.array32();
        c.set_root = *r.array32();
        c.entry_count = *r.u64();
        c.total_sat = *r.u128();
        m.carryover = c;
    }
    std::uint32_t a_count;
    PELUN_READ(a_count, r.u32());
    if (a_count > MAX_ALLOCATIONS) return Err(fail("allocation count over cap"));
    m.allocations.reserve(a_count);
    for (std::uint32_t i = 0; i < a_count; ++i) {
        // Peeks at the second half of the 16-byte amount before reading it: 1 kind byte, 32 hash
        // bytes and 8 low amount bytes place it at offset 41, so 49 bytes must be present. A
        // nonzero high half is refused before the full 57 bytes are required.
        if (r.remaining() < 49) return Err(fail(codec::E_TRUNCATED));
        const std::uint8_t* p = r.input().data() + r.pos();
        if (pelun::le64(p + 41) != 0) return Err(fail("allocation amount exceeds u64 satoshis"));
        if (r.remaining() < ALLOCATION_BYTES) return Err(fail(codec::E_TRUNCATED));
        GenesisAllocation a;
        a.kind = *r.u8();
        a.script_hash = *r.array32();
        a.amount_sat = *r.u128();
        a.txid_nonce = *r.u64();
        m.allocations.push_back(a);
    }
    if (auto f = r.finish(); !f) return Err(f.error());
    return m;
}

// Writes the fields in decode's order, with each count taken from its container's size as a u32.
Bytes Manifest::encode() const {
    Bytes out;
    pelun::put_raw(out, pelun::view(bound ? MAGIC_V2 : MAGIC_V1));
    pelun::put_u64(out, genesis_time_ms);
    pelun::put_u64(out, slot_ms);
    pelun::put_u32(out, static_cast<std::uint32_t>(validators.size()));
    for (const ManifestValidator& v : validators) {
        pelun::put_u32(out, v.index);
        pelun::put_u128(out, v.stake_sat);
        pelun::put_raw(out, v.randao_commitment);
        codec::put_bytes(out, v.pubkey);
        codec::put_bytes(out, v.withdrawal_credentials);
        pelun::put_u128(out, v.commission_bps);
    }
    pelun::put_u32(out, static_cast<std::uint32_t>(cohort.size()));
    for (std::uint32_t c : cohort) pelun::put_u32(out, c);
    pelun::put_u8(out, carryover ? 1 : 0);
    if (carryover) {
        pelun::put_raw(out, carryover->file_digest);
        pelun::put_raw(out, carryover->set_root);
        pelun::put_u64(out, carryover->entry_count);
        pelun::put_u128(out, carryover->total_sat);
    }
    pelun::put_u32(out, static_cast<std::uint32_t>(allocations.size()));
    for (const GenesisAllocation& a : allocations) {
        pelun::put_u8(out, a.kind);
        pelun::put_raw(out, a.script_hash);
        pelun::put_u128(out, a.amount_sat);
        pelun::put_u64(out, a.txid_nonce);
    }
    return out;
}

// The returned digest is SHA3-256 over the file's raw bytes, taken before decoding; a decode
// failure becomes an InvalidData error carrying the decoder's text.
Result<std::pair<Manifest, Hash32>, IoError> Manifest::load(const std::string& path) {
    auto bytes = pelun::read_file(path);
    if (!bytes) return Err(std::move(bytes).error());
    const Hash32 digest = pelun_crypto::sha3_256(*bytes);
    auto m = decode(*bytes);
    if (!m) return Err(IoError{pelun::IoKind::InvalidData, m.error().to_string()});
    return std::pair<Manifest, Hash32>(std::move(m).value(), digest);
}

// Unbound manifests get the all-zero hash. The 96-byte preimage holds the 16-byte DS_RANDAO tag at
// offset 0 and zeros at 16..47. It then holds the carryover file digest at 48..79 (zeros without
// carryover), genesis_time_ms at 80 and slot_ms at 88, each little-endian.
Hash32 Manifest::genesis_mix() const {
    if (!bound) return Hash32{};
    std::uint8_t pre[96] = {};
    std::memcpy(pre, pelun_pos_committee::DS_RANDAO.data(), 16);
    if (carryover) std::memcpy(pre + 48, carryover->file_digest.data(), 32);
    for (int i = 0; i < 8; ++i) pre[80 + i] = static_cast<std::uint8_t>(genesis_time_ms >> (8 * i));
    for (int i = 0; i < 8; ++i) pre[88 + i] = static_cast<std::uint8_t>(slot_ms >> (8 * i));
    return pelun_crypto::sha3_256(ByteView(pre, sizeof pre));
}

Result<Hash32, GenesisError> Manifest::try_genesis_state_root() const {
    // The state is anchored at the id of the base header, whose state_root is still zero, because
    // the final id depends on the root being computed here.
    return cached_root.get_or_try_init([&]() -> Result<Hash32, GenesisError> {
        const Hash32 provisional = pelun_pos_committee::header::BlockId::of(base_header(*this));
        auto state = state_anchored_at(provisional);
        if (!state) return Err(std::move(state).error());
        return state->compute_root();
    });
}

// Non-try form: any GenesisError ends the process through genesis_fatal, as it also does in
// genesis_header and genesis_id.
Hash32 Manifest::genesis_state_root() const {
    auto r = try_genesis_state_root();
    if (!r) genesis_fatal(r.error());
    return *r;
}

Result<pelun_pos_committee::header::BlockHeaderV4, GenesisError> Manifest::try_genesis_header() const {
    auto h = base_header(*this);
    // Only a bound manifest carries the state root in its header; an unbound one keeps it zero and
    // never builds the state here.
    if (bound) {
        auto root = try_genesis_state_root();
        if (!root) return Err(std::move(root).error());
        h.state_root = *root;
    }
    return h;
}

pelun_pos_committee::header::BlockHeaderV4 Manifest::genesis_header() const {
    auto r = try_genesis_header();
    if (!r) genesis_fatal(r.error());
    return *r;
}

Result<Hash32, GenesisError> Manifest::try_genesis_id() const {
    auto h = try_genesis_header();
    if (!h) return Err(std::move(h).error());
    return pelun_pos_committee::header::BlockId::of(*h);
}

Hash32 Manifest::genesis_id() const {
    auto r = try_genesis_id();
    if (!r) genesis_fatal(r.error());
    return *r;
}

// For a bound manifest this anchors at the final genesis id, which includes the state root, unlike
// the provisional anchor used to compute that root.
Result<CommittedState, GenesisError> Manifest::genesis_state() const {
    auto id = try_genesis_id();
    if (!id) return Err(std::move(id).error());
    return state_anchored_at(*id);
}

std::optional<std::string> Manifest::check_supply() const {
    // The carryover total plus every allocation; anything above HARD_CAP_SAT is refused before the
    // stakes are looked at.
    u128 funded = carryover ? carryover->total_sat : 0;
    for (const GenesisAllocation& a : allocations) funded = pelun::sat_add(funded, a.amount_sat);
    if (funded > HARD_CAP_SAT) {
        return fmt::format("genesis issues {} sat, above the hard cap {}", pelun::u128_to_string(funded),
                           pelun::u128_to_string(HARD_CAP_SAT));
    }
    // Stakes beyond 128 bits could never be accounted for: refused whatever the funding.
    u128 stakes = 0;
    for (const ManifestValidator& v : validators) {
        auto s = pelun::checked_add(stakes, v.stake_sat);
        if (!s) return std::string("genesis validator stakes add up to more than 2^128 - 1 sat");
        stakes = *s;
    }
    // Without a carryover only the two checks above apply. With one, funded must equal
    // ISSUED_SUPPLY_SAT exactly, and any mismatch is reported with its absolute difference and the
    // bonded stakes.
    if (!carryover) return std::nullopt;
    if (funded == ISSUED_SUPPLY_SAT) return std::nullopt;
    const u128 diff = funded > ISSUED_SUPPLY_SAT ? funded - ISSUED_SUPPLY_SAT : ISSUED_SUPPLY_SAT - funded;
    return fmt::format(
        "genesis funds {} sat (carryover + allocations); tokenomics §3 says {} (difference {}); {} sat additionally "
        "bonded to {} genesis validators",
        pelun::u128_to_string(funded), pelun::u128_to_string(ISSUED_SUPPLY_SAT), pelun::u128_to_string(diff),
        pelun::u128_to_string(stakes), validators.size());
}

}  // namespace pelun_pos::genesis
