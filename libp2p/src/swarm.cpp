/*
 * Owns the TCP listeners and dials and upgrades each raw connection to Noise and then Yamux
 * through multistream negotiation; the dialer proposes lazily. Established connections are tracked
 * by id in conns_ and by peer in by_peer_. Each new connection is identified by opening an
 * identify stream, and streams the remote opens are negotiated against identify plus the handlers'
 * protocols and passed to the handler that registered the protocol. Limits apply at accept
 * (pending incoming), dial (pending outgoing) and after the upgrade (established counts), and
 * outcomes go out through events_. Objects come from create, because the coroutines hold
 * shared_from_this. An idle loop refreshes interface addresses and closes idle sessions until
 * shutdown.
 */
#include "libp2p/src/swarm.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sodium.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "libp2p/src/multistream.hpp"

namespace libp2p {

using pelun::Bytes;
using pelun::Err;
using pelun::Unit;
using tcp = asio::ip::tcp;

namespace {

// Reads the whole file as bytes; failing to open gives the path and the errno text, a failed read
// the path alone.
pelun::Result<std::string, std::string> read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return Err{"cannot read " + path + ": " + std::strerror(errno)};
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return Err{"cannot read " + path};
    return ss.str();
}

// Keeps the IP and port only; the result carries no peer id.
Multiaddr to_multiaddr(const tcp::endpoint& ep) {
    return Multiaddr::from_ip_port(ep.address().to_string(), ep.port());
}

// Out of descriptors (the process's or the system's) or of kernel memory.
bool resources_exhausted(const asio::error_code& ec) {
    // Only system-category codes can mean exhaustion; errors from other categories are never
    // treated so.
    if (ec.category() != asio::system_category()) return false;
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Calls `f` once when the timer expires before it is cancelled.
std::shared_ptr<asio::steady_timer> deadline(const asio::any_io_executor& ex, std::chrono::milliseconds d,
                                             std::function<void()> f) {
    // Destroying an asio timer cancels its wait, and this handler does not hold the timer, so
    // callers must keep the returned pointer for the deadline to stay armed; cancel() keeps f from
    // running.
    auto t = std::make_shared<asio::steady_timer>(ex, d);
    t->async_wait([f = std::move(f)](const asio::error_code& ec) {
        if (!ec) f();
    });
    return t;
}

}  // namespace

pelun::Result<std::shared_ptr<Swarm>, std::string> Swarm::create(asio::io_context& io, Ed25519Keypair identity,
                                                                  SwarmConfig cfg) {
    // Until libsodium is initialised it runs its portable code: ChaCha20-Poly1305, which carries
    // every byte of every connection, is then several times slower than the vectorised code.
    if (sodium_init() < 0) return Err{std::string("libsodium cannot be initialised")};
    auto rc = read_text(cfg.resolv_conf);
    if (!rc) return Err{rc.error()};
    auto hosts = read_text(cfg.hosts_file);
    if (!hosts) return Err{hosts.error()};
    std::shared_ptr<Swarm> s(new Swarm(io, std::move(identity), std::move(cfg)));
    std::istringstream in(*hosts);
    std::string line;
    while (std::getline(in, line)) {
        if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
        std::istringstream ls(line);
        std::string ip, name;
        if (!(ls >> ip)) continue;
        asio::error_code ec;
        auto addr = asio::ip::make_address(ip, ec);
        if (ec) continue;
        while (ls >> name) s->hosts_.emplace(name, addr);
    }
    s->idle_timer_ = std::make_shared<asio::steady_timer>(s->ex_);
    // The loop ticks at most every 5 s: idle_timeout 2 s gives 2 s ticks, 60 s gives 5 s ticks, so
    // an idle connection closes within one period after idle_timeout.
    auto period = std::min<std::chrono::milliseconds>(s->cfg_.idle_timeout, std::chrono::milliseconds(5000));
    // idle_loop gets only a weak pointer, so it does not keep the Swarm alive; the timer is kept
    // so that shutdown can cancel it.
    asio::co_spawn(s->ex_, idle_loop(s, s->idle_timer_, period), asio::detached);
    return s;
}

Swarm::Swarm(asio::io_context& io, Ed25519Keypair identity, SwarmConfig cfg)
    : ex_(io.get_executor()), identity_(std::move(identity)),
      local_id_(PeerId::from_public_key(identity_.public_key())), cfg_(std::move(cfg)), events_(ex_) {}

// shutdown is idempotent through shut_, so an earlier explicit call makes this one do nothing.
Swarm::~Swarm() { shutdown(); }

void Swarm::shutdown() {
    if (shut_) return;
    shut_ = true;
    asio::error_code ec;
    for (auto& [id, l] : listeners_) l.acceptor->close(ec);
    listeners_.clear();
    std::vector<std::shared_ptr<YamuxSession>> sessions;
    // Sessions are gathered before any is closed, so conns_ is not being iterated if a close ends
    // up in on_connection_closed, which erases from it.
    for (auto& [id, c] : conns_) sessions.push_back(c.session);
    for (auto& s : sessions) s->close();
    if (idle_timer_) idle_timer_->cancel();
}

pelun::Result<ConnectionLimits, std::string> limits_from_max_peers(std::uint64_t n) {
    // The cap keeps established_total, twice n, within 32 bits: 2 × 2147483647 = 4294967294.
    if (n > 0x7fffffffu) return Err{"max_peers " + std::to_string(n) + " is above 2147483647"};
    auto n32 = static_cast<std::uint32_t>(n);
    ConnectionLimits l;
    l.pending_incoming = n32;
    // E.g. n = 50 gives 50 pending incoming, 50 pending outgoing, 50 established incoming and 100
    // in total; pending outgoing is never below 1.
    l.pending_outgoing = std::max<std::uint32_t>(n32, 1);
    l.established_incoming = n32;
    l.established_total = 2 * n32;
    return l;
}

// ---- handlers ----

void Swarm::add_handler(std::shared_ptr<ProtocolHandler> h) {
    // attach runs before the protocols are read; a later handler with the same protocol takes it
    // over in by_protocol_, while handlers_ keeps every handler for connection events.
    h->attach(*this);
    for (const auto& p : h->protocols()) by_protocol_[p] = h;
    handlers_.push_back(std::move(h));
}

std::shared_ptr<RequestResponse> Swarm::add_request_response(RequestResponseConfig cfg,
                                                             std::shared_ptr<RequestResponseCodec> codec) {
    // The sink holds the Swarm weakly, so a handler that the Swarm owns does not keep it alive;
    // events after its destruction are dropped.
    std::weak_ptr<Swarm> w = shared_from_this();
    auto rr = std::make_shared<RequestResponse>(std::move(cfg), std::move(codec), [w](SwarmEvent e) {
        if (auto s = w.lock()) s->emit(std::move(e));
    });
    add_handler(rr);
    return rr;
}

std::vector<std::string> Swarm::supported_protocols() const {
    // Identify is always offered first, as the Swarm answers it itself; the rest are
    // by_protocol_'s keys in map order.
    std::vector<std::string> out{kIdentifyProtocol};
    for (const auto& [p, h] : by_protocol_) out.push_back(p);
    return out;
}

// ---- listening ----

pelun::Result<ListenerId, std::string> Swarm::listen(const Multiaddr& addr) {
    auto t = tcp_target(addr);
    // Only TCP over a literal IPv4 or IPv6 address can be listened on; DNS names are refused.
    if (!t || (t->host_code != proto::IP4 && t->host_code != proto::IP6)) return Err{unsupported_multiaddr(addr)};
    asio::error_code ec;
    auto ip = asio::ip::make_address(t->host, ec);
    if (ec) return Err{unsupported_multiaddr(addr)};
    auto acc = std::make_shared<tcp::acceptor>(ex_);
    tcp::endpoint ep(ip, t->port);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    // v6_only keeps an IPv6 listener off IPv4, so separate listeners can take each family.
    if (!ec && ip.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(1024, ec);
    if (ec) return Err{ec.message()};
    // Queried after bind so that port 0 yields the port the kernel chose.
    tcp::endpoint local = acc->local_endpoint(ec);
    if (ec) return Err{ec.message()};
    ListenerId id = next_listener_++;
    Listener l{acc, {}};
    // A wildcard address is announced as every interface address of its family, on the bound port,
    // and kept current by refresh_interfaces.
    if (ip.is_unspecified()) {
        l.unspecified = true;
        l.addrs = interface_addrs(ip, local.port());
    } else {
        l.addrs.push_back(to_multiaddr(local));
    }
    // The addresses are announced before the accept loop starts.
    for (const auto& a : l.addrs) events_.push(NewListenAddr{id, a});
    listeners_.emplace(id, l);
    // The loop receives the bound address itself, which for a wildcard listener is the wildcard,
    // as the local address of its connections.
    asio::co_spawn(ex_, accept_loop(weak_from_this(), acc, to_multiaddr(local)), asio::detached);
    return id;
}

std::vector<Multiaddr> Swarm::interface_addrs(const asio::ip::address& ip, std::uint16_t port) const {
    std::vector<Multiaddr> out;
    ifaddrs* ifs = nullptr;
    // A failed interface query yields no addresses rather than an error.
    if (getifaddrs(&ifs) != 0) return out;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (ip.is_v4() && i->ifa_addr->sa_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            // s_addr is in network byte order, while address_v4 takes a host-order integer.
            out.push_back(Multiaddr::from_ip_port(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)).to_string(), port));
        } else if (ip.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), sa->sin6_addr.s6_addr, 16);
            asio::ip::address_v6 a(b);
            if (a.is_link_local()) continue;
            out.push_back(Multiaddr::from_ip_port(a.to_string(), port));
        }
    }
    freeifaddrs(ifs);
    // Sorted and deduplicated, so an address present on two interfaces is announced once.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Reports interface addresses that appeared or vanished since the last look.
