// The two duties and the gossip vote road, driven directly on engines built by the fixture: the
// own vote's target, the proposal's reveal, spent chain, repeated slot, vote selection and empty
// attestation root, the dry run's fault table, the gossip attestation ladder with its reports, and
// the doppelganger stop.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_loop_harness.hpp"
#include "pelun-pos-committee/src/derive.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/duties.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/mempool.hpp"
#include "pelun-pos-node/src/engine/votes.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"

namespace engine_test {
namespace {

namespace eng = pelun_pos::engine;
namespace gossip = pelun_pos_committee::gossip;
namespace metrics = pelun_pos::metrics;
using TE = pelun_pos_committee::interfaces::TransitionError;
using pelun_pos::net::NetEvent;

// Keeping only the first validator leaves validator 0 as the only one the schedule and committees
// can pick, so the lone keystore holds every duty.
pelun_pos::genesis::Manifest solo_manifest() {
    auto m = chain_manifest();
    m.validators.resize(1);
    return m;
}

// A lone validator's engine with the chain of `last` blocks replayed.
struct Solo {
    // The builder is made on the same manifest as the engine, so block ids and states agree. The
    // blocks are replayed before the engine is made live.
    explicit Solo(std::uint64_t last, bool with_key = true)
        : h(false, with_key ? std::optional(validator_keystore(0)) : std::nullopt, solo_manifest()), b(solo_manifest()) {
        // With last = 0 no block is built and the engine stays at genesis.
        if (last > 0) chain = b.chain(b.genesis_id, 1, last);
        for (const auto& blk : chain) eng::ingest_from_judged(*h.engine, blk, eng::IngestSource::Replay);
        h.engine->live = true;
    }
    eng::Engine& e() { return *h.engine; }
    // The slot of `epoch` whose committee holds validator 0, as seen from the chain's tip (which
    // lies before the epoch).
    std::uint64_t member_slot(std::uint64_t epoch) const {
        const Hash32 tip = chain.empty() ? b.genesis_id : ChainBuilder::id_of(chain.back());
        // Committees are read from the tip's state rolled to the epoch, which is the view a node
        // has before the epoch's first block. A validator in no committee of the epoch makes the
        // search throw.
        const auto r = ChainBuilder::rolled(*b.state_of(tip), epoch);
        for (std::uint64_t slot = epoch * 32; slot < epoch * 32 + 32; ++slot) {
            const auto c = ChainBuilder::committee(r, slot);
            if (std::find(c.begin(), c.end(), 0u) != c.end()) return slot;
        }
        throw std::runtime_error("validator 0 sits in no committee");
    }
    // Extends the chain (and the engine) to `last`.
    void extend(std::uint64_t last) {
        const Hash32 tip = chain.empty() ? b.genesis_id : ChainBuilder::id_of(chain.back());
        // Extending starts at the slot after the tip, or at slot 1 on genesis, so calls can follow
        // one another without gaps.
        const std::uint64_t from = chain.empty() ? 1 : chain.back().header.slot + 1;
        for (auto& blk : b.chain(tip, from, last)) {
            eng::ingest_from_judged(*h.engine, blk, eng::IngestSource::Replay);
            chain.push_back(std::move(blk));
        }
    }
    EngineHarness h;
    ChainBuilder b;
    std::vector<BlockEnvelope> chain;
};

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view p) {
    // rfind from position 0 only matches at the start, so this counts the lines that begin with p.
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(p, 0) == 0; });
}

// ---- Attestation duty ------------------------------------------------------------------------------

TEST(EngineAttest, OwnVoteTargetsTheLastBlockBelowTheEpochsFirstSlot) {
    // This builds blocks at slots 1 to 63. The member slot of epoch 2 lies in slots 64 to 95.
    Solo s(63);
    const std::uint64_t m = s.member_slot(2);
    s.extend(m);  // a block at every slot up to m, 64 included
    s.h.at_wall_slot(m);
    eng::attest(s.e(), m);
    ASSERT_EQ(s.e().recorded_votes.size(), 1u);
    const Attestation& a = s.e().recorded_votes.begin()->second;
    // chain[i] is the block at slot i + 1, so chain[62] is slot 63. It is the newest block below
    // slot 64, the first slot of epoch 2, while chain[63] at slot 64 lies inside the epoch.
    const Hash32 b63 = ChainBuilder::id_of(s.chain[62]);
    const Hash32 b64 = ChainBuilder::id_of(s.chain[63]);
    EXPECT_EQ(a.data.target_root, b63);
    EXPECT_NE(a.data.target_root, b64);
    EXPECT_EQ(a.data.head_root, ChainBuilder::id_of(s.chain.back()));
    EXPECT_EQ(a.data.target_epoch, 2u);
    EXPECT_TRUE(pelun_crypto::crypto::verify(Keys::get().validator(0), a.data.signing_root(), a.signature));
    const auto frames = s.h.frames();
    ASSERT_EQ(frames.size(), 1u);
    // The vote goes out as exactly one attestation frame carrying the recorded vote.
    EXPECT_EQ(frames[0], pelun_pos::net::att_frame(a));
    const std::string sl = std::to_string(m);
    EXPECT_EQ(s.h.out.back(), "[slot " + sl + "] attested (epoch 2, head " + pelun_pos::codec::hex8(a.data.head_root) +
                                  ", target " + pelun_pos::codec::hex8(b63) + ")");
    // The same slot again: slashing protection refuses, nothing is sent.
    eng::attest(s.e(), m);
    EXPECT_TRUE(s.h.frames().empty());
    ASSERT_EQ(s.h.err.size(), 1u);
    EXPECT_EQ(s.h.err[0],
              "[slot " + sl + "] slashing protection: refusing to attest at slot " + sl + "; slot " + sl + " is already signed");
}

