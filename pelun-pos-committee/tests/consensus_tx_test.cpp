// Transaction encoding, the strict decoder and its error texts, and the transaction digests,
// with every expected byte string and preimage laid out by hand.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "consensus_funded_sample.hpp"
#include "consensus_oracle.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"

namespace pc = pelun_pos_committee;
namespace tr = pc::transition;
using namespace consensus_oracle;
using tr::PosTransaction;
using tr::TxDecodeError;
using tr::TxDecodeErrorKind;

namespace {

// The largest 64-bit epoch. The digest test expects checked_signing_root to return the plain spend
// root at epoch 0 and at one below this value, and a different network-bound root only from this
// epoch on.
constexpr std::uint64_t GENESIS_EPOCH = std::numeric_limits<std::uint64_t>::max();

// Wraps any variant struct in a PosTransaction, so that samples and expected values compare as
// whole transactions.
PosTransaction make(auto variant) {
    PosTransaction t;
    t.v = std::move(variant);
    return t;
}

tr::Transfer sample_transfer() {
    tr::Transfer t;
    // The second input uses edge values: vout at the 32-bit maximum and an empty pubkey, so the
    // length prefix must also encode zero.
    t.inputs = {{h32(0x11), 3, pattern(10, 1), pattern(20, 2)}, {h32(0x12), 0xFFFFFFFF, Buf{}, pattern(5, 3)}};
    // The outputs cover an ordinary value, zero and the 64-bit maximum.
    t.outputs = {{123456789, h32(0x31)}, {0, h32(0x32)}, {0xFFFFFFFFFFFFFFFFULL, h32(0x33)}};
    t.declared_bytes = 512;
    // Every byte of both 64-bit halves differs, so swapped halves or a wrong byte order in the
    // 128-bit field show up against the hand layout.
    t.tip_rate = (pelun::u128(0x0102030405060708ULL) << 64) | 0x1112131415161718ULL;
    return t;
}

tr::TransferV2 sample_transfer_v2() {
    tr::TransferV2 t;
    // The same pubkeys and signatures as in sample_transfer move into a witness table, and the
    // inputs point at them through key_index 0 and 1. Because of this the txid matches the v1
    // transfer's.
    t.witnesses = {{pattern(10, 1), pattern(20, 2)}, {Buf{}, pattern(5, 3)}};
    t.inputs = {{h32(0x11), 3, 0}, {h32(0x12), 0xFFFFFFFF, 1}};
    t.outputs = sample_transfer().outputs;
    t.declared_bytes = 512;
    t.tip_rate = sample_transfer().tip_rate;
    return t;
}

// The parent, slot, coherence root and signature all come from seed, so seeds 1 and 2 give two
// distinct proposals for the evidence sample.
pc::interfaces::ProposalEnvelope sample_proposal(std::uint8_t seed) {
    pc::interfaces::ProposalEnvelope p;
    p.header.parent = h32(seed);
    p.header.slot = 900 + seed;
    p.header.proposer_index = 5;
    p.header.coherence_root = h32(seed + 1);
    p.signature = pattern(33, seed);
    return p;
}

// Different seeds give distinct votes that share validator index 77.
pc::attestation::Attestation sample_vote(std::uint8_t seed) {
    pc::attestation::Attestation a;
    a.data.slot = 64 + seed;
    a.data.head_root = h32(seed);
    a.data.source_epoch = 1;
    a.data.source_root = h32(seed + 2);
    a.data.target_epoch = 2 + seed;
    a.data.target_root = h32(seed + 3);
    a.data.validator_index = 77;
    a.signature = pattern(12, seed);
    return a;
}

// Headers go into slashing evidence raw, with no length prefix. A header cut to 303 bytes
// therefore reads as truncated.
Buf header_bytes(const pc::header::BlockHeaderV4& h) {
    // The header's 304 bytes by the offset table (fields in order, integers little-endian).
    return Pre{}
        .u32(h.version).raw(h.parent).raw(h.state_root).raw(h.body_root).u64(h.slot).u32(h.proposer_index)
        .raw(h.randao_reveal).raw(h.randao_mix).raw(h.justified_root).raw(h.finalized_root)
        .raw(h.attestation_root).raw(h.coherence_root).b;
}

// This layout puts validator_index first, ahead of slot, then the other data fields, and ends with
// the length-prefixed signature.
Buf evidence_vote_bytes(const pc::attestation::Attestation& a) {
    return Pre{}
        .u32(a.data.validator_index).u64(a.data.slot).raw(a.data.head_root).u64(a.data.source_epoch)
        .raw(a.data.source_root).u64(a.data.target_epoch).raw(a.data.target_root).var(a.signature).b;
}

// tag and kind hold the expected tag() byte and the expected kind_name() text for tx.
struct Sample {
    std::string name;
    PosTransaction tx;
    Buf bytes;  // laid out by hand
    std::uint8_t tag;
    std::string kind;
};

// Twelve samples cover all ten tags the decoder knows. The encoding, truncation, trailing-byte and
// digest tests all loop over this list.
std::vector<Sample> samples() {
    std::vector<Sample> s;
    {
        const tr::Transfer t = sample_transfer();
        Pre p;
        p.u8(0x01).u32(2);
        // Each input is a 32-byte txid, a u32 vout, then pubkey and signature, each with a u32
        // length prefix, as the huge-length cases below confirm.
        for (const auto& in : t.inputs) p.raw(in.txid).u32(in.vout).var(in.pubkey).var(in.signature);
        p.u32(3);
        for (const auto& o : t.outputs) p.u64(o.value_sat).raw(o.script_hash);
        // declared_bytes is written as a u64, followed by the 128-bit tip rate.
        p.u64(512).u128(t.tip_rate);
        s.push_back({"transfer", make(t), p.b, 0x01, "transfer"});
    }
    {
        const tr::TransferV2 t = sample_transfer_v2();
        Pre p;
        // Version 2 writes the witness count and the witness entries before the input count.
        p.u8(0x06).u32(2);
        for (const auto& w : t.witnesses) p.var(w.pubkey).var(w.signature);
        p.u32(2);
        for (const auto& in : t.inputs) p.raw(in.txid).u32(in.vout).u32(in.key_index);
        p.u32(3);
        for (const auto& o : t.outputs) p.u64(o.value_sat).raw(o.script_hash);
        p.u64(512).u128(t.tip_rate);
        s.push_back({"transfer_v2", make(t), p.b, 0x06, "transfer_v2"});
    }
    {
        tr::Deposit d;
        d.pubkey = pattern(40, 9);
        d.stake = pelun::u128(1) << 100;
        d.randao_commitment = h32(0x44);
        d.withdrawal_credentials = pattern(20, 4);
        d.commission_bps = 250;
        d.signature = pattern(30, 8);
        Pre p;
        p.u8(0x02).var(d.pubkey).u128(d.stake).raw(d.randao_commitment).var(d.withdrawal_credentials);
        // commission_bps is encoded in a 128-bit field, so the value 250 takes 16 bytes.
        p.u128(250).var(d.signature);
        s.push_back({"deposit", make(d), p.b, 0x02, "deposit"});
    }
    // Exit is the tag plus a u32, five bytes in all; the trailing-byte test depends on this
    // length.
    s.push_back({"exit", make(tr::Exit{0x01020304}), Pre{}.u8(0x03).u32(0x01020304).b, 0x03, "exit"});
    s.push_back({"withdraw", make(tr::Withdraw{9}), Pre{}.u8(0x0D).u32(9).b, 0x0D, "withdraw"});
    {
        tr::ExitV2 e;
        e.exit.pubkey_hash = h32(0x55);
        e.exit.epoch = 2900;
        e.signature = pattern(25, 5);
        s.push_back({"exit_v2", make(e), Pre{}.u8(0x0C).raw(h32(0x55)).u64(2900).var(e.signature).b, 0x0C, "exit_v2"});
    }
    {
        tr::RandaoRecommit c;
        c.validator = 17;
        c.commitment = h32(0x66);
        c.epoch = 3001;
        c.signature = pattern(19, 6);
        s.push_back({"randao_recommit", make(c), Pre{}.u8(0x0A).u32(17).raw(h32(0x66)).u64(3001).var(c.signature).b,
                     0x0A, "randao_recommit"});
    }
    // The delegate flag is one byte holding 0 or 1. Each value gets its own sample, and any other
    // value must be refused as non-canonical.
    for (bool flag : {false, true}) {
        tr::Delegate d{4, 8, 1000000, flag};
        s.push_back({flag ? "delegate_on" : "delegate_off", make(d),
                     Pre{}.u8(0x04).u32(4).u32(8).u128(1000000).u8(flag ? 1 : 0).b, 0x04, "delegate"});
    }
    {
        tr::SlashingEvidence e;
        e.pair.v = tr::ProposalPair{sample_proposal(1), sample_proposal(2)};
        Pre p;
        // Sub-tag 1 marks a pair of proposals, each a raw header followed by its length-prefixed
        // signature. Sub-tag 2 below marks a pair of votes.
        p.u8(0x05).u8(1);
        p.raw(header_bytes(sample_proposal(1).header)).var(sample_proposal(1).signature);
        p.raw(header_bytes(sample_proposal(2).header)).var(sample_proposal(2).signature);
        s.push_back({"evidence_proposals", make(e), p.b, 0x05, "slashing_evidence"});
    }
    {
        tr::SlashingEvidence e;
        e.pair.v = pc::slashing::SlashingEvidence{sample_vote(1), sample_vote(9)};
        Pre p;
        p.u8(0x05).u8(2).raw(evidence_vote_bytes(sample_vote(1))).raw(evidence_vote_bytes(sample_vote(9)));
        s.push_back({"evidence_attestations", make(e), p.b, 0x05, "slashing_evidence"});
    }
    {
        const auto d = valid_funded_deposit();
        // The funded deposit's expected bytes come from its own encoder. This entry therefore
        // checks tag, kind and round trip, not a hand layout.
        s.push_back({"funded_deposit", make(d), d.canonical_bytes(), 0x0B, "funded_deposit"});
    }
    return s;
}

// Decodes bytes that must fail and returns the error. If decoding succeeds, the EXPECT failure is
// recorded and an error carrying 0xEE is returned, which none of the callers' expected errors
// equals.
TxDecodeError decode_error(const Buf& b) {
    auto r = PosTransaction::from_canonical_bytes(b);
    EXPECT_FALSE(r.ok());
    return r.ok() ? TxDecodeError{TxDecodeErrorKind::RetiredEvidenceFormat, 0xEE} : r.error();
}

}  // namespace

