// A deterministic in-process chain for the pipeline tests: a genesis state of 64 validators, of
// which the first few hold real hybrid keys (and most of the stake) and the rest cheap stand-in
// keys, and a proposer that builds each slot's block the way a node would — rolled state,
// committee attestations, a transfer, dry run for the state root, hybrid signature.
#pragma once
#include <algorithm>
#include <functional>
#include <set>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/src/committees.hpp"
#include "pelun-pos-committee/src/derive.hpp"
#include "pelun-pos-committee/src/fee_market.hpp"
#include "pelun-pos-committee/src/schedule.hpp"
#include "pelun-pos-committee/src/transition/block.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace chain_kit {

namespace pc = pelun_pos_committee;
namespace tr = pelun_pos_committee::transition;
namespace itf = pelun_pos_committee::interfaces;
namespace at = pelun_pos_committee::attestation;
namespace hd = pelun_pos_committee::header;
using pelun::Bytes;
using pelun::ByteView;
using pelun::Hash32;
using pelun::u128;

inline constexpr std::size_t kHybridKeyBytes = 3749;

inline Hash32 sha3(std::initializer_list<ByteView> parts) {
    pelun_crypto::Sha3_256 h;
    for (ByteView p : parts) h.update(p);
    return h.finish();
}

// Stand-in keys are 48 bytes; their signature is SHA3-256(0xA5 ‖ key ‖ message). Hybrid keys
// (3,749 bytes) go through the hybrid scheme.
struct SimVerifier : at::SignatureVerifier {
    static Bytes fake_sign(ByteView key, const Hash32& msg) {
        const std::uint8_t tag = 0xA5;
        const Hash32 h = sha3({ByteView(&tag, 1), key, ByteView(msg)});
        return Bytes(h.begin(), h.end());
    }
    bool verify_with_key(ByteView key, const Hash32& msg, ByteView sig) const override {
        if (key.size() == kHybridKeyBytes) return pelun_crypto::crypto::verify(key, msg, sig);
        const Bytes want = fake_sign(key, msg);
        return sig.size() == want.size() && std::equal(sig.begin(), sig.end(), want.begin());
    }
};

inline constexpr std::uint32_t kValidators = 64;
inline constexpr std::uint32_t kRealKeys = 4;
inline constexpr std::uint32_t kSilent = 63;  // never attests
inline constexpr std::uint64_t kHeavyStake = 4'000'000'000'000'000;
inline constexpr std::uint64_t kLightStake = 3'000'000'000'000;
inline constexpr std::uint64_t kWallets = 8;

// Real keys are made once per process, and every real signature is kept, so that two runs over
// the same inputs sign with the same bytes (the scheme's signatures are randomized).
struct Keys {
    std::vector<Bytes> pub;
    std::vector<pelun::SecretBytes> sec;
    std::map<std::pair<std::uint32_t, Hash32>, Bytes> signed_digests;

    static Keys& get() {
        static Keys k = [] {
            Keys k;
            for (std::uint32_t i = 0; i < kRealKeys; ++i) {
                auto [p, s] = pelun_crypto::crypto::generate_keypair();
                k.pub.push_back(std::move(p));
                k.sec.push_back(std::move(s));
            }
            return k;
        }();
        return k;
    }
    Bytes sign(std::uint32_t v, const Hash32& msg) {
        auto [it, fresh] = signed_digests.try_emplace({v, msg});
        if (fresh) it->second = pelun_crypto::crypto::sign(ByteView(sec[v].data(), sec[v].size()), msg).value();
        return it->second;
    }
};

inline Bytes fake_key(std::uint32_t id) {
    Bytes k(48);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(id * 31 + i * 7 + 1);
    k[0] = static_cast<std::uint8_t>(id);
    k[1] = static_cast<std::uint8_t>(id >> 8);
    return k;
}
inline Bytes validator_key(std::uint32_t v) { return v < kRealKeys ? Keys::get().pub[v] : fake_key(v); }
inline Bytes wallet_key(std::uint32_t w) { return fake_key(1000 + w); }
inline Hash32 lock_of(const Bytes& key) { return sha3({ByteView(key)}); }

inline Hash32 h32(std::uint8_t b) {
    Hash32 x{};
    x.fill(b);
    return x;
}

// A block as it travels: signed header, attestations, transactions.
struct Block {
    itf::ProposalEnvelope header;
    std::vector<at::Attestation> atts;
    std::vector<tr::PosTransaction> txs;
};