TEST(EngineAttest, ARecordThatCannotBeWrittenLowersTheValidatorGaugeUntilADutySigns) {
    // The chain is extended to just before the member slot of epoch 2. The member slot of epoch 3
    // is then read from that tip.
    Solo s(33);
    auto& e = s.e();
    const std::uint64_t m2 = s.member_slot(2);
    s.extend(m2 - 1);
    const std::uint64_t m3 = s.member_slot(3);
    // The validator gauge is set to 1 so that the test can watch the failing write lower it.
    metrics::store(metrics::NODE.validator_active, 1);  // as start-up armed it
    // A directory where the record's temporary file goes: the durable replace cannot open it.
    const std::string tmp = s.h.dir.path + "/slashing_protection.bin.tmp";
    // A directory standing at the temporary file's path makes the durable replace fail.
    std::filesystem::create_directory(tmp);
    s.h.at_wall_slot(m2);
    eng::attest(e, m2);
    ASSERT_EQ(s.h.err.size(), 1u);
    EXPECT_TRUE(s.h.err[0].starts_with("[slot " + std::to_string(m2) +
                                       "] slashing protection: refusing to sign because the watermark could not be "
                                       "made durable: "))
        << s.h.err[0];
    EXPECT_TRUE(s.h.frames().empty());
    // A watermark that cannot be made durable lowers the gauge to 0, unlike the refusal of a
    // repeated slot further down.
    EXPECT_EQ(metrics::NODE.validator_active.load(), 0u);
    // The proposal of the slot is refused the same way: still 0.
    eng::propose(e, m2);
    ASSERT_EQ(s.h.err.size(), 2u);
    EXPECT_TRUE(s.h.err[1].starts_with("[slot " + std::to_string(m2) + "] slashing protection: refusing to sign"))
        << s.h.err[1];
    EXPECT_EQ(metrics::NODE.validator_active.load(), 0u);

    // The record can be written again: the next vote signs and the gauge says so.
    std::filesystem::remove(tmp);
    s.extend(m3 - 1);
    s.h.at_wall_slot(m3);
    eng::attest(e, m3);
    EXPECT_EQ(s.h.frames().size(), 1u);
    EXPECT_EQ(e.protection.watermarks().last_attested_slot, std::optional<std::uint64_t>(m3));
    EXPECT_EQ(metrics::NODE.validator_active.load(), 1u);
    // A refusal of a repeated slot concerns that slot alone: the gauge stays.
    eng::attest(e, m3);
    EXPECT_TRUE(s.h.err.back().starts_with("[slot " + std::to_string(m3) + "] slashing protection: refusing to attest"));
    EXPECT_EQ(metrics::NODE.validator_active.load(), 1u);
}

