// The state cell under concurrency: reader threads clone the shared handle and read the state
// while the main thread publishes new heads. The main thread builds each head in a working state
// whose copy-on-write members it shares with earlier heads that only readers may still hold, so
// the in-place writes after a reader's last release are exercised (this test also runs under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pelun-pos-node/src/engine/state_cell.hpp"

namespace {

namespace tr = pelun_pos_committee::transition;
using pelun::Hash32;
using pelun_pos::engine::state_cell::StateCell;

Hash32 txid_of(std::uint64_t n) {
    Hash32 h{};
    for (int i = 0; i < 8; ++i) h[i] = static_cast<std::uint8_t>(n >> (8 * i));
    h[31] = 0x5A;
    return h;
}

// Moves a working state to slot s: its own registry entry, one new output, one output gone.
void advance(tr::CommittedState& w, std::uint64_t s) {
    w.slot = s;
    w.epoch = s / 32;
    w.validators.mut()[0].own_stake_sat = s;
    w.utxos.insert(tr::EutxoEntry{txid_of(s), Hash32{}, 1000 + s, 0});
    if (s >= 4) w.utxos.remove(tr::OutPoint{txid_of(s - 4), 0});
}

// What a reader checks of a state at slot s: the registry entry written for s, and the outputs of
// slots s-3..s (and nothing else) in the UTXO maps; the root of the UTXO tree is compared with the
// one recorded for s.
bool whole(const tr::CommittedState& st) {
    const std::uint64_t s = st.slot;
    if (st.validators->at(0).own_stake_sat != s) return false;
    const auto& entries = st.utxos.maps().entries;
    const std::uint64_t first = s >= 4 ? s - 3 : 1;
    if (entries.size() != (s == 0 ? 0 : s - first + 1)) return false;
    for (const auto& [op, e] : entries) {
        std::uint64_t n = 0;
        for (int i = 0; i < 8; ++i) n |= std::uint64_t(op.txid[i]) << (8 * i);
        if (n < first || n > s || e.value_sat != 1000 + n) return false;
    }
    return true;
}

TEST(EngineStateCell, ReadersSeeWholeStatesInOrderWhileHeadsArePublished) {
    constexpr std::uint64_t kHeads = 10'000;
    constexpr int kReaders = 8;

    tr::CommittedState genesis;
    for (std::uint32_t v = 0; v < 4; ++v) {
        pelun_pos_committee::interfaces::ValidatorRecord r;
        r.index = v;
        r.pubkey = pelun::Bytes(64, static_cast<std::uint8_t>(v));
        genesis.validators.mut()[v] = r;
    }
    StateCell cell(genesis.clone());
    std::vector<Hash32> roots(kHeads + 1);
    roots[0] = cell.current->utxos.tree().root_hash();

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> failures{0}, reads{0}, held_rereads{0};
    auto shared = cell.shared;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            std::uint64_t last = 0;
            tr::SharedState held;  // reader 0 keeps an early state and re-reads it throughout
            std::uint64_t local = 0;
            while (!done.load(std::memory_order_relaxed) || local == 0) {
                tr::SharedState s = shared->load();
                const std::uint64_t slot = s->slot;
                if (slot < last) failures.fetch_add(1);
                last = slot;
                if (!whole(*s) || s->utxos.tree().root_hash() != roots[slot]) failures.fetch_add(1);
                if (r == 0) {
                    if (!held && slot > 0) held = s;
                    if (held) {
                        if (!whole(*held) || held->utxos.tree().root_hash() != roots[held->slot]) failures.fetch_add(1);
                        held_rereads.fetch_add(1);
                    }
                }
                ++local;
                std::this_thread::yield();
            }
            reads.fetch_add(local);
        });
    }

    // Two working states take turns, so each is written again only after the cell has moved past
    // the heads it shares members with. The root recorded for a slot is written before the head is
// published, so a reader that sees the head also sees its root.
    tr::CommittedState working[2] = {genesis.clone(), genesis.clone()};
    for (std::uint64_t s = 1; s <= kHeads; ++s) {
        tr::CommittedState& w = working[s % 2];
        if (s >= 2) {
            // Catch up on the slot this working state skipped.
            w.utxos.insert(tr::EutxoEntry{txid_of(s - 1), Hash32{}, 1000 + s - 1, 0});
            if (s - 1 >= 4) w.utxos.remove(tr::OutPoint{txid_of(s - 5), 0});
        }
        advance(w, s);
        auto next = std::make_shared<const tr::CommittedState>(w);
        roots[s] = next->utxos.tree().root_hash();
        cell.change_head(std::move(next));
    }
    done = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(cell.version, kHeads);
    EXPECT_EQ(shared->load()->slot, kHeads);
    EXPECT_GE(reads.load(), static_cast<std::uint64_t>(kReaders));
    EXPECT_GT(held_rereads.load(), 0u);
}

// Publishing swaps what readers clone; a clone taken before keeps the state it had.
TEST(EngineStateCell, PublishFollowsTheHeadChange) {
    tr::CommittedState g;
    g.slot = 0;
    StateCell cell(g.clone());
    EXPECT_EQ(cell.version, 0u);
    EXPECT_EQ(cell.shared->load(), cell.current);
    const tr::SharedState before = cell.shared->load();
    tr::CommittedState n = g.clone();
    n.slot = 9;
    cell.change_head(std::make_shared<const tr::CommittedState>(n));
    EXPECT_EQ(cell.version, 1u);
    EXPECT_EQ(before->slot, 0u);
    EXPECT_EQ(cell.shared->load()->slot, 9u);
}

}  // namespace