// The texts must show the tag as two lowercase hex digits and the non-canonical value in decimal.
TEST(TxDecodeError, DisplayTexts) {
    struct Case {
        TxDecodeError e;
        std::string text;
    };
    const Case cases[] = {
        {TxDecodeError::truncated(), "transaction truncated"},
        {TxDecodeError::unknown_tag(0x07), "unknown transaction tag 0x07"},
        {TxDecodeError::unknown_tag(0x00), "unknown transaction tag 0x00"},
        {TxDecodeError::unknown_tag(0xAB), "unknown transaction tag 0xab"},
        {{TxDecodeErrorKind::RetiredEvidenceFormat, 0},
         "slashing evidence was encoded with the retired one-way format (signing roots, not envelopes); this "
         "decoder no longer emits this error"},
        {TxDecodeError::non_canonical(2), "non-canonical field value 2"},
        {TxDecodeError::non_canonical(11), "non-canonical field value 11"},
        {TxDecodeError::non_canonical(255), "non-canonical field value 255"},
        {TxDecodeError::trailing_bytes(), "trailing bytes after transaction"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
    // The numeric values of the error kinds are fixed, so reordering the enum fails here.
    EXPECT_EQ(static_cast<int>(TxDecodeErrorKind::Truncated), 0);
    EXPECT_EQ(static_cast<int>(TxDecodeErrorKind::UnknownTag), 1);
    EXPECT_EQ(static_cast<int>(TxDecodeErrorKind::RetiredEvidenceFormat), 2);
    EXPECT_EQ(static_cast<int>(TxDecodeErrorKind::NonCanonical), 3);
    EXPECT_EQ(static_cast<int>(TxDecodeErrorKind::TrailingBytes), 4);
}

TEST(TxEncoding, EveryVariantMatchesItsHandLayoutAndRoundTrips) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.tx.canonical_bytes(), s.bytes);
        EXPECT_EQ(s.tx.tag(), s.tag);
        EXPECT_EQ(s.tx.kind_name(), s.kind);
        // Decoding the hand-laid bytes must give back the same transaction and re-encode to the
        // same bytes.
        auto back = PosTransaction::from_canonical_bytes(s.bytes);
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        EXPECT_EQ(*back, s.tx);
        EXPECT_EQ(back->canonical_bytes(), s.bytes);
    }
}

