/*
 * Implements the state tree's hashing and its persistent updates. Every hash goes through `sha3`,
 * which prefixes the state tag and uses a single Keccak permutation whenever the message and its
 * padding fit in one block. A leaf's hash is its preimage hash folded up with default
 * empty-subtree siblings to the depth where it hangs, and a per-thread two-generation memo caches
 * that result. `node_insert`, `node_remove` and `build_subtree` recurse on key bits, rebuilding
 * only the nodes on the touched path. `Smt` holds the root and a leaf count, and halts through
 * `internal_fault` if the count would overflow or underflow.
 */
#include "pelun-pos-committee/src/transition/smt.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"

namespace pelun_pos_committee::state_root {

// Writes the message, flushes stderr so it is not lost, then aborts; it never returns, as its
// [[noreturn]] declaration requires.
void internal_fault(const char* what) {
    std::fprintf(stderr, "CONSENSUS INVARIANT VIOLATED (this node is halting rather than diverging): %s\n", what);
    std::fflush(stderr);
    std::abort();
}

namespace {

// SHA3-256 rate in bytes: (1600 - 2*256) / 8 = 136.
constexpr std::size_t kSha3Rate = 136;

// SHA3-256 of a message that fits in one block with its padding (at most rate - 1 bytes): one
// permutation over a zero state, without the general sponge's bookkeeping. Every tree node and
// most leaf preimages take this path.
Hash32 sha3_one_block(const std::uint8_t* block_in, std::size_t len) {
    // Requires len < 136 so that both padding bytes land inside the block; when len is 135 both
    // XORs hit the last byte, giving 0x86.
    std::uint8_t block[kSha3Rate] = {};
    std::memcpy(block, block_in, len);
    block[len] ^= 0x06;
    block[kSha3Rate - 1] ^= 0x80;
    std::uint64_t st[25] = {};
    // Absorbs the 17 rate lanes little-endian; the other 8 lanes (the capacity) stay zero.
    for (std::size_t i = 0; i < kSha3Rate / 8; ++i) st[i] = pelun::le64(block + 8 * i);
    pelun_crypto::keccak_f1600(st);
    Hash32 out;
    // The digest is the first 32 bytes of the state: lanes 0 to 3, each read little-endian.
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(st[i] >> (8 * j));
    }
    return out;
}

}  // namespace

Hash32 sha3(std::initializer_list<ByteView> parts) {
    std::size_t total = DS_STATE.size();
    for (const ByteView& p : parts) total += p.size();
    // Strictly below the rate, so one byte of padding always fits. An inner node is 16 + 1 + 32 +
    // 32 = 81 bytes and takes this path.
    if (total < kSha3Rate) {
        std::uint8_t msg[kSha3Rate];
        std::memcpy(msg, DS_STATE.data(), DS_STATE.size());
        std::size_t at = DS_STATE.size();
        for (const ByteView& p : parts) {
            // Skips empty views, since memcpy from a null data pointer is undefined even with size
            // zero.
            if (!p.empty()) std::memcpy(msg + at, p.data(), p.size());
            at += p.size();
        }
        return sha3_one_block(msg, total);
    }
    pelun_crypto::Sha3_256 h;
    h.update(DS_STATE.data(), DS_STATE.size());
    for (const ByteView& p : parts) h.update(p);
    return h.finish();
}

namespace {

const std::uint8_t kPrefixLeaf[1] = {PREFIX_LEAF};
const std::uint8_t kPrefixInner[1] = {PREFIX_INNER};
const std::uint8_t kPrefixEmpty[1] = {PREFIX_EMPTY};

Hash32 inner_hash(const Hash32& left, const Hash32& right) {
    return sha3({ByteView(kPrefixInner, 1), ByteView(left), ByteView(right)});
}

// --- leaf-hash memo: two generations, the older one dropped when the current one fills up ---

constexpr std::size_t kMemoGeneration = 600000;

// Depth is part of the key because the same key and value hash differently depending on the level
// at which the leaf hangs.
struct MemoKey {
    Hash32 key;
    Hash32 value_hash;
    std::uint64_t depth;
    bool operator==(const MemoKey&) const = default;
};

struct MemoKeyHash {
    std::size_t operator()(const MemoKey& k) const {
        // Keys and value hashes are digests already; mixing a few of their bytes is enough.
        std::uint64_t a = pelun::le64(k.key.data());
        std::uint64_t b = pelun::le64(k.value_hash.data());
        // Mixes only the first 8 bytes of the key and of the value hash, plus the depth, each
        // scaled by a different odd multiplier.
        return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull) ^ (k.depth * 0xC2B2AE3D27D4EB4Full));
    }
};

struct SingletonMemo {
    std::unordered_map<MemoKey, Hash32, MemoKeyHash> current;
    std::unordered_map<MemoKey, Hash32, MemoKeyHash> previous;

