// The block builder of the engine tests: blocks over the genesis state of a manifest whose four
// validators hold real hybrid keys and real RANDAO chains, built the way a proposer builds them
// (state rolled to the block's epoch, the committees' votes for the slots since the parent, the
// scheduled proposer, the reveal, a dry run of the consensus library for the state root, the
// proposer's hybrid signature). Any known block can be a parent, so branches are one call away,
// and blocks can carry transactions. The expected states come from the consensus library: each
// block's post state is kept beside it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/src/committees.hpp"
#include "pelun-pos-committee/src/derive.hpp"
#include "pelun-pos-committee/src/fee_market.hpp"
#include "pelun-pos-committee/src/schedule.hpp"
#include "pelun-pos-committee/src/transition/block.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/keys.hpp"

namespace engine_test {

namespace pc = pelun_pos_committee;
using pc::attestation::Attestation;
using pc::header::BlockEnvelope;

// The RANDAO seed of validator v's first chain (what its keystore stores).
inline Hash32 randao_seed(std::size_t v) { return h32(static_cast<std::uint8_t>(0x90 + v)); }

// The four validators' chains, generated once.
inline const std::vector<pc::beacon::RandaoChain>& randao_chains() {
    static const std::vector<pc::beacon::RandaoChain> chains = [] {
        std::vector<pc::beacon::RandaoChain> c;
        for (std::size_t v = 0; v < Keys::VALIDATORS; ++v) c.push_back(pc::beacon::RandaoChain::generate(randao_seed(v)));
        return c;
    }();
    return chains;
}

// The fixture's manifest with each validator committed to its real RANDAO chain.
inline pelun_pos::genesis::Manifest chain_manifest() {
    pelun_pos::genesis::Manifest m = make_manifest();
    for (std::size_t v = 0; v < m.validators.size(); ++v) m.validators[v].randao_commitment = randao_chains()[v].commitment();
    return m;
}

// Validator v's keystore.
inline pelun_pos::keys::Keystore validator_keystore(std::size_t v) {
    const Keys& k = Keys::get();
    pelun_pos::keys::Keystore ks;
    ks.pubkey = k.pub[v];
    ks.secret_key = k.sec[v];
    ks.randao_seed = randao_seed(v);
    ks.index = static_cast<std::uint32_t>(v);
    return ks;
}

// The frame blocks.log holds for an envelope: its length (u32 little-endian), then its encoding.
inline Bytes log_frame(const BlockEnvelope& env) {
    const Bytes enc = pelun_pos::codec::encode_envelope(env);
    const auto n = static_cast<std::uint32_t>(enc.size());
    Bytes f(4 + enc.size());
    for (int i = 0; i < 4; ++i) f[i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::copy(enc.begin(), enc.end(), f.begin() + 4);
    return f;
}
inline Bytes log_of(const std::vector<BlockEnvelope>& chain) {
    Bytes all;
    for (const auto& b : chain) {
        const Bytes f = log_frame(b);
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

// What a built block carries beyond the defaults.
struct BlockOptions {
    std::vector<tr::PosTransaction> txs;
    // The block's attestations; by default the votes of every committee member of the slots
    // from the parent's (exclusive) to the block's within the block's epoch, naming the parent.
    std::optional<std::vector<Attestation>> atts;
    // Who votes by default (all when empty).
    std::vector<std::uint32_t> voters;
    // Makes the header differ without changing the chain's rules (a different graffiti of sorts):
    // the body gets this many extra copies of the first default vote.
    std::size_t repeat_first_vote = 0;
};

// A block without votes.
inline BlockOptions no_votes() {
    BlockOptions o;
    o.atts = std::vector<Attestation>{};
    return o;
}
// A block carrying these transactions.
inline BlockOptions carrying(std::vector<tr::PosTransaction> txs) {
    BlockOptions o;
    o.txs = std::move(txs);
    return o;
}

class ChainBuilder {
public:
    explicit ChainBuilder(pelun_pos::genesis::Manifest m = chain_manifest()) : manifest(std::move(m)) {
        genesis_id = manifest.genesis_id();
        auto g = manifest.genesis_state();
        if (!g) throw std::runtime_error(g.error().text);
        states.emplace(genesis_id, std::make_shared<const tr::CommittedState>(std::move(g).value()));
    }


    tr::SharedState state_of(const Hash32& id) const { return states.at(id); }
    const BlockEnvelope& block(const Hash32& id) const { return blocks.at(id); }
    static Hash32 id_of(const BlockEnvelope& b) { return pc::header::BlockId::of(b.header); }

    // The parent state carried through the epoch closes up to `epoch`.
    static tr::CommittedState rolled(const tr::CommittedState& s, std::uint64_t epoch) {
        tr::CommittedState r = s.clone();
        while (r.epoch < epoch) r = r.close_epoch();
        return r;
    }

    // The scheduled proposer of `slot` on `parent`.
    std::uint32_t proposer_of(const Hash32& parent, std::uint64_t slot) const {
        const tr::CommittedState r = rolled(*state_of(parent), slot / 32);
        return pc::schedule::proposer(r.seed_for_epoch(r.epoch), slot, r.consensus_roster_at(r.epoch)).value();
    }

    // The newest block on parent's branch (parent included) below the first slot of `epoch`.
    Hash32 target_root(Hash32 at, std::uint64_t epoch) const {
        while (at != genesis_id && blocks.at(at).header.slot >= epoch * 32) at = blocks.at(at).header.parent;
        return at;
    }

    // Validator v's vote at `slot` for `head`, on the state `r` of the vote's epoch.
    Attestation vote(std::uint32_t v, std::uint64_t slot, const Hash32& head, const tr::CommittedState& r) const {
        Attestation a;
        a.data.slot = slot;
        a.data.head_root = head;
        a.data.source_epoch = r.finality.justified.epoch;
        a.data.source_root = r.finality.justified.root;
        a.data.target_epoch = slot / 32;
        a.data.target_root = target_root(head, slot / 32);
        a.data.validator_index = v;
        a.signature = Keys::get().sign(v, a.data.signing_root());
        return a;
    }
    // The same on the state `head` rolled to the vote's epoch (what a node attesting at `slot` sees).
    Attestation vote(std::uint32_t v, std::uint64_t slot, const Hash32& head) const {
        return vote(v, slot, head, rolled(*state_of(head), slot / 32));
    }

    // The committee members of a slot on the rolled state.
    static std::vector<std::uint32_t> committee(const tr::CommittedState& r, std::uint64_t slot) {
        const auto parts = pc::committees::epoch_committees(r.seed_for_epoch(r.epoch), r.epoch,
                                                            r.consensus_roster_at(r.epoch));
        return parts.at(slot % 32);
    }

    // The base fee a block at `slot` on `parent` charges.
    pelun::u128 base_fee(const Hash32& parent, std::uint64_t slot) const {
        return pc::fee_market::next_base_fee_at(*state_of(parent), slot / 32);
    }

    // A transfer that applies on `parent` at `slot`: wallet w's genesis allocation n pays `amount`
    // to a fixed script, the change back to itself, at tip rate 1.
    tr::PosTransaction pay(std::size_t w, std::size_t n, std::uint64_t amount, const Hash32& parent,
                           std::uint64_t slot) const {
        const Keys& k = Keys::get();
        const tr::OutPoint coin = wallet_coin(manifest, w, n);
        const auto value = static_cast<std::uint64_t>(manifest.allocations[w * ALLOCATIONS_PER_WALLET + n].amount_sat);
        tr::Transfer t;
        t.inputs.push_back(tr::TransferInput{coin.txid, coin.vout, k.wallet(w), {}});
        t.outputs.push_back(tr::TxOutput{amount, h32(0x55)});
        t.outputs.push_back(tr::TxOutput{0, sha3(k.wallet(w))});
        t.tip_rate = 1;
        tr::PosTransaction tx = wrap(t);
        auto& tt = std::get<tr::Transfer>(tx.v);
        tt.declared_bytes = tx.canonical_bytes().size() + 5000;  // the signature (below 4,800 bytes) comes later
        const auto c = pc::fee_market::charge(1, tt.declared_bytes, base_fee(parent, slot), tt.tip_rate);
        tt.outputs[1].value_sat = static_cast<std::uint64_t>(value - amount - c.base - c.tip);
        const Hash32 root = tx.checked_signing_root(slot / 32);
        std::get<tr::Transfer>(tx.v).inputs[0].signature = k.sign_wallet(w, root);
        return tx;
    }

    // The block at `slot` on `parent`, built and signed by the scheduled proposer.
    BlockEnvelope build(const Hash32& parent, std::uint64_t slot, const BlockOptions& o = {}) {
        const tr::CommittedState& p = *state_of(parent);
        const std::uint64_t epoch = slot / 32;
        const tr::CommittedState r = rolled(p, epoch);
        const auto roster = r.consensus_roster_at(r.epoch);
        const Hash32 seed = r.seed_for_epoch(r.epoch);
        const std::uint32_t proposer = pc::schedule::proposer(seed, slot, roster).value();

        std::vector<Attestation> atts;
        if (o.atts) {
            atts = *o.atts;
        } else if (epoch > 0) {
            const auto parts = pc::committees::epoch_committees(seed, epoch, roster);
            for (std::uint64_t s = std::max(p.slot + 1, epoch * 32); s <= slot; ++s) {
                for (std::uint32_t v : parts[s % 32]) {
                    if (!o.voters.empty() && std::find(o.voters.begin(), o.voters.end(), v) == o.voters.end()) continue;
                    atts.push_back(vote(v, s, parent, r));
                }
            }
            for (std::size_t i = 0; i < o.repeat_first_vote && !atts.empty(); ++i) atts.push_back(atts.front());
        }

        pc::header::BlockHeaderV4 h;
        h.parent = parent;
        h.slot = slot;
        h.proposer_index = proposer;
        auto used = r.randao_reveals_used.find(proposer);
        h.randao_reveal = *randao_chains().at(proposer).reveal(used == r.randao_reveals_used.end() ? 0 : used->second);
        h.randao_mix = pc::beacon::mix_in(r.randao_mix, h.randao_reveal);
        h.justified_root = r.finality.justified.root;
        h.finalized_root = r.finality.finalized.root;
        std::vector<Bytes> tx_bytes;
        for (const auto& t : o.txs) tx_bytes.push_back(t.canonical_bytes());
        h.body_root = pc::derive::body_root(tx_bytes);
        h.attestation_root = pc::derive::attestation_root(atts);
        h.coherence_root = p.coherence_root();

        const tr::Transition<pelun_pos::keys::ProbeVerifier> dry{pelun_pos::keys::ProbeVerifier{}};
        auto next = dry.dry_run(p, h, atts, o.txs);
        if (!next) throw std::runtime_error("the builder's block does not apply: " + next.error().debug());
        h.state_root = next.value().compute_root();
        tr::CommittedState post = std::move(next).value();
        post.head = pc::header::BlockId::of(h);  // the dry run named the header without its root

        BlockEnvelope env;
        env.header = h;
        env.signature = Keys::get().sign(proposer, h.proposal_signing_root());
        env.body.attestations = std::move(atts);
        env.body.transactions = std::move(tx_bytes);
        states[post.head] = std::make_shared<const tr::CommittedState>(std::move(post));
        blocks[id_of(env)] = env;
        return env;
    }

    // One block per slot from `first` to `last` on `parent`, each on the one before.
    std::vector<BlockEnvelope> chain(Hash32 parent, std::uint64_t first, std::uint64_t last, const BlockOptions& o = {}) {
        std::vector<BlockEnvelope> out;
        for (std::uint64_t s = first; s <= last; ++s) {
            out.push_back(build(parent, s, o));
            parent = id_of(out.back());
        }
        return out;
    }

    // Signs the header again after a change (the state root is left as it is).
    static void resign(BlockEnvelope& b) {
        b.signature = Keys::get().sign(b.header.proposer_index, b.header.proposal_signing_root());
    }

    pelun_pos::genesis::Manifest manifest;
    Hash32 genesis_id{};
    std::map<Hash32, tr::SharedState> states;  // post state of every built block, and genesis
    std::map<Hash32, BlockEnvelope> blocks;
};

// One block per slot from 1 to Slots on genesis, built once per process for each length.
template <std::uint64_t Slots>
struct BuiltChain {
    ChainBuilder b;
    std::vector<BlockEnvelope> chain;
    BuiltChain() { chain = b.chain(b.genesis_id, 1, Slots); }
    static BuiltChain& get() {
        static BuiltChain x;
        return x;
    }
    const tr::CommittedState& head() const { return *b.state_of(ChainBuilder::id_of(chain.back())); }
};

}  // namespace engine_test