// Cutting any sample short must report truncation, not an unknown tag or a non-canonical value.
// This includes zero bytes and the tag byte alone.
TEST(TxDecoding, EveryProperPrefixIsTruncated) {
    for (const Sample& s : samples()) {
        for (std::size_t n = 0; n < s.bytes.size(); ++n) {
            const Buf prefix(s.bytes.begin(), s.bytes.begin() + n);
            ASSERT_EQ(decode_error(prefix), TxDecodeError::truncated()) << s.name << " prefix " << n;
        }
    }
}

// Extra bytes are noticed only after a full parse, whatever their value.
TEST(TxDecoding, AnyTrailingByteIsRefused) {
    for (const Sample& s : samples()) {
        for (std::uint8_t extra : {0x00, 0x01, 0xFF}) {
            Buf b = s.bytes;
            b.push_back(extra);
            EXPECT_EQ(decode_error(b), TxDecodeError::trailing_bytes()) << s.name;
        }
    }
    // A 6-byte exit is the tag, four u32 bytes and one byte left over.
    EXPECT_EQ(decode_error(Buf{0x03, 1, 2, 3, 4, 5}).to_string(), "trailing bytes after transaction");
}

// Each of the 246 unused tag values must report the tag, even with four bytes after it. So the tag
// is checked before any field is read.
TEST(TxDecoding, UnknownTags) {
    const std::set<int> known = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0A, 0x0B, 0x0C, 0x0D};
    for (int tag = 0; tag < 256; ++tag) {
        if (known.count(tag)) continue;
        const TxDecodeError e = decode_error(Buf{static_cast<std::uint8_t>(tag), 0, 0, 0, 0});
        EXPECT_EQ(e, TxDecodeError::unknown_tag(static_cast<std::uint8_t>(tag)));
    }
    // A lone unknown tag still reports the tag, not truncation.
    EXPECT_EQ(decode_error(Buf{0x07}).to_string(), "unknown transaction tag 0x07");
    EXPECT_EQ(decode_error(Buf{0x00}).to_string(), "unknown transaction tag 0x00");
}

