// The strict transaction decoder: one branch per wire tag, fields read in wire order, every read
// checked against the end of the input, lists grown element by element.
#include "pelun-pos-committee/src/transition/tx_decode.hpp"

#include <cstdio>
#include <utility>

#include "pelun-pos-committee/src/transition/tx.hpp"

namespace pelun_pos_committee::transition {

// Maps each error kind to its display text; only UnknownTag and NonCanonical put their detail byte
// into the text.
std::string TxDecodeError::to_string() const {
    switch (kind) {
        case TxDecodeErrorKind::Truncated:
            return "transaction truncated";
        case TxDecodeErrorKind::UnknownTag: {
            char hex[8];
            // "0x%02x" on a byte needs at most four characters plus the terminator, so the 8-byte
            // buffer is never cut short; tag 7 prints as "0x07".
            std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(detail));
            return std::string("unknown transaction tag ") + hex;
        }
        case TxDecodeErrorKind::RetiredEvidenceFormat:
            return "slashing evidence was encoded with the retired one-way format (signing roots, not envelopes); "
                   "this decoder no longer emits this error";
        case TxDecodeErrorKind::NonCanonical:
            return "non-canonical field value " + std::to_string(static_cast<unsigned>(detail));
        case TxDecodeErrorKind::TrailingBytes:
            return "trailing bytes after transaction";
    }
    // Reached only for a kind value outside the five enumerators, such as one cast from a stray
    // byte; it falls back to the truncation text.
    return "transaction truncated";
}

// Every reader checks remaining() before touching memory, so a failed read leaves both pos_ and
// out as they were.
bool TxReader::u8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = data_[pos_];
    pos_ += 1;
    return true;
}

bool TxReader::u32(std::uint32_t& out) {
    if (remaining() < 4) return false;
    out = pelun::le32(data_ + pos_);
    pos_ += 4;
    return true;
}

bool TxReader::u64(std::uint64_t& out) {
    if (remaining() < 8) return false;
    out = pelun::le64(data_ + pos_);
    pos_ += 8;
    return true;
}

bool TxReader::u128(pelun::u128& out) {
    if (remaining() < 16) return false;
    out = pelun::le128(data_ + pos_);
    pos_ += 16;
    return true;
}

bool TxReader::hash32(pelun::Hash32& out) {
    if (remaining() < 32) return false;
    std::copy(data_ + pos_, data_ + pos_ + 32, out.begin());
    pos_ += 32;
    return true;
}

// Comparing remaining() < n, instead of pos_ + n against the length, cannot wrap around for a huge
// n.
bool TxReader::raw(std::size_t n, pelun::Bytes& out) {
    if (remaining() < n) return false;
    out.assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return true;
}

// On a short payload the four length bytes were already consumed, so pos_ is rewound to start; a
// prefix of 10 with only 6 bytes after it leaves the cursor where the prefix began.
bool TxReader::bytes(pelun::Bytes& out) {
    const std::size_t start = pos_;
    std::uint32_t len = 0;
    if (!u32(len)) return false;
    if (!raw(len, out)) {
        pos_ = start;
        return false;
    }
    return true;
}

