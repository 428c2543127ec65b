// The lines of rejected network blocks and gossip votes, limited per cause and per sending peer: the
// first five of a minute read as they always have, the rest are counted and reported when the minute
// ends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_chain_builder.hpp"
#include "engine_loop_harness.hpp"
#include "libp2p/src/keys.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/reject_lines.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"

namespace engine_test {
namespace {

namespace metrics = pelun_pos::metrics;
using eng::IngestSource;
using pelun_pos::net::NetEvent;
using eng::IngestVerdict;
using pelun_pos::codec::hex8;

libp2p::PeerId peer(std::uint8_t n) {
    return libp2p::PeerId::from_public_key(libp2p::Ed25519Keypair::from_seed(Bytes(32, n)).public_key());
}

std::optional<pelun_pos::net::GossipOrigin> from(const libp2p::PeerId& p) {
    return pelun_pos::net::GossipOrigin{Bytes(16, 7), p};
}

BlockEnvelope bad_commitment(const BlockEnvelope& good) {
    BlockEnvelope e = good;
    e.header.attestation_root[0] ^= 1;
    ChainBuilder::resign(e);
    return e;
}

TEST(EngineRejectLines, LimitedPerCauseAndPerSender) {
    ChainBuilder b;
    const std::vector<BlockEnvelope> c = b.chain(b.genesis_id, 1, 100);
    EngineHarness h(false, std::nullopt, b.manifest);
    auto& e = *h.engine;
    e.live = true;
    h.at_wall_slot(0);  // slots above 64 lie past the horizon
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(2);
    e.clock.monotonic = [&now] { return now; };
    const libp2p::PeerId a = peer(1), bb = peer(2);

    std::vector<std::string> want;
    auto judge = [&](const BlockEnvelope& env, const std::optional<pelun_pos::net::GossipOrigin>& origin,
                     IngestVerdict verdict, const std::string& line, bool printed) {
        const eng::JudgingFrom sender(e, origin);
        EXPECT_EQ(eng::ingest_from_judged(e, env, IngestSource::Network), verdict);
        if (printed) want.push_back(fmt::format(fmt::runtime(line), hex8(ChainBuilder::id_of(env))));
    };
    const std::string mismatch = "reject {}: body/attestation commitment mismatch";
    for (std::size_t i = 0; i < 20; ++i) judge(bad_commitment(c[i]), from(a), IngestVerdict::Rejected, mismatch, i < 5);
    for (std::size_t i = 20; i < 27; ++i) judge(bad_commitment(c[i]), from(bb), IngestVerdict::Rejected, mismatch, i < 25);
    for (std::size_t i = 27; i < 34; ++i) judge(bad_commitment(c[i]), std::nullopt, IngestVerdict::Rejected, mismatch, i < 32);
    for (std::size_t i = 64; i < 70; ++i)
        judge(c[i], from(a), IngestVerdict::Rejected,
              fmt::format("reject {{}}: slot {} is past this node's horizon 64 (wall 0 + 64)", c[i].header.slot), i < 69);
    EXPECT_EQ(h.err, want);

    now += std::chrono::seconds(60) - std::chrono::nanoseconds(1);
    eng::flush_reject_lines(e);
    EXPECT_EQ(h.err.size(), want.size());
    now += std::chrono::nanoseconds(1);
    eng::flush_reject_lines(e);
    const std::vector<std::string> reports(h.err.begin() + static_cast<std::ptrdiff_t>(want.size()), h.err.end());
    EXPECT_EQ(reports,
              (std::vector<std::string>{
                  "reject (body/attestation commitment mismatch) from " + a.to_base58() +
                      " … and 15 more like this in the last 60 s",
                  "reject (body/attestation commitment mismatch) from " + bb.to_base58() +
                      " … and 2 more like this in the last 60 s",
                  "reject (body/attestation commitment mismatch) … and 2 more like this in the last 60 s",
                  "reject (slot past this node's horizon) from " + a.to_base58() +
                      " … and 1 more like this in the last 60 s",
              }));

    // A new minute: the first lines read as before.
    const std::size_t before = h.err.size();
    judge(bad_commitment(c[40]), from(a), IngestVerdict::Rejected, mismatch, true);
    ASSERT_EQ(h.err.size(), before + 1);
    EXPECT_EQ(h.err.back(), want.back());
}

// Rejected gossip votes, through the main loop as the network hands them over: limited per sending
// peer like the rejected blocks, votes without a gossip origin (the mesh) counted as one sender, and
// the counts written by the running loop once the minute is over.
TEST(EngineRejectLines, RejectedVotesLimitedPerSender) {
    const std::uint64_t start = GENESIS_MS + 2 * SLOT_MS + 1;
    SimClock clock(start);
    LoopNode node(clock, std::nullopt);
    auto& e = node.engine();
    e.clock.monotonic = [&clock] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock.now()));
    };
    metrics::store(metrics::NODE.last_finality_advance_unix, start / 1000);
    // A vote of the wall slot whose source epoch is not below its target epoch.
    auto bad_vote = [&](std::uint32_t v, const std::optional<pelun_pos::net::GossipOrigin>& origin) {
        Attestation a;
        a.data.slot = 2;
        a.data.validator_index = v;
        a.signature = Bytes(10, 1);
        node.deliver(NetEvent{NetEvent::Attestation{a, origin}});
    };
    auto line = [](std::uint32_t v) {
        return fmt::format("attestation from v{} REJECTED: NonMonotonicCheckpoints", v);
    };
    const libp2p::PeerId a = peer(1), bb = peer(2);
    std::vector<std::string> want;
    for (std::uint32_t v = 0; v < 20; ++v) bad_vote(v, from(a));
    for (std::uint32_t v = 100; v < 107; ++v) bad_vote(v, from(bb));
    for (std::uint32_t v = 200; v < 207; ++v) bad_vote(v, std::nullopt);
    for (std::uint32_t first : {0u, 100u, 200u})
        for (std::uint32_t v = first; v < first + 5; ++v) want.push_back(line(v));
    want.push_back("attestation REJECTED from " + a.to_base58() + " … and 15 more like this in the last 60 s");
    want.push_back("attestation REJECTED from " + bb.to_base58() + " … and 2 more like this in the last 60 s");
    want.push_back("attestation REJECTED … and 2 more like this in the last 60 s");
    // 62 s of slots: the minute of the first lines ends while the loop runs.
    ASSERT_TRUE(node.run(2 + 31, clock.join()).ok());
    EXPECT_EQ(node.texts(node.err), want);
    ASSERT_EQ(node.err.size(), want.size());
    EXPECT_LT(node.err[14].at_ms, start + 60'000);
    EXPECT_GE(node.err[15].at_ms, start + 60'000);
    node.h.frames();
    EXPECT_EQ(node.h.reports, 27u);  // every vote with an origin gets its verdict, its line written or not
}

}  // namespace
}  // namespace engine_test