TEST(EngineAttest, QuietWhereNoVoteIsDue) {
    struct Case {
        const char* name;
        std::uint64_t slot;
        bool key;
        bool doppelganger;
        std::optional<std::uint64_t> window_end;
    };
    // The four cases cover four reasons no duty is due. Slot 31 lies in epoch 0. An engine without
    // a key is only an observer. The doppelganger flag is raised. The observation window ends at
    // 41, after slot 40.
    const std::vector<Case> cases = {
        {"epoch 0", 31, true, false, std::nullopt},
        {"observer", 40, false, false, std::nullopt},
        {"doppelganger", 40, true, true, std::nullopt},
        {"inside the window", 40, true, false, 41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Solo s(33, c.key);
        s.e().doppelganger_detected = c.doppelganger;
        s.e().observation_end = c.window_end;
        // Both duties are tried in each case; neither may record a vote, send a frame or move a
        // watermark.
        eng::attest(s.e(), c.slot);
        eng::propose(s.e(), c.slot);
        EXPECT_TRUE(s.e().recorded_votes.empty());
        EXPECT_TRUE(s.h.frames().empty());
        EXPECT_EQ(s.e().protection.watermarks(), pelun_pos::slashprot::SlashingWatermarks{});
    }
}

// ---- Proposal duty ---------------------------------------------------------------------------------

// The standard dry run, remembering the headers it was given.
eng::DryRun recording(std::vector<pelun_pos_committee::header::BlockHeaderV4>& seen) {
    // The lambda keeps a reference to seen, so the vector must outlive the returned dry run. Each
    // header given is stored before the standard dry run is called.
    return [&seen](const tr::CommittedState& p, const pelun_pos_committee::header::BlockHeaderV4& h,
                   const std::vector<Attestation>& a, const std::vector<tr::PosTransaction>& t) {
        seen.push_back(h);
        return eng::standard_dry_run()(p, h, a, t);
    };
}

TEST(EnginePropose, ProposesAtSlotOneWithTheEmptyAttestationRootAndBroadcasts) {
    Solo s(0);
    s.h.at_wall_slot(1);
    std::vector<pelun_pos_committee::header::BlockHeaderV4> seen;
    eng::propose_with(s.e(), 1, recording(seen));
    ASSERT_EQ(seen.size(), 1u);
    // At slot 1 in epoch 0 no vote qualifies, so the header carries the root of an empty
    // attestation list.
    EXPECT_EQ(seen[0].attestation_root, pelun_pos_committee::derive::attestation_root({}));
    EXPECT_EQ(seen[0].parent, s.b.genesis_id);
    // The dry run receives the header before its state root is filled, so the field is still zero.
    EXPECT_EQ(seen[0].state_root, Hash32{});
    // No reveal has been used yet, so the reveal is taken at position 0 of the use count.
    EXPECT_EQ(seen[0].randao_reveal, *randao_chains()[0].reveal(0));
    // Genesis plus the proposed block.
    ASSERT_EQ(s.e().canonical.size(), 2u);
    const Hash32 id = s.e().canonical.back().second;
    const auto frames = s.h.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], pelun_pos::net::block_frame(s.e().blocks.at(id)));
    EXPECT_EQ(count_prefix(s.h.out, "[slot 1] proposing block " + pelun_pos::codec::hex8(id) +
                                        " (0 attestations, 0 txs, mempool 0)"),
              1u);
    // A second proposal for the slot (a restarted node on the same record) is refused by slashing
    // protection.
    Solo again(0);
    again.h.at_wall_slot(1);
    // The swap hands the second engine the first one's record, which shows slot 1 as already
    // proposed.
    std::swap(again.e().protection, s.e().protection);
    eng::propose(again.e(), 1);
    EXPECT_EQ(again.e().canonical.size(), 1u);
    s.h.err = again.h.err;
    EXPECT_EQ(s.h.err.back(),
              "[slot 1] slashing protection: refusing to propose for slot 1; slot 1 is already signed (a second block here "
              "is a proposer offence)");
    EXPECT_TRUE(again.h.frames().empty());
}

// The head state with validator 0's chain used k times (commitment = the chain's value 8,192 − k).
void use_reveals(Solo& s, std::uint32_t k) {
    // The head state is cloned, the reveal count changed and the result set as the head. The
    // commitment must match the chain for the proposal to check out.
    tr::CommittedState st = s.e().state.current->clone();
    st.randao_reveals_used[0] = k;
    // The guard keeps the index at 0 or above. For example, k = 8191 takes values()[1] and k =
    // 8192 takes values()[0]; a larger k leaves the commitment as it was.
    if (k <= 8192) st.validators.mut().at(0).randao_commitment = randao_chains()[0].values()[8192 - k];
    s.h.set_head(std::move(st));
}

TEST(EnginePropose, RevealAtChainPositionZeroThenTheSpentChain) {
    {
        Solo s(0);
        // After 8,191 uses the next reveal is the last one the chain holds.
        use_reveals(s, 8191);
        std::vector<pelun_pos_committee::header::BlockHeaderV4> seen;
        eng::propose_with(s.e(), 1, recording(seen));
        ASSERT_EQ(seen.size(), 1u);
        // Position 0 of the chain is its seed.
        EXPECT_EQ(seen[0].randao_reveal, randao_seed(0));
        EXPECT_EQ(count_prefix(s.h.out, "[slot 1] proposing block "), 1u);
    }
    {
        Solo s(0);
        // After 8,192 uses nothing is left. The dry run is never called, nothing is sent, and no
        // proposal watermark is written.
        use_reveals(s, 8192);
        std::vector<pelun_pos_committee::header::BlockHeaderV4> seen;
        eng::propose_with(s.e(), 1, recording(seen));
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(s.h.err, std::vector<std::string>{"[slot 1] RANDAO chain spent — waiting for an included renewal"});
        EXPECT_TRUE(s.h.frames().empty());
        EXPECT_EQ(s.e().protection.watermarks().last_proposed_slot, std::nullopt);
    }
}

