// Start-up's pure pieces: the registry identity verdicts, the checkpoint block list handed to the
// weak-subjectivity gate and meta.bin's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-node/src/engine/startup.hpp"

using namespace pelun_pos::engine;
using pelun::Hash32;
using pelun_pos_committee::transition::CommittedState;

namespace {

// Builds a hash with all 32 bytes set to b, so each small number gives a distinct seed or block
// id.
Hash32 filled(std::uint8_t b) {
    Hash32 h{};
    h.fill(b);
    return h;
}

// values[8,192 − used] of the chain from seed, stepped here one hash at a time.
Hash32 chain_value(const Hash32& seed, std::uint32_t used) {
    // Steps the seed 8,192 − used times: used 0 gives the commitment of an unused chain, used 5
    // gives 8,187 steps, and used 8,192 gives the seed itself.
    Hash32 v = seed;
    for (std::uint32_t i = 0; i < 8192 - used; ++i) v = pelun_pos_committee::beacon::chain_step(v);
    return v;
}

}  // namespace

// Each row builds a state with validator 9 registered or absent and asks
// check_joining_registry_identity for the verdict on the joining key and seed.
TEST(Startup, RegistryIdentityVerdicts) {
    const Hash32 seed = filled(7);
    const pelun::Bytes key(40, 0xAB);
    struct Row {
        const char* name;
        bool registered;
        pelun::Bytes pubkey;
        std::optional<std::uint32_t> used;  // reveals used, absent: no entry
        std::uint32_t commitment_used;      // the commitment is chain value 8,192 − this
        // Activation and exit are epochs and state_slot is a slot: with activation 3, slot 95 is
        // still queued and slot 96 is active; with exit 4, slot 127 is active and slot 128 has
        // exited.
        std::uint64_t activation, exit, state_slot;
        std::uint8_t verdict;
    };
    const pelun::Bytes other(40, 0xAC);
    const pelun::Bytes shorter(39, 0xAB);
    const std::uint64_t never = pelun_pos_committee::interfaces::NO_EPOCH;
    const std::vector<Row> rows = {
        {"absent", false, key, std::nullopt, 0, 0, never, 0, IDENTITY_NOT_STARTED},
        {"active from epoch 0", true, key, std::nullopt, 0, 0, never, 0, IDENTITY_ACTIVE},
        {"active, reveals used", true, key, 5, 5, 0, never, 64, IDENTITY_ACTIVE},
        {"queued", true, key, std::nullopt, 0, 3, never, 95, IDENTITY_NOT_STARTED},
        {"activation epoch reached", true, key, std::nullopt, 0, 3, never, 96, IDENTITY_ACTIVE},
        {"before exit", true, key, std::nullopt, 0, 0, 4, 127, IDENTITY_ACTIVE},
        {"exited", true, key, std::nullopt, 0, 0, 4, 128, IDENTITY_EXITED},
        {"other key bytes", true, other, std::nullopt, 0, 0, never, 0, IDENTITY_OTHER_KEY},
        {"other key length", true, shorter, std::nullopt, 0, 0, never, 0, IDENTITY_OTHER_KEY},
        {"commitment of another generation", true, key, 5, 4, 0, never, 0, IDENTITY_RANDAO_MISMATCH},
        {"reveals counted but commitment not moved", true, key, 1, 0, 0, never, 0, IDENTITY_RANDAO_MISMATCH},
        {"chain exhausted", true, key, 8193, 0, 0, never, 0, IDENTITY_RANDAO_MISMATCH},
        {"all reveals used", true, key, 8192, 8192, 0, never, 0, IDENTITY_ACTIVE},
    };
    for (const Row& r : rows) {
        CommittedState s;
        s.slot = r.state_slot;
        // Unregistered rows leave index 9 out of the registry, which the check reports as not
        // started.
        if (r.registered) {
            pelun_pos_committee::interfaces::ValidatorRecord rec;
            rec.index = 9;
            rec.pubkey = r.pubkey;
            rec.randao_commitment = chain_value(seed, r.commitment_used);
            rec.activation_epoch = r.activation;
            rec.exit_epoch = r.exit;
            s.validators.mut()[9] = rec;
        }
        // An absent used leaves no reveal count for index 9, and that row expects the same verdict
        // as a count of zero.
        if (r.used) s.randao_reveals_used[9] = *r.used;
        EXPECT_EQ(check_joining_registry_identity(s, 9, key, seed), r.verdict) << r.name;
    }
    // A seed that does not open the commitment.
    CommittedState s;
    pelun_pos_committee::interfaces::ValidatorRecord rec;
    rec.pubkey = key;
    rec.randao_commitment = chain_value(filled(8), 0);
    rec.activation_epoch = 0;
    s.validators.mut()[9] = rec;
    EXPECT_EQ(check_joining_registry_identity(s, 9, key, seed), IDENTITY_RANDAO_MISMATCH);
}

TEST(Startup, CheckpointBlocks) {
    const std::vector<std::pair<std::uint64_t, Hash32>> canonical = {
        {0, filled(0)}, {5, filled(1)}, {31, filled(2)}, {32, filled(3)}, {70, filled(4)}, {200, filled(5)}};
    using List = std::vector<std::pair<std::uint64_t, Hash32>>;
    // Epoch 0 names only genesis. In the epoch-4 call below, epoch 1 takes slot 31 (filled(2)) and
    // epoch 2 takes slot 32 (filled(3)). Epochs 3 and 4 both take slot 70 (filled(4)), because no
    // slot between 70 and 128 is canonical.
    EXPECT_EQ(checkpoint_blocks(canonical, 0), (List{{0, filled(0)}}));
    // Epoch e takes the last entry with a slot below 32 × e.
    EXPECT_EQ(checkpoint_blocks(canonical, 4),
              (List{{0, filled(0)}, {1, filled(2)}, {2, filled(3)}, {3, filled(4)}, {4, filled(4)}}));
    // Only genesis: every epoch names it.
    EXPECT_EQ(checkpoint_blocks({{0, filled(9)}}, 2), (List{{0, filled(9)}, {1, filled(9)}, {2, filled(9)}}));
}

TEST(Startup, MetaBytes) {
    // The checks below require meta.bin to be 8 magic bytes, then 4 fixed bytes, then the 32 bytes
    // of the given hash. That makes META_LEN 44.
    const pelun::Bytes m = meta_bytes(filled(0x5A));
    ASSERT_EQ(m.size(), META_LEN);
    EXPECT_EQ(std::string(m.begin(), m.begin() + 8), "PNSKMETA");
    EXPECT_EQ((pelun::Bytes{m.begin() + 8, m.begin() + 12}), (pelun::Bytes{0x05, 0x00, 0x3A, 0x7E}));
    EXPECT_EQ((pelun::Bytes{m.begin() + 12, m.end()}), pelun::Bytes(32, 0x5A));
}
