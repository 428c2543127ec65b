/*
 * Keeps the ChainBooks indexes in step with the engine's known blocks and canonical index, so that
 * vote folding, child lookups and canonical heights change incrementally instead of being
 * recomputed. Changes go through known_insert, known_erase, canonical_push and canonical_cut. Each
 * first calls books(), which rebuilds every index from the record when the tracked block count,
 * canonical length or tip differ from it. Each attestation is counted per validator under (block
 * id, body position), with per-slot root counts. block_vote_store then refolds only validators
 * marked dirty, on top of the archive's folded votes.
 */
#include "pelun-pos-node/src/engine/books.hpp"

#include <algorithm>

#include "pelun-pos-node/src/codec.hpp"

namespace pelun_pos::engine {

// Starts from the archive's folded result, or an empty one. An equivocator, or a validator with no
// in-memory votes, keeps that result. With no split slot and no clash, the highest slot's single
// root wins unless the carried vote is at that slot or higher; otherwise every vote is observed in
// (id, position) order.
void ValidatorVotes::refold(const FoldedVote* before) {
    dirty = false;
    FoldedVote f = before ? *before : FoldedVote{};
    // Does the vote carried over meet another root at its slot here?
    const auto clash = [&] {
        if (!f.latest) return false;
        auto it = roots_at.find(f.latest->slot);
        // A clash is another root at the carried vote's slot. For example, a carried vote for root
        // A at slot 9 clashes if slot 9 here holds only B, or holds both A and B.
        return it != roots_at.end() && (it->second.size() > 1 || it->second.begin()->first != f.latest->root);
    };
    if (!f.equivocator && !by_source.empty()) {
        if (split_slots == 0 && !clash()) {
            const auto& [slot, roots] = *roots_at.rbegin();
            // roots_at cannot be empty here, because every by_source entry adds a count to it.
            if (!f.latest || f.latest->slot < slot) f.latest = fc::Vote{roots.begin()->first, slot};
        } else {
            for (const auto& [source, vote] : by_source) f.observe(vote);
        }
    }
    equivocator = f.equivocator;
    latest = f.latest;
}

namespace {

void add_votes(ChainBooks& b, const Hash32& id, const BlockEnvelope& env) {
    const auto& atts = env.body.attestations;
    for (std::size_t i = 0; i < atts.size(); ++i) {
        const auto& d = atts[i].data;
        ValidatorVotes& vv = b.votes[d.validator_index];
        vv.by_source.insert_or_assign({id, static_cast<std::uint32_t>(i)}, fc::Vote{d.head_root, d.slot});
        auto& roots = vv.roots_at[d.slot];
        auto [it, fresh] = roots.try_emplace(d.head_root, 0);
        ++it->second;
        // Counts a slot once, when its second distinct root appears; a third root does not count
        // it again. remove_votes undoes this only when the slot drops back to one root. For
        // example, A,B gives 1; adding C stays 1; removing C and then B returns to 0.
        if (fresh && roots.size() == 2) ++vv.split_slots;
        vv.dirty = true;
    }
}

void remove_votes(ChainBooks& b, const Hash32& id, const BlockEnvelope& env) {
    const auto& atts = env.body.attestations;
    for (std::size_t i = 0; i < atts.size(); ++i) {
        const auto& d = atts[i].data;
        auto vit = b.votes.find(d.validator_index);
        if (vit == b.votes.end()) continue;
        ValidatorVotes& vv = vit->second;
        // Only votes this block actually contributed are subtracted, so removing the same block
        // twice leaves the counts unchanged.
        if (vv.by_source.erase({id, static_cast<std::uint32_t>(i)}) == 0) continue;
        auto sit = vv.roots_at.find(d.slot);
        auto rit = sit->second.find(d.head_root);
        if (--rit->second == 0) {
            sit->second.erase(rit);
            if (sit->second.size() == 1) --vv.split_slots;
            if (sit->second.empty()) vv.roots_at.erase(sit);
        }
        vv.dirty = true;
        // A validator with no in-memory votes left is dropped here; block_vote_store's second loop
        // then supplies its archived fold, if any.
        if (vv.by_source.empty()) b.votes.erase(vit);
    }
}

void add_child(ChainBooks& b, const Hash32& parent, const Hash32& id) { b.children[parent].push_back(id); }

void remove_child(ChainBooks& b, const Hash32& parent, const Hash32& id) {
    auto it = b.children.find(parent);
    if (it == b.children.end()) return;
    std::erase(it->second, id);
    if (it->second.empty()) b.children.erase(it);
}

// Brings every index in line with the record, from scratch.
void rebuild(Engine& e, ChainBooks& b) {
    b.votes.clear();
    b.children.clear();
    b.height.clear();
    b.off_chain.clear();
    b.side.clear();
    // Height is the position in e.canonical; genesis is at 0.
    for (std::size_t h = 0; h < e.canonical.size(); ++h) b.height.emplace(e.canonical[h].second, h);
    for (const auto& [id, env] : e.blocks) {
        add_votes(b, id, env);
        add_child(b, env.header.parent, id);
        // Only non-canonical known blocks enter off_chain and side.
        if (!e.canonical_ids.contains(id)) {
            b.off_chain.emplace(env.header.slot, id);
            b.side.add(env.header.slot, id, codec::envelope_len(env));
        }
    }
    // Recording what was indexed lets in_line accept the record on later calls.
    b.tracked_blocks = e.blocks.size();
    b.tracked_canonical = e.canonical.size();
    b.tracked_tip = e.canonical.empty() ? Hash32{} : e.canonical.back().second;
}

// Agreement is judged only by the two sizes and the canonical tip.
bool in_line(const Engine& e, const ChainBooks& b) {
    if (b.tracked_blocks != e.blocks.size() || b.tracked_canonical != e.canonical.size()) return false;
    return e.canonical.empty() || b.tracked_tip == e.canonical.back().second;
}

void note_canonical(const Engine& e, ChainBooks& b) {
    b.tracked_canonical = e.canonical.size();
    b.tracked_tip = e.canonical.empty() ? Hash32{} : e.canonical.back().second;
}

}  // namespace

ChainBooks& books(Engine& e) {
    if (!e.books) {
        e.books = std::make_shared<ChainBooks>();
        rebuild(e, *e.books);
    } else if (!in_line(e, *e.books)) {
        rebuild(e, *e.books);
    }
    return *e.books;
}

void known_insert(Engine& e, const Hash32& id, BlockEnvelope envelope) {
    ChainBooks& b = books(e);
    auto [it, fresh] = e.blocks.try_emplace(id, std::move(envelope));
    // A duplicate id leaves the stored envelope and every index untouched.
    if (!fresh) return;
    add_votes(b, id, it->second);
    add_child(b, it->second.header.parent, id);
    if (!e.canonical_ids.contains(id)) {
        b.off_chain.emplace(it->second.header.slot, id);
        b.side.add(it->second.header.slot, id, codec::envelope_len(it->second));
    }
    b.tracked_blocks = e.blocks.size();
}

bool known_erase(Engine& e, const Hash32& id) {
    ChainBooks& b = books(e);
    auto it = e.blocks.find(id);
    if (it == e.blocks.end()) return false;
    remove_votes(b, id, it->second);
    remove_child(b, it->second.header.parent, id);
    // Both erasures are harmless for canonical blocks, which were never added.
    b.off_chain.erase({it->second.header.slot, id});
    b.side.remove(it->second.header.slot, id);
    e.blocks.erase(it);
    b.tracked_blocks = e.blocks.size();
    return true;
}

void canonical_push(Engine& e, std::uint64_t slot, const Hash32& id) {
    ChainBooks& b = books(e);
    e.canonical.emplace_back(slot, id);
    e.canonical_ids.insert(id);
    // The new entry's position is size - 1.
    b.height.insert_or_assign(id, e.canonical.size() - 1);
    b.off_chain.erase({slot, id});
    b.side.remove(slot, id);
    note_canonical(e, b);
}

void canonical_cut(Engine& e, std::size_t p) {
    ChainBooks& b = books(e);
    // Nothing above p: for example, with 5 entries and p = 4, the call returns at once.
    if (p + 1 >= e.canonical.size()) return;
    for (std::size_t h = p + 1; h < e.canonical.size(); ++h) {
        const auto& [slot, id] = e.canonical[h];
        b.height.erase(id);
        // The set keeps the remaining entries' ids (ids are unique along a chain; rebuilding the
        // set would cost the whole chain on every switch).
        e.canonical_ids.erase(id);
        // Abandoned blocks still in memory become off-chain; ones held only in the log are not
        // known blocks and are not added.
        if (auto it = e.blocks.find(id); it != e.blocks.end()) {
            b.off_chain.emplace(slot, id);
            b.side.add(slot, id, codec::envelope_len(it->second));
        }
    }
    e.canonical.resize(p + 1);
    note_canonical(e, b);
}

std::optional<std::uint64_t> canonical_height(Engine& e, const Hash32& id) {
    ChainBooks& b = books(e);
    auto it = b.height.find(id);
    if (it == b.height.end()) return std::nullopt;
    return it->second;
}

namespace {

void put_folded(fc::Store& s, std::uint32_t v, bool equivocator, const std::optional<fc::Vote>& latest) {
    if (equivocator) {
        s.equivocators.insert(v);
    } else if (latest) {
        s.latest_votes.emplace(v, *latest);
    }
}

}  // namespace

fc::Store block_vote_store(Engine& e) {
    ChainBooks& b = books(e);
    const auto& folded = b.archive.votes;
    fc::Store s;
    for (auto& [v, vv] : b.votes) {
        // Clean validators reuse the latest and equivocator values cached by their last refold.
        if (vv.dirty) {
            auto f = folded.find(v);
            vv.refold(f != folded.end() ? &f->second : nullptr);
        }
        put_folded(s, v, vv.equivocator, vv.latest);
    }
    // Validators whose votes are now held only in the archive's fold.
    for (const auto& [v, f] : folded) {
        if (!b.votes.contains(v)) put_folded(s, v, f.equivocator, f.latest);
    }
    return s;
}

fc::Store plain_block_vote_store(const Engine& e) {
    fc::Store s;
    if (e.books) {
        for (const auto& [v, f] : e.books->archive.votes) put_folded(s, v, f.equivocator, f.latest);
    }
    for (const auto& [id, env] : e.blocks) {
        for (const auto& a : env.body.attestations) {
            s.observe(a.data.validator_index, fc::Vote{a.data.head_root, a.data.slot});
        }
    }
    return s;
}

std::vector<std::pair<Hash32, Hash32>> blocks_below(Engine& e, const Hash32& start) {
    ChainBooks& b = books(e);
    std::vector<std::pair<Hash32, Hash32>> out;
    std::vector<Hash32> stack{start};
    // Ids are hashes, so the links form no cycle; the bound only guards against a broken record.
    std::size_t budget = e.blocks.size() + 1;
    while (!stack.empty() && budget-- > 0) {
        const Hash32 at = stack.back();
        stack.pop_back();
        auto it = b.children.find(at);
        if (it == b.children.end()) continue;
        for (const Hash32& c : it->second) {
            // Pairs are (child, parent). start itself is never listed, and sorting gives id order.
            out.emplace_back(c, at);
            stack.push_back(c);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

template <class Pool>
void sync_sizes(const Pool& pool, std::deque<std::uint64_t>& sizes, std::uint64_t& total) {
    // Equal lengths are taken as already aligned; otherwise every size is recomputed from the
    // pool.
    if (sizes.size() == pool.size()) return;
    sizes.clear();
    total = 0;
    for (const auto& [id, env] : pool) {
        sizes.push_back(codec::envelope_len(env));
        total += sizes.back();
    }
}

}  // namespace

void sync_pool_sizes(Engine& e) {
    ChainBooks& b = books(e);
    sync_sizes(e.orphans, b.orphan_sizes, b.orphan_bytes);
    sync_sizes(e.parked_conflicts, b.parked_sizes, b.parked_bytes);
}

std::size_t take_orphans(Engine& e, const std::function<bool(const BlockEnvelope&)>& which,
                         const std::function<void(BlockEnvelope)>& taken) {
    ChainBooks& b = books(e);
    sync_pool_sizes(e);
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < e.orphans.size()) {
        if (!which(e.orphans[i].second)) {
            ++i;
            continue;
        }
        BlockEnvelope env = std::move(e.orphans[i].second);
        // i is not advanced, because the next entry shifts into position i. The sizes deque is
        // erased at the same index, so it stays aligned with the pool.
        e.orphans.erase(e.orphans.begin() + static_cast<std::ptrdiff_t>(i));
        b.orphan_bytes -= b.orphan_sizes[i];
        b.orphan_sizes.erase(b.orphan_sizes.begin() + static_cast<std::ptrdiff_t>(i));
        ++n;
        // The callback runs after the entry left the pool and the byte total was lowered.
        if (taken) taken(std::move(env));
    }
    return n;
}

}  // namespace pelun_pos::engine