struct Chain {
    tr::CommittedState state;                      // the head state
    std::vector<pc::beacon::RandaoChain> chains;   // per real-key validator
    std::map<std::uint64_t, Hash32> target_roots;  // epoch -> last block id below its first slot
    std::map<std::uint32_t, std::vector<tr::OutPoint>> wallet_coins;  // wallet -> outputs it owns
    std::map<tr::OutPoint, std::uint64_t> coin_values;
    std::uint64_t last_block_slot = 0;
    Hash32 last_block_id{};
    std::uint32_t transfers_made = 0;
    bool alternate_v2 = false;             // every second transfer a TransferV2
    std::set<std::uint32_t> silent;        // validators that do not attest for now

    // A chain at genesis, or (start_epoch > 0) one picked up at the first slot of `start_epoch`,
    // the epoch before it justified and final.
    explicit Chain(std::uint64_t start_epoch = 0) {
        tr::CommittedState& s = state;
        s.genesis_seed = h32(0x5E);
        s.randao_mix = h32(0x3C);
        s.base_fee = 10;
        for (std::uint32_t v = 0; v < kValidators; ++v) {
            itf::ValidatorRecord r;
            r.index = v;
            r.own_stake_sat = v < kRealKeys ? kHeavyStake : kLightStake;
            r.activation_epoch = 0;
            r.pubkey = validator_key(v);
            r.withdrawal_credentials = Bytes(32, 0x11);
            if (v < kRealKeys) {
                Hash32 seed = h32(static_cast<std::uint8_t>(0x80 + v));
                chains.push_back(pc::beacon::RandaoChain::generate(seed));
                r.randao_commitment = chains.back().commitment();
            } else {
                r.randao_commitment = h32(static_cast<std::uint8_t>(v));
            }
            s.key_hash_index.mut()[lock_of(r.pubkey)] = v;
            s.validators.mut()[v] = std::move(r);
            s.attested[v] = false;
        }
        for (std::uint32_t w = 0; w < kWallets; ++w) {
            const tr::OutPoint op{h32(static_cast<std::uint8_t>(0xC0 + w)), 0};
            const std::uint64_t value = 50'000'000'000 + w;
            s.utxos.insert(tr::EutxoEntry{op.txid, lock_of(wallet_key(w)), value, 0});
            wallet_coins[w].push_back(op);
            coin_values[op] = value;
        }
        s.issued_supply = 5'714'640'000'000'000'000ull;
        const Hash32 anchor = h32(0xA0);
        s.head = anchor;
        s.finality.justified_roots = {{0, anchor}};
        s.finality.justified = s.finality.finalized = s.finality.previous_justified = {anchor, 0};
        s.finality.next_tally_epoch = 1;
        last_block_id = anchor;
        target_roots[0] = anchor;
        if (start_epoch > 0) {
            s.epoch = start_epoch;
            s.slot = start_epoch * 32;
            last_block_slot = s.slot;
            s.network_domain = h32(0xD0);
            s.finality.justified_roots = {{start_epoch - 1, anchor}};
            s.finality.justified = s.finality.finalized = s.finality.previous_justified = {anchor, start_epoch - 1};
            s.finality.next_tally_epoch = start_epoch;
            target_roots = {{start_epoch, anchor}};
            // Principal backed in full: slashing and withdrawals write nothing off.
            for (std::uint32_t v = 0; v < kValidators; ++v) s.unbacked_principal[v] = 0;
        }
    }

    // The parent state carried through every epoch close up to `epoch`.
    static tr::CommittedState rolled(const tr::CommittedState& s, std::uint64_t epoch) {
        tr::CommittedState r = s.clone();
        while (r.epoch < epoch) r = r.close_epoch();
        return r;
    }

    std::optional<std::uint32_t> proposer_of(const tr::CommittedState& r, std::uint64_t slot) const {
        return pc::schedule::proposer(r.seed_for_epoch(r.epoch), slot, r.consensus_roster_at(r.epoch));
    }

    // The votes of the committees of slots after the last block up to `slot` within its epoch.
    std::vector<at::Attestation> attestations(const tr::CommittedState& r, std::uint64_t slot) {
        std::vector<at::Attestation> out;
        const std::uint64_t e = r.epoch;
        if (e == 0) return out;  // no vote of epoch 0 can name a source below its target
        const auto parts = pc::committees::epoch_committees(r.seed_for_epoch(e), e, r.consensus_roster_at(e));
        const std::uint64_t from = std::max(last_block_slot + 1, e * 32);
        for (std::uint64_t s = from; s <= slot; ++s) {
            for (std::uint32_t v : parts[s % 32]) {
                if (v == kSilent || silent.contains(v)) continue;
                at::Attestation a;
                a.data.slot = s;
                a.data.head_root = last_block_id;
                a.data.source_epoch = r.finality.justified.epoch;
                a.data.source_root = r.finality.justified.root;
                a.data.target_epoch = e;
                a.data.target_root = target_roots.at(e);
                a.data.validator_index = v;
                const Hash32 m = a.data.signing_root();
                a.signature = v < kRealKeys ? Keys::get().sign(v, m) : SimVerifier::fake_sign(fake_key(v), m);
                out.push_back(std::move(a));
            }
        }
        std::sort(out.begin(), out.end(), [](const at::Attestation& a, const at::Attestation& b) {
            return std::make_tuple(a.data.slot, a.data.validator_index, a.data.signing_root()) <
                   std::make_tuple(b.data.slot, b.data.validator_index, b.data.signing_root());
        });
        return out;
    }

