// The state tree: a persistent, compressed sparse Merkle tree over 256-bit keys.
//
// The tree stands for the full binary tree of depth 256 in which every key owns the leaf position
// given by its bits (bit 0 = most significant bit of byte 0). A position holding two or more keys
// is a SplitNode, a position holding exactly one key is a LeafNode hung at the highest such
// position, and an empty position is a null Node. Every stored hash equals the full tree's hash at
// that position. Nodes are immutable once made; updates build a new path and share the rest, so a
// tree is copied by copying its root pointer.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/src/bytes.hpp"

namespace pelun_pos_committee::state_root {

using pelun::ByteView;
using pelun::Bytes;
using pelun::Hash32;

// SHA3-256 over the 16-byte state tag followed by each part in order.
Hash32 sha3(std::initializer_list<ByteView> parts);

// A broken invariant of the tree or the UTXO set (a count or total that would overflow or go
// negative): the operation cannot go on, and the process halts rather than diverge.
[[noreturn]] void internal_fault(const char* what);

// Single-byte prefixes of the state tree's hashes.
inline constexpr std::uint8_t PREFIX_LEAF = 0x00;
inline constexpr std::uint8_t PREFIX_INNER = 0x01;
inline constexpr std::uint8_t PREFIX_EMPTY = 0x02;
inline constexpr std::uint8_t PREFIX_KEY = 0x03;
inline constexpr std::uint8_t PREFIX_VALUE = 0x04;

inline constexpr std::uint64_t TREE_DEPTH = 256;

// defaults[d] is the hash of an empty subtree whose top sits at depth d (0 = root, 256 = leaf).
using DefaultTable = std::array<Hash32, TREE_DEPTH + 1>;
// Computes the table from its rule.
DefaultTable compute_default_hashes();
// The table, computed once per process and shared.
std::shared_ptr<const DefaultTable> default_hashes();

struct NodeBase {
    Hash32 hash{};
    bool is_leaf = false;
};
// Null stands for an empty position.
using Node = std::shared_ptr<const NodeBase>;

struct LeafNode : NodeBase {
    Hash32 key{};
    Hash32 value_hash{};
    std::uint64_t depth = 0;
};

struct SplitNode : NodeBase {
    Node left;   // keys whose bit at this depth is 0
    Node right;  // bit 1
};

inline const LeafNode& as_leaf(const Node& n) { return static_cast<const LeafNode&>(*n); }
inline const SplitNode& as_split(const Node& n) { return static_cast<const SplitNode&>(*n); }

// Bit d (0..255) of a key: bit (7 - d mod 8) of byte d div 8.
inline unsigned key_bit(const Hash32& key, std::uint64_t d) {
    return (key[d / 8] >> (7 - d % 8)) & 1u;
}

// Per-thread cache of leaf hashes keyed by (key, value_hash, depth); it only saves work.
struct SingletonMemoStats {
    std::size_t current = 0;
    std::size_t previous = 0;
};
SingletonMemoStats singleton_memo_stats();
void singleton_memo_clear();

// Tree building steps; each returns a new node and leaves its inputs untouched.
Node new_leaf(const DefaultTable& defaults, const Hash32& key, const Hash32& value_hash, std::uint64_t depth);
Node new_split(const DefaultTable& defaults, Node left, Node right, std::uint64_t depth);
// The keys differ.
Node split_apart(const DefaultTable& defaults, const LeafNode& a, const Hash32& key_b, const Hash32& value_hash_b,
                 std::uint64_t depth);

struct InsertOutcome {
    Node node;
    bool added = false;
    bool changed = false;
};
InsertOutcome node_insert(const DefaultTable& defaults, const Node& node, std::uint64_t depth, const Hash32& key,
                          const Hash32& value_hash);

struct RemoveOutcome {
    Node node;
    bool removed = false;
};
RemoveOutcome node_remove(const DefaultTable& defaults, const Node& node, std::uint64_t depth, const Hash32& key);

using LeafPair = std::pair<Hash32, Hash32>;  // (key, value_hash)
// Bulk construction from leaves sorted ascending by key, keys distinct.
Node build_subtree(const DefaultTable& defaults, std::span<const LeafPair> leaves, std::uint64_t depth);

class Smt {
public:
    // An empty tree over the process-wide default table.
    Smt();
    explicit Smt(std::shared_ptr<const DefaultTable> defaults);
    // A tree around a root made by build_subtree at depth 0 from leaf_count leaves.
    Smt(std::shared_ptr<const DefaultTable> defaults, Node root, std::uint64_t leaf_count);
    // Builds the tree of the given leaves (sorted ascending by key, keys distinct).
    static Smt from_sorted_leaves(std::shared_ptr<const DefaultTable> defaults, std::span<const LeafPair> leaves);

    // Inserts or replaces the value of a key.
    void insert(const Hash32& key, const Hash32& value_hash);
    // Removes a key if present.
    void remove(const Hash32& key);

    Hash32 root_hash() const;
    std::uint64_t leaf_count() const { return leaf_count_; }
    const Node& root() const { return root_; }
    const std::shared_ptr<const DefaultTable>& defaults() const { return defaults_; }

private:
    Node root_;
    std::shared_ptr<const DefaultTable> defaults_;
    std::uint64_t leaf_count_ = 0;
};

}  // namespace pelun_pos_committee::state_root