TEST(EnginePropose, SelectsTheFirst4096VotesInSlotValidatorRootOrder) {
    EngineHarness h(false, validator_keystore(0));
    auto& e = *h.engine;
    const tr::CommittedState& g = *e.state.current;
    // The epoch-0 seed and roster the engine's duties use give the committees that decide
    // membership.
    const auto basis = eng::duty_basis(g, 0);
    const auto committees = pelun_pos_committee::committees::epoch_committees(basis.seed, 0, basis.roster);
    // Every member of every committee of epoch 0 votes 1,500 times for different heads; votes after
    // the proposal slot (30) and a few that never qualify are mixed in.
    std::vector<std::tuple<std::uint64_t, std::uint32_t, Hash32>> qualifying;
    // The head root carries n in its first two bytes and the slot in its third, so every added
    // vote has its own signing root. The counts flag marks the votes expected to qualify.
    auto add = [&](std::uint64_t slot, std::uint32_t v, std::uint32_t n, std::uint64_t source, std::uint64_t target,
                   bool counts) {
        Attestation a;
        a.data.slot = slot;
        a.data.validator_index = v;
        a.data.head_root = h32(static_cast<std::uint8_t>(n));
        a.data.head_root[1] = static_cast<std::uint8_t>(n >> 8);
        a.data.head_root[2] = static_cast<std::uint8_t>(slot);
        a.data.source_epoch = source;
        a.data.target_epoch = target;
        const Hash32 root = a.data.signing_root();
        e.recorded_votes.emplace(std::make_pair(v, root), a);
        if (counts) qualifying.emplace_back(slot, v, root);
    };
    for (std::uint64_t slot = 0; slot < 32; ++slot) {
        for (std::uint32_t v = 0; v < 4; ++v) {
            const auto& c = committees[slot % 32];
            const bool member = std::find(c.begin(), c.end(), v) != c.end();
            // Committee members vote 1,500 times and others 3 times. Only a member's votes at
            // slots up to 30, the proposal slot, qualify.
            for (std::uint32_t n = 0; n < (member ? 1500u : 3u); ++n) add(slot, v, n, 0, 1, member && slot <= 30);
            add(slot, v, 60000, 1, 1, false);  // source not below target
        }
    }
    add(40, 0, 7, 0, 2, false);  // another epoch
    // There must be more qualifying votes than the 4,096 cap, or the cut would not be tested.
    ASSERT_GT(qualifying.size(), 4096u);
    // Tuples sort by slot, then validator, then signing root, which is the order the selection
    // must keep. Only the first 4,096 are expected.
    std::sort(qualifying.begin(), qualifying.end());
    qualifying.resize(4096);
    const auto picked = eng::select_attestations(e, 30, committees);
    ASSERT_EQ(picked.size(), 4096u);
    for (std::size_t i = 0; i < picked.size(); ++i) {
        ASSERT_EQ(std::make_tuple(picked[i].data.slot, picked[i].data.validator_index, picked[i].data.signing_root()),
                  qualifying[i])
            << i;
    }
}