TEST(TxDecoding, NonCanonicalFieldValues) {
    struct Case {
        std::string name;
        Buf bytes;
        TxDecodeError expect;
    };
    // A tag, two u32 values and a u128 make 25 bytes: everything a delegate needs except its flag
    // byte.
    const Buf delegate_head = Pre{}.u8(0x04).u32(1).u32(2).u128(3).b;
    auto with = [](Buf b, std::initializer_list<std::uint8_t> tail) {
        b.insert(b.end(), tail);
        return b;
    };
    // A bad flag or evidence sub-tag is reported even when bytes follow it, so field checks run
    // before the trailing-byte check.
    const Case cases[] = {
        {"delegate flag 2", with(delegate_head, {2}), TxDecodeError::non_canonical(2)},
        {"delegate flag 255", with(delegate_head, {255}), TxDecodeError::non_canonical(255)},
        {"delegate flag 2 with a trailing byte", with(delegate_head, {2, 0}), TxDecodeError::non_canonical(2)},
        {"delegate of 25 bytes", delegate_head, TxDecodeError::truncated()},
        {"evidence sub-tag 3", Buf{0x05, 0x03}, TxDecodeError::non_canonical(3)},
        {"evidence sub-tag 0", Buf{0x05, 0x00}, TxDecodeError::non_canonical(0)},
        {"evidence sub-tag 255 with payload", Buf{0x05, 0xFF, 1, 2, 3}, TxDecodeError::non_canonical(255)},
        {"evidence tag alone", Buf{0x05}, TxDecodeError::truncated()},
        {"exit of 4 bytes", Buf{0x03, 1, 2, 3}, TxDecodeError::truncated()},
        {"exit of 6 bytes", Buf{0x03, 1, 2, 3, 4, 5}, TxDecodeError::trailing_bytes()},
        {"empty input", Buf{}, TxDecodeError::truncated()},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.expect) << c.name;
}

