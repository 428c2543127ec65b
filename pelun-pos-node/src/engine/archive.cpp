#include "pelun-pos-node/src/engine/archive.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/books.hpp"

namespace pelun_pos::engine {

using codec::hex8;

void FoldedVote::observe(const fc::Vote& vote) {
    if (equivocator) return;
    if (!latest) {
        latest = vote;
    } else if (latest->slot == vote.slot && latest->root != vote.root) {
        latest.reset();
        equivocator = true;
    } else if (latest->slot < vote.slot) {
        latest = vote;
    }
}

namespace {

// The archive when the engine has one (a fresh engine has held nothing back yet).
const Archive* archive_of(const Engine& e) { return e.books ? &e.books->archive : nullptr; }

// The position of a canonical id at or below the archive's bound, when it has one.
std::optional<std::uint64_t> final_height(const Engine& e, const Hash32& id) {
    const Archive* a = archive_of(e);
    if (a == nullptr || a->through == 0) return std::nullopt;
    auto it = e.books->height.find(id);
    if (it == e.books->height.end() || it->second > a->through || it->second >= e.canonical.size() ||
        e.canonical[it->second].second != id) {
        return std::nullopt;
    }
    return it->second;
}

// The canonical block (slot, id) read back from the block log, through the cache.
std::optional<BlockEnvelope> read_back(const Engine& e, std::uint64_t slot, const Hash32& id) {
    Archive& a = e.books->archive;
    for (auto it = a.cache.begin(); it != a.cache.end(); ++it) {
        if (it->first != id) continue;
        a.cache.splice(a.cache.begin(), a.cache, it);
        return a.cache.front().second.first;
    }
    auto frame = e.store.find_block(slot, id);
    if (!frame) {
        e.output.err(fmt::format("block log read-back of {} at slot {} failed: {}", hex8(id), slot,
                                 frame.error().message));
        return std::nullopt;
    }
    if (!*frame) return std::nullopt;
    auto env = codec::decode_envelope((*frame)->encoding);
    if (!env) return std::nullopt;
    const std::uint64_t size = (*frame)->encoding.size();
    if (size <= READ_BACK_BYTES) {
        while (!a.cache.empty() && (a.cache.size() >= READ_BACK_ENTRIES || a.cache_bytes + size > READ_BACK_BYTES)) {
            a.cache_bytes -= a.cache.back().second.second;
            a.cache.pop_back();
        }
        a.cache.emplace_front(id, std::make_pair(*env, size));
        a.cache_bytes += size;
    }
    return std::move(env).value();
}

// Takes the canonical block at position h out of the known blocks, folding its votes.
void hold_out(Engine& e, std::uint64_t h) {
    const Hash32 id = e.canonical[h].second;
    if (!e.blocks.contains(id)) return;
    fold_out(e, id);
    Archive& a = books(e).archive;
    a.held_out = pelun::sat_add<std::uint64_t>(a.held_out, 1);
}

// Drops the kept states below the highest one at or below the finalized checkpoint (no switch the
// latch allows can use them), then the lowest above it while more than MAX_KEPT_STATES remain.
void trim_kept(Engine& e, std::uint64_t finalized_height) {
    auto& kept = books(e).archive.kept;
    auto above = std::upper_bound(kept.begin(), kept.end(), finalized_height,
                                  [](std::uint64_t h, const KeptState& k) { return h < k.height; });
    const bool floor = above != kept.begin();
    if (floor) kept.erase(kept.begin(), std::prev(above));
    while (kept.size() > MAX_KEPT_STATES) kept.erase(kept.begin() + (floor ? 1 : 0));
}

std::uint64_t finalized_height(Engine& e) {
    return canonical_height(e, e.state.current->finality.finalized.root).value_or(0);
}

}  // namespace

void fold_out(Engine& e, const Hash32& id) {
    ChainBooks& b = books(e);
    auto it = e.blocks.find(id);
    if (it == e.blocks.end()) return;
    for (const auto& att : it->second.body.attestations) {
        const std::uint32_t v = att.data.validator_index;
        b.archive.votes[v].observe(fc::Vote{att.data.head_root, att.data.slot});
        if (auto vv = b.votes.find(v); vv != b.votes.end()) vv->second.dirty = true;
    }
    known_erase(e, id);
}

std::uint64_t known_count(const Engine& e) {
    const Archive* a = archive_of(e);
    return pelun::sat_add<std::uint64_t>(e.blocks.size(), a ? a->held_out : 0);
}

std::optional<BlockEnvelope> find_block(const Engine& e, const Hash32& id) {
    if (auto it = e.blocks.find(id); it != e.blocks.end()) return it->second;
    const auto h = final_height(e, id);
    if (!h) return std::nullopt;
    return read_back(e, e.canonical[*h].first, id);
}

std::optional<BlockEnvelope> canonical_block(const Engine& e, std::uint64_t h) {
    if (h == 0 || h >= e.canonical.size()) return std::nullopt;
    const auto& [slot, id] = e.canonical[h];
    if (auto it = e.blocks.find(id); it != e.blocks.end()) return it->second;
    const Archive* a = archive_of(e);
    if (a == nullptr || h > a->through) return std::nullopt;
    return read_back(e, slot, id);
}

std::optional<Hash32> final_mix_before(const Engine& e, const Hash32& id, std::uint64_t limit) {
    const auto h = final_height(e, id);
    if (!h) return std::nullopt;
    // Slots rise along the canonical index: the newest block at or below h with a slot below the
    // limit is the one before the first that reaches it.
    const auto first = e.canonical.begin() + 1;
    const auto at = std::partition_point(first, e.canonical.begin() + static_cast<std::ptrdiff_t>(*h) + 1,
                                         [&](const auto& entry) { return entry.first < limit; });
    if (at == first) return e.manifest.genesis_mix();
    auto block = canonical_block(e, static_cast<std::uint64_t>(at - e.canonical.begin()) - 1);
    if (!block) return std::nullopt;
    return block->header.randao_mix;
}

void settle_archive(Engine& e) {
    ChainBooks& b = books(e);
    Archive& a = b.archive;
    const auto fh = canonical_height(e, e.state.current->finality.finalized.root);
    if (a.keep_in_memory) {
        // (a test's reference engine)
    } else if (fh && *fh > a.through) {
        // The log must hold the checkpoint block: during the replay it is the log being read, and
        // once live every canonical block is appended before it can be finalized. A log that does
        // not (a chain fed to an engine that was not live, say) keeps the blocks in memory.
        const auto& [slot, id] = e.canonical[*fh];
        auto held = e.store.find_block(slot, id);
        if (held && *held) {
            for (std::uint64_t h = a.through + 1; h <= *fh; ++h) hold_out(e, h);
            a.through = *fh;
        }
    } else if (fh && *fh < a.through) {
        if (auto missing = restore_above(e, *fh)) {
            e.output.err(fmt::format("canonical block {} at slot {} cannot be read back from the block log; fork "
                                     "choice goes on without it",
                                     hex8(missing->second), missing->first));
        }
    }
    trim_kept(e, fh.value_or(0));
}

std::optional<std::pair<std::uint64_t, Hash32>> restore_above(Engine& e, std::uint64_t p) {
    ChainBooks& b = books(e);
    Archive& a = b.archive;
    if (p >= a.through) return std::nullopt;
    std::vector<std::pair<Hash32, BlockEnvelope>> back;
    for (std::uint64_t h = p + 1; h <= a.through && h < e.canonical.size(); ++h) {
        const auto& [slot, id] = e.canonical[h];
        if (e.blocks.contains(id)) continue;
        auto block = read_back(e, slot, id);
        if (!block) return std::make_pair(slot, id);
        back.emplace_back(id, std::move(*block));
    }
    // The folded votes are those of the blocks that stay held only in the log, folded anew in the
    // order they left (the canonical order): the votes of a block taken back are counted from the
    // known blocks again, and must not outlive it once it is abandoned and pruned.
    std::map<std::uint32_t, FoldedVote> votes;
    for (std::uint64_t h = 1; h <= p && h < e.canonical.size(); ++h) {
        const auto& [slot, id] = e.canonical[h];
        if (e.blocks.contains(id)) continue;
        auto block = read_back(e, slot, id);
        if (!block) return std::make_pair(slot, id);
        for (const auto& att : block->body.attestations) {
            votes[att.data.validator_index].observe(fc::Vote{att.data.head_root, att.data.slot});
        }
    }
    a.votes = std::move(votes);
    for (auto& [v, vv] : b.votes) vv.dirty = true;
    for (auto& [id, block] : back) {
        known_insert(e, id, std::move(block));
        if (a.held_out > 0) --a.held_out;
    }
    a.through = p;
    return std::nullopt;
}

void keep_state(Engine& e, std::uint64_t height, const Hash32& id, SharedState state) {
    if (height == 0 || height % KEPT_STATE_EVERY != 0) return;
    auto& kept = books(e).archive.kept;
    auto at = std::lower_bound(kept.begin(), kept.end(), height,
                               [](const KeptState& k, std::uint64_t h) { return k.height < h; });
    if (at != kept.end() && at->height == height) {
        *at = KeptState{height, id, std::move(state)};
    } else {
        kept.insert(at, KeptState{height, id, std::move(state)});
    }
    trim_kept(e, finalized_height(e));
}

void forget_kept_above(Engine& e, std::uint64_t height) {
    std::erase_if(books(e).archive.kept, [&](const KeptState& k) { return k.height > height; });
}

std::optional<KeptState> nearest_kept(Engine& e, std::uint64_t height) {
    const auto& kept = books(e).archive.kept;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (it->height > height) continue;
        if (it->height < e.canonical.size() && e.canonical[it->height].second == it->id) return *it;
    }
    return std::nullopt;
}

}  // namespace pelun_pos::engine
