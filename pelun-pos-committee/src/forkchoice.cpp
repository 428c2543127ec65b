#include "pelun-pos-committee/src/forkchoice.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/src/arith.hpp"

namespace pelun_pos_committee::forkchoice {

bool Store::observe(std::uint32_t validator, const Vote& vote) {
    if (equivocators.contains(validator)) return false;
    auto it = latest_votes.find(validator);
    if (it == latest_votes.end()) {
        latest_votes.emplace(validator, vote);
        return true;
    }
    const Vote old = it->second;
    if (old.slot == vote.slot && old.root != vote.root) {
        latest_votes.erase(it);
        equivocators.insert(validator);
        return false;
    }
    if (old.slot < vote.slot) {
        it->second = vote;
        return true;
    }
    return false;  // an older vote, or the same vote again
}

void Store::set_stake(std::uint32_t validator, std::uint64_t stake) { stakes[validator] = stake; }

namespace {

// One root met by the walk: a block of the tree, a parent named by a block, or a voted root.
struct Node {
    Hash32 id{};
    u128 weight = 0;
    std::uint64_t pending_children = 0;  // children whose subtree sum has not arrived yet
    std::uint32_t parent = 0;
    bool has_parent = false;
    bool has_weight = false;
    bool is_block = false;
    bool has_children = false;
    std::vector<std::uint32_t> children;
};

// The nodes of one walk, found by root through an open-addressing table sized for `expect`
// distinct roots (it grows when more arrive).
class Tree {
public:
    explicit Tree(std::size_t expect) {
        nodes_.reserve(expect);
        std::size_t cap = 16;
        while (cap < expect * 2) cap <<= 1;
        slots_.assign(cap, EMPTY);
    }

    std::uint32_t node(const Hash32& id) {
        std::size_t at = slot_of(id);
        if (slots_[at] != EMPTY) return slots_[at];
        if ((nodes_.size() + 1) * 2 > slots_.size()) {
            grow();
            at = slot_of(id);
        }
        const auto n = static_cast<std::uint32_t>(nodes_.size());
        slots_[at] = n;
        nodes_.emplace_back();
        nodes_.back().id = id;
        return n;
    }
    std::optional<std::uint32_t> find(const Hash32& id) const {
        const std::uint32_t n = slots_[slot_of(id)];
        if (n == EMPTY) return std::nullopt;
        return n;
    }
    Node& operator[](std::uint32_t i) { return nodes_[i]; }
    std::vector<Node>& nodes() { return nodes_; }

private:
    static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;

    // The slot holding `id`, or the empty slot where it would go.
    std::size_t slot_of(const Hash32& id) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = RootHash{}(id) & mask;; at = (at + 1) & mask) {
            const std::uint32_t n = slots_[at];
            if (n == EMPTY || nodes_[n].id == id) return at;
        }
    }
    void grow() {
        slots_.assign(slots_.size() * 2, EMPTY);
        for (std::uint32_t n = 0; n < nodes_.size(); ++n) slots_[slot_of(nodes_[n].id)] = n;
    }

    std::vector<std::uint32_t> slots_;
    std::vector<Node> nodes_;
};

}  // namespace