// Each count or length claims up to 0xFFFFFFFF items while only a few bytes follow, and each case
// must end in truncation. The evidence case gives 303 bytes where a 304-byte header is due.
TEST(TxDecoding, HugeCountsAndLengthsAreTruncatedWithoutReserving) {
    struct Case {
        std::string name;
        Buf bytes;
    };
    const Case cases[] = {
        {"transfer input count", Pre{}.u8(0x01).u32(0xFFFFFFFF).raw(h32(1)).u32(0).b},
        {"transfer output count", Pre{}.u8(0x01).u32(0).u32(0xFFFFFFFF).u64(1).b},
        {"transfer pubkey length", Pre{}.u8(0x01).u32(1).raw(h32(1)).u32(0).u32(0xFFFFFFFF).u8(1).b},
        {"transfer_v2 witness count", Pre{}.u8(0x06).u32(0xFFFFFFFF).u32(0).b},
        {"transfer_v2 input count", Pre{}.u8(0x06).u32(0).u32(0xFFFFFFFF).b},
        {"deposit pubkey length", Pre{}.u8(0x02).u32(0xFFFFFFFF).b},
        {"exit_v2 signature length", Pre{}.u8(0x0C).raw(h32(1)).u64(1).u32(0xFFFFFFFF).u8(0).b},
        {"recommit signature length", Pre{}.u8(0x0A).u32(1).raw(h32(1)).u64(1).u32(0x80000000).b},
        {"evidence header cut", Pre{}.u8(0x05).u8(1).raw(Buf(303, 0)).b},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), TxDecodeError::truncated()) << c.name;
}

TEST(TxDecoding, EmptyListsAndZeroValuesDecode) {
    // An empty transfer is 33 bytes (the tag, two zero counts, a u64 and a u128) and decodes to a
    // default Transfer.
    const Buf empty_transfer = Pre{}.u8(0x01).u32(0).u32(0).u64(0).u128(0).b;
    auto r = PosTransaction::from_canonical_bytes(empty_transfer);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, make(tr::Transfer{}));
    const Buf empty_v2 = Pre{}.u8(0x06).u32(0).u32(0).u32(0).u64(0).u128(0).b;
    EXPECT_TRUE(PosTransaction::from_canonical_bytes(empty_v2).ok());
    // A key index past the witness table is the applying rules' business, not the decoder's.
    const Buf dangling = Pre{}.u8(0x06).u32(0).u32(1).raw(h32(3)).u32(0).u32(99).u32(0).u64(0).u128(0).b;
    EXPECT_TRUE(PosTransaction::from_canonical_bytes(dangling).ok());
}