void Swarm::refresh_interfaces() {
    // Only wildcard listeners change; each is compared by membership, e.g. old {A, B} and now {B,
    // C} gives NewListenAddr C and ExpiredListenAddr A.
    for (auto& [id, l] : listeners_) {
        if (!l.unspecified) continue;
        asio::error_code ec;
        auto local = l.acceptor->local_endpoint(ec);
        if (ec) continue;
        auto now = interface_addrs(local.address(), local.port());
        for (const auto& a : now)
            if (std::find(l.addrs.begin(), l.addrs.end(), a) == l.addrs.end()) events_.push(NewListenAddr{id, a});
        for (const auto& a : l.addrs)
            if (std::find(now.begin(), now.end(), a) == now.end()) events_.push(ExpiredListenAddr{id, a});
        l.addrs = std::move(now);
    }
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
    std::vector<Multiaddr> out;
    for (const auto& [id, l] : listeners_) out.insert(out.end(), l.addrs.begin(), l.addrs.end());
    return out;
}

// The Swarm is locked only after each accept completes, so a waiting accept never keeps it alive;
// the loop ends when it is gone, shut down, the acceptor closed or the accept aborted.
Task<void> Swarm::accept_loop(std::weak_ptr<Swarm> w, std::shared_ptr<tcp::acceptor> acc, Multiaddr local) {
    for (;;) {
        asio::error_code ec;
        tcp::socket sock = co_await acc->async_accept(asio::redirect_error(use_awaitable, ec));
        auto self = w.lock();
        if (!self || self->shut_ || !acc->is_open()) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            ++self->accept_failures_;
            if (resources_exhausted(ec)) {
                // The connection stays in the backlog and would fail again at once: wait for
                // descriptors or memory to come free rather than spin.
                self.reset();
                asio::steady_timer pause(acc->get_executor(), kAcceptPause);
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            }
            continue;  // or e.g. a connection reset before it was accepted
        }
        auto rep = sock.remote_endpoint(ec);
        // An endpoint that cannot be read gives an empty remote address rather than dropping the
        // connection.
        Multiaddr remote = ec ? Multiaddr{} : to_multiaddr(rep);
        // pending_in_ counts inbound_task runs that are between start and the end of their
        // upgrade; when it reaches the limit the socket is closed unupgraded.
        if (self->cfg_.limits.pending_incoming && self->pending_in_ >= *self->cfg_.limits.pending_incoming) {
            sock.close(ec);
            self->events_.push(IncomingConnectionError{local, remote, "connection limit exceeded: pending incoming"});
            continue;
        }
        auto sp = std::make_shared<tcp::socket>(std::move(sock));
        self->spawn([sp, local, remote](Swarm& s) { return s.inbound_task(std::move(*sp), local, remote); });
    }
}

