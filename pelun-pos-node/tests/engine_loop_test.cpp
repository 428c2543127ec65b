// The slot loop run for real on a simulated clock: a lone validator that finalizes and whose block
// log replays to the state root of its STOP line, four validators joined by a forwarding network,
// and the loop's timing rules, ends and sync requests.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine_loop_harness.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/archive.hpp"
#include "pelun-pos-node/src/engine/duties.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"

namespace engine_test {
namespace {

namespace eng = pelun_pos::engine;
namespace metrics = pelun_pos::metrics;
using pelun_pos::net::NetEvent;

// The manifest with validator 0 alone, holding all the stake.
pelun_pos::genesis::Manifest solo_manifest() {
    auto m = chain_manifest();
    // Truncating to one entry keeps only validator 0, so it holds all the stake and is the
    // proposer of every slot, which is why the lone-validator test expects a proposal in each slot
    // from 1 on.
    m.validators.resize(1);
    return m;
}

std::vector<std::string> starting(const std::vector<Line>& lines, std::string_view prefix) {
    std::vector<std::string> t;
    for (const auto& l : lines) {
        // rfind with a start position of 0 can only match at position 0, so this is a starts-with
        // test; a line that merely contains the prefix further in is skipped.
        if (l.text.rfind(prefix, 0) == 0) t.push_back(l.text);
    }
    return t;
}

// The slot a "[slot N] ..." line names.
std::uint64_t slot_of(const std::string& line) { return std::stoull(line.substr(6)); }

// Blocks of a data directory's blocks.log, in order.
std::vector<BlockEnvelope> read_log(const std::string& dir) {
    Bytes all = pelun::read_file(dir + "/blocks.log").value();
    std::vector<BlockEnvelope> out;
    std::size_t at = 0;
    // Each record is a 4-byte little-endian length followed by that many envelope bytes. The loop
    // ends when fewer than 4 bytes remain, so a trailing partial length is left unread.
    while (at + 4 <= all.size()) {
        // The top byte is widened to 32 unsigned bits before the 24-bit shift so a byte of 0x80 or
        // more does not overflow a promoted int. Example: bytes 2C 01 00 00 give n = 300, and the
        // next record starts 304 bytes on.
        const std::uint32_t n = all[at] | (all[at + 1] << 8) | (all[at + 2] << 16) | (static_cast<std::uint32_t>(all[at + 3]) << 24);
        out.push_back(pelun_pos::codec::decode_envelope(ByteView(all.data() + at + 4, n)).value());
        at += 4 + n;
    }
    return out;
}

NetEvent far_vote_event(std::uint64_t slot) {
    Attestation a;
    a.data.slot = slot;
    // The target epoch follows the 32-slot epoch that the other tests also assume (STOP = 32 × 5 +
    // 2). With slots of 1000 and more it lies far past every stop slot used here.
    a.data.target_epoch = slot / 32;
    a.signature = Bytes(10, 1);
    // No gossip origin is attached, so handling the event never produces a report; the tests that
    // use it check that reports stay 0.
    return NetEvent{NetEvent::Attestation{a, std::nullopt}};
}

TEST(EngineLoop, LoneValidatorProposesAttestsFinalizesAndItsLogReplaysToTheStopRoot) {
    SimClock clock(GENESIS_MS - 3 * SLOT_MS - 1);
    LoopNode node(clock, validator_keystore(0), solo_manifest());
    // Starting the finality clock at genesis keeps the stall threshold from being crossed before
    // finality first moves, so err can stay empty.
    metrics::store(metrics::NODE.last_finality_advance_unix, GENESIS_MS / 1000);
    auto r = node.run(200, clock.join());
    ASSERT_TRUE(r.ok()) << r.error().message;

    std::vector<std::uint64_t> proposed, attested;
    for (const auto& l : starting(node.out, "[slot ")) {
        if (l.find("] proposing block ") != std::string::npos) proposed.push_back(slot_of(l));
        if (l.find("] attested (epoch ") != std::string::npos) attested.push_back(slot_of(l));
    }
    std::vector<std::uint64_t> want_p;
    // Slot 0 is genesis and the stop at 200 ends the run before slot 200's duty, so exactly slots
    // 1 to 199 are expected.
    for (std::uint64_t s = 1; s <= 199; ++s) want_p.push_back(s);
    EXPECT_EQ(proposed, want_p);
    // The lone validator sits in one committee of each epoch: one vote per epoch from epoch 1 on.
    ASSERT_GE(attested.size(), 5u);
    // The i-th vote must fall in epoch i + 1, which allows exactly one vote per epoch and none in
    // epoch 0. Example: a vote at slot 70 must be the second one, since 70 / 32 = 2.
    for (std::size_t i = 0; i < attested.size(); ++i) EXPECT_EQ(attested[i] / 32, i + 1);
    EXPECT_FALSE(starting(node.out, "*** FINALIZED epoch ").empty());
    // gtest builds the streamed message only when the check fails, so front() is read only when
    // err has a line.
    EXPECT_TRUE(node.err.empty()) << node.err.front().text;

    const auto stops = starting(node.out, "STOP at slot ");
    ASSERT_EQ(stops.size(), 1u);
    const std::string& stop = stops[0];
    EXPECT_EQ(stop.rfind("STOP at slot 200: head slot 199, 199 blocks, state root ", 0), 0u) << stop;
    const auto fin = stop.find("finalized e");
    ASSERT_NE(fin, std::string::npos);
    // "finalized e" is 11 characters, so the substring starts at the epoch number and stoull stops
    // at the space after it. Example: "finalized e4 (" gives 4.
    EXPECT_GE(std::stoull(stop.substr(fin + 11)), 3u) << stop;

    // A fresh observer replaying the log reaches the root of the STOP line.
    const auto blocks = read_log(node.h.dir.path);
    // One logged block per proposed slot, 1 to 199.
    ASSERT_EQ(blocks.size(), 199u);
    EngineHarness observer(false, std::nullopt, solo_manifest());
    // The observer has no keystore and the same one-validator manifest, so its state depends only
    // on the logged blocks, ingested in log order.
    for (const auto& b : blocks) eng::ingest_from_judged(*observer.engine, b, eng::IngestSource::Replay);
    const std::string root = pelun_pos::codec::hex32(observer.engine->state.current->compute_root());
    // The trailing comma anchors the match, so a root that is only a prefix of the printed one
    // does not pass.
    EXPECT_NE(stop.find("state root " + root + ","), std::string::npos) << stop << " vs " << root;
    EXPECT_EQ(observer.engine->state.current->slot, 199u);
}

TEST(EngineLoop, FourValidatorsFinalizeAndAgree) {
    SimClock clock(GENESIS_MS - 3 * SLOT_MS);
    // Under control, time moves only when all four loops wait. Each broadcast is therefore
    // forwarded to the other inboxes before the clock can pass it.
    clock.set_controlled(true);
    std::vector<std::unique_ptr<LoopNode>> nodes;
    for (std::size_t v = 0; v < 4; ++v) nodes.push_back(std::make_unique<LoopNode>(clock, validator_keystore(v)));
    // 162: two slots into epoch 5.
    constexpr std::uint64_t STOP = 32 * 5 + 2;
    // Prefilled with a success value only so the vector can be built; each thread overwrites its
    // own entry.
    std::vector<pelun::Result<pelun::Unit, pelun::IoError>> results(4, pelun::Unit{});
    std::vector<std::size_t> parts;
    // All four participants join before any thread starts. Otherwise step could see fewer
    // participants all waiting and advance the clock without a loop that had not joined yet.
    for (std::size_t v = 0; v < 4; ++v) parts.push_back(clock.join());
    std::vector<std::thread> threads;
    for (std::size_t v = 0; v < 4; ++v) {
        threads.emplace_back([&, v] { results[v] = nodes[v]->run(STOP, parts[v]); });
    }
    // step returns false once every participant has left, which run does when its loop ends.
    while (clock.step([&] { return forward_frames(nodes); })) {
    }
    for (auto& t : threads) t.join();

    for (std::size_t v = 0; v < 4; ++v) {
        ASSERT_TRUE(results[v].ok()) << v;
        EXPECT_FALSE(starting(nodes[v]->out, "*** FINALIZED epoch ").empty()) << "validator " << v;
        EXPECT_GE(nodes[v]->engine().state.current->finality.finalized.epoch, 2u) << v;
    }
    // Every canonical block id agrees (the newest block may still have been on its way).
    std::size_t common = SIZE_MAX;
    for (auto& n : nodes) common = std::min(common, n->engine().canonical.size());
    // More than 81 common entries, so the nodes kept building a shared chain for most of the run.
    ASSERT_GT(common, STOP / 2);
    for (std::size_t v = 1; v < 4; ++v) {
        // i + 1 < common leaves out the last shared index, where one node may not yet have
        // received the newest block.
        for (std::size_t i = 0; i + 1 < common; ++i) {
            ASSERT_EQ(nodes[v]->engine().canonical[i], nodes[0]->engine().canonical[i]) << v << " at " << i;
        }
    }
    // No chain holds two blocks of one (slot, proposer) or two different votes of one duty.
    for (auto& n : nodes) {
        auto& e = n->engine();
        std::set<std::pair<std::uint64_t, std::uint32_t>> proposals;
        std::map<std::pair<std::uint32_t, std::uint64_t>, pelun_pos_committee::attestation::AttestationData> votes;
        for (std::size_t i = 1; i < e.canonical.size(); ++i) {
            const auto held = eng::canonical_block(e, i);  // below finality, read back from the log
            ASSERT_TRUE(held) << i;
            const auto& b = *held;
            EXPECT_TRUE(proposals.insert({b.header.slot, b.header.proposer_index}).second);
            for (const auto& a : b.body.attestations) {
                // try_emplace keeps the first vote seen for a (validator, slot) duty. A repeat of
                // identical data passes; different data for the same duty fails.
                auto [it, fresh] = votes.try_emplace({a.data.validator_index, a.data.slot}, a.data);
                if (!fresh) {
                    EXPECT_EQ(it->second, a.data);
                }
            }
        }
        EXPECT_FALSE(votes.empty());
    }
}

// ---- Timing ---------------------------------------------------------------------------------------

TEST(EngineLoopTiming, BeforeGenesisNothingIsHandledAndTheHeartbeatStaysZero) {
    SimClock clock(GENESIS_MS - 5 * SLOT_MS);
    LoopNode node(clock, std::nullopt, solo_manifest());
    // The heartbeat is a process-wide gauge, so it is zeroed here to show that only this run sets
    // it.
    metrics::store(metrics::NODE.heartbeat_unix, 0);
    for (std::uint64_t i = 0; i < 3; ++i) node.deliver(far_vote_event(1000 + i));
    std::size_t checked = 0;
    node.on_sleep = [&] {
        EXPECT_EQ(metrics::NODE.heartbeat_unix.load(), 0u);
        // The three queued votes stay reserved in the budget for as long as the clock is before
        // genesis.
        EXPECT_EQ(node.budget->in_flight.load(), 3u);
        EXPECT_LT(clock.now(), GENESIS_MS);
        ++checked;
    };
    ASSERT_TRUE(node.run(2, clock.join()).ok());
    // Every observed sleep happens before genesis. Covering five slot lengths therefore takes at
    // least this many sleeps, so none lasts longer than the pre-genesis sleep.
    EXPECT_GE(checked, 5 * SLOT_MS / eng::PRE_GENESIS_SLEEP_MS);
    // After genesis the queued votes are handled and their budget share is given back.
    EXPECT_EQ(node.budget->in_flight.load(), 0u);  // handled from genesis on
    EXPECT_EQ(node.h.reports, 0u);
    EXPECT_GE(metrics::NODE.heartbeat_unix.load(), GENESIS_MS / 1000);
}

TEST(EngineLoopTiming, DutiesWaitTwoSlotLengthsAndKeepToTheirMoments) {
    // Started at wall slot 10 with head slot 0: no duty before 12; proposals from a third into the
    // slot; each slot attested and proposed at most once.
    SimClock clock(GENESIS_MS + 10 * SLOT_MS + 5);
    LoopNode node(clock, validator_keystore(0), solo_manifest());
    ASSERT_TRUE(node.run(40, clock.join()).ok());
    const std::uint64_t start = GENESIS_MS + 10 * SLOT_MS + 5;
    std::set<std::uint64_t> attested, proposed;
    for (const auto& l : node.out) {
        const bool p = l.text.find("] proposing block ") != std::string::npos;
        const bool a = l.text.find("] attested (epoch ") != std::string::npos;
        if (!p && !a) continue;
        // The first duty comes at least two slot lengths after the start.
        EXPECT_GE(l.at_ms, start + 2 * SLOT_MS) << l.text;
        const std::uint64_t slot = slot_of(l.text);
        // Each line is printed within the wall slot it names.
        EXPECT_EQ((l.at_ms - GENESIS_MS) / SLOT_MS, slot) << l.text;
        if (p) {
            // A proposal comes at or after a third of the way into its slot.
            EXPECT_GE((l.at_ms - GENESIS_MS) % SLOT_MS, SLOT_MS / 3) << l.text;
            EXPECT_TRUE(proposed.insert(slot).second) << l.text;
        } else {
            EXPECT_TRUE(attested.insert(slot).second) << l.text;
        }
    }
    // Two slot lengths after the start (10 + 5 ms) fall before a third into slot 12.
    EXPECT_EQ(*proposed.begin(), 12u);
    // One proposal per slot from 12 to 39, since the stop at 40 ends the run first.
    EXPECT_EQ(proposed.size(), 40u - 12u);
    // No vote falls in epoch 0.
    EXPECT_GE(*attested.begin(), 32u);
}

TEST(EngineLoopTiming, NoDutyForASlotAtOrBelowTheReplayedHead) {
    ChainBuilder b(solo_manifest());
    const auto chain = b.chain(b.genesis_id, 1, 40);
    SimClock clock(GENESIS_MS + 36 * SLOT_MS);
    LoopNode node(clock, validator_keystore(0), solo_manifest());
    // Replaying blocks for slots 1 to 40 puts the head at slot 40 while the wall clock is at slot
    // 36.
    for (const auto& blk : chain) eng::ingest_from_judged(node.engine(), blk, eng::IngestSource::Replay);
    // Backdating the start by three slots puts the two-slot-length wait behind the run. Only the
    // head rule can then hold back the duties for slots 36 to 40.
    node.engine().started_at = clock.now() - 3 * SLOT_MS;
    ASSERT_EQ(node.engine().state.current->slot, 40u);
    ASSERT_TRUE(node.run(44, clock.join()).ok());
    std::vector<std::uint64_t> proposals;
    for (const auto& l : node.out) {
        if (l.text.find("] proposing block ") != std::string::npos) proposals.push_back(slot_of(l.text));
        if (l.text.find("] attested") != std::string::npos) {
            EXPECT_GT(slot_of(l.text), 40u) << l.text;
        }
    }
    EXPECT_EQ(proposals, (std::vector<std::uint64_t>{41, 42, 43}));
    // The slashing-protection record saw nothing at or below the head either.
    const auto& w = node.engine().protection.watermarks();
    // The watermark is present only once something was attested, so the check runs only then.
    if (w.last_attested_slot) {
        EXPECT_GT(*w.last_attested_slot, 40u);
    }
}

TEST(EngineLoopTiming, SyncRequestsAreMoreThanTwoSlotLengthsApart) {
    // An observer at wall slot 20 with nothing past genesis is behind.
    SimClock clock(GENESIS_MS + 20 * SLOT_MS);
    LoopNode node(clock, std::nullopt, solo_manifest());
    // With the head unchanged since genesis and the wall at slot 20, the node counts as behind.
    node.engine().last_head_change = GENESIS_MS;
    std::vector<std::pair<std::uint64_t, Bytes>> requests;
    // Frames are read when each receive starts, so each request is stamped with the simulated time
    // of the loop turn that follows its sending.
    node.on_receive = [&] {
        for (Bytes& f : node.h.frames()) {
            if (f.at(0) == pelun_pos::net::KIND_GET_BLOCKS) requests.emplace_back(clock.now(), std::move(f));
        }
    };
    ASSERT_TRUE(node.run(30, clock.join()).ok());
    ASSERT_GE(requests.size(), 3u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_GT(requests[i].first - requests[i - 1].first, 2 * SLOT_MS);
        // The upper bound allows one of the loop's longest waits on top of the two slot lengths,
        // since a request can only go out when a wait ends.
        EXPECT_LE(requests[i].first - requests[i - 1].first, 2 * SLOT_MS + eng::MAX_WAIT_MS);
    }
    // Behind with sync not wanted and no orphans: from the head slot itself.
    EXPECT_EQ(requests[0].second, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(EngineLoopTiming, SyncStartSlotTable) {
    struct Case {
        const char* name;
        std::uint64_t head;
        bool wanted;
        std::vector<std::uint64_t> orphans;
        std::optional<std::uint64_t> finalized_block_slot;
        std::uint64_t want;
    };
    // The expected values trace as follows. A wanted sync backs off 64 slots from the head (500 →
    // 436, 40 → 0). With orphans it backs off 64 from the lower of the head and the lowest
    // orphan's slot minus one (250 → 249 → 185; 900 → 500 → 436; 0 → 0). The finalized block's
    // slot raises the result (480) but never lowers it (100).
    const std::vector<Case> cases = {
        {"nothing missing", 500, false, {}, std::nullopt, 500},
        {"sync wanted", 500, true, {}, std::nullopt, 436},
        {"sync wanted near genesis", 40, true, {}, std::nullopt, 0},
        {"orphans below the head", 500, false, {300, 250, 400}, std::nullopt, 185},
        {"orphans above the head", 500, false, {900}, std::nullopt, 436},
        {"orphan at slot 0 side", 500, false, {0}, std::nullopt, 0},
        {"raised to the finalized block", 500, true, {}, 480, 480},
        {"finalized block lower", 500, true, {}, 100, 436},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h(false, std::nullopt, solo_manifest());
        auto& e = *h.engine;
        tr::CommittedState s = h.genesis_state.clone();
        s.slot = c.head;
        // Canonical blocks at these slots give the finalized root an id to point at.
        for (std::uint64_t slot : {50, 100, 200, 480}) h.push_canonical(slot);
        if (c.finalized_block_slot) {
            // A root is set only when a canonical block sits exactly at the wanted slot; otherwise
            // the clone's finalized root is left as it was.
            for (const auto& [slot, id] : e.canonical) {
                if (slot == *c.finalized_block_slot) s.finality.finalized.root = id;
            }
        }
        h.set_head(std::move(s));
        e.sync_wanted = c.wanted;
        for (std::uint64_t os : c.orphans) {
            BlockEnvelope env;
            env.header.slot = os;
            // The id comes from the slot's low byte (300 → 44, 400 → 144, 900 → 132), which keeps
            // the ids distinct within each case.
            e.orphans.emplace_back(h32(static_cast<std::uint8_t>(os)), env);
        }
        EXPECT_EQ(eng::sync_after_slot(e), c.want);
    }
}

TEST(EngineLoopTiming, FinalityStallWarnedOncePerStall) {
    SimClock clock(GENESIS_MS);
    LoopNode node(clock, std::nullopt, solo_manifest());
    const std::uint64_t before = metrics::NODE.finality_stalls_total.load();
    metrics::store(metrics::NODE.last_finality_advance_unix, GENESIS_MS / 1000);
    bool moved = false;
    node.on_receive = [&] {
        // Finality moves once, at slot 150.
        if (!moved && clock.now() >= GENESIS_MS + 150 * SLOT_MS) {
            metrics::store(metrics::NODE.last_finality_advance_unix, clock.now() / 1000);
            moved = true;
        }
    };
    ASSERT_TRUE(node.run(400, clock.join()).ok());
    const auto warnings = starting(node.err, "WARNING: finalized epoch has not advanced for ");
    // Two warnings: one for the stall from genesis, and one for the stall after the advance at
    // slot 150.
    ASSERT_EQ(warnings.size(), 2u);
    // max(60, 2,000 × 128 ÷ 1,000) = 256 seconds.
    EXPECT_EQ(warnings[0], "WARNING: finalized epoch has not advanced for 257s (threshold 256s) — finality stall");
    // Indexing err[1] relies on err holding only the two warnings. The second one lands 257 whole
    // seconds after the advance recorded at slot 150, the first whole second past 256.
    EXPECT_EQ(node.err[1].at_ms / 1000, (GENESIS_MS + 150 * SLOT_MS) / 1000 + 257);
    // The counter is a process-wide gauge, so only its growth during this run is compared.
    EXPECT_EQ(metrics::NODE.finality_stalls_total.load() - before, 2u);
}

TEST(EngineLoopTiming, StopLineWithEventsStillQueued) {
    SimClock clock(GENESIS_MS + 7 * SLOT_MS + 3);
    LoopNode node(clock, std::nullopt, solo_manifest());
    for (std::uint64_t i = 0; i < 4; ++i) node.deliver(far_vote_event(1000 + i));
    // The clock is already at slot 7, so the loop stops at once and prints its STOP line before
    // handling anything.
    ASSERT_TRUE(node.run(7, clock.join()).ok());
    const auto genesis_root = pelun_pos::codec::hex32(node.h.genesis_state.compute_root());
    // At epoch 0 the justified and finalized checkpoints both name the genesis id, printed in its
    // 8-character form.
    const auto zero8 = pelun_pos::codec::hex8(node.h.manifest_copy.genesis_id());
    ASSERT_EQ(node.texts(node.out),
              std::vector<std::string>{"STOP at slot 7: head slot 0, 0 blocks, state root " + genesis_root +
                                       ", justified e0 (" + zero8 + "), finalized e0 (" + zero8 + ")"});
    // Nothing was handled, so all four reservations are still counted.
    EXPECT_EQ(node.budget->in_flight.load(), 4u);
    EXPECT_EQ(node.h.reports, 0u);
}

TEST(EngineLoopTiming, NoSenderLeftEndsTheLoop) {
    SimClock clock(GENESIS_MS + 3);
    LoopNode node(clock, std::nullopt, solo_manifest());
    // Dropping the only sender leaves the receiver disconnected, so the first receive ends the
    // loop with this error.
    node.inbox.reset();
    auto r = node.run(std::nullopt, clock.join());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "network channel closed");
    EXPECT_EQ(r.error().kind, pelun::IoKind::BrokenPipe);
}

TEST(EngineLoopTiming, AnRpcReplyWhoseWaiterGaveUpIsIgnored) {
    SimClock clock(GENESIS_MS + 3);
    LoopNode node(clock, std::nullopt, solo_manifest());
    {
        auto [reply, waiter] = pelun_pos::net::reply_channel<eng::RpcOutcome>();
        auto sent = node.inbox->send(EngineEvent(
            EngineEvent::Rpc{pelun_pos::rpc::RpcRequest{pelun_pos::rpc::RpcRequest::GetBlockCount{}}, std::move(reply)}));
        ASSERT_TRUE(sent.ok());
    }  // the waiter is gone
    auto [reply, waiter] = pelun_pos::net::reply_channel<eng::RpcOutcome>();
    auto sent = node.inbox->send(EngineEvent(
        EngineEvent::Rpc{pelun_pos::rpc::RpcRequest{pelun_pos::rpc::RpcRequest::GetBlockCount{}}, std::move(reply)}));
    ASSERT_TRUE(sent.ok());
    ASSERT_TRUE(node.run(2, clock.join()).ok());
    auto answer = waiter.try_recv();
    // Getting the second answer shows the loop went on past the dead reply.
    ASSERT_TRUE(answer.ok());
    ASSERT_TRUE(answer.value().ok());
}

// ---- Transactions from the network ------------------------------------------------------------------

// Gossip meets the same admission as RPC: a transfer spending a coin of the head and its child
// spending the pending parent are accepted and sent on; a transfer of an output nobody created is
// ignored and not sent on.
TEST(EngineLoopTransactions, AGossipTransferOfAnOutputNobodyCreatedIsIgnoredAndNotSentOn) {
    SimClock clock(GENESIS_MS + 3);
    LoopNode node(clock, std::nullopt, solo_manifest());
    const auto parent = transfer({.inputs = {wallet_coin(node.h.manifest_copy, 0, 0)}});
    // The child spends output 0 of the parent, which exists only in the mempool once the parent is
    // admitted.
    const auto child = transfer({.inputs = {{parent.txid(), 0}}, .tip = 2});
    const auto made_up = transfer({.inputs = {{h32(0xD1), 0}}, .tip = 3});
    // Each origin pairs a 16-byte message id filled with n with a peer id derived from a 32-byte
    // key filled with n, so a report can be matched to its message by n.
    auto origin = [](std::uint8_t n) {
        return pelun_pos::net::GossipOrigin{
            Bytes(16, n), libp2p::PeerId::from_public_key(libp2p::PublicKey{libp2p::KeyType::Ed25519, Bytes(32, n)})};
    };
    node.deliver(NetEvent{NetEvent::Transaction{parent, origin(1)}});
    // The made-up transfer sits between parent and child, so its rejection must not stop the child
    // from being admitted.
    node.deliver(NetEvent{NetEvent::Transaction{made_up, origin(2)}});
    node.deliver(NetEvent{NetEvent::Transaction{child, origin(3)}});
    ASSERT_TRUE(node.run(1, clock.join()).ok());

    std::vector<std::pair<Bytes, std::uint8_t>> reports;
    std::vector<Bytes> frames;
    while (auto c = node.h.commands->try_recv()) {
        if (auto* r = std::get_if<pelun_pos::p2p::Command::Report>(&c->v)) reports.emplace_back(r->message_id, r->verdict);
        if (auto* b = std::get_if<pelun_pos::p2p::Command::Broadcast>(&c->v)) frames.push_back(b->frame);
    }
    // Messages 1 and 3 get verdict 0 and message 2 gets verdict 1, in delivery order.
    EXPECT_EQ(reports, (std::vector<std::pair<Bytes, std::uint8_t>>{{Bytes(16, 1), 0}, {Bytes(16, 2), 1}, {Bytes(16, 3), 0}}));
    // Only the admitted parent and child are sent on, in that order, byte for byte as hand-built
    // frames.
    EXPECT_EQ(frames, (std::vector<Bytes>{tx_frame_by_hand(parent), tx_frame_by_hand(child)}));
    // The child is admitted on top of its pending parent, giving two entries.
    EXPECT_EQ(node.engine().mempool.size(), 2u);
}

// ---- The queue budget -------------------------------------------------------------------------------

TEST(EngineLoopBudget, ABatchGivesItsShareBackAfterTheGaugesCopiedIt) {
    SimClock clock(GENESIS_MS + 3);
    LoopNode node(clock, std::nullopt, solo_manifest());
    std::uint64_t bytes = 0;
    for (std::uint64_t i = 0; i < 5; ++i) {
        NetEvent ev = far_vote_event(2000 + i);
        // The total is summed with the same measure the budget reserves with, so it can be
        // compared with the gauge.
        bytes += pelun_pos::net::queued_bytes(ev);
        node.deliver(std::move(ev));
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> after_batches;
    // on_receive runs before each try_recv, so entry 0 records the budget before the first batch;
    // only the later entries must be zero.
    node.on_receive = [&] {
        after_batches.emplace_back(node.budget->in_flight.load(), node.budget->bytes.load());
    };
    ASSERT_TRUE(node.run(1, clock.join()).ok());
    // The gauges hold the batch's full share, so they were copied before the share was given back.
    EXPECT_EQ(metrics::NODE.net_queue_inflight.load(), 5u);
    EXPECT_EQ(metrics::NODE.net_queue_bytes.load(), bytes);
    for (std::size_t i = 1; i < after_batches.size(); ++i) {
        EXPECT_EQ(after_batches[i], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    }
    EXPECT_EQ(node.h.reports, 0u);  // no origin, no report
}

}  // namespace
}  // namespace engine_test
