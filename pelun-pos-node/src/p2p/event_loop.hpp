// The event loop of the peer-to-peer thread: one item per turn from five sources (swarm events,
// the engine's commands, results of sync serving, a 10-second redial timer, received gossip
// messages), the look beginning at a random source. Gossip messages come one at a time from the
// behaviour's per-peer queues, one peer after another, so one peer's backlog does not stand before
// another peer's message. Commands become gossip publications, verdicts and block sync requests; gossip
// messages and sync responses become NetEvents for the forwarder; connection events keep the peer
// count and the dialed-address map; inbound sync requests are admitted under a per-peer bucket and a
// per-peer limit of requests in flight, their blocks chosen on the blocking pool and their answers
// written as the blocks are read there.
//
// The loop reaches the swarm only through SwarmSeam, so tests can feed it swarm events and record
// what it asks of the swarm.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/src/log_limit.hpp"
#include "libp2p/src/gossipsub/router.hpp"
#include "libp2p/src/mpsc.hpp"
#include "libp2p/src/swarm_events.hpp"
#include "pelun-pos-node/src/net/budget.hpp"
#include "pelun-pos-node/src/net/channel.hpp"
#include "pelun-pos-node/src/net/frames.hpp"
#include "pelun-pos-node/src/p2p/handle.hpp"
#include "pelun-pos-node/src/p2p/lines.hpp"
#include "pelun-pos-node/src/p2p/seeded_hash.hpp"
#include "pelun-pos-node/src/p2p/seen_blocks.hpp"
#include "pelun-pos-node/src/p2p/swarm.hpp"
#include "pelun-pos-node/src/p2p/sync.hpp"

