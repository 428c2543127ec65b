// Peer scores against values computed by hand from the pelun-g4 score table, decay over
// simulated time, retention, and parameter validation.
#include <gtest/gtest.h>

#include "libp2p/tests/p2p_gossipsub_harness.hpp"

namespace {

// Checks gs::PeerScore and the g4 score table against numbers worked out by hand. Each test drives
// a score object through add_peer, graft, delivery and penalty calls, moves a ManualClock forward,
// and calls refresh or decay before reading score. Decay therefore shows up only when one of those
// is called. The fixture holds one score object and two peers, while table-driven tests build a
// fresh object for each case. The last tests pin the literal table values, check that validate
// refuses broken parameters and thresholds, and check how a Router reacts to refused scoring.
const std::string kBlocks = gs::g4::kBlocksTopic;
const std::string kAtt = gs::g4::kAttestationsTopic;
const std::string kTxs = gs::g4::kTxsTopic;

struct ScoreFixture : ::testing::Test {
    ManualClock clock;
    // The argument false gives the table with a colocation weight of -50, and true gives weight 0,
    // as the colocation cases and the table-value test both check.
    gs::PeerScore score{gs::g4::score_params(false), clock.fn()};
    libp2p::PeerId a = test_peer(1), b = test_peer(2);
};

TEST_F(ScoreFixture, TopicComponentsMatchHandComputedValues) {
    struct Case {
        const char* name;
        std::string topic;
        int seconds_in_mesh;  // -1: never grafted
        int first_deliveries;
        int invalid;
        double expected;
    };
    // topic score = 0.1 * min(secs, 100) + 1.0 * min(first, 100) - w4 * invalid^2, times topic weight.
    const std::vector<Case> cases = {
        {"blocks: 30 s in mesh, 5 first deliveries", kBlocks, 30, 5, 0, 0.5 * (3.0 + 5.0)},
        {"blocks: time in mesh capped at 100", kBlocks, 250, 0, 0, 0.5 * 10.0},
        {"blocks: 2.9 s counts as 2 quanta", kBlocks, -2, 0, 0, 0.5 * 0.2},
        {"attestations: first deliveries capped at 100", kAtt, -1, 130, 0, 0.4 * 100.0},
        {"blocks: one rejected message", kBlocks, -1, 0, 1, 0.5 * -100.0},
        {"blocks: two rejected messages", kBlocks, -1, 0, 2, 0.5 * -400.0},
        {"attestations: three rejected", kAtt, -1, 0, 3, 0.4 * -900.0},
        {"txs: one rejected", kTxs, -1, 0, 1, 0.3 * -50.0},
        {"txs: mixed", kTxs, 10, 4, 2, 0.3 * (1.0 + 4.0 - 200.0)},
        {"unscored topic counts nothing", "other", 10, 4, 2, 0.0},
    };
    for (const auto& c : cases) {
        // A new PeerScore per case keeps counters from one case out of the next, and no refresh
        // runs, so nothing decays even though the shared clock keeps advancing.
        gs::PeerScore s(gs::g4::score_params(false), clock.fn());
        s.add_peer(a, std::nullopt);
        if (c.seconds_in_mesh != -1) {
            s.graft(a, c.topic);
            // The value -2 is a marker for 2900 ms, which tests that partial quanta are dropped: 2
            // whole 1 s quanta times 0.1 gives 0.2, and times blocks weight 0.5 gives 0.1.
            clock.advance(c.seconds_in_mesh == -2 ? Millis(2900) : Millis(1000LL * c.seconds_in_mesh));
        }
        for (int i = 0; i < c.first_deliveries; ++i) s.first_delivery(a, c.topic);
        for (int i = 0; i < c.invalid; ++i) s.invalid_delivery(a, c.topic);
        EXPECT_DOUBLE_EQ(s.score(a), c.expected) << c.name;
    }
}

TEST_F(ScoreFixture, TopicsAddUpWithTheirWeights) {
    score.add_peer(a, std::nullopt);
    score.invalid_delivery(a, kBlocks);  // 0.5 * -100
    score.invalid_delivery(a, kTxs);     // 0.3 * -50
    for (int i = 0; i < 10; ++i) score.first_delivery(a, kAtt);  // 0.4 * 10
    // Each topic is weighted on its own before summing: -50 from blocks, -15 from txs and +4 from
    // attestations give -61.
    EXPECT_DOUBLE_EQ(score.score(a), -50.0 - 15.0 + 4.0);
}

TEST_F(ScoreFixture, TopicScoreCapLimitsOnlyThePositiveTopicPart) {
    gs::PeerScoreParams p = gs::g4::score_params(false);
    p.topic_score_cap = 30;
    gs::PeerScore s(p, clock.fn());
    s.add_peer(a, std::nullopt);
    for (int i = 0; i < 100; ++i) s.first_delivery(a, kBlocks);  // 50 before the cap
    s.add_penalty(a, 1);                                         // -10 after the cap
    // The cap applies to the summed weighted topic part only, so 100 first deliveries times 0.5
    // gives 50, clamped to 30. The behaviour penalty of -10 then lands outside the cap.
    EXPECT_DOUBLE_EQ(s.score(a), 30.0 - 10.0);
}

TEST_F(ScoreFixture, IpColocationPenaltyFromTheFourthPeer) {
    struct Case {
        int peers_on_ip;
        bool behind_proxy;
        double expected;
    };
    const std::vector<Case> cases = {
        {3, false, 0.0}, {4, false, -50.0}, {5, false, -200.0}, {6, false, -450.0}, {5, true, 0.0},
    };
    for (const auto& c : cases) {
        gs::PeerScore s(gs::g4::score_params(c.behind_proxy), clock.fn());
        for (int i = 0; i < c.peers_on_ip; ++i) s.add_peer(test_peer(10 + i), "192.0.2.7");
        s.add_peer(b, "192.0.2.8");
        // The penalty is the surplus over threshold 3, squared, times -50: 4 peers give 1 and -50,
        // 5 give 4 and -200, 6 give 9 and -450. Behind a proxy the weight is 0, and peer b alone
        // on its own address is never penalised.
        EXPECT_DOUBLE_EQ(s.score(test_peer(10)), c.expected) << c.peers_on_ip << " proxy " << c.behind_proxy;
        EXPECT_DOUBLE_EQ(s.score(b), 0.0);
    }
}

TEST_F(ScoreFixture, DisconnectedPeersLeaveTheirIpGroup) {
    for (int i = 0; i < 4; ++i) score.add_peer(test_peer(10 + i), "192.0.2.7");
    EXPECT_DOUBLE_EQ(score.score(test_peer(10)), -50.0);
    score.remove_peer(test_peer(13));
    // With one peer removed the group is back to 3, which equals the threshold, so the surplus is
    // zero.
    EXPECT_DOUBLE_EQ(score.score(test_peer(10)), 0.0);
}

TEST_F(ScoreFixture, BehaviourPenaltySquaredAboveThreshold) {
    score.add_peer(a, std::nullopt);
    score.add_penalty(a, 1);
    EXPECT_DOUBLE_EQ(score.score(a), -10.0);
    score.add_penalty(a, 2);
    // With threshold 0 the counter is squared directly: after 1 the score is -10, and after adding
    // 2 the counter is 3, so 9 times -10 gives -90.
    EXPECT_DOUBLE_EQ(score.score(a), -90.0);
    clock.advance(60s);
    score.refresh();  // 3 * 0.2 = 0.6
    EXPECT_NEAR(score.score(a), -10.0 * 0.36, 1e-9);
}

TEST_F(ScoreFixture, DecayEverySixtySecondsOverSimulatedTime) {
    score.add_peer(a, std::nullopt);
    score.invalid_delivery(a, kBlocks);
    score.invalid_delivery(a, kBlocks);                            // counter 2: 0.5 * -100 * 4 = -200
    for (int i = 0; i < 100; ++i) score.first_delivery(a, kAtt);  // counter 100: +40
    EXPECT_DOUBLE_EQ(score.score(a), -200.0 + 40.0);
    clock.advance(59s);
    score.refresh();  // not yet a whole interval
    // The counters stay at 2 invalid and 100 first, so the score is still -200 + 40.
    EXPECT_DOUBLE_EQ(score.score(a), -160.0);
    clock.advance(1s);
    score.refresh();  // invalid 1, first 97
    // One interval halves the invalid counter from 2 to 1, squared 1, giving -50. It scales first
    // deliveries by 0.97, from 100 to 97.
    EXPECT_NEAR(score.score(a), -50.0 + 0.4 * 97.0, 1e-9);
    clock.advance(120s);
    score.refresh();  // two more intervals: invalid 0.25, first 100 * 0.97^3
    EXPECT_NEAR(score.score(a), 0.5 * -100.0 * 0.0625 + 0.4 * 100.0 * 0.97 * 0.97 * 0.97, 1e-9);
    // 0.25 -> 0.125 -> 0.0625 -> 0.03125 -> 0.015625 -> 0.0078125 (below 0.01: zero)
    clock.advance(4 * 60s);
    score.refresh();
    // Four more halvings take the invalid counter from 0.25 to 0.015625, and the penalty uses its
    // square. Seven intervals in total apply 0.97 seven times.
    EXPECT_NEAR(score.score(a), 0.5 * -100.0 * 0.015625 * 0.015625 + 0.4 * 100.0 * std::pow(0.97, 7), 1e-9);
    clock.advance(60s);
    score.refresh();
    // The invalid counter has fallen below decay_to_zero, so only the first-delivery part remains.
    EXPECT_NEAR(score.score(a), 0.4 * 100.0 * std::pow(0.97, 8), 1e-9);
}

TEST_F(ScoreFixture, GraylistedPeerRecoversAsInvalidCounterDecays) {
    // Three rejected blocks: 0.5 * -100 * 9 = -450, below the -400 graylist threshold.
    score.add_peer(a, std::nullopt);
    for (int i = 0; i < 3; ++i) score.invalid_delivery(a, kBlocks);
    // The score is -450, which is under the -400 threshold.
    EXPECT_LT(score.score(a), gs::g4::score_thresholds().graylist_threshold);
    clock.advance(60s);
    score.refresh();  // 1.5^2 * -50 = -112.5: above graylist and publish, below gossip
    EXPECT_DOUBLE_EQ(score.score(a), -112.5);
    clock.advance(60s);
    score.refresh();  // 0.75^2 * -50 = -28.125
    EXPECT_DOUBLE_EQ(score.score(a), -28.125);
}

TEST_F(ScoreFixture, ScoreRetainedAfterDisconnectForRetainTime) {
    score.add_peer(a, std::nullopt);
    score.graft(a, kBlocks);
    for (int i = 0; i < 1; ++i) score.invalid_delivery(a, kTxs);
    clock.advance(10s);
    score.remove_peer(a);  // leaves the mesh: P1 no longer counts
    // Only the txs penalty is left, 0.3 times -50, since time in mesh stops counting after
    // removal.
    EXPECT_DOUBLE_EQ(score.score(a), -15.0);
    clock.advance(3599s);
    // Calling decay directly applies one step even though 3599 s have passed. The counter goes
    // from 1 to 0.5, and the penalty scales by 0.25.
    score.decay();  // one decay: counter 0.5
    EXPECT_DOUBLE_EQ(score.score(a), -15.0 * 0.25);  // still remembered
    clock.advance(1s);
    score.decay();
    EXPECT_DOUBLE_EQ(score.score(a), 0.0);  // forgotten after 3,600 s
    score.add_peer(a, std::nullopt);
    // Once forgotten, a re-added peer starts from zero instead of the retained -15 state.
    EXPECT_DOUBLE_EQ(score.score(a), 0.0);
}

TEST_F(ScoreFixture, ReconnectWithinRetainKeepsTheScore) {
    score.add_peer(a, std::nullopt);
    score.invalid_delivery(a, kBlocks);
    score.remove_peer(a);
    score.add_peer(a, std::nullopt);
    // The invalid counter survived the disconnect, so the score is still 0.5 times -100.
    EXPECT_DOUBLE_EQ(score.score(a), -50.0);
}

TEST(GossipsubScoreParams, NodeTableIsValid) {
    // validate returns nullopt for an accepted table and an error string otherwise, as the refusal
    // tests show.
    EXPECT_EQ(gs::validate(gs::g4::score_params(false)), std::nullopt);
    EXPECT_EQ(gs::validate(gs::g4::score_params(true)), std::nullopt);
    EXPECT_EQ(gs::validate(gs::g4::score_thresholds()), std::nullopt);
    EXPECT_EQ(gs::validate(test_config()), std::nullopt);
}

TEST(GossipsubScoreParams, NodeTableValues) {
    gs::PeerScoreParams p = gs::g4::score_params(false);
    EXPECT_EQ(p.topic_score_cap, 3600);
    EXPECT_EQ(p.app_specific_weight, 1.0);
    EXPECT_EQ(p.ip_colocation_factor_weight, -50.0);
    EXPECT_EQ(gs::g4::score_params(true).ip_colocation_factor_weight, 0.0);
    EXPECT_EQ(p.ip_colocation_factor_threshold, 3);
    EXPECT_TRUE(p.ip_colocation_factor_whitelist.empty());
    EXPECT_EQ(p.behaviour_penalty_weight, -10.0);
    EXPECT_EQ(p.behaviour_penalty_threshold, 0.0);
    EXPECT_EQ(p.behaviour_penalty_decay, 0.2);
    EXPECT_EQ(p.decay_interval, 60s);
    EXPECT_EQ(p.decay_to_zero, 0.01);
    EXPECT_EQ(p.retain_score, 3600s);
    struct Row {
        std::string topic;
        double weight, invalid_weight;
    };
    for (const Row& r : std::vector<Row>{{kBlocks, 0.5, -100}, {kAtt, 0.4, -100}, {kTxs, 0.3, -50}}) {
        const gs::TopicScoreParams& t = p.topics.at(r.topic);
        EXPECT_EQ(t.topic_weight, r.weight) << r.topic;
        EXPECT_EQ(t.time_in_mesh_weight, 0.1);
        EXPECT_EQ(t.time_in_mesh_quantum, 1s);
        EXPECT_EQ(t.time_in_mesh_cap, 100);
        EXPECT_EQ(t.first_message_deliveries_weight, 1.0);
        EXPECT_EQ(t.first_message_deliveries_decay, 0.97);
        EXPECT_EQ(t.first_message_deliveries_cap, 100);
        EXPECT_EQ(t.mesh_message_deliveries_weight, 0);
        EXPECT_EQ(t.mesh_failure_penalty_weight, 0);
        EXPECT_EQ(t.invalid_message_deliveries_weight, r.invalid_weight);
        EXPECT_EQ(t.invalid_message_deliveries_decay, 0.5);
    }
    gs::PeerScoreThresholds th = gs::g4::score_thresholds();
    EXPECT_EQ(th.gossip_threshold, -100.0);
    EXPECT_EQ(th.publish_threshold, -200.0);
    EXPECT_EQ(th.graylist_threshold, -400.0);
    EXPECT_EQ(th.accept_px_threshold, 10.0);
    EXPECT_EQ(th.opportunistic_graft_threshold, 5.0);
    gs::GossipsubConfig c = test_config();
    EXPECT_EQ(c.protocol_v11, "/pelun-g4/1.1.0");
    EXPECT_EQ(c.protocol_v10, "/pelun-g4/1.0.0");
    EXPECT_EQ(c.heartbeat_interval, 1s);
    EXPECT_EQ(c.max_transmit_size, 4194304u);
    EXPECT_EQ(c.seen_ttl, 30s);
    EXPECT_EQ(c.followed_topics, (std::set<std::string>{kBlocks, kAtt, kTxs}));
}

TEST(GossipsubScoreParams, InvalidParametersRefused) {
    struct Case {
        const char* name;
        std::function<void(gs::PeerScoreParams&)> change;
    };
    const std::vector<Case> bad = {
        {"negative topic weight", [](auto& p) { p.topics.at(kBlocks).topic_weight = -1; }},
        {"P2 decay 1", [](auto& p) { p.topics.at(kBlocks).first_message_deliveries_decay = 1.0; }},
        {"P4 positive weight", [](auto& p) { p.topics.at(kTxs).invalid_message_deliveries_weight = 1.0; }},
        {"P4 decay 0", [](auto& p) { p.topics.at(kTxs).invalid_message_deliveries_decay = 0; }},
        {"P3 on without decay", [](auto& p) { p.topics.at(kAtt).mesh_message_deliveries_weight = -1; }},
        {"P1 zero cap", [](auto& p) { p.topics.at(kAtt).time_in_mesh_cap = 0; }},
        {"positive colocation weight", [](auto& p) { p.ip_colocation_factor_weight = 1; }},
        {"colocation threshold 0", [](auto& p) { p.ip_colocation_factor_threshold = 0; }},
        {"behaviour decay 0", [](auto& p) { p.behaviour_penalty_decay = 0; }},
        {"decay interval under 1 s", [](auto& p) { p.decay_interval = 500ms; }},
        {"decay to zero 0", [](auto& p) { p.decay_to_zero = 0; }},
        {"negative cap", [](auto& p) { p.topic_score_cap = -1; }},
    };
    for (const auto& c : bad) {
        gs::PeerScoreParams p = gs::g4::score_params(false);
        c.change(p);
        // Every case changes one field of a table that is otherwise valid, so the error comes from
        // that field.
        EXPECT_TRUE(gs::validate(p).has_value()) << c.name;
    }
    // Zero weights skip the checks of their decays and caps.
    gs::PeerScoreParams off = gs::g4::score_params(true);
    off.behaviour_penalty_weight = 0;
    off.behaviour_penalty_decay = 0;
    off.topics.at(kBlocks).invalid_message_deliveries_weight = 0;
    off.topics.at(kBlocks).invalid_message_deliveries_decay = 0;
    // The proxy table is used here, so colocation is off as well.
    EXPECT_EQ(gs::validate(off), std::nullopt);

    // Values are in the order gossip, publish, graylist, accept px, opportunistic graft, matching
    // the fields checked above. Each row breaks one ordering or sign of the valid -100, -200,
    // -400, 10, 5.
    const std::vector<std::pair<const char*, gs::PeerScoreThresholds>> bad_thresholds = {
        {"gossip positive", {1, -200, -400, 10, 5}},
        {"publish above gossip", {-100, -50, -400, 10, 5}},
        {"graylist above publish", {-100, -200, -150, 10, 5}},
        {"accept px negative", {-100, -200, -400, -1, 5}},
        {"opportunistic negative", {-100, -200, -400, 10, -1}},
    };
    for (const auto& [name, t] : bad_thresholds) EXPECT_TRUE(gs::validate(t).has_value()) << name;
}

TEST(GossipsubScoreParams, RouterReportsScoringFailureAndRunsWithout) {
    ManualClock clock;
    RecordingSink sink;
    gs::Router r(test_config(), test_key(1), sink, clock.fn(), 1, 1);
    gs::PeerScoreParams p = gs::g4::score_params(false);
    // A decay_to_zero of 2 is outside what validate accepts, so installation must fail.
    p.decay_to_zero = 2;
    auto err = r.install_scoring(p, gs::g4::score_thresholds());
    ASSERT_TRUE(err.has_value());
    // A refused table leaves the router without scoring, and a later valid install still succeeds.
    EXPECT_FALSE(r.scoring_enabled());
    EXPECT_EQ(r.install_scoring(gs::g4::score_params(false), gs::g4::score_thresholds()), std::nullopt);
    // Only one install is accepted per router, and the second one returns a fixed message.
    EXPECT_EQ(r.install_scoring(gs::g4::score_params(false), gs::g4::score_thresholds()),
              std::optional<std::string>("peer scoring already installed"));
}

}  // namespace