namespace {

using Decoded = pelun::Result<PosTransaction, TxDecodeError>;

const auto TRUNCATED = pelun::Err{TxDecodeError::truncated()};

PosTransaction wrap(auto variant) {
    PosTransaction tx;
    tx.v = std::move(variant);
    return tx;
}

// An output is a u64 amount then a 32-byte script hash, 40 bytes in all; && stops at the first
// read that fails.
bool read_output(TxReader& r, TxOutput& o) { return r.u64(o.value_sat) && r.hash32(o.script_hash); }

// The count comes from the input, so the list grows one element at a time rather than being
// reserved up front; a count near 2^32 over a short input fails at the first missing element.
bool read_outputs(TxReader& r, std::vector<TxOutput>& outputs) {
    std::uint32_t count = 0;
    if (!r.u32(count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        TxOutput o;
        if (!read_output(r, o)) return false;
        outputs.push_back(std::move(o));
    }
    return true;
}

// Wire order: input count, each input (txid, vout, pubkey, signature), the outputs,
// declared_bytes, then tip_rate; any short read is Truncated.
Decoded decode_transfer(TxReader& r) {
    Transfer t;
    std::uint32_t count = 0;
    if (!r.u32(count)) return TRUNCATED;
    for (std::uint32_t i = 0; i < count; ++i) {
        TransferInput in;
        if (!r.hash32(in.txid) || !r.u32(in.vout) || !r.bytes(in.pubkey) || !r.bytes(in.signature)) return TRUNCATED;
        t.inputs.push_back(std::move(in));
    }
    if (!read_outputs(r, t.outputs)) return TRUNCATED;
    if (!r.u64(t.declared_bytes) || !r.u128(t.tip_rate)) return TRUNCATED;
    return wrap(std::move(t));
}

// Wire order: witness count and witnesses (pubkey, signature), input count and inputs (txid, vout,
// key_index), outputs, declared_bytes, tip_rate. key_index is read as given, not compared with the
// witness count here.
Decoded decode_transfer_v2(TxReader& r) {
    TransferV2 t;
    std::uint32_t count = 0;
    if (!r.u32(count)) return TRUNCATED;
    for (std::uint32_t i = 0; i < count; ++i) {
        WitnessKey w;
        if (!r.bytes(w.pubkey) || !r.bytes(w.signature)) return TRUNCATED;
        t.witnesses.push_back(std::move(w));
    }
    if (!r.u32(count)) return TRUNCATED;
    for (std::uint32_t i = 0; i < count; ++i) {
        TransferV2Input in;
        if (!r.hash32(in.txid) || !r.u32(in.vout) || !r.u32(in.key_index)) return TRUNCATED;
        t.inputs.push_back(in);
    }
    if (!read_outputs(r, t.outputs)) return TRUNCATED;
    if (!r.u64(t.declared_bytes) || !r.u128(t.tip_rate)) return TRUNCATED;
    return wrap(std::move(t));
}

Decoded decode_deposit(TxReader& r) {
    Deposit d;
    if (!r.bytes(d.pubkey) || !r.u128(d.stake) || !r.hash32(d.randao_commitment) ||
        !r.bytes(d.withdrawal_credentials) || !r.u128(d.commission_bps) || !r.bytes(d.signature)) {
        return TRUNCATED;
    }
    return wrap(std::move(d));
}

Decoded decode_exit_v2(TxReader& r) {
    ExitV2 e;
    if (!r.hash32(e.exit.pubkey_hash) || !r.u64(e.exit.epoch) || !r.bytes(e.signature)) return TRUNCATED;
    return wrap(std::move(e));
}

Decoded decode_randao_recommit(TxReader& r) {
    RandaoRecommit c;
    if (!r.u32(c.validator) || !r.hash32(c.commitment) || !r.u64(c.epoch) || !r.bytes(c.signature)) return TRUNCATED;
    return wrap(std::move(c));
}

// The flag byte must be exactly 0 or 1; anything above is NonCanonical with the byte as detail, so
// a bool has one encoding and a byte of 2 reads "non-canonical field value 2".
Decoded decode_delegate(TxReader& r) {
    Delegate d;
    std::uint8_t flag = 0;
    if (!r.u32(d.delegator) || !r.u32(d.validator) || !r.u128(d.amount) || !r.u8(flag)) return TRUNCATED;
    if (flag > 1) return pelun::Err{TxDecodeError::non_canonical(flag)};
    d.flag = flag == 1;
    return wrap(std::move(d));
}

// A signed header: 304 canonical header bytes, then the signature as bytes.
bool read_proposal(TxReader& r, interfaces::ProposalEnvelope& p) {
    pelun::Bytes hb;
    // The header has a fixed length and no prefix; only once all its bytes are present is the span
    // handed to canonical_deserialize.
    if (!r.raw(header::HEADER_BYTES, hb)) return false;
    p.header = header::BlockHeaderV4::canonical_deserialize(std::span<const std::uint8_t, header::HEADER_BYTES>(
        hb.data(), header::HEADER_BYTES));
    return r.bytes(p.signature);
}

// A signed attestation in the evidence layout: the validator index first.
bool read_evidence_attestation(TxReader& r, attestation::Attestation& a) {
    // Field order here is validator index, slot, head root, source epoch and root, target epoch
    // and root, then the length-prefixed signature.
    return r.u32(a.data.validator_index) && r.u64(a.data.slot) && r.hash32(a.data.head_root) &&
           r.u64(a.data.source_epoch) && r.hash32(a.data.source_root) && r.u64(a.data.target_epoch) &&
           r.hash32(a.data.target_root) && r.bytes(a.signature);
}

Decoded decode_slashing_evidence(TxReader& r) {
    std::uint8_t sub = 0;
    // A sub-tag byte picks the pair type; any value other than the two known ones is NonCanonical
    // with the sub-tag as detail.
    if (!r.u8(sub)) return TRUNCATED;
    SlashingEvidence e;
    if (sub == EVIDENCE_PROPOSALS) {
        ProposalPair p;
        if (!read_proposal(r, p.first) || !read_proposal(r, p.second)) return TRUNCATED;
        e.pair.v = std::move(p);
    } else if (sub == EVIDENCE_ATTESTATIONS) {
        slashing::SlashingEvidence s;
        if (!read_evidence_attestation(r, s.first) || !read_evidence_attestation(r, s.second)) return TRUNCATED;
        e.pair.v = std::move(s);
    } else {
        return pelun::Err{TxDecodeError::non_canonical(sub)};
    }
    return wrap(std::move(e));
}

}  // namespace

// Decodes one transaction that must fill the input exactly: tag byte, the variant's fields, then
// nothing.
pelun::Result<PosTransaction, TxDecodeError> PosTransaction::from_canonical_bytes(ByteView bytes) {
    TxReader r(bytes);
    // 1. Empty input.
    std::uint8_t tag = 0;
    // An empty input fails here as Truncated, not as an unknown tag.
    if (!r.u8(tag)) return TRUNCATED;
    // 2-4. Dispatch on the tag and read the variant's fields with its own checks.
    Decoded decoded = TRUNCATED;
    switch (tag) {
        case TAG_TRANSFER: decoded = decode_transfer(r); break;
        case TAG_DEPOSIT: decoded = decode_deposit(r); break;
        case TAG_EXIT: {
            Exit e;
            decoded = r.u32(e.validator) ? Decoded(wrap(e)) : Decoded(TRUNCATED);
            break;
        }
        case TAG_DELEGATE: decoded = decode_delegate(r); break;
        case TAG_SLASHING_EVIDENCE: decoded = decode_slashing_evidence(r); break;
        case TAG_TRANSFER_V2: decoded = decode_transfer_v2(r); break;
        case TAG_RANDAO_RECOMMIT: decoded = decode_randao_recommit(r); break;
        case TAG_FUNDED_DEPOSIT: {
            // FundedDeposit reads from the same cursor, and its own error is passed through
            // unchanged.
            auto d = FundedDeposit::decode(r);
            decoded = d ? Decoded(wrap(std::move(d).value())) : Decoded(pelun::Err{d.error()});
            break;
        }
        case TAG_EXIT_V2: decoded = decode_exit_v2(r); break;
        case TAG_WITHDRAW: {
            Withdraw w;
            decoded = r.u32(w.validator) ? Decoded(wrap(w)) : Decoded(TRUNCATED);
            break;
        }
        default:
            // An unknown tag returns at once, so trailing bytes are never looked at for it.
            return pelun::Err{TxDecodeError::unknown_tag(tag)};
    }
    // A field error wins over trailing bytes: the end check runs only after a successful decode.
    if (!decoded) return decoded;
    // 5. Nothing may follow the last field.
    if (!r.at_end()) return pelun::Err{TxDecodeError::trailing_bytes()};
    return decoded;
}

}  // namespace pelun_pos_committee::transition