Hash32 select_head(std::span<const std::pair<Hash32, Hash32>> blocks, const Store& store, const Hash32& start) {
    Tree t(blocks.size() + store.latest_votes.size() + 1);

    // 1. Parent links and children lists, children in ascending id order.
    std::uint64_t parents_with_children = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;  // (block, parent) as node numbers
    links.reserve(blocks.size());
    for (const auto& [id, parent] : blocks) {
        const std::uint32_t i = t.node(id);
        const std::uint32_t p = t.node(parent);
        links.emplace_back(i, p);
        t[i].parent = p;
        t[i].has_parent = true;
        t[i].is_block = true;
        t[p].children.push_back(i);
        if (!t[p].has_children) {
            t[p].has_children = true;
            ++parents_with_children;
        }
    }
    for (Node& n : t.nodes()) {
        if (n.children.size() > 1) {
            std::sort(n.children.begin(), n.children.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return t[a].id < t[b].id; });
        }
    }

    // 2. Own weights: each latest vote adds its validator's stake to the voted root.
    for (const auto& [v, vote] : store.latest_votes) {
        auto s = store.stakes.find(v);
        const std::uint64_t stake = s == store.stakes.end() ? 0 : s->second;
        Node& n = t[t.node(vote.root)];
        n.weight += stake;
        n.has_weight = true;
    }
    // 3. Every block has a weight.
    // 4. Child counts.
    for (const auto& [i, p] : links) {
        t[i].has_weight = true;
        ++t[p].pending_children;
    }

    // 5-6. Subtree sums, bottom-up from the leaves.
    std::vector<std::uint32_t> stack;
    for (std::uint32_t i = 0; i < t.nodes().size(); ++i) {
        if (t[i].has_weight && t[i].pending_children == 0) stack.push_back(i);
    }
    std::uint64_t steps = 0;
    while (!stack.empty()) {
        const std::uint32_t b = stack.back();
        stack.pop_back();
        ++steps;
        if (!t[b].has_parent) continue;
        Node& p = t[t[b].parent];
        p.weight += t[b].weight;
        p.has_weight = true;
        --p.pending_children;
        if (p.pending_children == 0 && p.is_block) stack.push_back(t[b].parent);
    }
    FORKCHOICE_STEPS.fetch_add(steps, std::memory_order_relaxed);

    // 7. Descent: the heaviest child, the greater id on equal weight; bounded in case the links
    // form a cycle.
    Hash32 head = start;
    steps = 0;
    const std::uint64_t hop_bound = blocks.size() + parents_with_children + 1;
    for (std::uint64_t hop = 0;; ++hop) {
        auto h = t.find(head);
        if (!h || t[*h].children.empty()) break;
        const std::vector<std::uint32_t>& kids = t[*h].children;
        std::uint32_t best = kids.front();
        ++steps;
        for (std::size_t k = 1; k < kids.size(); ++k) {
            ++steps;
            const Node& c = t[kids[k]];
            const Node& b = t[best];
            if (c.weight > b.weight || (c.weight == b.weight && c.id > b.id)) best = kids[k];
        }
        head = t[best].id;
        if (hop == hop_bound) break;
    }
    FORKCHOICE_STEPS.fetch_add(steps, std::memory_order_relaxed);
    return head;
}

}  // namespace pelun_pos_committee::forkchoice

namespace pelun_pos_committee::transition {

void accumulate_forkchoice(CommittedState& state, const interfaces::Roster& roster,
                           std::span<const attestation::Attestation> attestations, std::uint64_t slot) {
    const bool genesis = state.genesis_mode();

    // 1-2. A store holding the roster's stakes and the chain's recorded votes.
    forkchoice::Store store;
    for (const interfaces::RosterEntry& e : roster) store.set_stake(e.validator, e.weight);
    for (const auto& [v, msg] : *state.latest_messages) store.observe(v, forkchoice::Vote{msg.second, msg.first});

    // 3. The block's attestations in body order.
    for (const attestation::Attestation& a : attestations) {
        const std::uint32_t v = a.data.validator_index;
        if (state.equivocators.contains(v)) continue;
        if (genesis) {
            auto& history = state.vote_history[v];
            auto it = history.find(a.data.slot);
            if (it != history.end() && it->second != a.data.head_root) {
                state.equivocators.insert(v);
                if (state.latest_messages->contains(v)) state.latest_messages.mut().erase(v);
                state.vote_history.erase(v);
                continue;
            }
            if (it == history.end()) history.emplace(a.data.slot, a.data.head_root);
        }
        if (store.observe(v, forkchoice::Vote{a.data.head_root, a.data.slot})) {
            state.latest_messages.mut()[v] = {a.data.slot, a.data.head_root};
        }
    }

    // 4. Equivocations the store caught.
    for (std::uint32_t v : store.equivocators) {
        state.equivocators.insert(v);
        if (state.latest_messages->contains(v)) state.latest_messages.mut().erase(v);
        if (genesis) state.vote_history.erase(v);
    }

    // 5. Genesis mode keeps only the last 32 slots of history.
    if (genesis) {
        const std::uint64_t lo = pelun::sat_sub(slot, std::uint64_t{31});
        for (auto it = state.vote_history.begin(); it != state.vote_history.end();) {
            auto& slots = it->second;
            slots.erase(slots.begin(), slots.lower_bound(lo));
            it = slots.empty() ? state.vote_history.erase(it) : std::next(it);
        }
    }
}

}  // namespace pelun_pos_committee::transition