// ---- upgrade ----

Task<StreamResult<SecuredConnection>> Swarm::upgrade(std::shared_ptr<TcpStream> io, bool dialer,
                                                     std::optional<PeerId> expected) {
    // The dialer writes its proposal and starts Noise without waiting; expect_lazy_answer records
    // the protocol whose answer is still to come. The listener instead negotiates fully with the
    // one protocol it offers.
    if (dialer) {
        if (auto w = co_await io->write(multistream::lazy_proposal(kNoiseProtocol)); !w) co_return Err{w.error()};
        io->expect_lazy_answer(kNoiseProtocol);
    } else {
        std::vector<std::string> ps{kNoiseProtocol};
        auto p = co_await multistream::listen(*io, ps);
        if (!p) co_return Err{p.error()};
    }
    // Inbound connections pass no expected peer id; dials pass the /p2p id from the address, if
    // any.
    auto sec = co_await noise_handshake(io, dialer, identity_, std::move(expected));
    if (!sec) co_return Err{sec.error()};
    // Yamux is negotiated the same way, now over the encrypted channel.
    if (dialer) {
        if (auto w = co_await sec->channel->write(multistream::lazy_proposal(kYamuxProtocol)); !w)
            co_return Err{w.error()};
        sec->channel->expect_lazy_answer(kYamuxProtocol);
    } else {
        std::vector<std::string> ps{kYamuxProtocol};
        auto p = co_await multistream::listen(*sec->channel, ps);
        if (!p) co_return Err{p.error()};
    }
    co_return std::move(*sec);
}