TEST(EnginePropose, VotesAreCutToWhatTheBlockLimitHolds) {
    // An attestation's encoding is its 124 data bytes, the u32 length and the signature.
    auto vote_of = [](std::size_t sig) {
        Attestation a;
        a.signature.assign(sig, 0xAB);
        return a;
    };
    struct Case {
        const char* name;
        std::vector<std::size_t> sigs;
        std::uint64_t other, cap;
        std::size_t kept;
    };
    // Each case gives the bytes the rest of the block takes (other) and the limit (cap). In the
    // third case the first vote needs 5,128 bytes against 5,127, so none is kept even though the
    // later small votes would fit. The kept votes are always a leading run of the list. In the
    // last case the limit is already below other, yet with no vote there is nothing to cut.
    const std::vector<Case> cases = {
        {"all fit exactly", {100, 200, 300}, 1000, 1000 + 228 + 328 + 428, 3},
        {"one byte short drops the last", {100, 200, 300}, 1000, 1000 + 228 + 328 + 428 - 1, 2},
        {"the first alone is too big", {5000, 1, 1}, 0, 5127, 0},
        {"the rest of the block already fills it", {1}, 10, 10, 0},
        {"nothing to cut", {}, 10, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Attestation> atts;
        for (std::size_t sig : c.sigs) atts.push_back(vote_of(sig));
        // The return value is the number of votes cut; the ones kept stay in their order.
        EXPECT_EQ(eng::fit_attestations(atts, c.other, c.cap), c.sigs.size() - c.kept);
        ASSERT_EQ(atts.size(), c.kept);
        for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(atts[i].signature.size(), c.sigs[i]);
    }

    // A recorded vote whose encoding alone passes the 8 MiB frame of the log: the block goes out
    // without it (it would otherwise fail to be stored and stop the node), and the cut is told.
    Solo s(31);
    const std::uint64_t m = s.member_slot(1);
    // The chain already ends at slot 31, so it is extended only when the member slot lies after
    // slot 32.
    if (m > 32) s.extend(m - 1);
    s.h.at_wall_slot(m);
    auto& e = s.e();
    Attestation big = s.b.vote(0, m, ChainBuilder::id_of(s.chain.back()));
    // An 8 MiB signature alone makes the vote's encoding larger than a log frame.
    big.signature.resize(8 * 1024 * 1024, 0);
    e.recorded_votes.emplace(std::make_pair(0u, big.data.signing_root()), big);
    eng::propose(e, m);
    // A block is still produced, without the vote, and sits after genesis and the replayed chain.
    ASSERT_EQ(e.canonical.size(), s.chain.size() + 2) << (s.h.err.empty() ? "" : s.h.err.back());
    EXPECT_TRUE(e.blocks.at(e.canonical.back().second).body.attestations.empty());
    EXPECT_EQ(count_prefix(s.h.err, "[slot " + std::to_string(m) + "] proposing 0 of 1 attestations: more would pass the "),
              1u);
}

// ---- The dry run's faults ---------------------------------------------------------------------------

// A dry run that fails with the listed errors in turn, then runs the real one.
eng::DryRun failing(std::vector<TE> errors, std::size_t* calls) {
    // The errors are copied into the lambda, and the call count lives behind the pointer, so it
    // carries over between the retries of one proposal. Call n fails with errors[n] until the list
    // runs out.
    return [errors = std::move(errors), calls](const tr::CommittedState& p, const pelun_pos_committee::header::BlockHeaderV4& h,
                                                const std::vector<Attestation>& a,
                                                const std::vector<tr::PosTransaction>& t)
               -> pelun::Result<tr::CommittedState, TE> {
        const std::size_t n = (*calls)++;
        if (n < errors.size()) return pelun::Err(errors[n]);
        return eng::standard_dry_run()(p, h, a, t);
    };
}

TEST(EnginePropose, DryRunFaultTable) {
    struct Case {
        const char* name;
        std::vector<TE> errors;
        std::vector<std::size_t> dropped;  // candidate positions barred, in the original order
        bool vote_dropped;
        std::optional<std::string> refused;  // the line when no block comes
    };
    // Each row gives the errors fed to the dry run, the candidates that must end up barred,
    // whether the vote is dropped, and the line written when no block comes. A limit error, or an
    // index past the three candidates, bars the last candidate, which is position 2. Four limit
    // errors bar all three and then refuse the empty block. Header and proposal faults refuse
    // without barring anything.
    const std::vector<Case> cases = {
        {"a refused transaction", {TE::transaction(1)}, {1}, false, std::nullopt},
        {"a refused transfer", {TE::transfer(0, tr::SpendReject::NoInputs)}, {0}, false, std::nullopt},
        {"a gas limit error", {TE::of(TE::Kind::BlockGasLimitExceeded)}, {2}, false, std::nullopt},
        {"a byte limit error", {TE::of(TE::Kind::BlockByteLimitExceeded)}, {2}, false, std::nullopt},
        {"an index beyond the candidates", {TE::transaction(9)}, {2}, false, std::nullopt},
        {"a gas limit error to the end",
         std::vector<TE>(4, TE::of(TE::Kind::BlockGasLimitExceeded)),
         {2, 1, 0},
         false,
         "produce refused with no transactions: BlockGasLimitExceeded"},
        {"a refused attestation", {TE::attestation(0)}, {}, true, std::nullopt},
        {"a header fault", {TE::of(TE::Kind::WrongParent)}, {}, false, "produce refused: WrongParent"},
        {"a proposal fault", {TE::proposal(pelun_pos_committee::interfaces::ProposalReason::BadRandaoReveal)}, {}, false,
         "produce refused: Proposal(BadRandaoReveal)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Epoch 1, at the slot whose committee holds validator 0: one recorded vote qualifies.
        Solo s(31);
        // As in the previous test, the chain is extended to just before the member slot when that
        // slot is after 32.
        const std::uint64_t m = s.member_slot(1);
        if (m > 32) s.extend(m - 1);
        s.h.at_wall_slot(m);
        auto& e = s.e();
        const Hash32 tip = ChainBuilder::id_of(s.chain.back());
        for (std::size_t w = 0; w < 3; ++w) {
            // Each of three wallets pays from its first allocation on the tip at slot m. All three
            // must be admitted to the pool.
            ASSERT_TRUE(eng::on_transaction(e, s.b.pay(w, 0, 10'000, tip, m)).ok());
        }
        // select_transactions' order is the one the drops refer to.
        std::vector<Bytes> order;
        for (const auto& t : eng::select_transactions(e, 1)) order.push_back(t.canonical_bytes());
        ASSERT_EQ(order.size(), 3u);
        const Attestation vote = s.b.vote(0, m, tip);
        // A recorded vote of validator 0 at its member slot, for the tip, is the one vote the
        // block can carry.
        e.recorded_votes.emplace(std::make_pair(0u, vote.data.signing_root()), vote);
        const std::string tag = "[slot " + std::to_string(m) + "] ";
        s.h.frames();
        const auto pool_before = e.mempool.size();

        std::size_t calls = 0;
        eng::propose_with(e, m, failing(c.errors, &calls));

        for (std::size_t i = 0; i < order.size(); ++i) {
            const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), i) != c.dropped.end();
            // Barred transactions are keyed by their canonical bytes. A barred transaction must
            // also have left the pool.
            EXPECT_EQ(e.tx_bars.contains(order[i]), dropped) << i;
            if (dropped) {
                EXPECT_FALSE(e.mempool.contains(order[i])) << i;
            }
        }
        // One line per barred transaction, and one for the vote when it is the part dropped.
        EXPECT_EQ(count_prefix(s.h.err, tag + "dropping a transaction the transition refuses ("), c.dropped.size());
        EXPECT_EQ(count_prefix(s.h.err, tag + "dropping an attestation the transition refuses ("),
                  c.vote_dropped ? 1u : 0u);
        // A refusal leaves the chain as it was and writes no proposal watermark. With nothing
        // barred the pool keeps all its transactions.
        if (c.refused) {
            EXPECT_EQ(s.h.err.back(), tag + *c.refused);
            EXPECT_EQ(e.canonical.size(), s.chain.size() + 1);
            EXPECT_EQ(e.protection.watermarks().last_proposed_slot, std::nullopt);
            if (c.dropped.empty()) {
                EXPECT_EQ(e.mempool.size(), pool_before);
            }
            continue;
        }
        ASSERT_EQ(e.canonical.size(), s.chain.size() + 2) << (s.h.err.empty() ? "" : s.h.err.back());
        const auto& blk = e.blocks.at(e.canonical.back().second);
        // The block carries every candidate that was not barred.
        EXPECT_EQ(blk.body.transactions.size(), 3 - c.dropped.size());
        EXPECT_EQ(blk.body.attestations.size(), c.vote_dropped ? 0u : 1u);
        if (c.vote_dropped) {
            // Dropping the vote bars no transaction.
            EXPECT_TRUE(e.tx_bars.empty());
        }
    }
}

// ---- Gossip votes -----------------------------------------------------------------------------------

// Loop waits on the simulated clock: no sleeping, and a receive that finds nothing moves the clock
// past its time-out.
eng::LoopWaits sim_waits(SimClock& clock) {
    eng::LoopWaits w;
    w.sleep = [](std::chrono::milliseconds) {};
    w.receive = [&clock](pelun_pos::net::Receiver<EngineEvent>& r, std::chrono::nanoseconds t)
        -> pelun::Result<EngineEvent, pelun_pos::net::RecvError> {
        // An empty queue moves the clock by the time-out in whole milliseconds plus one. For
        // example, 1,500,000 ns moves it 2 ms, so waits on the simulated clock always make
        // progress.
        auto got = r.try_recv();
        if (got) return got;
        clock.set(clock.now() + static_cast<std::uint64_t>(t.count() / 1'000'000) + 1);
        return pelun::Err(pelun_pos::net::RecvError::Timeout);
    };
    return w;
}

// Four validators, the chain to slot 40 applied.
// Four validators; the chain runs to the slot before `slot` (the first slot of epoch 1 after 32
// whose committee has a member), and the wall stands at `slot`.
struct Four {
    Four() : h(false, std::nullopt, chain_manifest()) {
        // The chain first runs to slot 31; epoch 1's committees are then read from that tip's
        // state.
        chain = b.chain(b.genesis_id, 1, 31);
        const auto r = ChainBuilder::rolled(*b.state_of(ChainBuilder::id_of(chain.back())), 1);
        // The first slot from 33 whose committee is not empty becomes the wall slot. If none is
        // found, slot stops at 64.
        for (slot = 33; slot < 64 && ChainBuilder::committee(r, slot).empty(); ++slot) {
        }
        // Blocks fill slots 32 to slot − 1. If slot 33 has a member, this is one block at slot 32.
        auto more = b.chain(ChainBuilder::id_of(chain.back()), 32, slot - 1);
        chain.insert(chain.end(), more.begin(), more.end());
        for (const auto& blk : chain) eng::ingest_from_judged(*h.engine, blk, eng::IngestSource::Replay);
        h.engine->live = true;
        h.at_wall_slot(slot);
        // The engine's current slot is set directly to the wall slot.
        h.engine->current_slot = slot;
    }
    eng::Engine& e() { return *h.engine; }
    Hash32 head() const { return ChainBuilder::id_of(chain.back()); }
    // A member of the slot's committee and its vote for the head.
    Attestation member_vote() {
        const auto r = ChainBuilder::rolled(*b.state_of(head()), slot / 32);
        // The first member of the slot's committee votes for the head, on the head's state rolled
        // to the vote's epoch.
        const std::uint32_t v = ChainBuilder::committee(r, slot).front();
        return b.vote(v, slot, head());
    }
    EngineHarness h;
    ChainBuilder b;
    std::vector<BlockEnvelope> chain;
    std::uint64_t slot = 0;
};

TEST(EngineGossipVote, EpochPreCheckKeepsThePoolUntouched) {
    Four f;
    const pelun_pos_committee::gossip::AttestationPool before = f.e().attestations;
    const pelun_pos::keys::HybridVerifier hv;
    // The wall stands in epoch 1. Slot 31 lies in epoch 0, and slots 96 and 127 lie in epoch 3. No
    // decision comes for them, the handler returns 1, and the pool is untouched.
    for (std::uint64_t slot : {std::uint64_t{31}, std::uint64_t{96}, std::uint64_t{127}}) {
        Attestation a = f.member_vote();
        a.data.slot = slot;
        EXPECT_FALSE(eng::judge_gossip_attestation(f.e(), a, f.slot, hv).has_value()) << slot;
        EXPECT_EQ(eng::on_gossip_attestation(f.e(), a, f.slot, hv), 1) << slot;
    }
    EXPECT_EQ(f.e().attestations, before);
    // The next epoch is judged by the ladder (which refuses a slot after the current one).
    Attestation next = f.member_vote();
    next.data.slot = 70;
    next.data.target_epoch = 2;
    next.data.target_root = h32(0x99);
    auto d = eng::judge_gossip_attestation(f.e(), next, f.slot, hv);
    ASSERT_TRUE(d.has_value());
    // For a vote that passes the pre-check, the handler returns 0 or 2 when the decision's tag is
    // that number, and 1 for any other tag.
    EXPECT_EQ(eng::on_gossip_attestation(f.e(), next, f.slot, hv), d->tag() == 0 ? 0 : d->tag() == 2 ? 2 : 1);
}

TEST(EngineGossipVote, KnownTargetWithoutSeedIgnoredWithReasonThree) {
    Four f;
    // A known block whose branch leaves the known blocks gives no seed.
    BlockEnvelope stray = f.chain.back();
    stray.header.parent = h32(0x42);
    stray.header.slot = 39;
    const Hash32 stray_id = ChainBuilder::id_of(stray);
    // The stray block is put straight into the engine's blocks, so the target is known without
    // being applied.
    f.e().blocks.emplace(stray_id, stray);
    Attestation a = f.member_vote();
    a.data.target_root = stray_id;
    const pelun_pos::keys::HybridVerifier hv;
    const auto before = f.e().attestations;
    auto d = eng::judge_gossip_attestation(f.e(), a, f.slot, hv);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, (gossip::GossipDecision{gossip::GossipDecision::Ignore{gossip::IgnoreReason::NoSeed}}));
    EXPECT_EQ(f.e().attestations, before);
}

TEST(EngineGossipVote, ThroughTheLoopReportsCarryOriginAndVerdict) {
    Four f;
    // The simulated clock starts 10 ms into the wall slot, and the engine's wall clock reads it.
    SimClock clock(GENESIS_MS + f.slot * SLOT_MS + 10);
    auto& e = f.e();
    e.clock.wall = [&clock] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.now())); };
    auto [tx, rx] = pelun_pos::net::unbounded<EngineEvent>();
    auto budget = pelun_pos::net::QueueBudget::create();
    // Origin n gives a 16-byte message id of n's and a peer id from a key of 32 n's, so each
    // report can be matched to its message.
    auto origin = [](std::uint8_t n) {
        return pelun_pos::net::GossipOrigin{Bytes(16, n), libp2p::PeerId::from_public_key(libp2p::PublicKey{libp2p::KeyType::Ed25519, Bytes(32, n)})};
    };
    const Attestation good = f.member_vote();
    Attestation bad = good;
    // Flipping one bit of the signature must make the vote fail verification.
    bad.signature.back() ^= 1;
    // A second, different vote of the same duty.
    Attestation other = good;
    // The same validator, slot and target with the previous block as head, signed again, is a
    // second vote for the same duty.
    other.data.head_root = ChainBuilder::id_of(f.chain[f.chain.size() - 2]);
    other.signature = Keys::get().sign(other.data.validator_index, other.data.signing_root());
    Attestation far = good;
    // Slot 200 lies far ahead of the wall slot.
    far.data.slot = 200;

    const std::uint64_t equivocations = metrics::NODE.equivocations_observed_total.load();
    pelun_pos::net::send_to_engine(tx, *budget, NetEvent{NetEvent::Attestation{bad, origin(1)}});
    pelun_pos::net::send_to_engine(tx, *budget, NetEvent{NetEvent::Attestation{good, origin(2)}});
    pelun_pos::net::send_to_engine(tx, *budget, NetEvent{NetEvent::Attestation{other, origin(3)}});
    pelun_pos::net::send_to_engine(tx, *budget, NetEvent{NetEvent::Attestation{far, origin(4)}});
    eng::LoopWaits w = sim_waits(clock);
    e.started_at = clock.now();  // no duty in this run
    metrics::store(metrics::NODE.last_finality_advance_unix, clock.now() / 1000);
    ASSERT_TRUE(eng::run_loop(e, eng::LoopInputs{std::move(rx), budget, f.slot + 1, std::move(w)}).ok());

    std::vector<std::pair<Bytes, std::uint8_t>> reports;
    // Reports are taken in order from the commands the engine sent to the network side.
    while (auto c = f.h.commands->try_recv()) {
        if (auto* r = std::get_if<pelun_pos::p2p::Command::Report>(&c->v)) reports.emplace_back(r->message_id, r->verdict);
    }
    // The bad signature is reported 2, both well-signed votes 0, and the far vote 1.
    EXPECT_EQ(reports, (std::vector<std::pair<Bytes, std::uint8_t>>{
                           {Bytes(16, 1), 2}, {Bytes(16, 2), 0}, {Bytes(16, 3), 0}, {Bytes(16, 4), 1}}));
    const std::uint32_t v = good.data.validator_index;
    EXPECT_EQ(f.h.err.at(0), "attestation from v" + std::to_string(v) + " REJECTED: BadSignature");
    // Before the evidence flag day admission refuses it, and says so.
    EXPECT_EQ(f.h.err.at(1).rfind("slashing evidence against v" + std::to_string(v) + " not submitted: Invalid(", 0), 0u)
        << f.h.err.at(1);
    // The pair of different votes for one duty counts as a single equivocation.
    EXPECT_EQ(metrics::NODE.equivocations_observed_total.load() - equivocations, 1u);
    // Both conflicting votes are kept in the recorded votes.
    EXPECT_TRUE(e.recorded_votes.contains({v, good.data.signing_root()}));
    EXPECT_TRUE(e.recorded_votes.contains({v, other.data.signing_root()}));
}