    // A hit in the older generation is copied into the current one, so entries still in use
    // survive the next rollover.
    const Hash32* find(const MemoKey& k) {
        if (auto it = current.find(k); it != current.end()) return &it->second;
        if (auto it = previous.find(k); it != previous.end()) {
            return &current.try_emplace(k, it->second).first->second;
        }
        return nullptr;
    }
    void store(const MemoKey& k, const Hash32& h) {
        current.insert_or_assign(k, h);
        // At 600000 entries the current map becomes the previous one and the old previous map is
        // discarded, so at most about two generations are held.
        if (current.size() >= kMemoGeneration) {
            previous = std::move(current);
            current = {};
        }
    }
};

// Each thread has its own memo, so no locking is needed; the stats and clear functions act only on
// the calling thread's copy.
thread_local SingletonMemo SINGLETON_MEMO;

}  // namespace

SingletonMemoStats singleton_memo_stats() {
    return {SINGLETON_MEMO.current.size(), SINGLETON_MEMO.previous.size()};
}

void singleton_memo_clear() {
    SINGLETON_MEMO.current.clear();
    SINGLETON_MEMO.previous.clear();
}

// t[256] hashes the empty marker; each level above hashes two copies of the level below. The loop
// runs d = 255 down to 0.
DefaultTable compute_default_hashes() {
    DefaultTable t;
    t[TREE_DEPTH] = sha3({ByteView(kPrefixEmpty, 1)});
    for (std::uint64_t d = TREE_DEPTH; d-- > 0;) t[d] = inner_hash(t[d + 1], t[d + 1]);
    return t;
}

std::shared_ptr<const DefaultTable> default_hashes() {
    // The function-local static is built once, and its initialisation is thread-safe; each call
    // returns another owner of the same table.
    static const std::shared_ptr<const DefaultTable> table = std::make_shared<const DefaultTable>(compute_default_hashes());
    return table;
}

// Leaf hashing starts at depth 256 and folds upward. For each i from 255 down to depth, the
// default sibling at i+1 is placed opposite the key's bit i. For example, depth 254 takes two
// folds, and depth 256 takes none.
Node new_leaf(const DefaultTable& defaults, const Hash32& key, const Hash32& value_hash, std::uint64_t depth) {
    MemoKey mk{key, value_hash, depth};
    Hash32 h;
    if (const Hash32* hit = SINGLETON_MEMO.find(mk)) {
        h = *hit;
    } else {
        h = sha3({ByteView(kPrefixLeaf, 1), ByteView(key), ByteView(value_hash)});
        for (std::uint64_t i = TREE_DEPTH; i-- > depth;) {
            if (key_bit(key, i) == 1) {
                h = inner_hash(defaults[i + 1], h);
            } else {
                h = inner_hash(h, defaults[i + 1]);
            }
        }
        SINGLETON_MEMO.store(mk, h);
    }
    auto n = std::make_shared<LeafNode>();
    n->hash = h;
    n->is_leaf = true;
    n->key = key;
    n->value_hash = value_hash;
    n->depth = depth;
    return n;
}

// A null child contributes the empty-subtree hash one level below. Split nodes do not store their
// depth, so callers must pass the right one.
Node new_split(const DefaultTable& defaults, Node left, Node right, std::uint64_t depth) {
    const Hash32& l = left ? left->hash : defaults[depth + 1];
    const Hash32& r = right ? right->hash : defaults[depth + 1];
    auto n = std::make_shared<SplitNode>();
    n->hash = inner_hash(l, r);
    n->is_leaf = false;
    n->left = std::move(left);
    n->right = std::move(right);
    return n;
}

// For keys that differ, as the header requires: while the bits agree, each level adds a split with
// one empty side. At the first differing bit, both leaves hang one level lower.
Node split_apart(const DefaultTable& defaults, const LeafNode& a, const Hash32& key_b, const Hash32& value_hash_b,
                 std::uint64_t depth) {
    unsigned bit_a = key_bit(a.key, depth);
    unsigned bit_b = key_bit(key_b, depth);
    if (bit_a != bit_b) {
        Node la = new_leaf(defaults, a.key, a.value_hash, depth + 1);
        Node lb = new_leaf(defaults, key_b, value_hash_b, depth + 1);
        if (bit_a == 0) return new_split(defaults, std::move(la), std::move(lb), depth);
        return new_split(defaults, std::move(lb), std::move(la), depth);
    }
    Node below = split_apart(defaults, a, key_b, value_hash_b, depth + 1);
    if (bit_a == 0) return new_split(defaults, std::move(below), nullptr, depth);
    return new_split(defaults, nullptr, std::move(below), depth);
}