    // A transfer from wallet `from` of `amount` to wallet `to`, change back to `from`, paying the
    // base fee `base_fee` and a tip rate of 3.
    tr::PosTransaction transfer(std::uint32_t from, std::uint32_t to, std::uint64_t amount, u128 base_fee,
                                std::uint64_t epoch, std::optional<std::uint64_t> declared = std::nullopt) {
        const auto& coins = wallet_coins.at(from);
        const tr::OutPoint op = *std::max_element(coins.begin(), coins.end(), [&](const auto& a, const auto& b) {
            return coin_values.at(a) < coin_values.at(b);
        });
        const std::uint64_t value = coin_values.at(op);
        tr::Transfer t;
        t.inputs.push_back(tr::TransferInput{op.txid, op.vout, wallet_key(from), Bytes(32, 0)});
        t.outputs.push_back(tr::TxOutput{amount, lock_of(wallet_key(to))});
        t.outputs.push_back(tr::TxOutput{0, lock_of(wallet_key(from))});
        t.tip_rate = 3;
        tr::PosTransaction tx{t};
        const std::uint64_t len = tx.canonical_bytes().size();
        auto& tt = std::get<tr::Transfer>(tx.v);
        tt.declared_bytes = declared.value_or(len);
        const std::uint64_t gas = 72'748 + 16 * tt.declared_bytes + 5'000;
        const u128 charge = (base_fee * gas + 999) / 1000 + (u128(3) * gas + 999) / 1000;
        tt.outputs[1].value_sat = value - amount - static_cast<std::uint64_t>(charge);
        tt.inputs[0].signature = SimVerifier::fake_sign(wallet_key(from), tx.checked_signing_root(epoch));
        return tx;
    }

    // The same payment as a TransferV2 (one witness key).
    tr::PosTransaction transfer_v2(std::uint32_t from, std::uint32_t to, std::uint64_t amount, u128 base_fee,
                                   std::uint64_t epoch) {
        const auto& coins = wallet_coins.at(from);
        const tr::OutPoint op = *std::max_element(coins.begin(), coins.end(), [&](const auto& a, const auto& b) {
            return coin_values.at(a) < coin_values.at(b);
        });
        const std::uint64_t value = coin_values.at(op);
        tr::TransferV2 t;
        t.witnesses.push_back(tr::WitnessKey{wallet_key(from), Bytes(32, 0)});
        t.inputs.push_back(tr::TransferV2Input{op.txid, op.vout, 0});
        t.outputs.push_back(tr::TxOutput{amount, lock_of(wallet_key(to))});
        t.outputs.push_back(tr::TxOutput{0, lock_of(wallet_key(from))});
        t.tip_rate = 3;
        tr::PosTransaction tx{t};
        const std::uint64_t len = tx.canonical_bytes().size();
        auto& tt = std::get<tr::TransferV2>(tx.v);
        tt.declared_bytes = len;
        const std::uint64_t gas = 72'748 + 16 * len + 5'000;
        const u128 charge = (base_fee * gas + 999) / 1000 + (u128(3) * gas + 999) / 1000;
        tt.outputs[1].value_sat = value - amount - static_cast<std::uint64_t>(charge);
        tt.witnesses[0].signature = SimVerifier::fake_sign(wallet_key(from), tx.checked_signing_root(epoch));
        return tx;
    }

    // Notes the outputs of an applied transfer as the wallets' coins.
    void book(const tr::PosTransaction& tx) {
        std::vector<tr::OutPoint> spent;
        const std::vector<tr::TxOutput>* outputs = nullptr;
        if (const auto* t = std::get_if<tr::Transfer>(&tx.v)) {
            for (const auto& in : t->inputs) spent.push_back({in.txid, in.vout});
            outputs = &t->outputs;
        } else if (const auto* t2 = std::get_if<tr::TransferV2>(&tx.v)) {
            for (const auto& in : t2->inputs) spent.push_back({in.txid, in.vout});
            outputs = &t2->outputs;
        } else {
            return;
        }
        for (const auto& op : spent) {
            for (auto& [w, coins] : wallet_coins) std::erase(coins, op);
            coin_values.erase(op);
        }
        const Hash32 id = tx.txid();
        for (std::uint32_t k = 0; k < outputs->size(); ++k) {
            for (std::uint32_t w = 0; w < kWallets; ++w) {
                if ((*outputs)[k].script_hash == lock_of(wallet_key(w))) {
                    wallet_coins[w].push_back(tr::OutPoint{id, k});
                    coin_values[tr::OutPoint{id, k}] = (*outputs)[k].value_sat;
                }
            }
        }
    }

