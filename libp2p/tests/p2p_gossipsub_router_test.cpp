// The router against scripted peers: subscriptions, mesh maintenance, explicit validation,
// IHAVE/IWANT, scoring thresholds, backoff, peer exchange, publishing and framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

#include "libp2p/src/gossipsub/rpc_split.hpp"
#include "libp2p/src/varint.hpp"
#include "libp2p/tests/p2p_gossipsub_harness.hpp"

namespace {

const std::string kBlocks = gs::g4::kBlocksTopic;
const std::string kTxs = gs::g4::kTxsTopic;

struct RouterFixture : ::testing::Test {
    ManualClock clock;
    RecordingSink sink;
    std::unique_ptr<gs::Router> router;

    void make(bool scoring = true, gs::GossipsubConfig cfg = test_config()) {
        router = std::make_unique<gs::Router>(cfg, test_key(1), sink, clock.fn(), 42, 1);
        if (scoring) {
            ASSERT_EQ(router->install_scoring(gs::g4::score_params(false), gs::g4::score_thresholds()),
                      std::nullopt);
        }
    }
    void SetUp() override { make(); }

    // Scripted peer n (ids from test_peer(n)), connected and subscribed to `topic`.
    libp2p::PeerId peer(int n, const std::string& topic = kBlocks, bool outbound = false,
                    gs::Protocol proto = gs::Protocol::V1_1) {
        libp2p::PeerId p = test_peer(n);
        router->add_peer(p, proto, outbound, "10.1.0." + std::to_string(n));
        if (!topic.empty()) router->handle_rpc(p, rpc_subscribe(topic));
        return p;
    }
    void heartbeats(int n) {
        for (int i = 0; i < n; ++i) {
            clock.advance(1000ms);
            router->heartbeat();
        }
    }
    // Peer p's mesh membership built by a GRAFT it sends.
    void graft_from(const libp2p::PeerId& p, const std::string& topic = kBlocks) { router->handle_rpc(p, rpc_graft(topic)); }
};

// ---- subscriptions and mesh ----

TEST_F(RouterFixture, SubscriptionIsAnnouncedAndMeshTakesUpToD) {
    std::vector<libp2p::PeerId> ps;
    for (int i = 0; i < 10; ++i) ps.push_back(peer(10 + i));
    router->subscribe(kBlocks);
    EXPECT_EQ(router->mesh_peers(kBlocks).size(), 6u);
    for (const auto& p : ps) {
        bool announced = false;
        for (const auto& r : sink.to(p))
            for (const auto& s : r.subscriptions()) announced |= s.subscribe() && s.topicid() == kBlocks;
        EXPECT_TRUE(announced);
        bool in_mesh = router->mesh_peers(kBlocks).count(p) > 0;
        EXPECT_EQ(!sink.control_to(p, [](const auto& c) { return has_graft(c, kBlocks); }).empty(), in_mesh);
    }
    // A peer that connects later is told our subscriptions at once.
    sink.clear();
    libp2p::PeerId late = peer(30, "");
    ASSERT_EQ(sink.to(late).size(), 1u);
    EXPECT_EQ(sink.to(late)[0].subscriptions(0).topicid(), kBlocks);
}

TEST_F(RouterFixture, HeartbeatGrowsMeshToDWhenBelowDLo) {
    router->subscribe(kBlocks);
    EXPECT_TRUE(router->mesh_peers(kBlocks).empty());
    for (int i = 0; i < 3; ++i) peer(10 + i);
    heartbeats(1);
    EXPECT_EQ(router->mesh_peers(kBlocks).size(), 3u);
    for (int i = 3; i < 9; ++i) peer(10 + i);
    heartbeats(1);  // 3 < D_lo = 5: grafts up to D = 6
    EXPECT_EQ(router->mesh_peers(kBlocks).size(), 6u);
    heartbeats(1);  // 6 >= D_lo: no change
    EXPECT_EQ(router->mesh_peers(kBlocks).size(), 6u);
}

TEST_F(RouterFixture, MeshAboveDHiIsPrunedToDKeepingOutboundQuota) {
    router->subscribe(kBlocks);
    std::vector<libp2p::PeerId> ps;
    // 15 peers graft us; the two outbound ones are the last to arrive.
    for (int i = 0; i < 15; ++i) {
        ps.push_back(peer(10 + i, kBlocks, /*outbound=*/i >= 13));
        graft_from(ps.back());
    }
    // Inbound GRAFTs stop being accepted once the mesh holds D_hi = 12 peers; outbound ones still are.
    EXPECT_EQ(router->mesh_peers(kBlocks).size(), 14u);
    EXPECT_FALSE(router->mesh_peers(kBlocks).count(ps[12]));
    auto refused = sink.control_to(ps[12], [](const auto& c) { return has_prune(c, kBlocks); });
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].control().prune(0).backoff(), 60u);
    EXPECT_EQ(refused[0].control().prune(0).peers_size(), 0);  // we never send peer exchange
    sink.clear();

    heartbeats(1);
    auto mesh = router->mesh_peers(kBlocks);
    EXPECT_EQ(mesh.size(), 6u);
    EXPECT_TRUE(mesh.count(ps[13]) && mesh.count(ps[14]));  // D_out = 2 outbound kept
    int pruned = 0;
    for (const auto& p : ps) {
        bool got_prune = !sink.control_to(p, [](const auto& c) { return has_prune(c, kBlocks); }).empty();
        if (got_prune) {
            ++pruned;
            EXPECT_TRUE(router->in_backoff(kBlocks, p));
        }
        if (mesh.count(p)) {
            EXPECT_FALSE(got_prune);
        }
    }
    EXPECT_EQ(pruned, 8);
}

TEST_F(RouterFixture, OutboundQuotaFilledWhenMeshIsLarge) {
    router->subscribe(kBlocks);
    for (int i = 0; i < 6; ++i) graft_from(peer(10 + i));  // 6 inbound mesh peers
    libp2p::PeerId out1 = peer(20, kBlocks, true), out2 = peer(21, kBlocks, true);
    heartbeats(1);
    auto mesh = router->mesh_peers(kBlocks);
    EXPECT_EQ(mesh.size(), 8u);
    EXPECT_TRUE(mesh.count(out1) && mesh.count(out2));
}

TEST_F(RouterFixture, GraftForUnknownTopicIgnoredAndUnsubscribeLeavesMesh) {
    libp2p::PeerId p = peer(10, kTxs);
    graft_from(p, kTxs);  // we are not in kTxs: no answer at all
    EXPECT_TRUE(sink.to(p).empty());
    router->subscribe(kTxs);
    EXPECT_TRUE(router->mesh_peers(kTxs).count(p));
    sink.clear();
    router->unsubscribe(kTxs);
    auto prunes = sink.control_to(p, [](const auto& c) { return has_prune(c, kTxs); });
    ASSERT_EQ(prunes.size(), 1u);
    EXPECT_EQ(prunes[0].control().prune(0).backoff(), 10u);  // unsubscribe backoff
    EXPECT_TRUE(router->mesh_peers(kTxs).empty());
}

TEST_F(RouterFixture, PeerLeavingTopicLeavesMesh) {
    router->subscribe(kBlocks);
    libp2p::PeerId p = peer(10);
    heartbeats(1);
    ASSERT_TRUE(router->mesh_peers(kBlocks).count(p));
    router->handle_rpc(p, rpc_subscribe(kBlocks, false));
    EXPECT_FALSE(router->mesh_peers(kBlocks).count(p));
    heartbeats(1);
    EXPECT_FALSE(router->mesh_peers(kBlocks).count(p));
    router->remove_peer(p);
    EXPECT_TRUE(router->mesh_peers(kBlocks).empty());
}

// Subscriptions to `topics`, in one RPC.
pb::RPC rpc_subscribe_all(const std::vector<std::string>& topics, bool on = true) {
    pb::RPC r;
    for (const auto& t : topics) {
        auto* s = r.add_subscriptions();
        s->set_subscribe(on);
        s->set_topicid(t);
    }
    return r;
}

std::vector<std::string> made_up_topics(int from, int n) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back("made-up/" + std::to_string(i));
    return out;
}

TEST_F(RouterFixture, SubscriptionsStoredOnlyForFollowedTopicsAndErasedWithTheirLastPeer) {
    // Followed: the three g4 topics of the profile, and whatever we subscribe to.
    router->subscribe("own/1");
    libp2p::PeerId p = peer(10, "");
    router->handle_rpc(p, rpc_subscribe_all({kBlocks, "made-up/1", "own/1"}));
    EXPECT_EQ(router->known_topics(), 2u);
    // A topic nobody is known on has no peer to publish to; the followed ones have p.
    EXPECT_EQ(router->publish("made-up/1", bytes_of("x")), gs::PublishOutcome::NoPeers);
    EXPECT_EQ(router->publish(kBlocks, bytes_of("y")), gs::PublishOutcome::Published);
    EXPECT_EQ(router->publish("own/1", bytes_of("z")), gs::PublishOutcome::Published);

    libp2p::PeerId q = peer(11, "own/1");
    router->remove_peer(q);
    EXPECT_EQ(router->known_topics(), 2u);  // p is still on both
    router->handle_rpc(p, rpc_subscribe(kBlocks, false));
    EXPECT_EQ(router->known_topics(), 1u);
    // Leaving a topic that only we made followed forgets its subscribers.
    router->unsubscribe("own/1");
    EXPECT_EQ(router->known_topics(), 0u);
    EXPECT_EQ(router->publish("own/1", bytes_of("w")), gs::PublishOutcome::NoPeers);
    router->handle_rpc(p, rpc_subscribe(kTxs));
    EXPECT_EQ(router->known_topics(), 1u);
    router->remove_peer(p);
    EXPECT_EQ(router->known_topics(), 0u);
}