namespace pelun_pos::p2p {

using libp2p::Multiaddr;
using libp2p::PeerId;
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

// What the loop asks of the swarm and its gossip behaviour.
class SwarmSeam {
public:
    virtual ~SwarmSeam() = default;
    // Dial by address alone; an error when the swarm refuses at once.
    virtual pelun::Result<pelun::Unit, std::string> dial(const Multiaddr& addr) = 0;
    virtual std::vector<PeerId> connected_peers() const = 0;
    // publish() of publish.hpp on the gossip behaviour.
    virtual void publish(const std::string& topic, pelun::Bytes payload, std::string_view label) = 0;
    virtual void report(const gs::MessageId& id, const PeerId& source, gs::ValidationResult verdict) = 0;
    // How a connection came about (gossip's IP colocation and outbound quota).
    virtual void note_endpoint(const PeerId& peer, bool dialer, const Multiaddr& remote) = 0;
    // The swarm's event queue: taken without waiting, or waited for.
    virtual std::optional<libp2p::SwarmEvent> try_next_event() = 0;
    virtual libp2p::Task<libp2p::SwarmEvent> next_event() = 0;
    // The next received gossip message to check (Gossipsub::next_delivery), waited for.
    virtual libp2p::Task<gs::Delivery> next_delivery() = 0;
    // Block sync: a request to a connected peer (the answer comes as a swarm event), and the answer
    // to an inbound request (false when the requester no longer waits).
    virtual void send_request(const PeerId& peer, pelun::Bytes request) = 0;
    virtual bool send_response(const libp2p::ResponseChannel& channel, pelun::Bytes response) = 0;
    // The same with an answer written as its pieces come.
    virtual bool send_response_body(const libp2p::ResponseChannel& channel,
                                    std::shared_ptr<libp2p::ResponseBody> body) = 0;
    // Runs a job on the pool for blocking work, never on the loop's thread.
    virtual void run_blocking(std::function<void()> job) = 0;
};

// The seam over a built swarm; blocking jobs go to `blocking`.
std::shared_ptr<SwarmSeam> live_seam(NodeSwarm swarm, Lines lines, BlockingRunner blocking);

// The three gossip topics, in this order.
struct Topics {
    std::string blocks = gs::g4::kBlocksTopic;
    std::string attestations = gs::g4::kAttestationsTopic;
    std::string txs = gs::g4::kTxsTopic;
};

// The admission of one inbound sync request being served; it names the requester. It is held from
// admission until the answer has been written or has failed (or nobody waits for it any more), so
// the per-peer limit covers answers being written as well as those being chosen.
struct SyncPermit {
    PeerId peer;
};

enum class SyncRefusal : std::uint8_t { RateLimited, TooManyInFlight };
const char* to_string(SyncRefusal r);

// What the sync server keeps per requesting peer: a bucket of 32 tokens refilled at 8 per second,
// and the requests being served, their blocks being chosen or their answers being written (at most 2).
struct ServingRecord {
    std::chrono::steady_clock::time_point last_refill;
    double tokens = 32.0;
    std::uint32_t in_flight = 0;
    bool gone = false;  // the peer's last connection closed while requests were in flight
};

// The freed memory at the top of a heap that the allocator keeps for the next gossip messages
// (M_TRIM_THRESHOLD, set by p2p::start) instead of giving it back after each one.
inline constexpr std::size_t KEPT_FREE_BYTES = 64 * 1024 * 1024;

// Gives free memory back to the system, once a redial period, on the loop's thread: malloc_trim(0)
// (the main heap's top and the free pages between used blocks of every arena), then the top of this
// thread's own arena, which malloc_trim leaves alone and where the messages and the sync answers of
// the loop were built. An arena's top shrinks only when a free of 64 KiB or more in it finds the top
// above the trim threshold, and its heap never reaches 64 MiB: the threshold goes to zero for one
// such free here.
void give_back_free_memory();

// An answer going back to an inbound sync request: from a serving task (with its permit: the blocks
// chosen, to be written as they are read) or a refusal (no permit: the empty list).
struct ServeResult {
    std::optional<SyncPermit> permit;
    libp2p::ResponseChannel channel;
    std::optional<SyncPlan> plan;  // a served request's blocks
};

// The event-loop record.
struct Loop {
    static constexpr auto SEEN_BLOCK_AGE = SeenBlocks::MAX_AGE;
    static constexpr std::size_t MAX_DIALED = 512;
    static constexpr std::uint32_t CHASE_PAGES = 64;
    static constexpr double BUCKET_TOKENS = 32.0;
    static constexpr double REFILL_PER_SECOND = 8.0;
    // What an answer being written holds does not depend on what its requester reads, and what a
    // connection holds for its answers does not depend on how many it carries, counted whole:
    // - an answer: its plan (48 bytes an entry, 6 KiB at most), the piece its writer is writing
    //   (SYNC_PIECE_BYTES, 32 KiB) and those read ahead, as many as the room its stream has left
    //   once that piece is written: one (32 KiB) while its connection's queue is full or its window
    //   shut, three (96 KiB) on an empty queue (sync_pieces_ahead). Its blocks are read as the
    //   writing goes (SyncAnswerBody).
    // - its connection: the yamux queue (128 KiB, and the 16 KiB frame that crossed it: 144 KiB),
    //   the block of it being written (60 KiB at most) and that block encrypted by Noise (60 KiB):
    //   264 KiB. The writer took the whole queue at once before, and Noise encrypted all of it, so
    //   a connection held three queues' worth, 432 KiB.
    // A connection with two answers (MAX_IN_FLIGHT) holds at most about 400 KiB: 264 + 2 x 70 with
    // its queue full, 120 + 2 x 134 with it empty (its answers then read three pieces ahead). So no
    // node-wide budget of answer bytes stands between peers: a requester is refused only by its own
    // bucket and in-flight limit, never for another peer's answers. With --max-peers 64, the 64
    // inbound identities strangers can be, each with two answers that it reads as fast as it can or
    // never reads (until the request time-out, 30 s, resets them), make the node hold about 25 MiB;
    // were all 128 connections of the limit such peers, about 50 MiB: within the 64 MiB of growth
    // that remote peers may cause. (Counted so, 752 KiB a connection before the queue was written by
    // blocks and the reading ahead followed the room: 61 identities that read fast took the node to
    // +62 to +70 MiB.) Whole pages held until written, as answers were before that, took up to 8 MiB
    // each: 64 identities that never read could make the node hold 1 GiB, hence the node-wide budget
    // those answers needed, which a few identities filled, and every other requester was refused.
    static constexpr std::uint32_t MAX_IN_FLIGHT = 2;
    // How far a follow-up page may start above the engine's head slot: the engine's queue holds
    // 4,096 events, and pages asked for faster than the engine takes them would overflow it (the
    // blocks shed there leave gaps that only the engine's next get-blocks, seconds later, fills).
    static constexpr std::uint64_t CHASE_LEAD = net::QueueBudget::MAX_EVENTS - 2 * SYNC_MAX_BLOCKS;
    // How long a follow-up may wait for the engine's head (the request time-out): a page far above
    // anything the engine will reach is dropped, and the engine asks again when it is behind.
    static constexpr auto CHASE_WAIT = std::chrono::seconds(30);

