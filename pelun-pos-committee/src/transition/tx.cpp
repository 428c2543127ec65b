// Canonical encoding of every transaction variant and the digests derived from it.
#include "pelun-pos-committee/src/transition/tx.hpp"

#include <limits>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"

namespace pelun_pos_committee {

namespace staking {

pelun::Hash32 ExitTx::signing_root() const {
    pelun::Bytes pre;
    // The reserve is only a capacity hint; a wrong size costs a reallocation, never a different
    // hash.
    pre.reserve(56);
    pelun::put_raw(pre, DS_EXIT);
    pelun::put_raw(pre, pubkey_hash);
    pelun::put_u64(pre, epoch);
    return pelun_crypto::sha3_256(pre);
}

}  // namespace staking

namespace transition {

namespace {

// The network text bound into input signatures while the genesis state is built.
constexpr std::string_view GENESIS_SPEND_NETWORK = "PLUN4:VIROVIV-4:MAINNET";
// checked_signing_root compares the epoch against this value to detect the genesis build.
constexpr std::uint64_t GENESIS_MODE_EPOCH = std::numeric_limits<std::uint64_t>::max();

// Every element count goes on the wire as a 4-byte u32.
void put_count(Bytes& out, std::size_t n) { pelun::put_u32(out, static_cast<std::uint32_t>(n)); }

// The count, then per output 8 bytes of value and the 32-byte script hash; the canonical bytes and
// the spend preimage both use this one layout.
void put_outputs(Bytes& out, const std::vector<TxOutput>& outputs) {
    put_count(out, outputs.size());
    for (const TxOutput& o : outputs) {
        pelun::put_u64(out, o.value_sat);
        pelun::put_raw(out, o.script_hash);
    }
}

// A proposal is the header's canonical form followed by its length-prefixed signature.
void put_proposal(Bytes& out, const interfaces::ProposalEnvelope& p) {
    p.header.write_canonical(out);
    pelun::put_bytes_u32(out, p.signature);
}

// The evidence layout of a signed attestation: validator index first.
void put_evidence_attestation(Bytes& out, const attestation::Attestation& a) {
    pelun::put_u32(out, a.data.validator_index);
    a.data.put_vote(out);
    pelun::put_bytes_u32(out, a.signature);
}

// Visitor for std::visit: each overload writes one variant's tag byte and then its fields into out
// in a fixed order, which the strict decoder accepts as the only valid form.
struct Encoder {
    Bytes& out;

