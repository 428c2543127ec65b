/*
 * Derives read-mostly views from the engine's head state cell, its recent applied states, the
 * canonical index and the block map. rolled_to carries the head state through epoch closes and
 * appends each closed state to the cell's cache, tagged with the cell's version. state_at_hand_for
 * only reads that cache and the recent states and never computes a state. Epochs are slot / 32
 * throughout. seed_for_attestation walks parent links through the block map and hands off to the
 * finalized canonical index when a block is not held there.
 */
#include "pelun-pos-node/src/engine/views.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "pelun-pos-committee/src/staking.hpp"
#include "pelun-pos-node/src/engine/archive.hpp"

namespace pelun_pos::engine {

using pelun::Err;

// The roll starts from the newest usable point. A cache entry of the current version at exactly
// target is returned at once; otherwise the start is the highest cached epoch between the head's
// epoch and target. Example: head at slot 70 (epoch 2), target 5, and a current entry for epoch 4
// give one close, which yields epoch 5.
SharedState rolled_to(Engine& e, std::uint64_t target) {
    state_cell::StateCell& cell = e.state;
    const std::uint64_t e0 = cell.current->slot / 32;
    if (target <= e0) return cell.current;

    SharedState from = cell.current;
    std::uint64_t epoch = e0;
    for (const state_cell::Entry& entry : cell.cache) {
        if (entry.version != cell.version) continue;
        if (entry.epoch == target) return entry.state;
        if (entry.epoch > epoch && entry.epoch < target) {
            from = entry.state;
            epoch = entry.epoch;
        }
    }
    while (epoch < target) {
        from = std::make_shared<const CommittedState>(from->close_epoch());
        // The hook receives the epoch being closed, before the increment: closing epoch 4 into 5
        // reports 4.
        if (e.on_epoch_closed) e.on_epoch_closed(epoch);
        ++epoch;
        // Each intermediate epoch is cached as well, and the oldest entries are dropped first once
        // the cache is over its cap.
        cell.cache.push_back(state_cell::Entry{from, cell.version, epoch});
        while (cell.cache.size() > state_cell::MAX_ROLLED) cell.cache.erase(cell.cache.begin());
    }
    return from;
}

std::optional<SharedState> state_at_hand_for(const Engine& e, const Hash32& parent, std::uint64_t slot) {
    const std::uint64_t epoch = slot / 32;
    const bool on_head = parent == head_id(e);
    SharedState base = on_head ? e.state.current : nullptr;
    for (const auto& [id, s] : e.recent_states) {
        if (!base && id == parent) base = s;
    }
    // A base whose head differs from parent, or that already lies in a later epoch than the
    // block's, cannot serve.
    if (!base || base->head != parent || base->epoch > epoch) return std::nullopt;
    if (base->epoch == epoch) return base;
    if (!on_head) return std::nullopt;
    // The cached roll closed the same epochs the pipeline closes when it ends in the block's epoch.
    for (const state_cell::Entry& entry : e.state.cache) {
        // The entry must be of the current version, and its state's own epoch must match as well
        // as the epoch it was cached under.
        if (entry.version == e.state.version && entry.epoch == epoch && entry.state->epoch == epoch) return entry.state;
    }
    return std::nullopt;
}

Hash32 head_id(const Engine& e) {
    if (e.canonical.empty()) return e.manifest.genesis_id();
    return e.canonical.back().second;
}

void remember_state(Engine& e, const Hash32& id, SharedState state) {
    e.recent_states.emplace_back(id, std::move(state));
    while (e.recent_states.size() > 2) e.recent_states.pop_front();
}

pelun::Result<std::vector<PosTransaction>, std::string> body_transactions(const std::vector<Bytes>& transactions) {
    std::vector<PosTransaction> out;
    out.reserve(transactions.size());
    for (const Bytes& b : transactions) {
        auto tx = PosTransaction::from_canonical_bytes(b);
        if (!tx) return Err(fmt::format("undecodable transaction in block body: {}", tx.error().to_string()));
        out.push_back(std::move(tx).value());
    }
    return out;
}

std::optional<std::uint32_t> duty_index(const Engine& e, const CommittedState& state) {
    if (!e.keystore) return std::nullopt;
    const keys::Keystore& ks = *e.keystore;
    // A configured index is returned only when the registry entry at that index carries exactly
    // the keystore's key; a mismatch gives none rather than a search by key.
    if (ks.index != keys::UNKNOWN_INDEX) {
        auto it = state.validators->find(ks.index);
        if (it != state.validators->end() && it->second.pubkey == ks.pubkey) return ks.index;
        return std::nullopt;
    }
    return pelun_pos_committee::staking::validator_index_by_pubkey(state, ks.pubkey);
}

std::optional<Hash32> seed_for_attestation(const Engine& e, const Hash32& start_root, std::uint64_t epoch) {
    const Hash32 genesis = e.canonical.empty() ? e.manifest.genesis_id() : e.canonical.front().second;
    // limit is the epoch's first slot. For example, epoch 3 gives 96, so a block at slot 95
    // supplies the mix and one at slot 100 is passed over. Saturation keeps a huge epoch from
    // wrapping.
    const std::uint64_t limit = pelun::sat_mul<std::uint64_t>(epoch, 32);
    Hash32 cursor = start_root;
    // The walk takes at most one step more than the known blocks, so it ends even if the parent
    // links never reach genesis.
    const std::uint64_t steps = pelun::sat_add<std::uint64_t>(known_count(e), 1);
    for (std::uint64_t i = 0; i < steps; ++i) {
        if (cursor == genesis) return e.manifest.genesis_mix();
        auto it = e.blocks.find(cursor);
        // Below the finalized checkpoint the walk follows the canonical index instead.
        if (it == e.blocks.end()) return final_mix_before(e, cursor, limit);
        if (it->second.header.slot < limit) return it->second.header.randao_mix;
        cursor = it->second.header.parent;
    }
    return std::nullopt;
}

}  // namespace pelun_pos::engine