// ---- Doppelganger -----------------------------------------------------------------------------------

TEST(EngineDoppelganger, OwnVoteInsideTheWindowSilencesTheDutiesForGood) {
    // The test runs twice: once with the own vote inside the observation window and once with it
    // older than the window.
    for (const bool inside : {true, false}) {
        SCOPED_TRACE(inside ? "inside" : "older than the window");
        Solo s(31);
        const std::uint64_t m = s.member_slot(1);
        if (m > 32) s.extend(m - 1);
        // The simulated clock starts at the member slot, and the engine counts as started three
        // slots earlier.
        SimClock clock(GENESIS_MS + m * SLOT_MS);
        auto& e = s.e();
        e.clock.wall = [&clock] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.now())); };
        e.started_at = clock.now() - 3 * SLOT_MS;
        // The window ends 64 slots after the vote (inside) or 74 (the vote is older than end − 64).
        const std::uint64_t end = m + (inside ? 64 : 74);
        e.observation_end = end;
        auto [tx, rx] = pelun_pos::net::unbounded<EngineEvent>();
        auto budget = pelun_pos::net::QueueBudget::create();
        // A vote signed with validator 0's own key, sent with no gossip origin, stands for another
        // node using the same key.
        const Attestation mine = s.b.vote(0, m, ChainBuilder::id_of(s.chain.back()));
        pelun_pos::net::send_to_engine(tx, *budget, NetEvent{NetEvent::Attestation{mine, std::nullopt}});
        eng::LoopWaits w = sim_waits(clock);
        // The loop runs until the wall reaches end + 6, past the end of the window.
        ASSERT_TRUE(eng::run_loop(e, eng::LoopInputs{std::move(rx), budget, end + 6, std::move(w)}).ok());
        // Only a vote inside the window raises the flag, and it stays raised for the rest of the
        // run.
        EXPECT_EQ(e.doppelganger_detected, inside);
        EXPECT_EQ(count_prefix(s.h.err, "DOPPELGANGER DETECTED: validator 0 produced a duty at wall slot " + std::to_string(m) + " "), inside ? 1u : 0u);
        if (inside) {
            // A detected doppelganger signs nothing: no watermark moves and no slot line is
            // printed.
            EXPECT_EQ(e.protection.watermarks(), pelun_pos::slashprot::SlashingWatermarks{});
            EXPECT_EQ(count_prefix(s.h.out, "[slot "), 0u);
        } else {
            // Duties start at the window's end.
            EXPECT_EQ(e.protection.watermarks().last_proposed_slot, std::optional<std::uint64_t>(end + 5));
        }
    }
}

}  // namespace
}  // namespace engine_test