TEST_F(RouterFixture, TopicCapPerPeerCostsABehaviourPenaltyPerRpc) {
    ASSERT_EQ(gs::Router::kMaxPeerTopics, 64u);
    // One behaviour penalty scores -10, two -40 (weight -10, squared above threshold 0).
    libp2p::PeerId p = peer(10, "");
    std::vector<std::string> at_cap = made_up_topics(0, 61);
    at_cap.insert(at_cap.end(), {kBlocks, std::string(gs::g4::kAttestationsTopic), kTxs});
    router->handle_rpc(p, rpc_subscribe_all(at_cap));
    EXPECT_DOUBLE_EQ(router->score(p), 0.0);
    router->handle_rpc(p, rpc_subscribe_all(at_cap));  // announced again, as after a new stream
    EXPECT_DOUBLE_EQ(router->score(p), 0.0);
    router->handle_rpc(p, rpc_subscribe("made-up/61"));
    EXPECT_DOUBLE_EQ(router->score(p), -10.0);
    // Leaving one topic makes room for another.
    router->handle_rpc(p, rpc_subscribe("made-up/0", false));
    router->handle_rpc(p, rpc_subscribe("made-up/61"));
    EXPECT_DOUBLE_EQ(router->score(p), -10.0);
    EXPECT_EQ(router->known_topics(), 3u);

    // A peer at the cap is not stored on a followed topic either.
    libp2p::PeerId q = peer(11, "");
    router->handle_rpc(q, rpc_subscribe_all(made_up_topics(0, 64)));
    router->handle_rpc(q, rpc_subscribe(kBlocks));
    EXPECT_DOUBLE_EQ(router->score(q), -10.0);
    router->remove_peer(p);
    EXPECT_EQ(router->known_topics(), 0u);

    // A flood of 200,000 topics in one RPC costs one penalty, the next such RPC another.
    libp2p::PeerId f = peer(12, "");
    const pb::RPC flood = rpc_subscribe_all(made_up_topics(1000, 200'000));
    router->handle_rpc(f, flood);
    EXPECT_DOUBLE_EQ(router->score(f), -10.0);
    router->handle_rpc(f, flood);
    EXPECT_DOUBLE_EQ(router->score(f), -40.0);
    EXPECT_EQ(router->known_topics(), 0u);
}

// ---- backoff ----

TEST_F(RouterFixture, PrunedPeerIsNotRegraftedDuringBackoff) {
    router->subscribe(kBlocks);
    libp2p::PeerId p = peer(10);
    heartbeats(1);
    ASSERT_TRUE(router->mesh_peers(kBlocks).count(p));
    router->handle_rpc(p, rpc_prune(kBlocks, 30));
    EXPECT_FALSE(router->mesh_peers(kBlocks).count(p));
    EXPECT_TRUE(router->in_backoff(kBlocks, p));
    sink.clear();
    heartbeats(30);  // 30 s: backoff just over, slack not yet
    EXPECT_FALSE(router->mesh_peers(kBlocks).count(p));
    EXPECT_TRUE(sink.control_to(p, [](const auto& c) { return has_graft(c, kBlocks); }).empty());
    heartbeats(1);
    EXPECT_TRUE(router->mesh_peers(kBlocks).count(p));
    EXPECT_FALSE(sink.control_to(p, [](const auto& c) { return has_graft(c, kBlocks); }).empty());
}

TEST_F(RouterFixture, PruneWithoutBackoffUsesDefaultAndHugeBackoffIsCapped) {
    router->subscribe(kBlocks);
    libp2p::PeerId p = peer(10), q = peer(11);
    router->handle_rpc(p, rpc_prune(kBlocks, std::nullopt));
    router->handle_rpc(q, rpc_prune(kBlocks, ~0ULL));
    clock.advance(59s);
    EXPECT_TRUE(router->in_backoff(kBlocks, p));
    clock.advance(1s);
    EXPECT_FALSE(router->in_backoff(kBlocks, p));
    clock.advance(std::chrono::hours(23));
    EXPECT_TRUE(router->in_backoff(kBlocks, q));
    clock.advance(std::chrono::hours(1));
    EXPECT_FALSE(router->in_backoff(kBlocks, q));
    // A PRUNE for a topic we are not in leaves no state behind.
    router->handle_rpc(p, rpc_prune(kTxs, 60));
    EXPECT_FALSE(router->in_backoff(kTxs, p));
}

TEST_F(RouterFixture, GraftDuringBackoffIsPenalisedAndPruned) {
    router->subscribe(kBlocks);
    libp2p::PeerId p = peer(10), q = peer(11);
    router->handle_rpc(p, rpc_prune(kBlocks, 60));
    router->handle_rpc(q, rpc_prune(kBlocks, 60));
    sink.clear();
    // p grafts again at once (inside the 10 s graft flood threshold): two penalties, 2^2 * -10.
    graft_from(p);
    EXPECT_FALSE(router->mesh_peers(kBlocks).count(p));
    EXPECT_DOUBLE_EQ(router->score(p), -40.0);
    auto prunes = sink.control_to(p, [](const auto& c) { return has_prune(c, kBlocks); });
    ASSERT_EQ(prunes.size(), 1u);
    EXPECT_EQ(prunes[0].control().prune(0).backoff(), 60u);
    // q waits 20 s: one penalty.
    clock.advance(20s);
    graft_from(q);
    EXPECT_DOUBLE_EQ(router->score(q), -10.0);
    EXPECT_FALSE(router->mesh_peers(kBlocks).count(q));
}

TEST_F(RouterFixture, PruneToVersionOnePeerCarriesNoBackoff) {
    router->subscribe(kBlocks);
    libp2p::PeerId p = peer(10, kBlocks, false, gs::Protocol::V1_0);
    router->handle_rpc(p, rpc_prune(kBlocks, 60));
    sink.clear();
    graft_from(p);
    auto prunes = sink.control_to(p, [](const auto& c) { return has_prune(c, kBlocks); });
    ASSERT_EQ(prunes.size(), 1u);
    EXPECT_FALSE(prunes[0].control().prune(0).has_backoff());
}

// ---- explicit validation and forwarding ----

struct ValidationFixture : RouterFixture {
    libp2p::PeerId src, m1, m2;
    void SetUp() override {
        RouterFixture::SetUp();
        router->subscribe(kBlocks);
        src = peer(10);
        m1 = peer(11);
        m2 = peer(12);
        for (const auto& p : {src, m1, m2}) graft_from(p);
        sink.clear();
    }
};

TEST_F(ValidationFixture, MessageHeldUntilVerdictThenForwardedOnlyOnAccept) {
    struct Case {
        gs::ValidationResult verdict;
        bool forwarded;
        double src_score;
    };
    // A rejected block costs the sender 0.5 * -100 * 1^2.
    const std::vector<Case> cases = {
        {gs::ValidationResult::Accept, true, 0.5 * 1.0},
        {gs::ValidationResult::Ignore, false, 0.0},
        {gs::ValidationResult::Reject, false, -50.0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SetUp();
        pb::Message m = signed_msg(50, kBlocks, "block " + std::to_string(n++));
        router->handle_rpc(src, rpc_publish(m));
        ASSERT_EQ(sink.delivered.size(), 1u);
        const gs::Delivery& d = sink.delivered[0];
        EXPECT_EQ(d.message_id, id_of(m));
        EXPECT_EQ(d.propagation_source, src);
        EXPECT_EQ(d.topic, kBlocks);
        EXPECT_EQ(str_of(d.data), m.data());
        EXPECT_EQ(d.author, test_peer(50));
        EXPECT_EQ(d.seqno, 1u);
        EXPECT_TRUE(router->is_pending(d.message_id));
        EXPECT_TRUE(sink.messages_to(m1).empty());  // held

        EXPECT_TRUE(router->report_validation(d.message_id, src, c.verdict));
        EXPECT_FALSE(router->report_validation(d.message_id, src, c.verdict));  // no longer held
        EXPECT_EQ(sink.messages_to(m1).size(), c.forwarded ? 1u : 0u);
        EXPECT_EQ(sink.messages_to(m2).size(), c.forwarded ? 1u : 0u);
        EXPECT_TRUE(sink.messages_to(src).empty());  // never back to its sender
        if (c.forwarded) {
            EXPECT_EQ(sink.messages_to(m1)[0].SerializeAsString(), m.SerializeAsString());
        }
        // P1 adds nothing yet (no time in mesh); an accepted first delivery adds 0.5 * 1.
        EXPECT_DOUBLE_EQ(router->score(src), c.src_score);
        EXPECT_EQ(router->has_cached(d.message_id), c.forwarded);
    }
}

TEST_F(ValidationFixture, DuplicateCopiesWhileHeldAreNotForwardedBackAndShareTheBlame) {
    pb::Message m = signed_msg(50, kBlocks, "dup");
    router->handle_rpc(src, rpc_publish(m));
    router->handle_rpc(m1, rpc_publish(m));
    EXPECT_EQ(sink.delivered.size(), 1u);  // seen cache: delivered once
    router->report_validation(id_of(m), src, gs::ValidationResult::Reject);
    EXPECT_DOUBLE_EQ(router->score(src), -50.0);
    EXPECT_DOUBLE_EQ(router->score(m1), -50.0);

    pb::Message ok = signed_msg(50, kBlocks, "dup ok");
    router->handle_rpc(src, rpc_publish(ok));
    router->handle_rpc(m1, rpc_publish(ok));
    router->report_validation(id_of(ok), src, gs::ValidationResult::Accept);
    EXPECT_EQ(sink.messages_to(m2).size(), 1u);
    EXPECT_TRUE(sink.messages_to(m1).empty());
}

TEST_F(ValidationFixture, SeenCacheDropsRepeatsForThirtySeconds) {
    pb::Message m = signed_msg(50, kBlocks, "seen");
    router->handle_rpc(src, rpc_publish(m));
    router->report_validation(id_of(m), src, gs::ValidationResult::Accept);
    clock.advance(29s);
    router->heartbeat();
    router->handle_rpc(m1, rpc_publish(m));
    EXPECT_EQ(sink.delivered.size(), 1u);
    // Same data from another author: same id, a duplicate too.
    router->handle_rpc(m1, rpc_publish(signed_msg(51, kBlocks, "seen")));
    EXPECT_EQ(sink.delivered.size(), 1u);
    clock.advance(1s);
    router->heartbeat();
    EXPECT_FALSE(router->is_seen(id_of(m)));
    router->handle_rpc(m1, rpc_publish(m));
    EXPECT_EQ(sink.delivered.size(), 2u);
}

TEST_F(ValidationFixture, PublishingBytesHeardWithinThirtySecondsIsADuplicate) {
    pb::Message m = signed_msg(50, kBlocks, "attestation bytes");
    router->handle_rpc(src, rpc_publish(m));
    router->report_validation(id_of(m), src, gs::ValidationResult::Accept);
    EXPECT_EQ(router->publish(kBlocks, bytes_of("attestation bytes")), gs::PublishOutcome::Duplicate);
    clock.advance(30s);
    router->heartbeat();
    EXPECT_EQ(router->publish(kBlocks, bytes_of("attestation bytes")), gs::PublishOutcome::Published);
}

TEST_F(ValidationFixture, UnjudgedMessageForgottenWithTheMessageCache) {
    // The message cache keeps 5 windows: a message that arrived before the k-th heartbeat leaves it
    // at the 5th. Without a verdict by then it is forgotten; a verdict after that finds nothing and
    // changes nothing, whatever it says.
    const std::vector<gs::ValidationResult> late = {gs::ValidationResult::Accept, gs::ValidationResult::Reject};
    for (gs::ValidationResult verdict : late) {
        SetUp();
        router->heartbeat();  // arrival between heartbeats, as on a live node
        pb::Message judged = signed_msg(50, kBlocks, "judged at the last moment");
        pb::Message unjudged = signed_msg(50, kBlocks, "never judged in time");
        router->handle_rpc(src, rpc_publish(judged));
        router->handle_rpc(src, rpc_publish(unjudged));
        heartbeats(4);
        EXPECT_TRUE(router->is_pending(id_of(unjudged)));
        EXPECT_TRUE(router->report_validation(id_of(judged), src, gs::ValidationResult::Accept));
        EXPECT_EQ(sink.messages_to(m1).size(), 1u);
        heartbeats(1);
        EXPECT_FALSE(router->is_pending(id_of(unjudged)));
        const double before = router->score(src);
        EXPECT_FALSE(router->report_validation(id_of(unjudged), src, verdict));
        EXPECT_EQ(sink.messages_to(m1).size(), 1u);
        EXPECT_EQ(sink.messages_to(m2).size(), 1u);
        EXPECT_DOUBLE_EQ(router->score(src), before);
        EXPECT_FALSE(router->has_cached(id_of(unjudged)));
        // Still a duplicate for the rest of the seen-cache time: a copy is not delivered again.
        router->handle_rpc(m1, rpc_publish(unjudged));
        EXPECT_EQ(sink.delivered.size(), 2u);
    }
}

TEST_F(ValidationFixture, BadlySignedMessagesNeverReachTheApplication) {
    pb::Message m = signed_msg(50, kBlocks, "forged");
    m.set_data("forgeD");
    router->handle_rpc(src, rpc_publish(m));
    pb::Message unsigned_msg = signed_msg(50, kBlocks, "unsigned");
    unsigned_msg.clear_signature();
    router->handle_rpc(src, rpc_publish(unsigned_msg));
    EXPECT_TRUE(sink.delivered.empty());
    EXPECT_DOUBLE_EQ(router->score(src), 0.5 * -100.0 * 4);  // two invalid deliveries
    // The forged copy did not poison the seen cache: a valid copy still arrives.
    router->handle_rpc(m1, rpc_publish(signed_msg(50, kBlocks, "forgeD")));
    EXPECT_EQ(sink.delivered.size(), 1u);
}

// An RPC's messages end at the first that fails its signature check: the ones after it are dropped
// unread (a wrongly signed one among them adds no invalid delivery; a correctly signed one is
// neither delivered nor marked seen, so it arrives when sent again), and the ones before it are
// handled as always. One invalid block delivery scores 0.5 * -100 * 1^2 = -50.
TEST_F(ValidationFixture, FirstWronglySignedMessageEndsTheRpcsMessages) {
    struct Case {
        std::string layout;     // g: correctly signed, b: signed over other data, u: unsigned
        std::string delivered;  // the positions of the messages delivered
        double score;
    };
    const std::vector<Case> cases = {
        {"ggg", "012", 0.0},
        {"bgg", "", -50.0},
        {"ggbg", "01", -50.0},
        {"bbbb", "", -50.0},  // not four invalid deliveries: 0.5 * -100 * 4^2 = -800
        {"gubg", "0", -50.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        SetUp();
        pb::RPC rpc;
        std::vector<pb::Message> later;  // correctly signed ones after the first bad one
        for (std::size_t i = 0; i < c.layout.size(); ++i) {
            const std::string data = c.layout + " " + std::to_string(i);
            pb::Message m = signed_msg(50, kBlocks, data);
            if (c.layout[i] == 'b') m.set_data(data + " altered");
            if (c.layout[i] == 'u') m.clear_signature();
            *rpc.add_publish() = m;
            if (c.layout[i] == 'g' && c.layout.find_first_not_of('g') < i) later.push_back(m);
        }
        router->handle_rpc(src, rpc);
        std::string delivered;
        for (const auto& d : sink.delivered) delivered += str_of(d.data).substr(c.layout.size() + 1);
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_DOUBLE_EQ(router->score(src), c.score);
        const std::size_t before = sink.delivered.size();
        for (const auto& m : later) router->handle_rpc(m1, rpc_publish(m));
        EXPECT_EQ(sink.delivered.size(), before + later.size());
    }
}

// The invalid delivery counts before the rest of its RPC is handled. Two wrongly signed blocks leave
// a peer at 0.5 * -100 * 2^2 = -200, and a GRAFT from a peer scoring below 0 is answered with a
// PRUNE; a third, in the RPC of the GRAFT, takes it to -450, below the graylist threshold (-400),
// and the GRAFT is ignored like everything else of a graylisted peer.
TEST_F(ValidationFixture, WronglySignedMessageCountsBeforeTheRestOfItsRpc) {
    for (const bool bad : {false, true}) {
        SCOPED_TRACE(bad ? "a wrongly signed message before the GRAFT" : "a correctly signed one");
        SetUp();
        const libp2p::PeerId p = peer(20);
        auto forged = [](int n) {
            pb::Message m = signed_msg(50, kBlocks, "forged " + std::to_string(n));
            m.set_data("altered " + std::to_string(n));
            return m;
        };
        for (int i = 0; i < 2; ++i) router->handle_rpc(p, rpc_publish(forged(i)));
        ASSERT_DOUBLE_EQ(router->score(p), -200.0);
        sink.clear();
        pb::RPC rpc = rpc_graft(kBlocks);
        *rpc.add_publish() = bad ? forged(2) : signed_msg(50, kBlocks, "fine");
        router->handle_rpc(p, rpc);
        EXPECT_DOUBLE_EQ(router->score(p), bad ? -450.0 : -200.0);
        EXPECT_EQ(sink.control_to(p, [](const auto& c) { return has_prune(c, kBlocks); }).size(), bad ? 0u : 1u);
        EXPECT_FALSE(router->mesh_peers(kBlocks).count(p));
    }
}

TEST_F(ValidationFixture, MessagesOfTopicsWeDoNotFollowAreDropped) {
    router->handle_rpc(src, rpc_publish(signed_msg(50, kTxs, "tx")));
    pb::Message no_topic = signed_msg(50, kBlocks, "no topic");
    no_topic.clear_topic();
    router->handle_rpc(src, rpc_publish(no_topic));
    EXPECT_TRUE(sink.delivered.empty());
}

TEST_F(ValidationFixture, OwnMessageComingBackIsNotDelivered) {
    pb::Message own = gs::make_signed_message(test_key(1), kBlocks, bytes_of("mine"), 99);
    router->handle_rpc(src, rpc_publish(own));
    EXPECT_TRUE(sink.delivered.empty());
}

// ---- scoring thresholds ----

TEST_F(ValidationFixture, GraylistedPeerRpcsIgnoredUntilScoreDecays) {
    // Three rejected blocks: 0.5 * -100 * 9 = -450 < -400.
    for (int i = 0; i < 3; ++i) {
        pb::Message bad = signed_msg(50, kBlocks, "bad " + std::to_string(i));
        router->handle_rpc(src, rpc_publish(bad));
        router->report_validation(id_of(bad), src, gs::ValidationResult::Reject);
    }
    ASSERT_DOUBLE_EQ(router->score(src), -450.0);
    sink.clear();
    router->handle_rpc(src, rpc_publish(signed_msg(50, kBlocks, "ignored")));
    router->handle_rpc(src, rpc_subscribe(kTxs));
    router->handle_rpc(src, rpc_iwant({id_of(signed_msg(50, kBlocks, "x"))}));
    EXPECT_TRUE(sink.delivered.empty());
    EXPECT_TRUE(sink.to(src).empty());
    // One decay interval later the invalid counter is 1.5: -112.5, no longer graylisted.
    for (int i = 0; i < 60; ++i) {
        clock.advance(1s);
        router->heartbeat();
    }
    EXPECT_DOUBLE_EQ(router->score(src), -112.5);
    router->handle_rpc(src, rpc_publish(signed_msg(50, kBlocks, "heard again")));
    EXPECT_EQ(sink.delivered.size(), 1u);
}

// ---- what waiting messages hold ----

// An RPC of n correctly signed blocks from `author`, their data "<tag> <i>".
pb::RPC blocks_rpc(const std::string& tag, int n, int author = 50) {
    pb::RPC rpc;
    for (int i = 0; i < n; ++i) *rpc.add_publish() = signed_msg(author, kBlocks, tag + " " + std::to_string(i));
    return rpc;
}
std::size_t weight_of(const pb::Message& m) { return m.ByteSizeLong() + gs::Router::kEntryBytes; }

// A peer's share holds so many waiting messages and bytes: the rest of its RPC is dropped unread
// (a wrongly signed one there costs nothing, as it is not verified) and not marked seen (copies
// from another peer are taken), and a verdict makes room again. Both measures of the share, and
// both of the total, each in turn the one that is short.
TEST_F(ValidationFixture, MessagesPastAPeersShareAreDroppedUnreadAndNotSeen) {
    const pb::RPC probe = blocks_rpc("share", 1);
    const std::size_t w = weight_of(probe.publish(0));  // every message of the RPCs below weighs this
    const std::size_t big = std::size_t(1) << 30;
    struct Case {
        const char* name;
        gs::Router::WaitLimits limits;
    };
    const std::vector<Case> cases = {
        {"share in messages", {3, big, big, big}},
        {"share in bytes", {big, 3 * w + w / 2, big, big}},
        {"total in messages", {big, big, 3, big}},
        {"total in bytes", {big, big, big, 3 * w + w / 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        router->set_wait_limits(c.limits);
        pb::RPC rpc = blocks_rpc("share", 5);
        pb::Message forged = signed_msg(50, kBlocks, "forged");
        forged.set_data("altered");
        *rpc.add_publish() = forged;
        router->handle_rpc(src, rpc);
        ASSERT_EQ(sink.delivered.size(), 3u);
        EXPECT_EQ(router->held(src).messages, 3u);
        EXPECT_EQ(router->held(src).bytes, 3 * w);
        EXPECT_EQ(router->held().messages, 3u);
        EXPECT_EQ(router->waiting_drops().past_share, 3u);  // two correctly signed, one forged
        EXPECT_DOUBLE_EQ(router->score(src), 0.0);           // the forged one was not verified
        for (int i = 3; i < 5; ++i) EXPECT_FALSE(router->is_seen(id_of(rpc.publish(i))));
        // A verdict makes room for one more of the peer's messages.
        EXPECT_TRUE(router->report_validation(id_of(rpc.publish(0)), src, gs::ValidationResult::Accept));
        router->handle_rpc(src, rpc_publish(rpc.publish(3)));
        EXPECT_EQ(sink.delivered.size(), 4u);
        if (std::string(c.name).starts_with("share")) {
            // Another peer's copy of what was dropped is taken.
            router->handle_rpc(m1, rpc_publish(rpc.publish(4)));
            EXPECT_EQ(sink.delivered.size(), 5u);
            EXPECT_EQ(sink.delivered.back().propagation_source, m1);
        }
    }
}

// A peer whose answer to our IWANT was dropped for room keeps its promise: it sent, we did not
// look. Without the answer, the same broken promise costs it a behaviour penalty (-10).
TEST_F(ValidationFixture, APeerWhoseAnswerWasDroppedForItsShareKeepsItsScore) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "share full" : "share free");
        SetUp();
        router->set_wait_limits({1, std::size_t(1) << 30, 8192, std::size_t(1) << 30});
        if (full) router->handle_rpc(src, rpc_publish(signed_msg(50, kBlocks, "holding")));
        pb::Message asked = signed_msg(50, kBlocks, "asked for");
        router->handle_rpc(src, rpc_ihave(kBlocks, {id_of(asked)}));
        ASSERT_EQ(sink.control_to(src, [](const auto& c) { return c.iwant_size() > 0; }).size(), 1u);
        if (full) router->handle_rpc(src, rpc_publish(asked));  // dropped: no room
        EXPECT_FALSE(router->is_seen(id_of(asked)));
        clock.advance(3s);
        router->heartbeat();
        // Kept: no penalty, only its time in the mesh. Broken: pruned from the mesh, -10.
        if (full) EXPECT_GT(router->score(src), 0.0);
        else EXPECT_DOUBLE_EQ(router->score(src), -10.0);
    }
}

// When the total is full, the peer holding the most gives way, its newest messages first, but
// only to a peer that holds less than it does: equals and smaller holders keep theirs, and the
// arriving message is dropped. What is evicted is no longer seen. (The messages wait to be taken,
// as in the node: one handed on for checking keeps its place.)
TEST_F(ValidationFixture, AFullTotalTakesFromThePeerHoldingTheMostNeverFromASmallerOne) {
    router->keep_deliveries();
    router->set_wait_limits({100, std::size_t(1) << 30, 6, std::size_t(1) << 30});
    const pb::RPC big = blocks_rpc("big", 5);
    router->handle_rpc(src, big);                                          // src holds 5
    router->handle_rpc(m1, rpc_publish(signed_msg(51, kBlocks, "m1 0")));  // m1 holds 1: total full
    ASSERT_EQ(router->held().messages, 6u);
    // m2 would hold 1: src, holding 5, gives way (its newest).
    router->handle_rpc(m2, rpc_publish(signed_msg(52, kBlocks, "m2 0")));
    EXPECT_TRUE(router->is_pending(id_of(signed_msg(52, kBlocks, "m2 0"))));
    EXPECT_EQ(router->held(src).messages, 4u);
    EXPECT_FALSE(router->is_pending(id_of(big.publish(4))));
    EXPECT_FALSE(router->is_seen(id_of(big.publish(4))));
    EXPECT_TRUE(router->is_pending(id_of(big.publish(3))));
    // m1 and m2 take from src until all three hold 2.
    router->handle_rpc(m1, rpc_publish(signed_msg(51, kBlocks, "m1 1")));
    router->handle_rpc(m2, rpc_publish(signed_msg(52, kBlocks, "m2 1")));
    EXPECT_EQ(router->held(src).messages, 2u);
    EXPECT_EQ(router->held(m1).messages, 2u);
    EXPECT_EQ(router->held(m2).messages, 2u);
    EXPECT_EQ(router->waiting_drops().evicted, 3u);
    // Nobody holds more than m1 would with a third: its message is dropped, and so is the rest of its RPC.
    const std::size_t told = sink.waiting_told;
    router->handle_rpc(m1, blocks_rpc("m1 more", 2, 51));
    EXPECT_EQ(sink.waiting_told, told);
    EXPECT_EQ(router->waiting_drops().past_share, 2u);
    EXPECT_EQ(router->waiting_drops().evicted, 3u);
    EXPECT_EQ(router->held(src).messages, 2u);
    EXPECT_FALSE(router->is_seen(id_of(blocks_rpc("m1 more", 1, 51).publish(0))));
}

// A large message from a peer that holds nothing gets in when the total is full of other peers'
// smaller holdings, each smaller than the message: the peer holding the most gives way. (Judged
// against what the arriving peer would hold with it, every holder would be smaller, and a large
// block would stay out for as long as others keep the total full.)
TEST_F(ValidationFixture, ALargeMessageOfAPeerHoldingNothingGetsIntoAFullTotal) {
    const pb::RPC smalls = blocks_rpc("small", 2);
    const pb::Message other = signed_msg(51, kBlocks, "other 0");
    const pb::Message large = signed_msg(52, kBlocks, std::string(4000, 'b'));
    const std::size_t w = weight_of(smalls.publish(0));
    ASSERT_EQ(weight_of(other), w);
    const std::size_t big = weight_of(large);
    ASSERT_GT(big, 2 * w);  // larger than any holding below
    router->keep_deliveries();
    router->set_wait_limits({100, std::size_t(1) << 30, 100, 2 * w + big});
    router->handle_rpc(src, smalls);                 // src holds 2w
    router->handle_rpc(m1, rpc_publish(other));      // m1 holds w: 3w held, room for less than `large`
    router->handle_rpc(m2, rpc_publish(large));
    EXPECT_TRUE(router->is_pending(id_of(large)));
    EXPECT_EQ(router->held(m2).bytes, big);
    EXPECT_EQ(router->held(src).messages, 1u);       // the most held gave its newest
    EXPECT_FALSE(router->is_pending(id_of(smalls.publish(1))));
    EXPECT_TRUE(router->is_pending(id_of(other)));  // m1, holding no more than src did, kept its
    EXPECT_EQ(router->waiting_drops().evicted, 1u);
}

// ---- the waiting shares against newcomers ----

// The node's limits, scoring and kept deliveries. The settled peer has been 30 s in our blocks
// mesh, and six of its messages came first and were accepted: +1.5 for its time and +3 for its
// deliveries. Newcomers are fresh identities, each from its own address, grafting as they come.
// Ids are SHA-256 of the data, so every message's data starts with a tag of its own.
struct SharesFixture : RouterFixture {
    libp2p::PeerId settled, relay;  // relay: a mesh peer that sees what is forwarded
    std::size_t ids_computed = 0;

    void SetUp() override {
        ids_computed = 0;
        gs::GossipsubConfig cfg = test_config();
        cfg.message_id_fn = [this](const pb::Message& m) {
            ++ids_computed;
            return test_message_id()(m);
        };
        make(true, cfg);
        sink.clear();
        router->keep_deliveries();
        router->subscribe(kBlocks);
        settled = peer(10);
        relay = peer(11);
        graft_from(settled);
        graft_from(relay);
        clock.advance(30s);
        for (int i = 0; i < 6; ++i) {
            router->handle_rpc(settled, rpc_publish(signed_msg(60, kBlocks, "settled " + std::to_string(i))));
            auto d = router->take_delivery();
            ASSERT_TRUE(d);
            ASSERT_TRUE(router->report_validation(d->message_id, settled, gs::ValidationResult::Accept));
        }
        ASSERT_DOUBLE_EQ(router->score(settled), 4.5);
        sink.clear();
    }
    libp2p::PeerId newcomer(int n) {
        libp2p::PeerId p = peer(n);
        graft_from(p);
        return p;
    }
    // A message of exactly `size` bytes of data, signed once for all the cases that send it.
    static const pb::Message& sized(int author, const std::string& tag, std::size_t size) {
        static std::map<std::tuple<int, std::string, std::size_t>, pb::Message> signed_before;
        auto [it, fresh] = signed_before.try_emplace({author, tag, size});
        if (fresh) {
            std::string data = tag + " ";
            data.resize(size, 'x');
            it->second = signed_msg(author, kBlocks, data);
        }
        return it->second;
    }
    // Takes kept messages until `id` is taken; false when it never is.
    bool take_until(const gs::MessageId& id) {
        while (auto d = router->take_delivery())
            if (d->message_id == id) return true;
        return false;
    }
    bool forwarded_to_relay(const gs::MessageId& id) const {
        for (const auto& m : sink.messages_to(relay))
            if (id_of(m) == id) return true;
        return false;
    }
};

// A block waiting for its verdict, or already taken for checking, stays while newcomers fill the
// total, and its Accept forwards it: a message taken for checking keeps its place, and newcomers,
// however many, however their PeerIds sort, stand below a settled peer. A settled peer holding
// nothing still gets its block into a total that newcomers keep full, by bytes or by count.
TEST_F(SharesFixture, NewcomersFillingTheTotalCannotPushOutABlock) {
    constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
    const std::size_t largest = gs::g4::kMaxTransmitSize - 256;  // its RPC within the transmit size
    enum class When { Waiting, Taken, Last };
    enum class Ids { Any, Before, After };  // the newcomers' PeerIds against the settled peer's
    struct Crowd {
        int peers;
        int messages;  // each
        std::size_t size;
    };
    struct Case {
        const char* name;
        bool from_settled;  // else from a newcomer that came just before the crowd
        std::size_t block;
        When when;
        std::vector<Crowd> crowd;
        Ids ids = Ids::Any;
    };
    const std::size_t same = 0;  // a crowd message the size of the block
    const std::vector<Case> cases = {
        {"4 MiB block waiting; 4 x 3 MiB and 1 KiB", true, largest, When::Waiting, {{4, 1, 3 * MiB}, {1, 1, KiB}}},
        {"4 MiB block taken; 4 x 3 MiB and 1 KiB", true, largest, When::Taken, {{4, 1, 3 * MiB}, {1, 1, KiB}}},
        {"1 MiB block waiting; 17 x 1,020 KiB", true, MiB, When::Waiting, {{17, 1, 1020 * KiB}}},
        {"1 MiB block taken; 17 x 1,020 KiB", true, MiB, When::Taken, {{17, 1, 1020 * KiB}}},
        {"200 KiB block waiting; 90 x 190 KiB", true, 200 * KiB, When::Waiting, {{90, 1, 190 * KiB}}},
        {"3 of its weight, PeerIds before it", true, largest, When::Waiting, {{3, 1, same}}, Ids::Before},
        {"3 of its weight, PeerIds after it", true, largest, When::Waiting, {{3, 1, same}}, Ids::After},
        {"a newcomer's 4 MiB block taken; 4 x 3 MiB and 1 KiB", false, largest, When::Taken,
         {{4, 1, 3 * MiB}, {1, 1, KiB}}},
        {"4 MiB block into a total full by bytes", true, largest, When::Last, {{6, 1, 2800 * KiB}}},
        {"2 KiB message into a total full by count", true, 2 * KiB, When::Last, {{8, 1024, 16}}},
    };
    std::vector<int> before, after;  // newcomers' numbers by where their PeerIds sort
    for (int n = 100; n < 250; ++n) (test_peer(n) < test_peer(10) ? before : after).push_back(n);
    ASSERT_GE(before.size(), 3u);
    ASSERT_GE(after.size(), 3u);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const gs::Router::WaitLimits limits = router->wait_limits();
        int next = 100;
        auto next_newcomer = [&] {
            if (c.ids == Ids::Any) return newcomer(next++);
            auto& from = c.ids == Ids::Before ? before : after;
            return newcomer(from.at(static_cast<std::size_t>(next++ - 100)));
        };
        const libp2p::PeerId sender = c.from_settled ? settled : next_newcomer();
        const pb::Message& block = sized(61, "block", c.block);
        ASSERT_LE(rpc_publish(block).ByteSizeLong(), gs::g4::kMaxTransmitSize);
        const gs::MessageId block_id = id_of(block);
        const std::size_t block_weight = weight_of(block);
        if (c.when != When::Last) {
            router->handle_rpc(sender, rpc_publish(block));
            ASSERT_TRUE(router->is_pending(block_id));
            if (c.when == When::Taken) {
                ASSERT_TRUE(take_until(block_id));
            }
        }
        int tag = 0;
        for (const auto& crowd : c.crowd) {
            for (int p = 0; p < crowd.peers; ++p) {
                const libp2p::PeerId n = next_newcomer();
                pb::RPC rpc;
                for (int m = 0; m < crowd.messages; ++m)
                    *rpc.add_publish() =
                        sized(62, "crowd " + std::to_string(tag++), crowd.size == same ? c.block : crowd.size);
                // Each newcomer stays within its share, in messages and in bytes.
                std::size_t weight = 0;
                for (const auto& m : rpc.publish()) weight += weight_of(m);
                ASSERT_LE(rpc.publish_size(), static_cast<int>(limits.share_messages));
                ASSERT_LE(weight, limits.share_bytes);
                if (crowd.size == same) {
                    ASSERT_EQ(weight_of(rpc.publish(0)), block_weight);
                }
                router->handle_rpc(n, rpc);
            }
        }
        if (c.when == When::Last) {  // the crowd keeps the total too full for the block
            const gs::Router::Held h = router->held();
            ASSERT_TRUE(h.bytes + block_weight > limits.total_bytes || h.messages == limits.total_messages);
            router->handle_rpc(sender, rpc_publish(block));
        }
        // The crowd did meet the total, and the block stayed.
        EXPECT_GT(router->waiting_drops().evicted + router->waiting_drops().past_share, 0u);
        EXPECT_LE(router->held().bytes, limits.total_bytes);
        EXPECT_LE(router->held().messages, limits.total_messages);
        EXPECT_TRUE(router->is_pending(block_id));
        if (c.when != When::Taken) {
            EXPECT_TRUE(take_until(block_id));
        }
        EXPECT_TRUE(router->report_validation(block_id, sender, gs::ValidationResult::Accept));
        EXPECT_TRUE(forwarded_to_relay(block_id));
        EXPECT_TRUE(router->has_cached(block_id));
    }
}

// Going past its share keeps the promises of a peer that its dropped messages answer, and no
// other: a newcomer that breaks a promise scores the same whether or not it also goes past its
// share, by count (1,025 small messages) or by bytes (two of 3.5 MiB). The part of an RPC past the
// share is hashed only for a peer that owes us a message, and only until what it owes is found.
TEST_F(SharesFixture, GoingPastAShareKeepsOnlyThePromisesItsDroppedMessagesAnswer) {
    constexpr std::size_t MiB = 1024 * 1024;
    struct Case {
        const char* name;
        int promised;        // ids it advertises and we ask for
        int answered;        // of them, how many its dropped messages carry
        int smalls;          // small messages in one RPC, before the answers
        int large;           // RPCs of one 3.5 MiB message, after them
        std::size_t hashed;  // ids computed of its messages
        int broken;          // promises broken at the heartbeat
    };
    const std::vector<Case> cases = {
        {"a broken promise, within its share", 1, 0, 0, 0, 0, 1},
        {"a broken promise, past its share by count", 1, 0, 1025, 0, 1025, 1},
        {"a broken promise, past its share by bytes", 1, 0, 0, 2, 2, 1},
        {"no promise, past its share by count: nothing more hashed", 0, 0, 1025, 0, 1024, 0},
        {"the promised message the 1,025th of an RPC", 1, 1, 1024, 0, 1025, 0},
        {"the promised message the 1,024th of an RPC: within its share", 1, 1, 1023, 0, 1024, 0},
        {"two promised, one answered past its share", 2, 1, 1024, 0, 1025, 1},
        {"two promised, both answered past its share", 2, 2, 1024, 0, 1026, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Its twin breaks as many promises and sends nothing.
        const libp2p::PeerId n = newcomer(100), twin = newcomer(101);
        std::vector<pb::Message> asked;
        auto promise = [&](const libp2p::PeerId& p, const pb::Message& m) {
            sink.clear();
            router->handle_rpc(p, rpc_ihave(kBlocks, {id_of(m)}));  // one promise an IHAVE
            ASSERT_EQ(sink.control_to(p, [](const auto& x) { return x.iwant_size() > 0; }).size(), 1u);
        };
        for (int i = 0; i < c.promised; ++i) {
            asked.push_back(signed_msg(63, kBlocks, "asked " + std::to_string(i)));
            promise(n, asked.back());
        }
        for (int i = 0; i < c.broken; ++i) promise(twin, signed_msg(64, kBlocks, "twin " + std::to_string(i)));
        ids_computed = 0;
        if (c.smalls > 0) {
            pb::RPC rpc;
            for (int i = 0; i < c.smalls; ++i)
                *rpc.add_publish() = signed_msg(63, kBlocks, "small " + std::to_string(i));
            for (int i = 0; i < c.answered; ++i) *rpc.add_publish() = asked[static_cast<std::size_t>(i)];
            router->handle_rpc(n, rpc);
        }
        for (int i = 0; i < c.large; ++i)
            router->handle_rpc(n, rpc_publish(sized(63, "large " + std::to_string(i), 3 * MiB + MiB / 2)));
        EXPECT_EQ(ids_computed, c.hashed);
        EXPECT_EQ(router->waiting_drops().past_share,
                  static_cast<std::uint64_t>(std::max(c.smalls + c.answered - 1024, 0) + std::max(c.large - 1, 0)));
        // An answer past the share was never verified: a copy from another peer is still taken.
        for (int i = 0; i < c.answered; ++i)
            EXPECT_EQ(router->is_seen(id_of(asked[static_cast<std::size_t>(i)])), c.smalls + i < 1024);
        clock.advance(3s);
        router->heartbeat();
        // Its messages wait without a verdict: only its time in the mesh and broken promises count.
        EXPECT_DOUBLE_EQ(router->score(n), router->score(twin));
        EXPECT_EQ(router->score(n) < -9.0, c.broken > 0);
    }
}

// Kept deliveries are taken one peer after another: a peer's block that came after another peer's
// backlog is taken second, not after the backlog. A message dropped while waiting to be taken (its
// peer graylisted by its rejected messages) is never handed on, and no longer seen.
TEST_F(ValidationFixture, KeptMessagesAreTakenInTurnAndAGraylistedPeersAreDropped) {
    router->keep_deliveries();
    const pb::RPC backlog = blocks_rpc("backlog", 50);
    router->handle_rpc(src, backlog);
    const pb::Message block = signed_msg(51, kBlocks, "honest block");
    router->handle_rpc(m1, rpc_publish(block));
    EXPECT_TRUE(sink.delivered.empty());
    EXPECT_EQ(sink.waiting_told, 51u);

    std::vector<std::string> taken;
    auto take = [&] {
        auto d = router->take_delivery();
        if (d) taken.push_back(str_of(d->data));
        return d;
    };
    ASSERT_TRUE(take());
    ASSERT_TRUE(take());
    EXPECT_EQ(taken, (std::vector<std::string>{"backlog 0", "honest block"}));
    // src's messages come in order; three rejected blocks graylist it (-450), and its 47 waiting
    // messages go, none of them handed on.
    EXPECT_TRUE(router->report_validation(id_of(backlog.publish(0)), src, gs::ValidationResult::Reject));
    for (int i = 1; i < 3; ++i) {
        auto d = take();
        ASSERT_TRUE(d);
        EXPECT_EQ(str_of(d->data), "backlog " + std::to_string(i));
        EXPECT_TRUE(router->report_validation(d->message_id, src, gs::ValidationResult::Reject));
    }
    ASSERT_LT(router->score(src), -400.0);
    EXPECT_EQ(router->waiting_drops().graylisted, 47u);
    EXPECT_EQ(router->held(src).messages, 0u);
    EXPECT_FALSE(take());
    EXPECT_FALSE(router->is_seen(id_of(backlog.publish(10))));
    // The honest block still waits for its verdict, and a copy of src's from m1 is taken.
    EXPECT_TRUE(router->is_pending(id_of(block)));
    router->handle_rpc(m1, rpc_publish(backlog.publish(10)));
    auto d = take();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->propagation_source, m1);
    EXPECT_EQ(router->held().messages, 2u);
}

// A graylisted peer's messages that wait to be taken are dropped at its turn too, whatever
// graylisted it (here: behaviour penalties, which no verdict of its messages brought).
TEST_F(ValidationFixture, AGraylistedPeersMessagesAreDroppedAtItsTurn) {
    router->keep_deliveries();
    router->handle_rpc(src, blocks_rpc("waiting", 3));
    router->peer_score()->add_penalty(src, 7);  // 7^2 * -10 = -490
    ASSERT_LT(router->score(src), -400.0);
    EXPECT_FALSE(router->take_delivery());
    EXPECT_EQ(router->waiting_drops().graylisted, 3u);
    EXPECT_EQ(router->held().messages, 0u);
}

TEST_F(RouterFixture, GossipAndPublishThresholds) {
    router->subscribe(kBlocks);
    libp2p::PeerId good = peer(10), meh = peer(11), bad = peer(12);
    // meh: two rejected txs, 0.3 * -50 * 4 = -60 (above gossip -100)
    // bad: one rejected block and two rejected txs: -50 - 60 = -110 (below gossip, above publish)
    auto reject_from = [&](const libp2p::PeerId& p, const std::string& topic, const std::string& data) {
        router->subscribe(topic);
        pb::Message m = signed_msg(50, topic, data);
        router->handle_rpc(p, rpc_publish(m));
        router->report_validation(id_of(m), p, gs::ValidationResult::Reject);
    };
    reject_from(meh, kTxs, "m1");
    reject_from(meh, kTxs, "m2");
    reject_from(bad, kBlocks, "b1");
    reject_from(bad, kTxs, "b2");
    reject_from(bad, kTxs, "b3");
    ASSERT_DOUBLE_EQ(router->score(meh), -60.0);
    ASSERT_DOUBLE_EQ(router->score(bad), -110.0);
    router->unsubscribe(kTxs);
    heartbeats(1);  // negative peers leave the mesh
    EXPECT_FALSE(router->mesh_peers(kBlocks).count(meh));
    EXPECT_FALSE(router->mesh_peers(kBlocks).count(bad));
    sink.clear();

    // Our own message: flood-published to everyone above the publish threshold (-200).
    ASSERT_EQ(router->publish(kBlocks, bytes_of("own")), gs::PublishOutcome::Published);
    EXPECT_EQ(sink.messages_to(good).size(), 1u);
    EXPECT_EQ(sink.messages_to(meh).size(), 1u);
    EXPECT_EQ(sink.messages_to(bad).size(), 1u);
    sink.clear();
    // Gossip (IHAVE) goes to non-mesh peers at or above -100 only.
    heartbeats(1);
    auto ihave_to = [&](const libp2p::PeerId& p) {
        return !sink.control_to(p, [](const auto& c) { return c.ihave_size() > 0; }).empty();
    };
    EXPECT_TRUE(ihave_to(meh));
    EXPECT_FALSE(ihave_to(bad));
    // bad's IHAVE and IWANT are ignored.
    sink.clear();
    router->handle_rpc(bad, rpc_ihave(kBlocks, {pelun::Bytes(16, 0xEE)}));
    router->handle_rpc(bad, rpc_iwant({id_of(gs::make_signed_message(test_key(1), kBlocks, bytes_of("own"), 1))}));
    EXPECT_TRUE(sink.to(bad).empty());
    router->handle_rpc(meh, rpc_ihave(kBlocks, {pelun::Bytes(16, 0xEE)}));
    EXPECT_EQ(sink.control_to(meh, [](const auto& c) { return c.iwant_size() > 0; }).size(), 1u);

    // Below the publish threshold: -110 and one more rejected block = 0.5*-100*4 - 60 = -260.
    router->subscribe(kTxs);
    reject_from(bad, kBlocks, "b4");
    ASSERT_DOUBLE_EQ(router->score(bad), -260.0);
    sink.clear();
    ASSERT_EQ(router->publish(kBlocks, bytes_of("own 2")), gs::PublishOutcome::Published);
    EXPECT_TRUE(sink.messages_to(bad).empty());
    EXPECT_EQ(sink.messages_to(good).size(), 1u);
}

TEST_F(RouterFixture, NegativePeersAreNotGraftedAndTheirGraftsRefused) {
    router->subscribe(kBlocks);
    libp2p::PeerId p = peer(10);
    pb::Message m = signed_msg(50, kBlocks, "x");
    router->handle_rpc(p, rpc_publish(m));
    router->report_validation(id_of(m), p, gs::ValidationResult::Reject);
    heartbeats(1);
    EXPECT_FALSE(router->mesh_peers(kBlocks).count(p));
    sink.clear();
    graft_from(p);
    EXPECT_FALSE(router->mesh_peers(kBlocks).count(p));
    EXPECT_EQ(sink.control_to(p, [](const auto& c) { return has_prune(c, kBlocks); }).size(), 1u);
}

// ---- IHAVE / IWANT ----

TEST_F(RouterFixture, IhaveIwantRoundTripServesOnlyValidatedMessages) {
    router->subscribe(kBlocks);
    libp2p::PeerId src = peer(10);
    graft_from(src);
    // Many non-mesh peers, so gossip reaches a known one: peers added after the mesh is full.
    std::vector<libp2p::PeerId> others;
    for (int i = 0; i < 12; ++i) others.push_back(peer(20 + i));
    pb::Message m = signed_msg(50, kBlocks, "gossiped");
    const gs::MessageId id = id_of(m);
    router->handle_rpc(src, rpc_publish(m));
    libp2p::PeerId asker = others[0];

    // Not yet validated: neither advertised nor served.
    sink.clear();
    router->handle_rpc(asker, rpc_iwant({id}));
    EXPECT_TRUE(sink.messages_to(asker).empty());
    router->heartbeat();
    for (const auto& [p, r] : sink.sent) {
        if (!r.has_control()) continue;
        for (const auto& ih : r.control().ihave()) {
            for (const auto& x : ih.messageids()) EXPECT_NE(bytes_of(x), id);
        }
    }

    router->report_validation(id, src, gs::ValidationResult::Accept);
    sink.clear();
    clock.advance(1s);
    router->heartbeat();
    std::set<libp2p::PeerId> advertised_to;
    for (const auto& [p, r] : sink.sent)
        if (r.has_control())
            for (const auto& ih : r.control().ihave())
                for (const auto& x : ih.messageids())
                    if (bytes_of(x) == id) advertised_to.insert(p);
    auto mesh = router->mesh_peers(kBlocks);
    EXPECT_GE(advertised_to.size(), 6u);  // D_lazy
    for (const auto& p : advertised_to) EXPECT_FALSE(mesh.count(p));

    const libp2p::PeerId& lazy = *advertised_to.begin();
    sink.clear();
    router->handle_rpc(lazy, rpc_iwant({id}));
    auto served = sink.messages_to(lazy);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].SerializeAsString(), m.SerializeAsString());
    // Each peer gets a message at most 3 times by IWANT.
    router->handle_rpc(lazy, rpc_iwant({id}));
    router->handle_rpc(lazy, rpc_iwant({id}));
    router->handle_rpc(lazy, rpc_iwant({id}));
    EXPECT_EQ(sink.messages_to(lazy).size(), 3u);

    // Gossip lasts 3 heartbeats, the cache 5.
    clock.advance(1s);
    router->heartbeat();  // second window
    sink.clear();
    clock.advance(1s);
    router->heartbeat();  // third window: still advertised
    bool advertised = false;
    for (const auto& [p, r] : sink.sent)
        if (r.has_control())
            for (const auto& ih : r.control().ihave()) advertised |= ih.messageids_size() > 0;
    EXPECT_TRUE(advertised);
    sink.clear();
    clock.advance(1s);
    router->heartbeat();
    EXPECT_TRUE(sink.control_to(lazy, [](const auto& c) { return c.ihave_size() > 0; }).empty());
    EXPECT_TRUE(router->has_cached(id));
    heartbeats(2);
    EXPECT_FALSE(router->has_cached(id));
}