Task<void> Swarm::inbound_task(tcp::socket sock, Multiaddr local, Multiaddr remote) {
    auto self = shared_from_this();
    // Counted for the whole upgrade; the accept loop compares this count with pending_incoming.
    ++pending_in_;
    asio::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    auto io = std::make_shared<TcpStream>(std::move(sock));
    auto timed_out = std::make_shared<bool>(false);
    std::weak_ptr<TcpStream> wio = io;
    // On setup_timeout the TcpStream is reset, so the upgrade fails, and the flag turns that
    // failure into "connection set-up timed out".
    auto t = deadline(ex_, cfg_.setup_timeout, [wio, timed_out] {
        *timed_out = true;
        if (auto p = wio.lock()) p->reset();
    });
    auto r = co_await upgrade(io, false, std::nullopt);
    t->cancel();
    --pending_in_;
    // After shutdown the result is dropped with no event.
    if (shut_) co_return;
    if (!r) {
        io->reset();
        events_.push(IncomingConnectionError{local, remote,
                                             *timed_out ? "connection set-up timed out" : describe(r.error())});
        co_return;
    }
    // Checked only after the upgrade, because the per-peer limit needs the remote's PeerId.
    if (auto lim = check_established_limits(r->remote, false)) {
        io->reset();
        events_.push(IncomingConnectionError{local, remote, *lim});
        co_return;
    }
    // The remote address becomes the send-back address that identify reports as observed.
    establish(r->remote, ConnectedPoint{false, local, remote}, r->channel);
}

pelun::Result<Unit, std::string> Swarm::dial(const Multiaddr& addr) {
    auto t = tcp_target(addr);
    if (!t) return Err{unsupported_multiaddr(addr)};
    // The address is checked before shutdown, so an unsupported address reports that first.
    if (shut_) return Err{std::string("swarm is shut down")};
    if (cfg_.limits.pending_outgoing && pending_out_ >= *cfg_.limits.pending_outgoing)
        return Err{std::string("connection limit exceeded: pending outgoing")};
    auto expected = addr.p2p_peer();
    // A dial to our own id is refused before any connection is made.
    if (expected && *expected == local_id_) return Err{std::string("dial to the local peer id")};
    // Counted before spawning, so a burst of dials sees each earlier one at once; every exit of
    // dial_task gives the count back.
    ++pending_out_;
    spawn([addr, t = *t, expected](Swarm& s) { return s.dial_task(addr, t, expected); });
    return Unit{};
}