    net::Sender<net::NetEvent> events;
    std::filesystem::path data_dir;
    std::shared_ptr<store::KnownFrames> known_frames;  // the frames of data_dir's block log that may be served
    net::HeadSlot head_slot;
    std::unordered_map<PeerId, std::uint64_t, SeededHash> peer_best_slot;
    SeenBlocks seen_blocks;
    std::unordered_map<PeerId, std::pair<std::uint64_t, std::uint32_t>, SeededHash> chase_budget;
    std::unordered_map<Multiaddr, PeerId, SeededHash> dialed;
    std::deque<Multiaddr> dialed_order;
    std::unordered_map<PeerId, ServingRecord, SeededHash> serving;
    Topics topics;
    net::SharedU64 peer_count;
    // The monotonic clock of the seen-block cache (a seam: tests move it).
    MonoClock clock = [] { return std::chrono::steady_clock::now(); };
    // Follow-ups granted but waiting for the engine's head to come within CHASE_LEAD: the start slot
    // and when the wait began. One that has not come due within CHASE_WAIT is dropped.
    struct WaitingChase {
        std::uint64_t from = 0;
        std::chrono::steady_clock::time_point since;
    };
    std::unordered_map<PeerId, WaitingChase, SeededHash> waiting_chases;
    // How long a peer stays connected before it is settled (see settled()).
    static constexpr auto SETTLE_AFTER = std::chrono::seconds(60);

    // What the loop knows of a connected peer: when the first of its open connections was
    // established, and whether this node dialled one of them.
    struct ConnectedPeer {
        std::chrono::steady_clock::time_point since;
        bool dialled = false;
    };
    // Peers with an open connection as the swarm's events have told them: in from the first
    // ConnectionEstablished, out at the last ConnectionClosed. Events of a peer that is not here
    // (the swarm may queue a connection's last response or message after its close) create no
    // bookkeeping for it.
    std::unordered_map<PeerId, ConnectedPeer, SeededHash> connected;
    // The answer of an admitted request, by its request id (the response channel's id), from
    // admission until its permit goes back: once the serving task's result has come and the answer
    // has been written (ResponseSent), has failed (InboundFailure) or is not wanted (send_response
    // false), whichever order the two come in. A request that fails while its blocks are still being
    // chosen keeps its permit until the result comes: the task takes a thread of the pool until then.
    struct Answer {
        PeerId peer;
        bool built = false;  // the serving task's result has come
        bool ended = false;  // the swarm reported the request's end before that
    };
    std::unordered_map<libp2p::RequestId, Answer> answers;

    // True when the id was not in the seen-block cache; purges entries 30 s old or older first, and
    // (re)sets the id's instant to now.
    bool note_block(const pelun::Hash32& id);
    // Maps the address to the peer; a new address goes to the back of the order, and the oldest
    // addresses leave once more than 512 are held.
    void note_dialed(Multiaddr addr, const PeerId& peer);
    // Sends on the forwarder channel; false when its receiver is gone.
    bool emit(net::NetEvent event);
    // Whether one more follow-up page may be asked of the peer: 64 per value of the head slot, the
    // allowance renewed (and counted from 1) once the head has risen above the mark.
    bool may_chase_page(const PeerId& peer);
    // A connected peer this node has reason to trust more than an identity made in a moment: it
    // dialled one of the peer's connections (it dials only its configured peers, and not faster
    // than its redial period), or the peer has stayed connected SETTLE_AFTER. Its lines get keys a
    // host making fresh identities cannot take (LogLimiter's settled pool).
    bool settled(const PeerId& peer) const;
};

// The five sources, in the order the look goes round them.
enum class Source : std::uint8_t { Swarm = 0, Commands = 1, Serve = 2, Timer = 3, Gossip = 4 };

struct LoopOptions {
    Lines lines = Lines::standard();
    MonoClock clock = [] { return std::chrono::steady_clock::now(); };
    std::uint64_t rng_seed = 0;  // 0: drawn from the random device
    std::chrono::milliseconds redial_period{10'000};
    // Told the source of every turn before its item is handled; false ends the loop (tests).
    std::function<bool(Source)> on_turn;
    // The serve result queue; made by the loop when absent (block sync fills it).
    std::optional<std::pair<libp2p::MpscSender<ServeResult>, libp2p::MpscReceiver<ServeResult>>> serve;
};

// The loop's handlers, one item each, and its task-local state. Exposed for tests.
class EventLoop {
public:
    EventLoop(std::shared_ptr<SwarmSeam> seam, net::Sender<net::NetEvent> events, const Config& config,
              net::HeadSlot head_slot, net::SharedU64 peer_count, Lines lines, MonoClock clock);