TEST_F(RouterFixture, IhaveOfUnseenIdsIsAnsweredWithIwantAndBrokenPromisesPenalised) {
    router->subscribe(kBlocks);
    libp2p::PeerId adv = peer(10, ""), honest = peer(11);  // adv follows no topic: never in our mesh
    pb::Message known = signed_msg(50, kBlocks, "known");
    router->handle_rpc(honest, rpc_publish(known));
    sink.clear();

    pb::Message fresh = signed_msg(50, kBlocks, "fresh");
    router->handle_rpc(adv, rpc_ihave(kBlocks, {id_of(known), id_of(fresh)}));
    auto iw = sink.control_to(adv, [](const auto& c) { return c.iwant_size() > 0; });
    ASSERT_EQ(iw.size(), 1u);
    ASSERT_EQ(iw[0].control().iwant(0).messageids_size(), 1);
    EXPECT_EQ(bytes_of(iw[0].control().iwant(0).messageids(0)), id_of(fresh));
    // IHAVE for a topic we do not follow is ignored.
    sink.clear();
    router->handle_rpc(adv, rpc_ihave(kTxs, {pelun::Bytes(16, 1)}));
    EXPECT_TRUE(sink.to(adv).empty());

    // The advertiser delivers: no penalty.
    router->handle_rpc(adv, rpc_publish(fresh));
    EXPECT_EQ(sink.delivered.size(), 1u);
    clock.advance(4s);
    router->heartbeat();
    EXPECT_DOUBLE_EQ(router->score(adv), 0.0);

    // A promise not kept within 3 s costs one behaviour penalty: 1^2 * -10.
    router->handle_rpc(adv, rpc_ihave(kBlocks, {pelun::Bytes(16, 0x42)}));
    clock.advance(2s);
    router->heartbeat();
    EXPECT_DOUBLE_EQ(router->score(adv), 0.0);
    clock.advance(1s);
    router->heartbeat();
    EXPECT_DOUBLE_EQ(router->score(adv), -10.0);
}