Task<pelun::Result<std::vector<tcp::endpoint>, std::string>> Swarm::resolve(const TcpTarget& t) {
    using R = pelun::Result<std::vector<tcp::endpoint>, std::string>;
    std::vector<tcp::endpoint> eps;
    // dns4 wants only IPv4 and dns6 only IPv6; other host kinds want both.
    bool want4 = t.host_code != proto::DNS6, want6 = t.host_code != proto::DNS4;
    if (t.host_code == proto::IP4 || t.host_code == proto::IP6) {
        eps.emplace_back(asio::ip::make_address(t.host), t.port);
        co_return R{eps};
    }
    auto [b, e] = hosts_.equal_range(t.host);
    for (auto it = b; it != e; ++it)
        if ((it->second.is_v4() && want4) || (it->second.is_v6() && want6)) eps.emplace_back(it->second, t.port);
    if (!eps.empty()) co_return R{eps};
    // The system resolver runs on asio's resolver thread, never on this one.
    tcp::resolver res(ex_);
    asio::error_code ec;
    auto found = co_await res.async_resolve(t.host, std::to_string(t.port), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return R{Err{"cannot resolve " + t.host + ": " + ec.message()}};
    for (const auto& r : found) {
        auto a = r.endpoint().address();
        if ((a.is_v4() && want4) || (a.is_v6() && want6)) eps.push_back(r.endpoint());
    }
    // Resolving only to addresses of the unwanted family counts as a failure.
    if (eps.empty()) co_return R{Err{"no address for " + t.host}};
    co_return R{eps};
}

Task<void> Swarm::dial_task(Multiaddr addr, TcpTarget target, std::optional<PeerId> expected) {
    auto self = shared_from_this();
    // Shared with the deadline callback, which closes the raw socket before the TcpStream exists
    // and resets the TcpStream afterwards.
    struct Setup {
        bool timed_out = false;
        std::shared_ptr<tcp::socket> sock;
        std::weak_ptr<TcpStream> io;
    };
    auto st = std::make_shared<Setup>();
    auto fail = [&](std::string why) {
        --pending_out_;
        if (!shut_)
            events_.push(OutgoingConnectionError{expected, addr, st->timed_out ? "connection set-up timed out" : why});
    };
    auto t = deadline(ex_, cfg_.setup_timeout, [st] {
        st->timed_out = true;
        asio::error_code ec;
        if (auto io = st->io.lock()) io->reset();
        else if (st->sock) st->sock->close(ec);
    });
    auto eps = co_await resolve(target);
    // A deadline that fired during resolution is reported as a set-up time-out, as fail prefers
    // the timed_out flag.
    if (!eps || st->timed_out) {
        t->cancel();
        fail(eps ? std::string("timed out") : eps.error());
        co_return;
    }
    std::string last = "no address";
    bool connected = false;
    // Endpoints are tried in order until one connects; the last error is what gets reported.
    for (const auto& ep : *eps) {
        if (st->timed_out) break;
        st->sock = std::make_shared<tcp::socket>(ex_);
        asio::error_code ec;
        // dial_from binds only endpoints of its own family, with port 0 so the kernel picks the
        // port; other endpoints connect unbound.
        if (cfg_.dial_from && cfg_.dial_from->is_v4() == ep.address().is_v4()) {
            st->sock->open(ep.protocol(), ec);
            if (!ec) st->sock->bind(tcp::endpoint(*cfg_.dial_from, 0), ec);
            if (ec) {
                last = ec.message();
                continue;
            }
        }
        co_await st->sock->async_connect(ep, asio::redirect_error(use_awaitable, ec));
        // A connect that completes just as the deadline fired still counts as failed.
        if (!ec && !st->timed_out) {
            connected = true;
            break;
        }
        last = ec ? ec.message() : "timed out";
    }
    if (!connected) {
        t->cancel();
        fail(last);
        co_return;
    }
    asio::error_code ec;
    st->sock->set_option(tcp::no_delay(true), ec);
    auto io = std::make_shared<TcpStream>(std::move(*st->sock));
    st->io = io;
    // The upgrade runs under the same setup deadline as resolution and connecting.
    auto r = co_await upgrade(io, true, expected);
    t->cancel();
    if (!r) {
        io->reset();
        fail(describe(r.error()));
        co_return;
    }
    if (auto lim = check_established_limits(r->remote, true)) {
        io->reset();
        // The error then names the peer actually reached rather than the one expected.
        expected = r->remote;
        fail(*lim);
        co_return;
    }
    --pending_out_;
    // A shutdown during set-up resets the finished connection without an event; the pending count
    // has already been given back.
    if (shut_) {
        io->reset();
        co_return;
    }
    establish(r->remote, ConnectedPoint{true, addr, addr}, r->channel);
}

// Counts the current connections by direction on each call and returns the first limit reached,
// e.g. with established_total 100 and 60 inbound plus 40 outbound any new connection is refused;
// per peer counts the peer's entries in by_peer_.
std::optional<std::string> Swarm::check_established_limits(const PeerId& peer, bool dialer) const {
    const auto& l = cfg_.limits;
    std::uint32_t in = 0, out = 0;
    for (const auto& [id, c] : conns_) (c.endpoint.dialer ? out : in)++;
    if (l.established_total && in + out >= *l.established_total) return "connection limit exceeded: established total";
    if (!dialer && l.established_incoming && in >= *l.established_incoming)
        return "connection limit exceeded: established incoming";
    if (dialer && l.established_outgoing && out >= *l.established_outgoing)
        return "connection limit exceeded: established outgoing";
    if (l.established_per_peer) {
        auto it = by_peer_.find(peer);
        if (it != by_peer_.end() && it->second.size() >= *l.established_per_peer)
            return "connection limit exceeded: established per peer";
    }
    return std::nullopt;
}

// ---- connections ----

void Swarm::establish(PeerId peer, ConnectedPoint ep, std::shared_ptr<ByteStream> channel) {
    // Ids come from next_conn_ and are not reused while this Swarm lives.
    ConnectionId id = next_conn_++;
    auto session = std::make_shared<YamuxSession>(ex_, std::move(channel), ep.dialer, cfg_.yamux, peer, id);
    std::weak_ptr<Swarm> w = shared_from_this();
    // Session callbacks hold the Swarm weakly, so a session never keeps it alive.
    session->on_inbound = [w](std::shared_ptr<YamuxStream> s) {
        if (auto sw = w.lock()) sw->on_inbound_stream(std::move(s));
    };
    session->on_closed = [w, id](std::optional<std::string> cause) {
        if (auto sw = w.lock()) sw->on_connection_closed(id, std::move(cause));
    };
    // Registered before start(), so whatever the session reports through its callbacks finds the
    // connection in conns_ and by_peer_.
    conns_.emplace(id, Connection{peer, ep, session});
    auto& list = by_peer_[peer];
    list.push_back(id);
    // n counts the peer's connections including this one, e.g. 1 for the first.
    std::size_t n = list.size();
    session->start();
    events_.push(ConnectionEstablished{peer, id, ep, n});
    // A copy of handlers_ is iterated, so a handler that adds another during the call does not
    // disturb the loop.
    for (auto& h : std::vector(handlers_)) h->on_connection_established(peer, id, n);
    // Both dialed and accepted connections identify the remote.
    spawn([id, peer](Swarm& s) { return s.identify_remote(id, peer); });
}

void Swarm::on_connection_closed(ConnectionId id, std::optional<std::string> cause) {
    auto it = conns_.find(id);
    // An unknown id is ignored, so a second close report does nothing.
    if (it == conns_.end()) return;
    Connection c = std::move(it->second);
    conns_.erase(it);
    auto& list = by_peer_[c.peer];
    std::erase(list, id);
    std::size_t n = list.size();
    // The peer's entry goes with its last connection, so num_connections and connected_peers no
    // longer show it; n is then 0.
    if (list.empty()) by_peer_.erase(c.peer);
    events_.push(ConnectionClosed{c.peer, id, c.endpoint, n, std::move(cause)});
    for (auto& h : std::vector(handlers_)) h->on_connection_closed(c.peer, id, n);
}

void Swarm::disconnect(const PeerId& peer, std::optional<std::string> cause) {
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return;
    // Iterates a copy, since a session's close may report back and change the list; removal itself
    // happens in on_connection_closed.
    for (auto id : std::vector(it->second)) {
        auto c = conns_.find(id);
        if (c != conns_.end()) c->second.session->close(cause);
    }
}

std::size_t Swarm::num_connections(const PeerId& peer) const {
    auto it = by_peer_.find(peer);
    return it == by_peer_.end() ? 0 : it->second.size();
}

std::vector<PeerId> Swarm::connected_peers() const {
    std::vector<PeerId> out;
    for (const auto& [p, ids] : by_peer_) out.push_back(p);
    return out;
}

Task<void> Swarm::idle_loop(std::weak_ptr<Swarm> w, std::shared_ptr<asio::steady_timer> timer,
                            std::chrono::milliseconds period) {
    // Each tick refreshes interface addresses, then closes sessions with no streams that have been
    // idle at least idle_timeout; they are gathered first so that closing does not change conns_
    // while it is iterated.
    for (;;) {
        timer->expires_after(period);
        asio::error_code ec;
        co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
        auto self = w.lock();
        if (!self || self->shut_) co_return;
        self->refresh_interfaces();
        auto now = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<YamuxSession>> idle;
        for (auto& [id, c] : self->conns_)
            if (c.session->num_streams() == 0 && now - c.session->idle_since() >= self->cfg_.idle_timeout)
                idle.push_back(c.session);
        for (auto& s : idle) s->close();
    }
}

// ---- streams ----

Task<StreamResult<StreamPtr>> Swarm::open_stream(const PeerId& peer, std::vector<std::string> protocols) {
    // The most recently established connection to the peer is used.
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end() || it->second.empty())
        co_return Err{StreamError{StreamError::Kind::ConnectionClosed, "no connection to " + peer.to_base58()}};
    co_return co_await open_stream_on(it->second.back(), std::move(protocols));
}

