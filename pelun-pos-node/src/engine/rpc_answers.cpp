/*
 * Answers each RPC request from the engine's own record. serve_rpc visits the request variant and
 * hands each alternative to its own answer overload in the anonymous namespace. The overloads read
 * the head state (e.state.current), the canonical index and the mempool, and build either a Json
 * reply or an RpcError with a numeric code. The canonical index is a vector of (slot, id) pairs
 * whose position is the height. block_reply and envelope_by_id serve both block lookups, and
 * GetValidatorByKey re-enters serve_rpc. Only SendRawTransaction changes engine state, through
 * on_transaction.
 */
#include "pelun-pos-node/src/engine/rpc_answers.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <string>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/fee_market.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/archive.hpp"
#include "pelun-pos-node/src/engine/mempool.hpp"
#include "pelun-pos-node/src/engine/views.hpp"
#include "pelun-pos-node/src/rpc/build_info.hpp"
#include "pelun-pos-node/src/rpc/chain_views.hpp"
#include "pelun-pos-node/src/rpc/views.hpp"

namespace pelun_pos::engine {

using pelun::Err;
using pelun_pos_committee::header::BlockId;
using pelun_pos_committee::interfaces::Roster;
using pelun_pos_committee::transition::OutPoint;
using rpc::Json;
using rpc::RpcError;
using rpc::RpcRequest;

namespace {

constexpr std::uint64_t SLOTS_PER_EPOCH = rpc::SLOTS_PER_EPOCH;

Json hex(const Hash32& h) { return Json::s(codec::hex32(h)); }

// Position (height) and slot of the first canonical index entry holding id.
std::optional<std::pair<std::uint64_t, std::uint64_t>> canonical_entry(const Engine& e, const Hash32& id) {
    // A linear scan from height 0, so the lowest height wins if an id appears twice, and each call
    // costs time in proportion to the chain's length.
    for (std::size_t i = 0; i < e.canonical.size(); ++i) {
        if (e.canonical[i].second == id) return std::pair<std::uint64_t, std::uint64_t>(i, e.canonical[i].first);
    }
    return std::nullopt;
}

// Height is the position in the index: with canonical [(0,G),(3,A),(7,B)], B is at height 2 and
// slot 7.
std::optional<std::uint64_t> canonical_height(const Engine& e, const Hash32& id) {
    auto c = canonical_entry(e, id);
    if (!c) return std::nullopt;
    return c->first;
}

// The genesis entry is height 0, so an index of one entry and an empty one both report 0; an index
// of n entries reports n - 1.
std::uint64_t chain_height(const Engine& e) { return e.canonical.empty() ? 0 : e.canonical.size() - 1; }

// How final something canonical at slot t is: "finalized" when the head state's finalized root
// stands in the canonical index at a slot at or above t, else "justified" likewise for the
// justified root, else "canonical".
std::string_view finality_of_slot(const Engine& e, std::uint64_t t) {
    const auto& f = e.state.current->finality;
    // Compares the checkpoint's slot, not its height: with the finalized root at slot 40, anything
    // at slot 40 or below reads finalized, and a block at slot 41 falls through to the justified
    // test.
    if (auto c = canonical_entry(e, f.finalized.root); c && c->second >= t) return "finalized";
    if (auto c = canonical_entry(e, f.justified.root); c && c->second >= t) return "justified";
    return "canonical";
}

// The weight of validator v in a roster (ascending by validator), none when it is not there.
std::optional<std::uint64_t> weight_in(const Roster& roster, std::uint32_t v) {
    // lower_bound needs the roster sorted ascending by validator; it lands on the first entry not
    // below v, and only an exact match yields a weight.
    auto it = std::lower_bound(roster.begin(), roster.end(), v,
                               [](const auto& entry, std::uint32_t x) { return entry.validator < x; });
    if (it == roster.end() || it->validator != v) return std::nullopt;
    return it->weight;
}

std::string_view transport_name(const Net& net) {
    // Keyed on the alternative index of the transport variant: 0 and 1 name a single transport,
    // and every other alternative is reported as dual.
    switch (net.v.index()) {
        case 0: return "devnet";
        case 1: return "libp2p";
        default: return "dual";
    }
}

RpcOutcome answer(Engine& e, RpcRequest::GetChainInfo) {
    const CommittedState& s = *e.state.current;
    const Hash32 head = head_id(e);
    Hash32 root;
    // The head's state root comes from its header when the head is in e.blocks or find_block has
    // it; only when neither holds it is the root computed from the head state.
    if (auto it = e.blocks.find(head); it != e.blocks.end()) {
        root = it->second.header.state_root;
    } else if (auto held = find_block(e, head)) {
        root = held->header.state_root;
    } else {
        root = s.compute_root();
    }
    const PeerCounts peers = e.net.peer_counts();
    // The finalized height is none when the finalized root is not found in the canonical index.
    return rpc::chain_info_json(s, head, root, chain_height(e), canonical_height(e, s.finality.finalized.root),
                                e.wall_slot(), s.validators->size(), e.mempool.size(), known_count(e),
                                transport_name(e.net), peers.devnet, peers.libp2p);
}

RpcOutcome answer(Engine&, RpcRequest::GetBuildInfo) { return rpc::build_info_json(); }

RpcOutcome answer(Engine& e, RpcRequest::GetBlockCount) {
    const CommittedState& s = *e.state.current;
    // Slot and epoch come from the head index slot, while the two finality epochs come from the
    // head state's checkpoints.
    const std::uint64_t slot = e.head_index_slot();
    const auto fh = canonical_height(e, s.finality.finalized.root);
    return Json::obj({
        {"height", Json::u(chain_height(e))},
        {"slot", Json::u(slot)},
        {"epoch", Json::u(slot / SLOTS_PER_EPOCH)},
        {"finalized_height", fh ? Json::u(*fh) : Json::null()},
        {"justified_epoch", Json::u(s.finality.justified.epoch)},
        {"finalized_epoch", Json::u(s.finality.finalized.epoch)},
    });
}

RpcOutcome answer(Engine& e, RpcRequest::GetBlockBySlot r) {
    // Takes the first canonical entry at the requested slot; a slot with no entry answers -32007,
    // which the message frames as a missed proposal rather than a failure.
    const auto at = std::find_if(e.canonical.begin(), e.canonical.end(),
                                 [&](const auto& entry) { return entry.first == r.slot; });
    if (at == e.canonical.end()) {
        return Err(RpcError{-32007,
                            fmt::format("no canonical block at slot {} (head is at slot {}); a slot with no block is "
                                        "a missed proposal, not an error",
                                        r.slot, e.head_index_slot()),
                            std::nullopt});
    }
    // An entry whose block can be neither rebuilt nor found answers -32000 instead of a summary.
    auto block = envelope_by_id(e, at->second);
    if (!block) {
        return Err(RpcError{-32000, fmt::format("slot {} names a block this node no longer stores", r.slot),
                            std::nullopt});
    }
    return block_reply(e, *block);
}

RpcOutcome answer(Engine& e, RpcRequest::GetBlockById r) {
    auto block = envelope_by_id(e, r.block_id);
    if (!block) {
        return Err(RpcError{-32000, fmt::format("no block {} is known to this node", codec::hex32(r.block_id)),
                            std::nullopt});
    }
    return block_reply(e, *block);
}

RpcOutcome answer(Engine& e, RpcRequest::GetValidator r) {
    const CommittedState& s = *e.state.current;
    const auto it = s.validators->find(r.index);
    if (it == s.validators->end()) {
        return Err(RpcError{-32001,
                            fmt::format("validator {} is not in the committed registry ({} registered)", r.index,
                                        s.validators->size()),
                            std::nullopt});
    }
    // The effective roster: the duty roster at the state's epoch less the inactivity deductions.
    return rpc::validator_lifecycle_json(s, it->second, weight_in(s.active_validators(), r.index));
}

RpcOutcome answer(Engine& e, RpcRequest::GetValidatorCount) {
    const CommittedState& s = *e.state.current;
    // Active counts the duty roster at the state's epoch, and its stake is summed into a 128-bit
    // value sent as a decimal string; GetValidator reads its weight from active_validators
    // instead.
    const Roster duty = s.duty_roster_at(s.epoch);
    return Json::obj({
        {"total", Json::u(s.validators->size())},
        {"active", Json::u(duty.size())},
        {"total_active_stake_sat", Json::s(pelun::u128_to_string(rpc::roster_total(duty)))},
    });
}

RpcOutcome answer(Engine& e, RpcRequest::GetValidatorByKey r) {
    const CommittedState& s = *e.state.current;
    // Looks the hash up in the key-hash index and re-enters serve_rpc as GetValidator, so a found
    // key gets exactly the getvalidator reply for its index.
    const auto it = s.key_hash_index->find(r.pubkey_hash);
    if (it == s.key_hash_index->end()) {
        return Err(RpcError{-32001, "validator public-key hash is not registered", std::nullopt});
    }
    return serve_rpc(e, RpcRequest{RpcRequest::GetValidator{it->second}});
}

RpcOutcome answer(Engine& e, RpcRequest::GetValidatorAdmission) {
    return rpc::validator_admission_json(*e.state.current);
}

// Both calls read the committed UTXO maps; EngineBackend builds the same replies off the engine
// thread when a published state is available.
RpcOutcome answer(Engine& e, RpcRequest::GetBalance r) {
    return rpc::balance_json(e.state.current->utxos.maps(), r.script_hash);
}

RpcOutcome answer(Engine& e, RpcRequest::GetUtxos r) {
    return rpc::utxos_json(e.state.current->utxos.maps(), r.script_hash, r.limit);
}

RpcOutcome answer(Engine& e, RpcRequest::GetTxOut r) {
    const CommittedState& s = *e.state.current;
    // Absence from the committed UTXO set reads as unspent false with a null utxo, whether the
    // output was spent or never existed; at_slot names the state that was read.
    const auto& entries = s.utxos.maps().entries;
    const auto it = entries.find(OutPoint{r.txid, r.vout});
    const bool found = it != entries.end();
    return Json::obj({
        {"txid", hex(r.txid)},
        {"vout", Json::u(r.vout)},
        {"unspent", Json::boolean(found)},
        {"utxo", found ? rpc::eutxo_json(it->second) : Json::null()},
        {"at_slot", Json::u(s.slot)},
    });
}

RpcOutcome answer(Engine& e, RpcRequest::SendRawTransaction r) {
    // A copy is kept because r.tx is moved into on_transaction and the reply still needs the
    // transaction for submitted_json.
    PosTransaction tx = r.tx;
    auto admitted = on_transaction(e, std::move(r.tx));
    if (admitted) return rpc::submitted_json(tx, admitted->already_pending);
    const Refusal& why = admitted.error();
    // Each refusal kind gets its own code so a client can tell them apart: a full mempool (-32003)
    // means retry later, an invalid transaction (-32008) will never be admitted, and a bar carries
    // until_slot in its data.
    switch (why.kind) {
        case Refusal::Kind::AtCapacity:
            return Err(RpcError{-32003,
                                fmt::format("mempool is at capacity ({} entries); retry later \u2014 the transaction "
                                            "was not judged invalid",
                                            MEMPOOL_CAPACITY),
                                std::nullopt});
        case Refusal::Kind::Invalid:
            return Err(RpcError{
                -32008,
                fmt::format("{} \u2014 this transaction cannot be admitted; retrying the same bytes will not help",
                            why.text),
                std::nullopt});
        case Refusal::Kind::PreviouslyRefused:
            return Err(RpcError::tx_refused_retryable(
                fmt::format("this node's proposer already had the transition refuse this transaction, so it is "
                            "barred until slot {0}. The usual cause is that it spends an output this chain does not "
                            "have \u2014 either it was built against a node on a different branch, or its parent "
                            "transaction has not landed yet. This bar lifts on its own: resubmit the same bytes from "
                            "slot {0}, or sooner once the parent confirms. See `error.data.until_slot`.",
                            why.until_slot),
                why.until_slot));
        // Breaks out of the switch to the -32010 reply below, which names the per-source limit.
        case Refusal::Kind::TooManyFromSource:
            break;
    }
    return Err(RpcError{-32010,
                        fmt::format("{} pending transactions already sharing this source (MEMPOOL_MAX_PER_SOURCE); "
                                    "wait for one to clear before submitting another",
                                    MEMPOOL_MAX_PER_SOURCE),
                        std::nullopt});
}

RpcOutcome answer(Engine& e, RpcRequest::GetMempoolInfo) {
    const CommittedState& s = *e.state.current;
    // The next base fee is computed for the head state's own epoch and sent as a decimal string
    // because it is a 128-bit value.
    return Json::obj({
        {"size", Json::u(e.mempool.size())},
        {"max", Json::u(MEMPOOL_CAPACITY)},
        {"bytes", Json::u(e.mempool.total_bytes())},
        {"next_base_fee_millisat_per_gas",
         Json::s(pelun::u128_to_string(pelun_pos_committee::fee_market::next_base_fee_at(s, s.epoch)))},
        {"barred", Json::u(e.tx_bars.size())},
        {"barred_hits", Json::u(e.bar_hits.value)},
        {"expired", Json::u(e.expired_txs.value)},
        {"evicted_low_fee", Json::u(e.evicted_low_fee.value)},
    });
}

RpcOutcome answer(Engine& e, RpcRequest::GetValidators) {
    const CommittedState& s = *e.state.current;
    const std::uint64_t epoch = s.slot / SLOTS_PER_EPOCH;
    const Roster roster = s.active_validators();
    // Commission is held wider than 64 bits; a value above the uint64 maximum is clamped to it so
    // that it fits Json::u.
    constexpr pelun::u128 COMMISSION_CAP = std::numeric_limits<std::uint64_t>::max();
    Json::Array rows;
    rows.reserve(s.validators->size());
    // One row per index below the registry size that has an entry. Registry and roster both ascend
    // by index, so one walk finds each row's roster entry.
    const std::uint64_t n = s.validators->size();
    auto in_roster = roster.begin();
    for (const auto& [index, rec] : *s.validators) {
        // Entries with an index at or above the registry's size are left out, and because the walk
        // ascends, the first such entry ends the loop.
        if (index >= n) break;
        while (in_roster != roster.end() && in_roster->validator < index) ++in_roster;
        // The roster cursor only moves forward, so the whole walk costs one pass over the registry
        // plus one over the roster.
        const bool present = in_roster != roster.end() && in_roster->validator == index;
        rows.push_back(Json::obj({
            {"index", Json::u(index)},
            {"pubkey_hash", hex(pelun_crypto::sha3_256(rec.pubkey))},
            {"status", Json::s(rpc::lifecycle_state(rec, epoch))},
            {"effective_stake_sat", present ? Json::s(std::to_string(in_roster->weight)) : Json::null()},
            {"commission_bps", Json::u(static_cast<std::uint64_t>(std::min(rec.commission_bps, COMMISSION_CAP)))},
        }));
    }
    return Json::array(std::move(rows));
}

RpcOutcome answer(Engine& e, RpcRequest::GetTxStatus r) {
    // Inclusion is checked first, and an included txid reports its slot's finality, with plain
    // canonical renamed to included. Otherwise a linear scan compares each mempool entry's txid,
    // and a txid found in neither place is unknown.
    if (const auto slot = e.included_txs.slot_of(r.txid)) {
        const std::string_view f = finality_of_slot(e, *slot);
        return Json::obj({{"status", Json::s(f == "canonical" ? "included" : f)}});
    }
    for (const auto& [bytes, entry] : e.mempool.entries()) {
        if (entry.tx.txid() == r.txid) return Json::obj({{"status", Json::s("pending")}});
    }
    return Json::obj({{"status", Json::s("unknown")}});
}

}  // namespace

RpcOutcome serve_rpc(Engine& e, RpcRequest request) {
    // std::visit calls the answer overload that matches the request's alternative, so every
    // alternative needs one; the alternative is moved into that overload.
    return std::visit([&](auto&& r) { return answer(e, std::move(r)); }, std::move(request.v));
}

std::optional<BlockEnvelope> envelope_by_id(const Engine& e, const Hash32& id) {
    // Canonical entry 0 is genesis, and its envelope is rebuilt from the manifest's genesis
    // header, with the body left default, instead of being looked up.
    if (!e.canonical.empty() && e.canonical.front().second == id) {
        BlockEnvelope genesis;
        genesis.header = e.manifest.genesis_header();
        return genesis;
    }
    return find_block(e, id);
}

Json block_reply(const Engine& e, const BlockEnvelope& block) {
    const auto& h = block.header;
    // The id is recomputed from the header, so canonicity and height are judged from the header
    // itself.
    const Hash32 id = BlockId::of(h);
    // A block missing from canonical_ids reads not_canonical whatever its slot; a canonical block
    // is graded by finality_of_slot.
    const std::string_view finality = e.canonical_ids.count(id) == 0 ? "not_canonical" : finality_of_slot(e, h.slot);
    // Saturating slot time: genesis_time_ms 1000 and slot_ms 6000 put slot 10 at 61000 ms,
    // reported as timestamp 61 in seconds. An overflow stays at the uint64 maximum instead of
    // wrapping.
    const std::uint64_t ms = pelun::sat_add(e.manifest.genesis_time_ms, pelun::sat_mul(h.slot, e.manifest.slot_ms));
    const auto height = canonical_height(e, id);
    return Json::obj({
        {"block_id", hex(id)},
        {"version", Json::u(h.version)},
        {"parent", hex(h.parent)},
        {"slot", Json::u(h.slot)},
        {"epoch", Json::u(h.slot / SLOTS_PER_EPOCH)},
        {"height", height ? Json::u(*height) : Json::null()},
        {"proposer_index", Json::u(h.proposer_index)},
        {"timestamp", Json::u(ms / 1000)},
        {"state_root", hex(h.state_root)},
        {"body_root", hex(h.body_root)},
        {"randao_reveal", hex(h.randao_reveal)},
        {"randao_mix", hex(h.randao_mix)},
        {"justified_root", hex(h.justified_root)},
        {"finalized_root", hex(h.finalized_root)},
        {"attestation_root", hex(h.attestation_root)},
        {"coherence_root", hex(h.coherence_root)},
        {"finality", Json::s(finality)},
        {"finalized", Json::boolean(finality == "finalized")},
        {"tx_count", Json::u(block.body.transactions.size())},
        {"attestation_count", Json::u(block.body.attestations.size())},
    });
}

}  // namespace pelun_pos::engine