// What a peer's control asks of us goes to the sink as that peer's reply, which the sink charges
// to it alone; what we decide on ourselves, and the messages we publish and forward, do not.
TEST_F(RouterFixture, WhatAPeersControlAsksOfUsIsItsReply) {
    router->subscribe(kBlocks);
    const libp2p::PeerId src = peer(10), p = peer(11);
    graft_from(src);
    const pb::Message m = signed_msg(50, kBlocks, "forwarded, then asked for");
    struct Case {
        std::string what;
        std::function<void()> act;
        bool reply;
    };
    const std::vector<Case> cases = {
        {"our subscriptions to a peer that connects", [&] { peer(12, ""); }, false},
        {"our GRAFTs at a heartbeat", [&] { heartbeats(1); }, false},
        {"our IWANT for its IHAVE", [&] { router->handle_rpc(p, rpc_ihave(kBlocks, {pelun::Bytes(16, 0x42)})); }, true},
        {"a message we publish", [&] { router->publish(kBlocks, bytes_of("ours")); }, false},
        {"a message we forward",
         [&] {
             router->handle_rpc(src, rpc_publish(m));
             router->report_validation(id_of(m), src, gs::ValidationResult::Accept);
         },
         false},
        {"the message it asks for by IWANT", [&] { router->handle_rpc(p, rpc_iwant({id_of(m)})); }, true},
        {"a PRUNE for its GRAFT in a backoff",
         [&] {
             router->handle_rpc(p, rpc_prune(kBlocks, 60));
             graft_from(p);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        c.act();
        ASSERT_FALSE(sink.sent.empty());
        for (std::size_t i = 0; i < sink.sent.size(); ++i) EXPECT_EQ(sink.replies[i], c.reply) << i;
    }
}

// An IWANT of ours that found no room in its peer's queue holds the advertiser to nothing: only an
// IWANT that went out can be a promise broken. One broken promise is one behaviour penalty:
// -10 * 1^2.
TEST_F(RouterFixture, IwantNotQueuedHoldsTheAdvertiserToNoPromise) {
    for (const bool room : {true, false}) {
        SCOPED_TRACE(room ? "queued" : "no room for it");
        SetUp();
        sink.clear();
        sink.no_room_for_replies.clear();
        router->subscribe(kBlocks);
        const libp2p::PeerId adv = peer(10, "");
        if (!room) sink.no_room_for_replies.insert(adv);
        router->handle_rpc(adv, rpc_ihave(kBlocks, {pelun::Bytes(16, 0x42)}));
        clock.advance(3s);
        router->heartbeat();
        EXPECT_DOUBLE_EQ(router->score(adv), room ? -10.0 : 0.0);
    }
}

TEST_F(RouterFixture, IhaveFloodIsCapped) {
    router->subscribe(kBlocks);
    libp2p::PeerId adv = peer(10);
    for (int i = 0; i < 12; ++i) router->handle_rpc(adv, rpc_ihave(kBlocks, {pelun::Bytes(16, static_cast<std::uint8_t>(i))}));
    // Only the first 10 IHAVEs of a heartbeat are answered.
    EXPECT_EQ(sink.control_to(adv, [](const auto& c) { return c.iwant_size() > 0; }).size(), 10u);
    sink.clear();
    heartbeats(1);
    router->handle_rpc(adv, rpc_ihave(kBlocks, {pelun::Bytes(16, 0x77)}));
    EXPECT_EQ(sink.control_to(adv, [](const auto& c) { return c.iwant_size() > 0; }).size(), 1u);
    // At most 5,000 ids asked of one peer per heartbeat.
    sink.clear();
    heartbeats(1);
    std::vector<gs::MessageId> many;
    for (int i = 0; i < 6000; ++i) {
        gs::MessageId id(16, 0);
        id[0] = static_cast<std::uint8_t>(i);
        id[1] = static_cast<std::uint8_t>(i >> 8);
        many.push_back(id);
    }
    // In two IHAVEs, as one entry holds at most 5,000 ids.
    router->handle_rpc(adv, rpc_ihave(kBlocks, std::vector<gs::MessageId>(many.begin(), many.begin() + 3000)));
    router->handle_rpc(adv, rpc_ihave(kBlocks, std::vector<gs::MessageId>(many.begin() + 3000, many.end())));
    router->handle_rpc(adv, rpc_ihave(kBlocks, {pelun::Bytes(16, 0x99)}));
    std::size_t asked = 0;
    for (const auto& r : sink.control_to(adv, [](const auto& c) { return c.iwant_size() > 0; }))
        for (const auto& w : r.control().iwant()) asked += static_cast<std::size_t>(w.messageids_size());
    EXPECT_EQ(asked, 5000u);
}

// Our message ids are 16 bytes (the first 16 of a SHA3-256 digest): an IHAVE id of any other length
// cannot name a message of ours and is not asked for (an IWANT copying back 5,000 made-up ids of
// 777 bytes was 3.9 MB). Ids of ours beside such ids are asked for as always. A router whose ids
// vary in length asks for any.
TEST_F(RouterFixture, IhaveIdsThatCannotBeOurMessageIdsAreNotAskedFor) {
    struct Case {
        std::vector<std::size_t> sizes;  // of the ids advertised, each id a different one
        std::vector<std::size_t> asked;  // which of them are asked for
        std::size_t config_size;         // the router's message_id_size
    };
    const std::vector<Case> cases = {
        {{16}, {0}, 16},
        {{0}, {}, 16},
        {{15}, {}, 16},
        {{17}, {}, 16},
        {{32}, {}, 16},
        {{777}, {}, 16},
        {{777, 16, 15, 16, 17}, {1, 3}, 16},
        {{777, 16, 15}, {0, 1, 2}, 0},
    };
    for (const auto& c : cases) {
        gs::GossipsubConfig cfg = test_config();
        cfg.message_id_size = c.config_size;
        make(true, cfg);
        SCOPED_TRACE(::testing::PrintToString(c.sizes) + " with message_id_size " + std::to_string(c.config_size));
        router->subscribe(kBlocks);
        const libp2p::PeerId adv = peer(10);
        std::vector<gs::MessageId> ids;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) ids.push_back(gs::MessageId(c.sizes[i], static_cast<std::uint8_t>(0x40 + i)));
        sink.clear();
        router->handle_rpc(adv, rpc_ihave(kBlocks, ids));
        std::set<gs::MessageId> asked;
        for (const auto& r : sink.control_to(adv, [](const auto& x) { return x.iwant_size() > 0; }))
            for (const auto& w : r.control().iwant())
                for (const auto& id : w.messageids()) asked.insert(bytes_of(id));
        std::set<gs::MessageId> expected;
        for (std::size_t i : c.asked) expected.insert(ids[i]);
        EXPECT_EQ(asked, expected);
    }
}

TEST_F(RouterFixture, IhaveRepeatingATopicIsReadOnce) {
    router->subscribe(kBlocks);
    libp2p::PeerId adv = peer(10);
    const gs::MessageId a(16, 0xA1), b(16, 0xB2), c(16, 0xC3);
    pb::RPC r = rpc_ihave(kBlocks, {a});
    auto* again = r.mutable_control()->add_ihave();
    again->set_topicid(kBlocks);
    for (const auto& id : {a, b}) again->add_messageids(str_of(id));
    auto* other = r.mutable_control()->add_ihave();  // a topic we are not in
    other->set_topicid(kTxs);
    other->add_messageids(str_of(c));
    router->handle_rpc(adv, r);
    auto iw = sink.control_to(adv, [](const auto& x) { return x.iwant_size() > 0; });
    ASSERT_EQ(iw.size(), 1u);
    ASSERT_EQ(iw[0].control().iwant_size(), 1);
    ASSERT_EQ(iw[0].control().iwant(0).messageids_size(), 1);
    EXPECT_EQ(bytes_of(iw[0].control().iwant(0).messageids(0)), a);
}

// ---- control caps ----

pb::RPC rpc_grafts(const std::string& topic, int n) {
    pb::RPC r;
    for (int i = 0; i < n; ++i) r.mutable_control()->add_graft()->set_topicid(topic);
    return r;
}

TEST_F(RouterFixture, GraftFloodIsRefusedWholeAndRepeatsAreAnsweredOnce) {
    // One behaviour penalty scores -10, two -40 (weight -10, squared above threshold 0).
    router->subscribe(kBlocks);
    libp2p::PeerId p = peer(10), q = peer(11);
    router->handle_rpc(p, rpc_prune(kBlocks, 60));
    router->handle_rpc(q, rpc_prune(kBlocks, 60));
    sink.clear();

    // 3,000 GRAFTs of the topic p is backed off from, with a subscription and a message: none of
    // it is handled, nothing is answered, one penalty.
    pb::RPC flood = rpc_grafts(kBlocks, 3000);
    *flood.add_subscriptions() = rpc_subscribe(kTxs).subscriptions(0);
    *flood.add_publish() = signed_msg(50, kBlocks, "carried by a flood");
    const std::string enc = flood.SerializeAsString();
    EXPECT_FALSE(router->handle_frame(p, pelun::view(enc)));
    EXPECT_DOUBLE_EQ(router->score(p), -10.0);
    EXPECT_TRUE(sink.to(p).empty());
    EXPECT_TRUE(sink.delivered.empty());
    EXPECT_EQ(router->known_topics(), 1u);  // kBlocks only: the kTxs subscription was not stored
    EXPECT_FALSE(router->mesh_peers(kBlocks).count(p));

    // Three GRAFTs of the topic at once, inside the graft flood threshold: the penalties and the
    // PRUNE of one (two penalties: -40), not three times that.
    router->handle_rpc(q, rpc_grafts(kBlocks, 3));
    EXPECT_DOUBLE_EQ(router->score(q), -40.0);
    auto prunes = sink.control_to(q, [](const auto& c) { return c.prune_size() > 0; });
    ASSERT_EQ(prunes.size(), 1u);
    ASSERT_EQ(prunes[0].control().prune_size(), 1);
    EXPECT_EQ(prunes[0].control().prune(0).topicid(), kBlocks);
}

TEST_F(RouterFixture, EntryCapsEdgesOnTheWireAndParsed) {
    // Each RPC also subscribes to kTxs: stored when the RPC is handled. Its entries name topics we
    // are not in and ids we do not have, so that handling them changes nothing else.
    auto ids = [](int n, std::uint8_t tag) {
        std::vector<gs::MessageId> out;
        for (int i = 0; i < n; ++i) {
            gs::MessageId id(16, tag);
            id[0] = static_cast<std::uint8_t>(i);
            id[1] = static_cast<std::uint8_t>(i >> 8);
            out.push_back(id);
        }
        return out;
    };
    auto entries = [](int n, auto add) {
        pb::RPC r;
        for (int i = 0; i < n; ++i) add(*r.mutable_control(), "made-up/" + std::to_string(i));
        return r;
    };
    auto grafts = [&](int n) { return entries(n, [](pb::ControlMessage& c, const std::string& t) { c.add_graft()->set_topicid(t); }); };
    auto prunes = [&](int n) { return entries(n, [](pb::ControlMessage& c, const std::string& t) { c.add_prune()->set_topicid(t); }); };
    auto ihaves = [&](int n) {
        return entries(n, [](pb::ControlMessage& c, const std::string& t) {
            auto* ih = c.add_ihave();
            ih->set_topicid(t);
            ih->add_messageids(std::string(16, 'h'));
        });
    };
    auto iwants = [&](int n) {
        return entries(n, [](pb::ControlMessage& c, const std::string&) { c.add_iwant()->add_messageids(std::string(16, 'w')); });
    };
    auto iwant_split = [&](int first, int second) {
        pb::RPC r = rpc_iwant(ids(first, 1));
        auto* w = r.mutable_control()->add_iwant();
        for (const auto& id : ids(second, 2)) w->add_messageids(str_of(id));
        return r;
    };
    auto empty_subscriptions = [](int n) {
        pb::RPC r;
        for (int i = 0; i < n; ++i) r.add_subscriptions();
        return r;
    };
    auto px_peers = [&](int n) {
        pb::RPC r = prunes(64);
        for (int i = 0; i < n; ++i) r.mutable_control()->mutable_prune(i % 64)->add_peers();
        return r;
    };
    auto empty_messages = [](int n) {
        pb::RPC r;
        for (int i = 0; i < n; ++i) r.add_publish();
        return r;
    };
    ASSERT_EQ(test_config().max_transmit_size, 4u << 20);
    struct Case {
        const char* what;
        pb::RPC rpc;
        bool handled;
    };
    const std::vector<Case> cases = {
        {"64 GRAFTs", grafts(64), true},
        {"65 GRAFTs", grafts(65), false},
        {"64 PRUNEs", prunes(64), true},
        {"65 PRUNEs", prunes(65), false},
        {"64 IHAVEs", ihaves(64), true},
        {"65 IHAVEs", ihaves(65), false},
        {"64 IWANTs", iwants(64), true},
        {"65 IWANTs", iwants(65), false},
        {"5000 ids in an IHAVE", rpc_ihave("made-up/0", ids(5000, 3)), true},
        {"5001 ids in an IHAVE", rpc_ihave("made-up/0", ids(5001, 3)), false},
        {"2500 + 2500 ids in IWANTs", iwant_split(2500, 2500), true},
        {"2500 + 2501 ids in IWANTs", iwant_split(2500, 2501), false},
        // Empty entries, counted with the kTxs subscription every case adds: 64 for each topic a
        // peer may claim, 64 for each PRUNE entry, one message for each 64 bytes of 4 MiB.
        {"4096 subscriptions", empty_subscriptions(4095), true},
        {"4097 subscriptions", empty_subscriptions(4096), false},
        {"4096 peers offered in PRUNEs", px_peers(4096), true},
        {"4097 peers offered in PRUNEs", px_peers(4097), false},
        {"65536 messages", empty_messages(65536), true},
        {"65537 messages", empty_messages(65537), false},
    };
    for (const auto& c : cases) {
        for (bool wire : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (wire ? " on the wire" : " parsed"));
            make();
            sink.clear();
            libp2p::PeerId p = peer(10, "");
            pb::RPC r = c.rpc;
            *r.add_subscriptions() = rpc_subscribe(kTxs).subscriptions(0);
            if (wire) {
                const std::string enc = r.SerializeAsString();
                EXPECT_EQ(router->handle_frame(p, pelun::view(enc)), c.handled);
            } else {
                router->handle_rpc(p, r);
            }
            EXPECT_EQ(router->known_topics(), c.handled ? 1u : 0u);
            EXPECT_DOUBLE_EQ(router->score(p), c.handled ? 0.0 : -10.0);
            EXPECT_TRUE(sink.to(p).empty());
        }
    }
}