Task<StreamResult<StreamPtr>> Swarm::open_stream_on(ConnectionId c, std::vector<std::string> protocols) {
    auto self = shared_from_this();
    auto it = conns_.find(c);
    if (it == conns_.end()) co_return Err{StreamError{StreamError::Kind::ConnectionClosed, "no such connection"}};
    auto st = it->second.session->open_stream();
    if (!st) co_return Err{st.error()};
    std::shared_ptr<YamuxStream> s = *st;
    // With one protocol the proposal is written and the stream returned at once, without waiting
    // for the remote's answer; expect_lazy_answer leaves that check for later, as in
    // RequestResponse's await_lazy_answer.
    if (protocols.size() == 1) {
        auto w = co_await s->write(multistream::lazy_proposal(protocols[0]));
        if (!w) {
            s->reset();
            co_return Err{w.error()};
        }
        s->expect_lazy_answer(protocols[0]);
        s->set_protocol(protocols[0]);
        co_return StreamPtr(s);
    }
    // With several protocols the full selection runs, and the timer resets the stream if it takes
    // longer than stream_negotiation_timeout.
    auto t = deadline(ex_, cfg_.stream_negotiation_timeout, [s] { s->reset(); });
    auto p = co_await multistream::select(*s, protocols);
    t->cancel();
    if (!p) {
        s->reset();
        co_return Err{p.error()};
    }
    s->set_protocol(*p);
    co_return StreamPtr(s);
}

