/*
 * Drives the node by wall-clock time. Each pass of run_loop derives the wall slot from genesis and
 * slot length, runs the duties, asks for blocks when sync is wanted or the head lags, writes the
 * gauges, then waits on the inbox and handles a whole batch. LoopLocal carries the last attested,
 * proposed and sync moments between passes, so attesting and proposing each run at most once per
 * wall slot. The vote signatures of a batch are preverified together before any of its events is
 * handled. sync_after_slot supplies the start slot of each get-blocks request.
 */
#include "pelun-pos-node/src/engine/loop.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/duties.hpp"
#include "pelun-pos-node/src/engine/evidence.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/mempool.hpp"
#include "pelun-pos-node/src/engine/reject_lines.hpp"
#include "pelun-pos-node/src/engine/rpc_answers.hpp"
#include "pelun-pos-node/src/engine/votes.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"
#include "pelun-pos-node/src/net/frames.hpp"

namespace pelun_pos::engine {

using pelun::sat_add;
using pelun::sat_sub;

LoopWaits LoopWaits::standard() {
    LoopWaits w;
    w.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    w.receive = [](net::Receiver<EngineEvent>& inbox, std::chrono::nanoseconds timeout) {
        return inbox.recv_timeout(timeout);
    };
    return w;
}

std::uint64_t sync_after_slot(const Engine& e) {
    const CommittedState& head = *e.state.current;
    // 1. Nothing missing.
    if (!e.sync_wanted && e.orphans.empty()) return head.slot;
    // 2. Back from the head or from below the lowest orphan.
    std::uint64_t b = head.slot;
    // Example: head slot 500 with orphans at slots 300 and 420 gives a lowest of 300 and b of 299.
    // The request then starts at 235 (299 less 64), unless the finalized block sits higher.
    if (!e.orphans.empty()) {
        std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
        for (const auto& [id, env] : e.orphans) lowest = std::min(lowest, env.header.slot);
        // sat_sub turns an orphan at slot 0 into 0 instead of wrapping.
        b = std::min(b, sat_sub(lowest, std::uint64_t{1}));
    }
    std::uint64_t from = sat_sub(b, SYNC_BACK_SLOTS);
    // 3. Never below the finalized checkpoint's block.
    const Hash32& fin = head.finality.finalized.root;
    // Searches canonical from its highest entry down for the finalized root, taking that entry's
    // key as the floor. If the root is not found, from stays as computed.
    for (auto it = e.canonical.rbegin(); it != e.canonical.rend(); ++it) {
        if (it->second == fin) {
            from = std::max(from, it->first);
            break;
        }
    }
    return from;
}

namespace {

// What the loop keeps between passes.
struct LoopLocal {
    std::uint64_t last_attested = 0;
    std::uint64_t last_proposed = 0;
    std::uint64_t last_sync = 0;  // now_ms of the last get-blocks request
    // The wall slot of the last free-space reading; it is empty before the first pass.
    std::optional<std::uint64_t> last_free_space_slot;
    // Whether the previous pass was over the stall threshold, so the warning fires only when the
    // threshold is crossed.
    bool stalled_before = false;
};

// Copies head, peer, counter and manifest values into the process-wide NODE gauges. Only the
// filesystem query is conditional.
void write_gauges(Engine& e, std::uint64_t now, std::uint64_t wall, bool syncing, bool new_free_space) {
    auto& m = metrics::NODE;
    const CommittedState& head = *e.state.current;
    metrics::store(m.heartbeat_unix, now / 1000);
    metrics::store(m.head_slot, head.slot);
    metrics::store(m.wall_slot, wall);
    metrics::store(m.behind_by_slots, sat_sub(wall, head.slot));
    metrics::store(m.finalized_epoch, head.finality.finalized.epoch);
    metrics::store(m.justified_epoch, head.finality.justified.epoch);
    metrics::store(m.mempool_size, e.mempool.size());
    metrics::store(m.is_syncing, syncing ? 1 : 0);
    const PeerCounts peers = e.net.peer_counts();
    // A missing count for either kind of peer counts as zero, and the total saturates.
    const std::uint64_t devnet = peers.devnet.value_or(0);
    const std::uint64_t p2p = peers.libp2p.value_or(0);
    metrics::store(m.peer_count, sat_add(devnet, p2p));
    metrics::store(m.peer_count_devnet, devnet);
    metrics::store(m.peer_count_p2p, p2p);
    metrics::store(m.finality_rewinds_refused_total, e.refused_rewinds.value);
    metrics::store(m.genesis_unix, e.manifest.genesis_time_ms / 1000);
    // The slot length is shown in whole seconds, at least 1, so a slot shorter than a second does
    // not report 0.
    metrics::store(m.slot_secs, std::max<std::uint64_t>(1, e.manifest.slot_ms / 1000));
    metrics::store(m.last_applied_unix, e.last_head_change / 1000);
    metrics::store(m.blocks_parked, sat_add(e.orphans.size(), e.parked_conflicts.size()));
    if (new_free_space) metrics::store(m.data_dir_fs_free_bytes, metrics::fs_free_bytes(e.store.dir()));
}

// Each atomic is loaded separately, so the five values need not come from one single moment.
void copy_queue_gauges(const net::QueueBudget& b) {
    auto& m = metrics::NODE;
    metrics::store(m.net_queue_inflight, b.in_flight.load());
    metrics::store(m.net_queue_bytes, b.bytes.load());
    metrics::store(m.net_shed_blocks_total, b.shed_blocks.load());
    metrics::store(m.net_shed_attestations_total, b.shed_attestations.load());
    metrics::store(m.net_shed_transactions_total, b.shed_transactions.load());
}

// Handles one network event after its budget share was given back.
void handle_net(Engine& e, net::NetEvent& ev, std::uint64_t wall,
                const pelun_pos_committee::attestation::SignatureVerifier& verifier) {
    // The verdict starts at 1. An ingest verdict passes through as its enum value: Accepted 0,
    // Ignored 1, Rejected 2.
    std::uint8_t verdict = 1;
    std::visit(
        [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, net::NetEvent::Block>) {
                const JudgingFrom sender(e, x.origin);
                verdict = static_cast<std::uint8_t>(ingest_from_judged(e, std::move(x.envelope), IngestSource::Network));
            } else if constexpr (std::is_same_v<T, net::NetEvent::Transaction>) {
                // Any Ok maps to 0, including a transaction that was already pending. Any refusal
                // maps to 1.
                verdict = on_transaction(e, std::move(x.tx)) ? 0 : 1;
            } else {
                const JudgingFrom sender(e, x.origin);
                verdict = on_gossip_attestation(e, x.attestation, wall, verifier);
            }
        },
        ev.v);
    // Every event reports exactly one verdict for its origin, whichever branch ran.
    e.net.report(ev.origin(), verdict);
}

}  // namespace