// Protobuf wire bytes written by hand.
std::string wire_varint(std::uint64_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
    return out + static_cast<char>(v);
}
std::string key(std::uint32_t field, std::uint32_t wire_type) { return wire_varint(field << 3 | wire_type); }
std::string ld(std::uint32_t field, const std::string& body) { return key(field, 2) + wire_varint(body.size()) + body; }
std::string groups(std::uint32_t field, int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += key(field, 3);
    for (int i = 0; i < depth; ++i) out += key(field, 4);
    return out;
}

TEST(GossipsubRpcCounts, ScanOfTheEncodingAgreesWithTheParser) {
    pb::RPC full = rpc_ihave("a", {pelun::Bytes(4, 1), pelun::Bytes(4, 2), pelun::Bytes(4, 3)});
    full.mutable_control()->mutable_ihave()->Add()->CopyFrom(rpc_ihave("b", std::vector<gs::MessageId>(5, pelun::Bytes(4, 9))).control().ihave(0));
    *full.mutable_control()->add_iwant() = rpc_iwant({pelun::Bytes(4, 4), pelun::Bytes(4, 5)}).control().iwant(0);
    *full.mutable_control()->add_iwant() = rpc_iwant(std::vector<gs::MessageId>(4, pelun::Bytes(4, 6))).control().iwant(0);
    for (const char* t : {"a", "b", "c"}) full.mutable_control()->add_graft()->set_topicid(t);
    full.mutable_control()->add_prune()->set_topicid("d");
    *full.add_subscriptions() = rpc_subscribe("a").subscriptions(0);
    *full.add_publish() = signed_msg(50, "a", "x");
    for (int i = 0; i < 2; ++i) full.mutable_control()->mutable_prune(0)->add_peers()->set_peerid("p");
    const gs::RpcCounts full_counts{2, 2, 3, 1, 5, 6, 1, 1, 2};

    const std::string graft = ld(3, ld(1, "t"));
    const std::string unknown = key(9, 0) + wire_varint(300) + key(10, 1) + std::string(8, 'f') + key(11, 5) +
                                std::string(4, 'g') + key(12, 3) + key(1, 0) + "\x01" + key(12, 4) + ld(13, "xyz");
    struct Case {
        const char* what;
        std::string bytes;
        bool parses, scans;
    };
    const std::vector<Case> cases = {
        {"empty", "", true, true},
        {"every kind of entry", full.SerializeAsString(), true, true},
        {"control twice: entries added up", ld(3, graft + ld(1, ld(2, "i"))) + ld(3, graft + ld(4, "")), true, true},
        {"unknown fields at every level, IDONTWANT among them",
         unknown + ld(3, unknown + ld(5, ld(1, "id")) + ld(1, unknown + ld(2, "i")) + ld(2, unknown + ld(1, "w"))), true, true},
        {"known numbers of another wire type are unknown fields",
         key(3, 0) + wire_varint(5) + ld(3, ld(1, key(2, 5) + "abcd" + ld(2, "i")) + key(3, 0) + wire_varint(1)), true, true},
        {"10-byte varint", key(9, 0) + std::string(9, '\xff') + "\x7f", true, true},
        {"5-byte tag taken modulo 2^32", "\x9a\x80\x80\x80\x10" + wire_varint(graft.size()) + graft, true, true},
        {"groups 100 deep", groups(9, 100), true, true},
        {"groups 99 deep in control", ld(3, groups(9, 99)), true, true},
        {"groups 98 deep in an IHAVE", ld(3, ld(1, groups(9, 98) + ld(2, "i"))), true, true},
        {"groups 101 deep", groups(9, 101), false, false},
        {"groups 100 deep in control", ld(3, groups(9, 100)), false, false},
        {"groups 99 deep in an IHAVE", ld(3, ld(1, groups(9, 99))), false, false},
        {"truncated control", ld(3, graft).substr(0, 4), false, false},
        {"id past its IHAVE's end", ld(3, ld(1, "\x12\x05" "ab")), false, false},
        {"tag 0", std::string(1, '\0'), false, false},
        {"end group without start", key(9, 4), false, false},
        {"unterminated group", key(9, 3) + key(1, 0) + "\x01", false, false},
        {"group ended by another field's tag", key(9, 3) + key(8, 4), false, false},
        {"11-byte varint", key(9, 0) + std::string(10, '\xff') + "\x01", false, false},
        {"6-byte tag", "\x88\x80\x80\x80\x80\x00", false, false},
        {"wire type 6", key(9, 6), false, false},
        {"wire type 7", key(9, 7), false, false},
        {"field number 0", ld(0, ""), false, false},
        // What is not counted is left to the parser.
        {"bad bytes inside a GRAFT", ld(3, ld(3, "\x0a\x05" "ab")), false, true},
        {"bad bytes inside a PRUNE's peer", ld(3, ld(4, ld(2, "\x0a\x05" "ab"))), false, true},
        {"bad bytes inside a message", ld(2, "\x0a\x05" "ab"), false, true},
        {"peer past its PRUNE's end", ld(3, ld(4, "\x12\x05" "ab")), false, false},
        {"empty entries of every kind",
         ld(1, "") + ld(2, "") + ld(1, "") + ld(3, ld(4, ld(2, "") + ld(2, "")) + ld(4, ld(2, ""))), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pb::RPC parsed;
        const bool parses = parsed.ParseFromString(c.bytes);
        ASSERT_EQ(parses, c.parses);
        const auto scanned = gs::scan_rpc(pelun::view(c.bytes));
        ASSERT_EQ(scanned.has_value(), c.scans);
        if (parses) {
            EXPECT_TRUE(*scanned == gs::count_rpc(parsed));
        }
    }
    EXPECT_TRUE(gs::count_rpc(full) == full_counts);
    EXPECT_TRUE(*gs::scan_rpc(pelun::view(cases[2].bytes)) == (gs::RpcCounts{1, 0, 2, 1, 1, 0}));
    EXPECT_TRUE(*gs::scan_rpc(pelun::view(cases.back().bytes)) == (gs::RpcCounts{0, 0, 0, 2, 0, 0, 2, 1, 3}));
}

// ---- peer exchange ----

TEST_F(RouterFixture, PeerExchangeAcceptedOnlyAtOrAboveThreshold) {
    router->subscribe(kBlocks);
    libp2p::PeerId hi = peer(10), lo = peer(11);
    graft_from(hi);
    graft_from(lo);
    // After 100 s in the mesh (P1 = 10 * 0.1) and 10 (resp. 9) accepted first deliveries:
    // 0.5 * (10 + 10) = 10.0 (accepted), 0.5 * (10 + 9) = 9.5 (refused).
    clock.advance(100s);
    for (int i = 0; i < 10; ++i) {
        for (const auto& p : {hi, lo}) {
            if (p == lo && i == 9) continue;
            pb::Message m = signed_msg(50, kBlocks, "px " + std::to_string(i) + (p == hi ? "h" : "l"));
            router->handle_rpc(p, rpc_publish(m));
            router->report_validation(id_of(m), p, gs::ValidationResult::Accept);
        }
    }
    ASSERT_DOUBLE_EQ(router->score(hi), 10.0);
    ASSERT_DOUBLE_EQ(router->score(lo), 9.5);
    std::vector<libp2p::PeerId> offered;
    for (int i = 0; i < 20; ++i) offered.push_back(test_peer(200 + i));
    offered.push_back(router->local_peer_id());  // never dial ourselves
    router->handle_rpc(lo, rpc_prune(kBlocks, 60, offered));
    EXPECT_TRUE(sink.dialled.empty());
    router->handle_rpc(hi, rpc_prune(kBlocks, 60, offered));
    EXPECT_EQ(sink.dialled.size(), 16u);  // bounded
    for (const auto& [p, rec] : sink.dialled) {
        EXPECT_NE(p, router->local_peer_id());
        EXPECT_TRUE(std::find(offered.begin(), offered.end(), p) != offered.end());
    }
}

// ---- publishing ----

TEST_F(RouterFixture, PublishOutcomes) {
    EXPECT_EQ(router->publish(kBlocks, bytes_of("alone")), gs::PublishOutcome::NoPeers);
    EXPECT_EQ(router->next_seqno(), 1u);
    libp2p::PeerId p = peer(10), q = peer(11);
    peer(12, kTxs);
    sink.full = {p, q};
    EXPECT_EQ(router->publish(kBlocks, bytes_of("full")), gs::PublishOutcome::AllQueuesFull);
    sink.full = {p};
    gs::MessageId id;
    EXPECT_EQ(router->publish(kBlocks, bytes_of("full"), &id), gs::PublishOutcome::Published);
    EXPECT_EQ(id, id_of(signed_msg(1, kBlocks, "full")));
    EXPECT_EQ(router->publish(kBlocks, bytes_of("full")), gs::PublishOutcome::Duplicate);
    EXPECT_EQ(router->next_seqno(), 2u);
    // Sent to subscribers of the topic only, signed, with big-endian seqno 1.
    auto msgs = sink.messages_to(q);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(gs::verify_strict(msgs[0]), gs::SignatureCheck::Ok);
    EXPECT_EQ(bytes_of(msgs[0].seqno()), gs::seqno_bytes(1));
    EXPECT_EQ(bytes_of(msgs[0].from()), router->local_peer_id().bytes());
    EXPECT_TRUE(sink.messages_to(test_peer(12)).empty());
    EXPECT_EQ(router->publish(kBlocks, bytes_of("second")), gs::PublishOutcome::Published);
    EXPECT_EQ(bytes_of(sink.messages_to(q).back().seqno()), gs::seqno_bytes(2));
    // Our own message is served by IWANT.
    sink.clear();
    router->handle_rpc(q, rpc_iwant({id}));
    EXPECT_EQ(sink.messages_to(q).size(), 1u);
}

TEST_F(RouterFixture, PublishTooLargeBoundaryIsTheEncodedRpc) {
    peer(10);
    const std::size_t cap = 4'194'304;
    // Encoded RPC: field 2 tag, length varint (4 bytes), message: from (2+38), data (1+4+n),
    // seqno (2+8), topic (2+17), signature (2+64).
    const std::size_t message_overhead = (2 + 38) + (1 + 4) + (2 + 8) + (2 + kBlocks.size()) + (2 + 64);
    const std::size_t max_payload = cap - 1 - 4 - message_overhead;
    EXPECT_EQ(max_payload, 4'194'159u);
    EXPECT_EQ(router->publish(kBlocks, pelun::Bytes(max_payload + 1, 1)), gs::PublishOutcome::TooLarge);
    EXPECT_EQ(router->publish(kBlocks, pelun::Bytes(cap, 2)), gs::PublishOutcome::TooLarge);
    EXPECT_EQ(router->next_seqno(), 1u);
    EXPECT_EQ(router->publish(kBlocks, pelun::Bytes(max_payload, 3)), gs::PublishOutcome::Published);
    EXPECT_EQ(sink.to(test_peer(10)).back().ByteSizeLong(), cap);
}

TEST_F(RouterFixture, FanoutWithoutFloodPublishing) {
    gs::GossipsubConfig cfg = test_config();
    cfg.flood_publish = false;
    make(true, cfg);
    for (int i = 0; i < 10; ++i) peer(10 + i);
    EXPECT_EQ(router->publish(kBlocks, bytes_of("fan")), gs::PublishOutcome::Published);
    EXPECT_EQ(router->fanout_peers(kBlocks).size(), 6u);
    int receivers = 0;
    for (int i = 0; i < 10; ++i) receivers += sink.messages_to(test_peer(10 + i)).size() ? 1 : 0;
    EXPECT_EQ(receivers, 6);
    // Joining the topic moves the fan-out peers into the mesh.
    auto fan = router->fanout_peers(kBlocks);
    router->subscribe(kBlocks);
    EXPECT_EQ(router->mesh_peers(kBlocks), fan);
    EXPECT_TRUE(router->fanout_peers(kBlocks).empty());
    // A fan-out unused for 60 s is dropped.
    router->unsubscribe(kBlocks);
    router->publish(kBlocks, bytes_of("fan 2"));
    clock.advance(59s);
    router->heartbeat();
    EXPECT_FALSE(router->fanout_peers(kBlocks).empty());
    clock.advance(1s);
    router->heartbeat();
    EXPECT_TRUE(router->fanout_peers(kBlocks).empty());
}

// ---- framing ----

TEST_F(RouterFixture, FramesCappedUndecodableRefusedUnknownFieldsTolerated) {
    router->subscribe(kBlocks);
    libp2p::PeerId p = peer(10);
    pb::Message m = signed_msg(50, kBlocks, "framed");
    std::string enc = rpc_publish(m).SerializeAsString();
    // Unknown fields: an RPC field 9 and an unknown control entry (field 5) are skipped.
    std::string extra = std::string("\x4a\x03xyz", 5) + std::string("\x1a\x04\x2a\x02\x0a\x00", 6);
    std::string framed = enc + extra;
    EXPECT_TRUE(router->handle_frame(p, pelun::view(framed)));
    ASSERT_EQ(sink.delivered.size(), 1u);
    EXPECT_FALSE(router->handle_frame(p, pelun::view(std::string("\x0a\xff\xff\xff\x0f", 5))));
    std::string huge = rpc_publish(signed_msg(50, kBlocks, std::string(4'194'304, 'x'))).SerializeAsString();
    EXPECT_FALSE(router->handle_frame(p, pelun::view(huge)));
    EXPECT_EQ(sink.delivered.size(), 1u);
    // An unknown peer's RPCs are ignored.
    router->handle_rpc(test_peer(99), rpc_publish(signed_msg(50, kBlocks, "stranger")));
    EXPECT_EQ(sink.delivered.size(), 1u);
}

TEST(GossipsubSplit, LargeRpcIsSplitWithinTheCapInOrder) {
    pb::RPC big;
    big.add_subscriptions()->set_topicid("a");
    for (int i = 0; i < 5; ++i) *big.add_publish() = signed_msg(50, "t", std::string(400, static_cast<char>('a' + i)));
    auto* ih = big.mutable_control()->add_ihave();
    ih->set_topicid("t");
    for (int i = 0; i < 100; ++i) ih->add_messageids(std::string(16, static_cast<char>(i)));
    big.mutable_control()->add_graft()->set_topicid("t");
    *big.add_publish() = signed_msg(50, "t", std::string(2000, 'z'));  // too large on its own

    const std::size_t cap = 1024;
    auto parts = gs::split_rpc(big, cap);
    ASSERT_GT(parts.size(), 2u);
    pb::RPC joined;
    for (const auto& r : parts) {
        EXPECT_LE(r.ByteSizeLong(), cap);
        for (const auto& s : r.subscriptions()) *joined.add_subscriptions() = s;
        for (const auto& m : r.publish()) *joined.add_publish() = m;
        if (r.has_control()) {
            for (const auto& x : r.control().ihave())
                for (const auto& id : x.messageids()) joined.mutable_control()->add_ihave()->add_messageids(id);
            for (const auto& g : r.control().graft()) *joined.mutable_control()->add_graft() = g;
        }
    }
    EXPECT_EQ(joined.subscriptions_size(), 1);
    ASSERT_EQ(joined.publish_size(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(joined.publish(i).SerializeAsString(), big.publish(i).SerializeAsString());
    EXPECT_EQ(joined.control().ihave_size(), 100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(joined.control().ihave(i).messageids(0), std::string(16, static_cast<char>(i)));
    EXPECT_EQ(joined.control().graft_size(), 1);
    // An RPC that fits is left whole.
    pb::RPC small = rpc_graft("t");
    ASSERT_EQ(gs::split_rpc(small, cap).size(), 1u);
}

// An RPC with shared messages is written in pieces whose bytes, put together, are the varint
// length and the encoding protobuf gives the same RPC whole; messages up to the limit are copied
// into the pieces, larger ones stay shared (the same bytes, not a copy).
TEST(GossipsubOutRpc, PiecesAreTheWholeRpcsEncoding) {
    const auto small = gs::share(signed_msg(50, "t", std::string(300, 's')), false);
    const auto large = gs::share(signed_msg(51, "t", std::string(40'000, 'l')), true);
    pb::RPC subs = rpc_subscribe("t");
    subs.add_subscriptions()->set_topicid("u");
    pb::RPC control = rpc_ihave("t", {pelun::Bytes(16, 1), pelun::Bytes(16, 2)});
    control.mutable_control()->add_graft()->set_topicid("t");
    struct Case {
        const char* name;
        pb::RPC rest;
        std::vector<gs::SharedMessage> messages;
        std::size_t shared;  // pieces that keep a shared message
    };
    const std::vector<Case> cases{
        {"subscriptions", subs, {}, 0},
        {"control", control, {}, 0},
        {"a small message", {}, {small}, 0},
        {"a large message", {}, {large}, 1},
        {"all of them", [&] {
             pb::RPC r = subs;
             *r.mutable_control() = control.control();
             return r;
         }(), {small, large, small, large}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gs::OutRpc rpc;
        rpc.rest = c.rest;
        rpc.messages = c.messages;
        const std::string whole = rpc.materialise().SerializeAsString();
        EXPECT_EQ(rpc.byte_size(), whole.size());
        pelun::Bytes expected = libp2p::uvarint(whole.size());
        expected.insert(expected.end(), whole.begin(), whole.end());
        pelun::Bytes joined;
        std::size_t shared = 0;
        for (const auto& piece : rpc.pieces(1024)) {
            joined.insert(joined.end(), piece.own.begin(), piece.own.end());
            if (!piece.shared) continue;
            ++shared;
            EXPECT_EQ(piece.shared, large);
            joined.insert(joined.end(), piece.shared->bytes.begin(), piece.shared->bytes.end());
        }
        EXPECT_TRUE(joined == expected);
        EXPECT_EQ(shared, c.shared);
    }
}

TEST_F(RouterFixture, IwantRepliesAreSplitToTheTransmitSize) {
    gs::GossipsubConfig cfg = test_config();
    cfg.max_transmit_size = 2000;
    make(true, cfg);
    router->subscribe(kBlocks);
    libp2p::PeerId src = peer(10), asker = peer(11);
    std::vector<gs::MessageId> ids;
    for (int i = 0; i < 6; ++i) {
        pb::Message m = signed_msg(50, kBlocks, std::string(700, static_cast<char>('a' + i)));
        router->handle_rpc(src, rpc_publish(m));
        router->report_validation(id_of(m), src, gs::ValidationResult::Accept);
        ids.push_back(id_of(m));
    }
    sink.clear();
    router->handle_rpc(asker, rpc_iwant(ids));
    auto rpcs = sink.to(asker);
    EXPECT_GE(rpcs.size(), 3u);
    std::size_t total = 0;
    for (const auto& r : rpcs) {
        EXPECT_LE(r.ByteSizeLong(), 2000u);
        total += static_cast<std::size_t>(r.publish_size());
    }
    EXPECT_EQ(total, 6u);
}

}  // namespace