void Swarm::on_inbound_stream(std::shared_ptr<YamuxStream> s) {
    // Every stream the remote opens is negotiated from its first frame: the streams that carry
    // nothing are bounded here, and the handlers bound those they take over.
    if (!negotiating_.take(s->connection(), cfg_.max_negotiating_streams)) {
        // Past max_negotiating_streams on the connection the stream is reset before any
        // negotiation.
        s->reset();
        return;
    }
    spawn([st = std::move(s)](Swarm& sw) { return sw.negotiate_inbound(st); });
}

Task<void> Swarm::negotiate_inbound(std::shared_ptr<YamuxStream> s) {
    auto self = shared_from_this();
    // The negotiating count is held only while the protocol is chosen; a handler that takes over
    // applies its own limits.
    CountHeld negotiating(negotiating_, s->connection());
    auto t = deadline(ex_, cfg_.stream_negotiation_timeout, [s] { s->reset(); });
    auto protos = supported_protocols();
    auto p = co_await multistream::listen(*s, protos);
    t->cancel();
    negotiating.release();
    if (!p) {
        s->reset();
        co_return;
    }
    s->set_protocol(*p);
    // Identify is answered by the Swarm itself and never reaches a handler.
    if (*p == kIdentifyProtocol) {
        co_await identify_respond(s);
        co_return;
    }
    auto h = by_protocol_.find(*p);
    if (h == by_protocol_.end()) {
        s->reset();
        co_return;
    }
    h->second->on_inbound_stream(s);
}