    // The header of a block at `slot` on the head state over the given body, unsigned and with a
    // zero state root.
    hd::BlockHeaderV4 header_for(const tr::CommittedState& r, std::uint64_t slot, std::uint32_t proposer,
                                 const std::vector<at::Attestation>& atts, const std::vector<tr::PosTransaction>& txs) {
        hd::BlockHeaderV4 h;
        h.parent = state.head;
        h.slot = slot;
        h.proposer_index = proposer;
        const std::uint32_t used = r.randao_reveals_used.contains(proposer) ? r.randao_reveals_used.at(proposer) : 0;
        h.randao_reveal = *chains.at(proposer).reveal(used);
        h.randao_mix = pc::beacon::mix_in(r.randao_mix, h.randao_reveal);
        h.justified_root = r.finality.justified.root;
        h.finalized_root = r.finality.finalized.root;
        std::vector<Bytes> bytes;
        for (const auto& t : txs) bytes.push_back(t.canonical_bytes());
        h.body_root = pc::derive::body_root(bytes);
        h.attestation_root = pc::derive::attestation_root(atts);
        h.coherence_root = state.coherence_root();
        return h;
    }

    // Fills in the state root from the dry run and signs; the header's other fields stay.
    Block seal(const hd::BlockHeaderV4& unsigned_header, std::vector<at::Attestation> atts,
               std::vector<tr::PosTransaction> txs) {
        const tr::Transition<SimVerifier> proposer_side{SimVerifier{}};
        auto dry = proposer_side.dry_run(state, unsigned_header, atts, txs);
        Block b;
        b.header.header = unsigned_header;
        if (dry) b.header.header.state_root = dry.value().compute_root();
        b.header.signature = resign(b.header.header);
        b.atts = std::move(atts);
        b.txs = std::move(txs);
        return b;
    }

    // Recomputes the body and attestation roots from the block's contents and signs again.
    static void rebody(Block& b) {
        std::vector<Bytes> bytes;
        for (const auto& t : b.txs) bytes.push_back(t.canonical_bytes());
        b.header.header.body_root = pc::derive::body_root(bytes);
        b.header.header.attestation_root = pc::derive::attestation_root(b.atts);
        b.header.signature = resign(b.header.header);
    }

    static Bytes resign(const hd::BlockHeaderV4& h) {
        return Keys::get().sign(h.proposer_index, h.proposal_signing_root());
    }

    // The block a node would propose at `slot`, or none when the scheduled proposer holds no real key.
    // Extra transactions of a block, built on the rolled state.
    using Extra = std::function<std::vector<tr::PosTransaction>(const tr::CommittedState& rolled)>;

    std::optional<Block> propose(std::uint64_t slot, const Extra& extra = {}) {
        const std::uint64_t e = slot / 32;
        if (e > state.epoch && !target_roots.contains(e)) target_roots[e] = last_block_id;
        const tr::CommittedState r = rolled(state, e);
        const auto p = proposer_of(r, slot);
        if (!p || *p >= kRealKeys) return std::nullopt;
        std::vector<at::Attestation> atts = attestations(r, slot);
        std::vector<tr::PosTransaction> txs;
        const u128 base_fee = pc::fee_market::next_base_fee_at(state, e);
        const std::uint32_t from = transfers_made % kWallets;
        if (alternate_v2 && transfers_made % 2 == 1) {
            txs.push_back(transfer_v2(from, (from + 3) % kWallets, 1'000'000 + slot, base_fee, r.epoch));
        } else {
            txs.push_back(transfer(from, (from + 3) % kWallets, 1'000'000 + slot, base_fee, r.epoch));
        }
        if (extra) {
            for (auto& x : extra(r)) txs.push_back(std::move(x));
        }
        const hd::BlockHeaderV4 h = header_for(r, slot, *p, atts, txs);
        return seal(h, std::move(atts), std::move(txs));
    }

    // Takes an applied block as the new head.
    void advance(const Block& b, tr::CommittedState next) {
        for (const auto& t : b.txs) book(t);
        ++transfers_made;
        last_block_slot = b.header.header.slot;
        last_block_id = hd::BlockId::of(b.header.header);
        state = std::move(next);
    }
};

}  // namespace chain_kit