    // The peers minus every listen address, in order, duplicates kept.
    const std::vector<Multiaddr>& dial_targets() const { return targets_; }
    // One dial per target; "p2p: dial {}: {}" when the swarm refuses at once.
    void first_dials();
    // False: the loop ends (the command queue closed).
    bool on_command(std::optional<Command> command);
    // False: the loop ends (the forwarder is gone).
    bool on_swarm_event(libp2p::SwarmEvent event);
    // A received gossip message: decoded and sent to the forwarder, or judged at once (an
    // undecodable one is rejected, one of another topic ignored). False: the loop ends (the
    // forwarder is gone).
    bool on_gossip(const gs::Delivery& d);
    // Hands the answer to the swarm. A served request's permit goes back now when nobody waits for
    // the answer any more, else at the request's ResponseSent or InboundFailure.
    void on_serve_result(ServeResult result);
    void redial_pass();
    // Sends the waiting follow-ups whose start slot the engine's head has come within CHASE_LEAD of,
    // and drops those that have waited CHASE_WAIT.
    void send_due_chases();
    bool chases_waiting() const { return !loop_.waiting_chases.empty(); }
    // Where refusals and serving tasks put their answers.
    void serve_to(libp2p::MpscSender<ServeResult> tx) { serve_tx_.emplace(std::move(tx)); }
    // Writes the reports of limited lines (of both limits) whose window has ended; when the next
    // window ends.
    std::optional<std::chrono::steady_clock::time_point> flush_lines();

    Loop& record() { return loop_; }

private:
    void on_broadcast(pelun::Bytes frame);
    void trace_line(const std::string& text) const;
    void send_sync(const PeerId& peer, std::uint64_t from);
    // A granted follow-up: sent now, or kept until the engine's head has come close enough.
    void chase(const PeerId& peer, std::uint64_t from);
    void on_get_blocks(pelun::ByteView payload);
    bool on_sync_response(const PeerId& peer, pelun::ByteView bytes);
    void admit(libp2p::InboundRequest req);
    // Hands an admitted request's answer to the swarm: false when nobody waits for it.
    bool send_answer(ServeResult& result);
    // The swarm has written the answer of the request, or given up on it.
    void on_answer_ended(libp2p::RequestId id);
    // Gives back the answer's permit, once.
    void return_permit(std::unordered_map<libp2p::RequestId, Loop::Answer>::iterator it);
    void forget(const PeerId& peer);
    // The pool of the limits of lines where a line about the peer goes.
    pelun::LogLimiter::Pool pool_of(const PeerId& peer) const {
        return loop_.settled(peer) ? pelun::LogLimiter::Pool::Settled : pelun::LogLimiter::Pool::Rest;
    }
    // Raises a connected peer's best slot to `slot`.
    void raise_best_slot(const PeerId& peer, std::uint64_t slot);

    std::shared_ptr<SwarmSeam> seam_;
    std::optional<libp2p::MpscSender<ServeResult>> serve_tx_;
    Loop loop_;
    std::vector<Multiaddr> targets_;
    Lines lines_;
    // Lines whose cause lies with a remote peer (failed inbound connections, refused requests,
    // undecodable gossip and sync answers, failed sync requests), limited per cause and per peer,
    // settled peers in keys of their own.
    pelun::LogLimiter remote_lines_;
    // The progress lines of connections ("p2p: connected", "p2p: disconnected") and their reports,
    // on standard output, limited per kind and per peer in keys of their own: a host making fresh
    // identities fills these, never the keys of the lines above, and of these never the keys of
    // settled peers (CONNECTION_LINES in the .cpp).
    pelun::LogLimiter connection_lines_;
};

// Runs the loop until the command queue closes (every Handle dropped) or the forwarder is gone.
libp2p::Task<void> run_loop(std::shared_ptr<SwarmSeam> seam, net::Sender<net::NetEvent> events, Config config,
                            libp2p::MpscReceiver<Command> commands, net::HeadSlot head_slot,
                            net::SharedU64 peer_count, LoopOptions options = {});

// The task of the peer-to-peer thread: the loop over a built swarm; at its end the swarm is shut
// down (every connection and listener closed). Nothing is printed when it ends.
libp2p::Task<void> run_swarm(NodeSwarm swarm, net::Sender<net::NetEvent> events, Config config,
                             libp2p::MpscReceiver<Command> commands, net::HeadSlot head_slot,
                             net::SharedU64 peer_count, BlockingRunner blocking, Lines lines = Lines::standard());

}  // namespace pelun_pos::p2p