pelun::Result<pelun::Unit, pelun::IoError> run_loop(Engine& e, LoopInputs in) {
    const std::uint64_t slot_ms = std::max<std::uint64_t>(1, e.manifest.slot_ms);
    const std::uint64_t genesis = e.manifest.genesis_time_ms;
    // The stall threshold is 128 slot lengths in seconds, at least 60. Example: slot_ms 12000
    // gives 1536 s, while slot_ms 200 gives 25 s, which is raised to 60.
    const std::uint64_t stall_threshold = std::max<std::uint64_t>(60, pelun::sat_mul(slot_ms, std::uint64_t{128}) / 1000);
    const std::uint64_t two_slots = pelun::sat_mul(std::uint64_t{2}, slot_ms);
    // The proposal deadline is one third into the slot: 4000 ms after slot start with 12000 ms
    // slots.
    const std::uint64_t third = slot_ms / 3;

    LoopLocal l;
    // Both duty marks start at the head slot, so duties run only for wall slots after the head
    // that start-up left.
    l.last_attested = l.last_proposed = e.state.current->slot;

    for (;;) {
        // 1. Clock; before genesis only sleeping.
        const std::uint64_t now = e.now_ms();
        // Before genesis the loop only sleeps, at most 200 ms at a time, and handles no events.
        if (now < genesis) {
            in.waits.sleep(std::chrono::milliseconds(std::min(genesis - now, PRE_GENESIS_SLEEP_MS)));
            continue;
        }
        // Example: genesis 1,000,000 ms, slot_ms 12000 and now 1,030,500 give wall 2 and
        // slot_start 1,024,000.
        const std::uint64_t wall = (now - genesis) / slot_ms;
        const std::uint64_t slot_start = wall * slot_ms + genesis;
        // 2. New slot.
        if (wall != e.current_slot) {
            e.current_slot = wall;
            // The attestation pool is pruned once per new wall slot, not on every pass.
            e.attestations.prune(wall);
        }
        // 3. Stop.
        if (in.stop_at_slot && wall >= *in.stop_at_slot) {
            const CommittedState& head = *e.state.current;
            // The block count is canonical's size less one, or 0 when canonical is empty.
            e.output.out(fmt::format(
                "STOP at slot {}: head slot {}, {} blocks, state root {}, justified e{} ({}), finalized e{} ({})",
                *in.stop_at_slot, head.slot, e.canonical.empty() ? 0 : e.canonical.size() - 1,
                codec::hex32(head.compute_root()), head.finality.justified.epoch, codec::hex8(head.finality.justified.root),
                head.finality.finalized.epoch, codec::hex8(head.finality.finalized.root)));
            return pelun::Unit{};
        }
        // 4. Duties, after two slot lengths.
        const std::uint64_t epoch = wall / 32;
        const std::uint64_t deadline = sat_add(slot_start, third);
        // Duties wait until two slot lengths have passed since start-up, measured on the engine
        // clock.
        if (sat_sub(now, e.started_at) >= two_slots) {
            if (wall > l.last_attested) {
                // Lifecycle upkeep runs once per wall slot, just before that slot's attestation.
                maintain_validator_lifecycle(e, epoch);
                attest(e, wall);
                l.last_attested = wall;
            }
            // A proposal is made once per slot, at any moment from the deadline to the slot's end.
            // A pass that wakes late in the slot still proposes.
            if (now >= deadline && wall > l.last_proposed) {
                propose(e, wall);
                l.last_proposed = wall;
            }
        }
        // 5. Sync.
        const bool behind = sat_add(e.state.current->slot, std::uint64_t{1}) < wall && sat_sub(now, e.last_head_change) > two_slots;
        // Behind means the head is more than one slot short of wall and has not changed for two
        // slot lengths. Requests, whether wanted or behind, go out more than two slot lengths
        // apart. last_sync starts at 0, so the first request can go out at once.
        if ((e.sync_wanted || behind) && sat_sub(now, l.last_sync) > two_slots) {
            e.net.broadcast(net::get_blocks_frame(sync_after_slot(e)));
            // Clearing the flag is enough: while orphans remain, sync_after_slot still reaches
            // back below them.
            e.sync_wanted = false;
            l.last_sync = now;
        }
        // 6. Gauges.
        const bool new_free_space = !l.last_free_space_slot || *l.last_free_space_slot != wall;
        // Free space is read on the first pass and then once per wall slot.
        if (new_free_space) l.last_free_space_slot = wall;
        // The syncing gauge shows behind, or a wish that is still unsent because requests are
        // being spaced out.
        write_gauges(e, now, wall, behind || e.sync_wanted, new_free_space);
        flush_reject_lines(e);
        // 7. Finality stall.
        const std::uint64_t stalled = sat_sub(now / 1000, metrics::NODE.last_finality_advance_unix.load());
        const bool over = stalled > stall_threshold;
        // The counter and warning fire once per crossing. Staying over adds nothing until the
        // stall clears and then returns.
        if (over && !l.stalled_before) {
            metrics::raise(metrics::NODE.finality_stalls_total);
            e.output.err(fmt::format("WARNING: finalized epoch has not advanced for {}s (threshold {}s) — finality stall",
                                     stalled, stall_threshold));
        }
        l.stalled_before = over;
        // 8. Wait for the proposal deadline or the next slot, at most 500 ms.
        const std::uint64_t next_start = sat_add(slot_start, slot_ms);
        // Wakes at the deadline while this slot's proposal is still due, otherwise at the next
        // slot start. fresh re-reads the clock because the work above took time. A target already
        // passed waits 1 ms rather than 0.
        const std::uint64_t until = (deadline > now && wall > l.last_proposed) ? deadline : next_start;
        const std::uint64_t fresh = e.now_ms();
        const std::uint64_t wait_ms = until > fresh ? std::min(until - fresh, MAX_WAIT_MS) : 1;
        auto first = in.waits.receive(in.inbox, std::chrono::milliseconds(wait_ms));
        if (!first) {
            // Disconnected ends the loop with a broken-pipe error, while a timeout simply starts
            // the next pass.
            if (first.error() == net::RecvError::Disconnected) {
                return pelun::Err(pelun::IoError{pelun::IoKind::BrokenPipe, "network channel closed"});
            }
            continue;
        }
        std::vector<EngineEvent> batch;
        batch.push_back(std::move(first).value());
        // After the first event, the inbox is drained without waiting until try_recv reports
        // nothing.
        for (;;) {
            auto more = in.inbox.try_recv();
            if (!more) break;
            batch.push_back(std::move(more).value());
        }
        // 9. The queue gauges, before any event of the batch is released.
        copy_queue_gauges(*in.budget);
        // The batch's vote signatures, checked on the workers first.
        std::vector<const Attestation*> votes;
        // The pointers point into batch, which is not resized while they are used. Handlers check
        // votes through a verifier built over pre.passed.
        for (const auto& ev : batch) {
            if (const auto* n = std::get_if<EngineEvent::Net>(&ev.v)) {
                if (const auto* a = std::get_if<net::NetEvent::Attestation>(&n->event.v)) votes.push_back(&a->attestation);
            }
        }
        const PreverifiedVotes pre = preverify_votes(e, votes, wall);
        const PreverifiedVerifier verifier{&pre.passed};
        // 10. Each event to its end.
        for (auto& ev : batch) {
            if (auto* n = std::get_if<EngineEvent::Net>(&ev.v)) {
                // The budget share is returned before the event is handled.
                in.budget->release(n->event);
                handle_net(e, n->event, wall, verifier);
            } else {
                auto& call = std::get<EngineEvent::Rpc>(ev.v);
                // RPC requests are served in batch order, interleaved with network events. A reply
                // that cannot be delivered is dropped.
                RpcOutcome outcome = serve_rpc(e, std::move(call.request));
                (void)call.reply.send(std::move(outcome));  // the caller may have given up
            }
        }
    }
}

}  // namespace pelun_pos::engine