InsertOutcome node_insert(const DefaultTable& defaults, const Node& node, std::uint64_t depth, const Hash32& key,
                          const Hash32& value_hash) {
    // The results are (node, added, changed).
    if (!node) return {new_leaf(defaults, key, value_hash, depth), true, true};
    if (node->is_leaf) {
        const LeafNode& leaf = as_leaf(node);
        if (leaf.key == key) {
            // Returning the same node with changed false lets every ancestor keep sharing it and
            // leaves the leaf count alone. A new value replaces the leaf without counting as
            // added.
            if (leaf.value_hash == value_hash) return {node, false, false};
            return {new_leaf(defaults, key, value_hash, depth), false, true};
        }
        return {split_apart(defaults, leaf, key, value_hash, depth), true, true};
    }
    const SplitNode& split = as_split(node);
    const bool go_right = key_bit(key, depth) == 1;
    InsertOutcome below = node_insert(defaults, go_right ? split.right : split.left, depth + 1, key, value_hash);
    // An unchanged subtree propagates upward as the original node, with no rehashing.
    if (!below.changed) return {node, false, false};
    // Only this split is rebuilt; the untouched sibling is shared.
    Node fresh = go_right ? new_split(defaults, split.left, std::move(below.node), depth)
                          : new_split(defaults, std::move(below.node), split.right, depth);
    return {std::move(fresh), below.added, true};
}

RemoveOutcome node_remove(const DefaultTable& defaults, const Node& node, std::uint64_t depth, const Hash32& key) {
    if (!node) return {nullptr, false};
    if (node->is_leaf) {
        if (as_leaf(node).key == key) return {nullptr, true};
        return {node, false};
    }
    const SplitNode& split = as_split(node);
    const bool go_right = key_bit(key, depth) == 1;
    RemoveOutcome below = node_remove(defaults, go_right ? split.right : split.left, depth + 1, key);
    if (!below.removed) return {node, false};
    Node left = go_right ? split.left : below.node;
    Node right = go_right ? below.node : split.right;
    // After a removal, a lone leaf next to an empty side moves up to this depth, keeping the rule
    // that a single key hangs at its highest position. This repeats at each level as the recursion
    // unwinds; a lone split child stays inside a new split.
    if (!left && !right) return {nullptr, true};
    if (!left && right->is_leaf) {
        const LeafNode& l = as_leaf(right);
        return {new_leaf(defaults, l.key, l.value_hash, depth), true};
    }
    if (!right && left->is_leaf) {
        const LeafNode& l = as_leaf(left);
        return {new_leaf(defaults, l.key, l.value_hash, depth), true};
    }
    return {new_split(defaults, std::move(left), std::move(right), depth), true};
}

// Sorted order puts every key with bit 0 at this depth before every key with bit 1, so
// partition_point finds the boundary by binary search. For example, at depth 0 the keys 0x00..,
// 0x40.. and 0x80.. give split_at = 2.
Node build_subtree(const DefaultTable& defaults, std::span<const LeafPair> leaves, std::uint64_t depth) {
    if (leaves.empty()) return nullptr;
    if (leaves.size() == 1) return new_leaf(defaults, leaves[0].first, leaves[0].second, depth);
    auto first_one = std::partition_point(leaves.begin(), leaves.end(),
                                          [depth](const LeafPair& l) { return key_bit(l.first, depth) == 0; });
    auto split_at = static_cast<std::size_t>(first_one - leaves.begin());
    Node left = build_subtree(defaults, leaves.first(split_at), depth + 1);
    Node right = build_subtree(defaults, leaves.subspan(split_at), depth + 1);
    return new_split(defaults, std::move(left), std::move(right), depth);
}

Smt::Smt() : defaults_(default_hashes()) {}

Smt::Smt(std::shared_ptr<const DefaultTable> defaults) : defaults_(std::move(defaults)) {}

Smt::Smt(std::shared_ptr<const DefaultTable> defaults, Node root, std::uint64_t leaf_count)
    : root_(std::move(root)), defaults_(std::move(defaults)), leaf_count_(leaf_count) {}

// The leaf count is taken directly from the span size, which relies on the keys being distinct.
Smt Smt::from_sorted_leaves(std::shared_ptr<const DefaultTable> defaults, std::span<const LeafPair> leaves) {
    Node root = build_subtree(*defaults, leaves, 0);
    return Smt(std::move(defaults), std::move(root), leaves.size());
}

void Smt::insert(const Hash32& key, const Hash32& value_hash) {
    InsertOutcome r = node_insert(*defaults_, root_, 0, key, value_hash);
    // A replaced value changes the root but not the count; only a new key increments it.
    if (!r.changed) return;
    if (r.added) {
        auto n = pelun::checked_add<std::uint64_t>(leaf_count_, 1);
        if (!n) internal_fault("state tree leaf count overflow");
        leaf_count_ = *n;
    }
    root_ = std::move(r.node);
}

void Smt::remove(const Hash32& key) {
    RemoveOutcome r = node_remove(*defaults_, root_, 0, key);
    if (!r.removed) return;
    auto n = pelun::checked_sub<std::uint64_t>(leaf_count_, 1);
    if (!n) internal_fault("state tree leaf count underflow");
    leaf_count_ = *n;
    root_ = std::move(r.node);
}

Hash32 Smt::root_hash() const {
    // An empty tree's root is the default hash of the whole depth-256 subtree.
    return root_ ? root_->hash : (*defaults_)[0];
}

}  // namespace pelun_pos_committee::state_root