    // The funded deposit's layout is entirely that of FundedDeposit::canonical_bytes; no tag byte
    // is added here.
    void operator()(const FundedDeposit& d) const { pelun::put_raw(out, d.canonical_bytes()); }
    void operator()(const Transfer& t) const {
        pelun::put_u8(out, TAG_TRANSFER);
        put_count(out, t.inputs.size());
        for (const TransferInput& in : t.inputs) {
            pelun::put_raw(out, in.txid);
            pelun::put_u32(out, in.vout);
            pelun::put_bytes_u32(out, in.pubkey);
            pelun::put_bytes_u32(out, in.signature);
        }
        put_outputs(out, t.outputs);
        pelun::put_u64(out, t.declared_bytes);
        pelun::put_u128(out, t.tip_rate);
    }
    void operator()(const TransferV2& t) const {
        pelun::put_u8(out, TAG_TRANSFER_V2);
        // The witness table is written before the inputs whose key_index values point into it.
        put_count(out, t.witnesses.size());
        for (const WitnessKey& w : t.witnesses) {
            pelun::put_bytes_u32(out, w.pubkey);
            pelun::put_bytes_u32(out, w.signature);
        }
        put_count(out, t.inputs.size());
        for (const TransferV2Input& in : t.inputs) {
            pelun::put_raw(out, in.txid);
            pelun::put_u32(out, in.vout);
            pelun::put_u32(out, in.key_index);
        }
        put_outputs(out, t.outputs);
        pelun::put_u64(out, t.declared_bytes);
        pelun::put_u128(out, t.tip_rate);
    }
    void operator()(const Deposit& d) const {
        pelun::put_u8(out, TAG_DEPOSIT);
        pelun::put_bytes_u32(out, d.pubkey);
        pelun::put_u128(out, d.stake);
        pelun::put_raw(out, d.randao_commitment);
        pelun::put_bytes_u32(out, d.withdrawal_credentials);
        pelun::put_u128(out, d.commission_bps);
        pelun::put_bytes_u32(out, d.signature);
    }
    void operator()(const Exit& e) const {
        pelun::put_u8(out, TAG_EXIT);
        pelun::put_u32(out, e.validator);
    }
    void operator()(const Withdraw& w) const {
        pelun::put_u8(out, TAG_WITHDRAW);
        pelun::put_u32(out, w.validator);
    }
    void operator()(const ExitV2& e) const {
        pelun::put_u8(out, TAG_EXIT_V2);
        pelun::put_raw(out, e.exit.pubkey_hash);
        pelun::put_u64(out, e.exit.epoch);
        pelun::put_bytes_u32(out, e.signature);
    }
    void operator()(const RandaoRecommit& c) const {
        pelun::put_u8(out, TAG_RANDAO_RECOMMIT);
        pelun::put_u32(out, c.validator);
        pelun::put_raw(out, c.commitment);
        pelun::put_u64(out, c.epoch);
        pelun::put_bytes_u32(out, c.signature);
    }
    void operator()(const Delegate& d) const {
        pelun::put_u8(out, TAG_DELEGATE);
        pelun::put_u32(out, d.delegator);
        pelun::put_u32(out, d.validator);
        pelun::put_u128(out, d.amount);
        // The flag takes one byte, 1 for true and 0 for false.
        pelun::put_u8(out, d.flag ? 1 : 0);
    }
    void operator()(const SlashingEvidence& e) const {
        pelun::put_u8(out, TAG_SLASHING_EVIDENCE);
        // EvidencePair has only two alternatives, so anything that is not a ProposalPair is
        // attestation evidence and the std::get below cannot throw.
        if (const auto* p = std::get_if<ProposalPair>(&e.pair.v)) {
            pelun::put_u8(out, EVIDENCE_PROPOSALS);
            put_proposal(out, p->first);
            put_proposal(out, p->second);
        } else {
            const auto& s = std::get<slashing::SlashingEvidence>(e.pair.v);
            pelun::put_u8(out, EVIDENCE_ATTESTATIONS);
            put_evidence_attestation(out, s.first);
            put_evidence_attestation(out, s.second);
        }
    }
};

// The spend preimage shared by both transfer forms: outpoints, outputs, declared bytes, tip rate.
template <class Input>
Hash32 transfer_spend_root(const std::vector<Input>& inputs, const std::vector<TxOutput>& outputs,
                           std::uint64_t declared_bytes, u128 tip_rate) {
    Bytes pre;
    // 16 bytes assumed for the domain tag, two u32 counts, 36 bytes per outpoint (32-byte txid
    // plus u32 vout), 40 per output, 8 for declared bytes and 16 for the tip rate.
    pre.reserve(16 + 4 + inputs.size() * 36 + 4 + outputs.size() * 40 + 8 + 16);
    pelun::put_raw(pre, DS_SPEND);
    // Only outpoints are hashed, never keys or signatures, so signatures can sign this root
    // without covering themselves, and both transfer forms with the same outpoints and outputs
    // share one root.
    put_count(pre, inputs.size());
    for (const Input& in : inputs) {
        pelun::put_raw(pre, in.txid);
        pelun::put_u32(pre, in.vout);
    }
    put_outputs(pre, outputs);
    pelun::put_u64(pre, declared_bytes);
    pelun::put_u128(pre, tip_rate);
    return pelun_crypto::sha3_256(pre);
}

}  // namespace

std::uint8_t PosTransaction::tag() const {
    // The table follows the order of the variant's alternatives, so v.index() selects the matching
    // wire tag; reordering the variant without this table would mislabel every transaction.
    static constexpr std::uint8_t TAGS[] = {TAG_FUNDED_DEPOSIT, TAG_TRANSFER,  TAG_TRANSFER_V2, TAG_DEPOSIT,
                                            TAG_EXIT,           TAG_WITHDRAW,  TAG_EXIT_V2,     TAG_RANDAO_RECOMMIT,
                                            TAG_DELEGATE,       TAG_SLASHING_EVIDENCE};
    return TAGS[v.index()];
}

std::string_view PosTransaction::kind_name() const {
    // Indexed by v.index() like TAGS, so it must keep the variant's alternative order.
    static constexpr std::string_view NAMES[] = {"funded_deposit", "transfer", "transfer_v2",     "deposit",
                                                 "exit",           "withdraw", "exit_v2",         "randao_recommit",
                                                 "delegate",       "slashing_evidence"};
    return NAMES[v.index()];
}

Bytes PosTransaction::canonical_bytes() const {
    Bytes out;
    // Encoder holds a reference, so every overload writes straight into out.
    std::visit(Encoder{out}, v);
    return out;
}

// Transfers hash only their spend fields and funded deposits reuse their intent root; every other
// variant is hashed whole behind DS_SPEND.
Hash32 PosTransaction::spend_signing_root() const {
    if (const auto* t = std::get_if<Transfer>(&v)) {
        return transfer_spend_root(t->inputs, t->outputs, t->declared_bytes, t->tip_rate);
    }
    if (const auto* t = std::get_if<TransferV2>(&v)) {
        return transfer_spend_root(t->inputs, t->outputs, t->declared_bytes, t->tip_rate);
    }
    if (const auto* d = std::get_if<FundedDeposit>(&v)) return d->intent_root();
    // DS_SPEND and the canonical bytes are streamed into the hasher instead of being joined into
    // one buffer first.
    const Bytes whole = canonical_bytes();
    pelun_crypto::Sha3_256 h;
    h.update(DS_SPEND.data(), DS_SPEND.size());
    h.update(whole);
    return h.finish();
}

Hash32 PosTransaction::checked_signing_root(std::uint64_t epoch) const {
    const Hash32 spend = spend_signing_root();
    // Outside the genesis build the spend root is what input signatures sign.
    if (epoch != GENESIS_MODE_EPOCH) return spend;
    Bytes pre;
    pre.reserve(80);
    pelun::put_raw(pre, DS_SPEND2);
    // The network text is 23 bytes copied into a zeroed 32-byte array, so 9 zero bytes follow it.
    std::array<std::uint8_t, 32> network{};
    std::copy(GENESIS_SPEND_NETWORK.begin(), GENESIS_SPEND_NETWORK.end(), network.begin());
    pelun::put_raw(pre, network);
    pelun::put_raw(pre, spend);
    // Binding the network text into this root makes a genesis-build signature differ from an
    // ordinary-epoch signature over the same spend.
    return pelun_crypto::sha3_256(pre);
}

Hash32 PosTransaction::txid() const {
    // The txid comes from the spend root, so for transfers it ignores keys and signatures: two
    // transfers that differ only in witnesses share one txid.
    const Hash32 spend = spend_signing_root();
    pelun_crypto::Sha3_256 h;
    h.update(DS_TXID.data(), DS_TXID.size());
    h.update(spend.data(), spend.size());
    return h.finish();
}

}  // namespace transition
}  // namespace pelun_pos_committee