// ---- identify ----

Task<void> Swarm::identify_respond(StreamPtr s) {
    auto self = shared_from_this();
    // One answer at a time per connection, until the asker has ended its side of the stream (it
    // reads the answer, then closes): a stream closed only by us stays with the connection. An
    // honest peer asks once per connection; one that opens identify streams without reading the
    // answers, or leaves them open, gets them reset rather than piled up, also after setup_timeout.
    const ConnectionId conn = s->connection();
    // Limit 1: a second identify stream on the same connection is reset while one is still being
    // answered.
    if (!identify_answering_.take(conn, 1)) {
        s->reset();
        co_return;
    }
    // Held for the whole coroutine, through the wait for the asker's end.
    CountHeld answering(identify_answering_, conn);
    IdentifyInfo info;
    info.public_key = identity_.public_key();
    info.protocol_version = cfg_.protocol_version;
    info.agent_version = cfg_.agent_version;
    info.listen_addrs = listen_addresses();
    info.protocols = supported_protocols();
    auto c = conns_.find(conn);
    // The observed address is where we see the remote, without its /p2p part; it is left unset if
    // the connection is already gone.
    if (c != conns_.end()) info.observed_addr = c->second.endpoint.send_back.without_p2p();
    Bytes msg = encode_identify(info);
    auto t = deadline(ex_, cfg_.setup_timeout, [s] { s->reset(); });
    auto w = co_await s->write_length_prefixed(msg);
    if (w) w = co_await s->close_write();
    bool ended = false;
    if (w) {
        // Reading one byte yields empty only at the asker's clean end; data or an error leaves
        // ended false and the stream is reset.
        auto end = co_await s->read_some(1);
        ended = end && end->empty();
    }
    t->cancel();
    if (!ended) s->reset();
}

Task<void> Swarm::identify_remote(ConnectionId id, PeerId peer) {
    auto self = shared_from_this();
    std::vector<std::string> ps{kIdentifyProtocol};
    // One protocol, so the stream is negotiated lazily.
    auto st = co_await open_stream_on(id, std::move(ps));
    if (!st) co_return;
    StreamPtr s = *st;
    auto t = deadline(ex_, cfg_.setup_timeout, [s] { s->reset(); });
    // The asker sends nothing, so its writing side closes at once.
    auto w = co_await s->close_write();
    StreamResult<Bytes> msg = Err{StreamError{StreamError::Kind::Io, ""}};
    if (w) msg = co_await s->read_length_prefixed(kMaxIdentifyMessage);
    if (!w) msg = Err{w.error()};
    if (!msg) {
        t->cancel();
        s->reset();
        // Errors caused by the connection closing are not reported, as the connection is already
        // gone.
        if (msg.error().kind != StreamError::Kind::ConnectionClosed)
            events_.push(IdentifyError{peer, id, describe(msg.error())});
        co_return;
    }
    auto end = co_await s->read_some(1);  // the responder closes after its message
    t->cancel();
    // A responder that sends more or fails to end has its stream reset, but the message already
    // read is still decoded.
    if (!end || !end->empty()) s->reset();
    auto info = decode_identify(*msg);
    if (!info) {
        events_.push(IdentifyError{peer, id, info.error()});
        co_return;
    }
    // An identify message whose key does not match the peer's id is reported as an error and never
    // delivered.
    if (!peer.matches(info->public_key)) {
        events_.push(IdentifyError{peer, id, "identify: public key does not match the peer id"});
        co_return;
    }
    events_.push(IdentifyReceived{peer, id, std::move(*info)});
}

}  // namespace libp2p