// Transfer and TransferV2 share one spend preimage built from sample_transfer. It holds each
// input's txid and vout but no pubkeys, signatures or witnesses. Every other variant hashes its
// whole canonical encoding under the same tag.
TEST(TxDigests, SpendRootsAndTxidsFromHandPreimages) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        H32 spend;
        if (s.name == "transfer" || s.name == "transfer_v2") {
            const tr::Transfer t = sample_transfer();
            Pre p;
            p.tag("PLUN4:SPEND").u32(2);
            for (const auto& in : t.inputs) p.raw(in.txid).u32(in.vout);
            p.u32(3);
            for (const auto& o : t.outputs) p.u64(o.value_sat).raw(o.script_hash);
            p.u64(t.declared_bytes).u128(t.tip_rate);
            spend = p.hash();
        } else if (s.name == "funded_deposit") {
            continue;  // its spend root is the intent root, covered with the funded deposit
        } else {
            spend = Pre{}.tag("PLUN4:SPEND").raw(s.bytes).hash();
        }
        EXPECT_EQ(s.tx.spend_signing_root(), spend);
        // The txid hashes the spend root again under its own tag, so it changes whenever the spend
        // root does.
        EXPECT_EQ(s.tx.txid(), Pre{}.tag("PLUN4:TXID").raw(spend).hash());
        EXPECT_EQ(s.tx.checked_signing_root(0), spend);
        EXPECT_EQ(s.tx.checked_signing_root(GENESIS_EPOCH - 1), spend);
        // From GENESIS_EPOCH on, the signing root puts a network label padded to 32 bytes ahead of
        // the spend root, under a second tag.
        const H32 genesis = Pre{}.tag("PLUN4:SPEND2").padded("PLUN4:VIROVIV-4:MAINNET", 32).raw(spend).hash();
        EXPECT_EQ(s.tx.checked_signing_root(GENESIS_EPOCH), genesis);
        EXPECT_NE(genesis, spend);
    }
}

// Witness data stays out of the txid. The v1 and v2 forms of one transfer share an id, and editing
// signatures, pubkeys, the witness table or key indices leaves it unchanged.
TEST(TxDigests, TransferIdIgnoresWitnessesButNotTheRest) {
    const PosTransaction base = make(sample_transfer());
    EXPECT_EQ(base.txid(), make(sample_transfer_v2()).txid());

    tr::Transfer t = sample_transfer();
    t.inputs[0].signature.push_back(1);
    t.inputs[1].pubkey = pattern(3, 3);
    EXPECT_EQ(make(t).txid(), base.txid());

    tr::TransferV2 v2 = sample_transfer_v2();
    v2.witnesses.push_back({pattern(1, 1), pattern(1, 1)});
    v2.inputs[1].key_index = 2;
    EXPECT_EQ(make(v2).txid(), base.txid());

    // Each field that is part of the spend preimage changes the id when edited.
    t = sample_transfer();
    t.declared_bytes += 1;
    EXPECT_NE(make(t).txid(), base.txid());
    t = sample_transfer();
    t.tip_rate += 1;
    EXPECT_NE(make(t).txid(), base.txid());
    t = sample_transfer();
    t.inputs[1].vout -= 1;
    EXPECT_NE(make(t).txid(), base.txid());
}

// ExitV2's signature sits inside its canonical bytes, which the spend root hashes whole, so
// flipping one bit of it changes the txid.
TEST(TxDigests, WholeHashedVariantsCoverTheirSignatures) {
    tr::ExitV2 e;
    e.exit.pubkey_hash = h32(1);
    e.exit.epoch = 5;
    e.signature = pattern(4, 1);
    const H32 id = make(e).txid();
    e.signature[0] ^= 1;
    EXPECT_NE(make(e).txid(), id);
}

TEST(TxDigests, ExitSigningRoot) {
    pc::staking::ExitTx x{h32(0x77), 0x0102030405060708ULL};
    const Pre p = Pre{}.tag("PLUN4:EXIT").raw(h32(0x77)).u64(0x0102030405060708ULL);
    // The tag takes 16 of the 56 bytes: 56 minus the 32-byte hash and the 8-byte epoch.
    ASSERT_EQ(p.b.size(), 56u);
    EXPECT_EQ(x.signing_root(), p.hash());
}
