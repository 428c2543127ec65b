/*
 * Starts and runs the development mesh's threads. The accept thread admits each socket: it prunes
 * closed peers and caps live inbound connections. It then splits the socket into a reading
 * descriptor, a descriptor kept by Connection and the writing socket held by a WriteLock, and
 * starts an inbound writer and an inbound reader. Each configured peer gets a dialer that
 * reconnects in a loop, starts an outbound reader per connection and writes its frame queue;
 * dialers holding one of the SYNC_ROLES also poll with get-blocks frames. Both writers of an
 * accepted socket take the WriteLock per frame, so their frames do not interleave.
 */
#include "pelun-pos-node/src/net/devnet.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "pelun-pos-node/src/store/store.hpp"

namespace pelun_pos::net {

namespace {

using namespace std::chrono_literals;

// An accepted socket and the lock its writer and reader take for each frame they write.
struct WriteLock {
    explicit WriteLock(Fd s) : socket(std::move(s)) {}
    std::mutex m;
    Fd socket;

    // The length-prefixed buffer is built before the lock is taken, so the lock is held only for
    // the send. False on a failed send ends the inbound writer.
    bool write_frame(pelun::ByteView frame) {
        const Bytes buf = length_prefixed(frame);
        std::lock_guard l(m);
        return send_all(socket.get(), buf).ok();
    }
};

// Starts a detached thread; false when it cannot be started (the callable and what it holds are
// dropped).
template <class F>
bool spawn(F&& f) noexcept {
    // std::thread's constructor throws when no thread can be created. The callable is then
    // destroyed and the caller sees false.
    try {
        std::thread(std::forward<F>(f)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

// A thread the mesh start needs cannot be started: the node cannot run without it.
template <class F>
void spawn_or_die(const char* name, F&& f) {
    try {
        std::thread(std::forward<F>(f)).detach();
    } catch (const std::system_error& e) {
        // _exit skips stdio flushing, so stdout is flushed by hand before the fatal line goes to
        // fd 2.
        std::fflush(stdout);
        pelun::write_line(2, fmt::format("FATAL: could not start the devnet {} thread: {}", name, e.what()));
        ::_exit(1);
    }
}

// These errno values mean descriptors or memory ran out. accept_loop sleeps on them rather than
// spinning.
bool resources_exhausted(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

Result<Unit, IoError> set_socket_timeouts(int fd) {
    // If the receive time-out fails, the send time-out is never set and that error returns.
    auto r = set_recv_timeout(fd, SOCKET_TIMEOUT);
    if (!r) return r;
    return set_send_timeout(fd, SOCKET_TIMEOUT);
}

// ---- inbound side -------------------------------------------------------------------------------

void inbound_writer(FrameReceiver& queue, WriteLock& wl, const ConnectionHalf& half) {
    const Connection& c = half.connection();
    if (c.closed.load()) return;
    for (;;) {
        // Waiting in 100 ms slices lets the writer notice `closed` soon even when nothing is
        // queued. A Timeout falls through to that check.
        auto r = queue.recv_timeout(100ms);
        if (r) {
            if (!wl.write_frame(*r)) return;
        } else if (r.error() == RecvError::Disconnected) {
            return;
        }
        if (c.closed.load()) return;
    }
}

// Answers one get-blocks request: each stored block after `after` among the frames that `known`
// holds good (none: all), as a block frame, written as it is read.
void serve_get_blocks(const std::string& dir, const std::shared_ptr<store::KnownFrames>& known, std::uint64_t after,
                      WriteLock& wl) {
    Bytes out;
    // Each block is framed by hand as a prefix of the encoding size plus one for the kind byte,
    // then KIND_BLOCK, then the encoding. For example, a 200-byte encoding gets prefix value 201.
    auto r = store::Store::blocks_after_each(dir, after, GET_BLOCKS_MAX_BLOCKS, known.get(), [&](Bytes&& enc) {
        out.clear();
        out.reserve(LENGTH_PREFIX_LEN + 1 + enc.size());
        pelun::put_u32(out, static_cast<std::uint32_t>(enc.size() + 1));
        out.push_back(KIND_BLOCK);
        pelun::put_raw(out, enc);
        // The encoding's memory is freed before the blocking send.
        enc = Bytes();
        // The lock is taken per block, so queued frames from the inbound writer can fall between
        // blocks but never inside one.
        std::lock_guard l(wl.m);
        return send_all(wl.socket.get(), out).ok();
    });
    // A store failure is logged to stderr and the reader goes on with the connection.
    if (!r) pelun::write_line(2, "net: get-blocks failed: " + r.error().message);
}

void inbound_reader(const EventSink& sink, const std::string& dir, const std::shared_ptr<store::KnownFrames>& known,
                    const Fd& reading, WriteLock& wl, const MonotonicClock& clock, FrameBudget& budget) {
    // The bucket starts full at 32 tokens and refills at 8 per second.
    RequestBucket bucket(clock());
    for (;;) {
        auto f = read_frame(reading.get(), &budget);
        if (!f) return;
        const Frame& frame = *f;
        if (frame[0] == KIND_GET_BLOCKS) {
            // Malformed or rate-limited get-blocks frames are dropped silently and the connection
            // stays open.
            if (frame.size() != GET_BLOCKS_FRAME_LEN) continue;
            if (!bucket.take(clock())) continue;
            // The 64-bit little-endian height follows the kind byte.
            serve_get_blocks(dir, known, pelun::le64(frame.data() + 1), wl);
            continue;
        }
        auto ev = decode_event(frame);
        if (!ev) continue;
        // False means the engine inbox is gone, so the reader stops.
        if (!sink(std::move(*ev))) return;
    }
}

struct AcceptShared {
    std::shared_ptr<InboundList> inbound;
    SharedU64 inbound_count;
    SharedU64 peer_count;
    EventSink sink;
    std::string data_dir;
    std::shared_ptr<store::KnownFrames> known;
    MonotonicClock clock;
    std::shared_ptr<FrameBudget> budget;  // of the partly received frames of all accepted connections
};

void prune(InboundList& list) {
    std::lock_guard l(list.m);
    auto gone = std::remove_if(list.peers.begin(), list.peers.end(), [](const InboundPeer& p) {
        auto c = p.connection.lock();
        // An expired weak pointer or a set `closed` flag marks a peer as gone.
        return !c || c->closed.load();
    });
    list.peers.erase(gone, list.peers.end());
}

void admit(Fd sock, const AcceptShared& a) {
    prune(*a.inbound);
    // The limit is read from inbound_count after pruning. A refused socket is dropped here along
    // with `sock`.
    if (a.inbound_count->load() >= MAX_INBOUND) return;
    if (!set_socket_timeouts(sock.get())) return;
    // There are two duplicates: `reading` for the reader thread and `kept`, released into
    // Connection. The original goes to the WriteLock. Any failure returns before a thread starts.
    auto reading = dup_cloexec(sock.get());
    if (!reading) return;
    auto kept = dup_cloexec(sock.get());
    if (!kept) return;
    auto conn = std::make_shared<Connection>(a.peer_count, a.inbound_count, kept->release());
    auto wl = std::make_shared<WriteLock>(std::move(sock));
    auto [queue_tx, queue_rx] = frame_queue();

    // The writer starts first, and the peer is listed only if it runs. A listed queue sender
    // therefore has a draining receiver behind it.
    bool started = spawn([queue = std::move(queue_rx), wl, half = ConnectionHalf(conn)]() mutable {
        try {
            inbound_writer(queue, *wl, half);
        } catch (...) {
        }
    });
    if (!started) return;  // the connection is closed and its counts fall back as it is dropped here

    {
        std::lock_guard l(a.inbound->m);
        a.inbound->peers.push_back(InboundPeer{std::move(queue_tx), conn});
    }

    (void)spawn([sink = a.sink, dir = a.data_dir, known = a.known, clock = a.clock, budget = a.budget,
                 reading = std::move(reading).value(), wl, half = ConnectionHalf(conn)]() mutable {
        try {
            inbound_reader(sink, dir, known, reading, *wl, clock, *budget);
        } catch (...) {
        }
    });
    // Not started: its half is gone with it, so the writer sees `closed` and ends too.
}

void accept_loop(const Fd& listener, const AcceptShared& a) {
    for (;;) {
        // Every accept failure is retried; only resource exhaustion pauses for 100 ms first.
        int s = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            if (resources_exhausted(errno)) std::this_thread::sleep_for(100ms);
            continue;
        }
        admit(Fd(s), a);
    }
}

// ---- outbound side ------------------------------------------------------------------------------

void outbound_reader(const EventSink& sink, const Fd& reading) {
    for (;;) {
        auto f = read_frame(reading.get());
        if (!f) return;
        auto ev = decode_event(*f);  // get-blocks frames give none: this side never answers them
        if (!ev) continue;
        if (!sink(std::move(*ev))) return;
    }
}

bool take_sync_role(std::atomic<std::uint64_t>& roles) {
    std::uint64_t v = roles.load();
    // For example, with both roles held v is 2, the loop is skipped and the dialer runs without
    // polling.
    while (v < SYNC_ROLES) {
        if (roles.compare_exchange_weak(v, v + 1)) return true;
    }
    return false;
}

struct DialerShared {
    std::string peer;
    SharedU64 peer_count;
    SharedU64 sync_roles;
    HeadSlot head_slot;
    EventSink sink;
};

void dialer(FrameReceiver& queue, const DialerShared& d) {
    for (;;) {
        auto connected = connect_tcp(d.peer);
        if (!connected) {
            // A failed connect retries every 300 ms until every sender of the queue is gone.
            if (queue.senders_gone()) return;  // the mesh is gone: nobody will queue again
            std::this_thread::sleep_for(300ms);
            continue;
        }
        Fd sock = std::move(connected).value();
        auto reading = dup_cloexec(sock.get());
        // A failed dup drops the socket and redials at once, with no pause.
        if (!reading) continue;
        auto kept = dup_cloexec(sock.get());
        if (!kept) continue;

        auto conn = std::make_shared<Connection>(d.peer_count, nullptr, kept->release());
        (void)set_socket_timeouts(sock.get());
        const bool reader_started =
            spawn([sink = d.sink, reading = std::move(reading).value(), half = ConnectionHalf(conn)]() mutable {
                try {
                    outbound_reader(sink, reading);
                } catch (...) {
                }
            });
        std::optional<ConnectionHalf> half;
        half.emplace(conn);
        // From here the dialer holds the connection only through its half; the outbound reader
        // holds the other.
        conn.reset();
        if (!reader_started) {
            // The reader could not start, so the connection is dropped and the dialer waits 300 ms
            // before redialling.
            sock.reset();
            half.reset();
            std::this_thread::sleep_for(300ms);
            continue;
        }

        const bool role = take_sync_role(*d.sync_roles);
        auto write = [&](pelun::ByteView frame) { return send_all(sock.get(), length_prefixed(frame)).ok(); };
        // A sync-role dialer asks for blocks after the current head as soon as it connects. A
        // failed write skips the loop and redials.
        bool ok = !role || write(get_blocks_frame(d.head_slot->load()));
        bool mesh_gone = false;
        while (ok && !half->connection().closed.load()) {
            // Each 5 s Timeout re-polls when the dialer holds a role, so an idle peer is asked
            // about every 5 s. Disconnected means the mesh is gone.
            auto r = queue.recv_timeout(5s);
            if (r) {
                ok = write(*r);
            } else if (r.error() == RecvError::Timeout) {
                if (role) ok = write(get_blocks_frame(d.head_slot->load()));
            } else {
                mesh_gone = true;
                break;
            }
        }
        // Give the connection up: the role back, the socket closed, the half dropped (which shuts
        // the connection down so the outbound reader ends).
        if (role) d.sync_roles->fetch_sub(1);
        sock.reset();
        half.reset();
        // Otherwise the loop redials at once after a lost connection.
        if (mesh_gone) return;
    }
}

}  // namespace

bool RequestBucket::take(MonoTime now) {
    // Elapsed time counts as 0 when the clock has not advanced. For example, 20 tokens and 0.5 s
    // give 20 + 8 * 0.5 = 24, and a take leaves 23. An empty bucket is full again after 4 s.
    const double elapsed = now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
    tokens_ = std::min(tokens_ + REQUEST_REFILL_PER_SECOND * elapsed, REQUEST_BUCKET_CAPACITY);
    last_refill_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

DevnetMesh start_on(Fd listener, const std::vector<std::string>& peers, const std::string& data_dir,
                    std::shared_ptr<store::KnownFrames> known, EventSink sink, HeadSlot head_slot,
                    MonotonicClock clock, std::uint64_t partial_frame_budget) {
    DevnetMesh mesh;
    // inbound_count is fresh for each mesh, while peer_count is shared with the returned mesh. One
    // FrameBudget of partial_frame_budget bytes serves every accepted reader.
    AcceptShared a{mesh.inbound, make_shared_u64(), mesh.peer_count, sink, data_dir, std::move(known),
                   std::move(clock), std::make_shared<FrameBudget>(partial_frame_budget)};
    spawn_or_die("accept", [listener = std::move(listener), a = std::move(a)]() {
        try {
            accept_loop(listener, a);
        } catch (...) {
        }
    });

    // One role counter is shared by every dialer of this mesh.
    SharedU64 sync_roles = make_shared_u64();
    for (const std::string& peer : peers) {
        auto [tx, rx] = frame_queue();
        // Outbound senders are kept in peer order; each receiver goes to its dialer.
        mesh.outbound.push_back(std::move(tx));
        DialerShared d{peer, mesh.peer_count, sync_roles, head_slot, sink};
        spawn_or_die("dialer", [queue = std::move(rx), d = std::move(d)]() mutable {
            try {
                dialer(queue, d);
            } catch (...) {
            }
        });
    }
    return mesh;
}

}  // namespace pelun_pos::net
