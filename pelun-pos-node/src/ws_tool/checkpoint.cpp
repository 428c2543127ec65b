// ws-checkpoint: mints the checkpoint of a finalized epoch from what running nodes answer over
// JSON-RPC, with the minimal HTTP/1.1 client the ceremony tools share.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/src/utf8.hpp"
#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/cli/cli_util.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/ws_tool/ws_tool.hpp"

namespace pelun_pos::ws_tool {

using pelun::Err;
using rpc::Json;

namespace {

// A socket closed when it goes.
struct Socket {
    // Holds -1 when the object owns no socket; `reset` and both moves keep to that, so the
    // destructor closes each descriptor at most once.
    int fd = -1;
    Socket() = default;
    explicit Socket(int f) : fd(f) {}
    // The source is left at -1 so only this object's destructor closes the descriptor.
    Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Socket& operator=(Socket&& o) noexcept {
        // Without the self-move guard, `reset` would close the descriptor and then copy back the
        // -1 it had just set.
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Connects to one address within the time-out; the errno of the failure otherwise.
int connect_one(const addrinfo& a, Socket& out) {
    // Opened non-blocking so the connect below can be bounded by `poll` instead of the system's
    // own connect time-out; `SOCK_CLOEXEC` keeps the descriptor out of any child process.
    Socket s(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
    if (s.fd < 0) return errno;
    if (::connect(s.fd, a.ai_addr, a.ai_addrlen) != 0) {
        // `EINPROGRESS` means the attempt is under way; any other errno is a failure of this
        // address at once.
        if (errno != EINPROGRESS) return errno;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(RPC_TIMEOUT_SECONDS);
        for (;;) {
            // The time left is recomputed on each pass, so a `poll` interrupted by a signal
            // retries without pushing the deadline back. It is rounded down to milliseconds, and
            // at zero or below the attempt has timed out.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return ETIMEDOUT;
            pollfd p{s.fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return ETIMEDOUT;
            break;
        }
        // Writability only says the attempt has ended; `SO_ERROR` says whether it ended connected
        // or refused.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        if (err != 0) return err;
    }
    // The socket is put back to blocking so that `rpc_call`'s `SO_RCVTIMEO` and `SO_SNDTIMEO`
    // time-outs govern the later sends and reads.
    const int flags = ::fcntl(s.fd, F_GETFL);
    if (flags >= 0) ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK);
    // Only a connected socket replaces `out`; on every failure path `s` closes its own descriptor
    // on return.
    out = std::move(s);
    return 0;
}

// Connects to "host:port" (a bracketed IPv6 address allowed), trying every resolved address in turn.
Res<Socket> connect_endpoint(const std::string& endpoint) {
    std::string host, port;
    // With brackets, "[::1]:8545" splits at "]:" into host "::1" and port "8545". Without
    // brackets, the last colon splits, so "node:8545" gives host "node".
    if (!endpoint.empty() && endpoint.front() == '[') {
        const auto close = endpoint.find("]:");
        if (close == std::string::npos) return Err(std::string("invalid socket address"));
        host = endpoint.substr(1, close - 1);
        port = endpoint.substr(close + 2);
    } else {
        const auto colon = endpoint.rfind(':');
        if (colon == std::string::npos) return Err(std::string("invalid socket address"));
        host = endpoint.substr(0, colon);
        port = endpoint.substr(colon + 1);
    }
    // The port must parse as a u16 decimal and may not carry the leading '+' that the parser
    // accepts.
    if (!parse_plus_decimal<std::uint16_t>(port) || port.front() == '+') return Err(std::string("invalid port value"));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    // For `EAI_SYSTEM` the resolver leaves the cause in errno, not in its own code.
    if (rc != 0) return Err(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    // Starts as `ECONNREFUSED` so an empty address list is still reported as a failure.
    int last = ECONNREFUSED;
    Socket s;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Addresses are tried in resolver order; the first that connects wins, and the error kept
        // is the one from the last address tried.
        last = connect_one(*a, s);
        if (last == 0) break;
    }
    ::freeaddrinfo(found);
    if (last != 0) return Err(std::string(std::strerror(last)));
    return s;
}

// `send` may take only part of the buffer, so the loop resends the rest until done. `MSG_NOSIGNAL`
// turns a closed peer into `EPIPE` in `err` instead of a SIGPIPE that would end the tool.
bool send_all(int fd, std::string_view data, int& err) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Makes one JSON-RPC call per connection. `Connection: close` makes the peer's close the end of
// the response. The body is whatever follows the header block; neither Content-Length nor chunked
// encoding is read.
Res<Json> rpc_call(std::string_view endpoint_view, std::string_view method, Json::Array params) {
    const std::string endpoint(endpoint_view);
    // The request id is fixed at 1, since each connection carries a single call.
    const std::string body = Json::obj({{"jsonrpc", Json::s("2.0")},
                                        {"id", Json::u(1)},
                                        {"method", Json::s(method)},
                                        {"params", Json::array(std::move(params))}})
                                 .to_string();
    auto sock = connect_endpoint(endpoint);
    if (!sock) return Err(fmt::format("{}: connect: {}", endpoint, sock.error()));
    const int fd = sock->fd;
    // These time-outs bound each blocking send and recv; if setting them fails, the call goes on
    // without them.
    const timeval tv{RPC_TIMEOUT_SECONDS, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    // The Host header carries the endpoint text exactly as given, port included.
    const std::string request = fmt::format(
        "POST / HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n",
        endpoint, body.size());
    int err = 0;
    if (!send_all(fd, request, err) || !send_all(fd, body, err))
        return Err(fmt::format("{}: send: {}", endpoint, std::strerror(err)));

    // Until the peer closes; a read error or time-out ends the reading with what arrived.
    std::string raw;
    char buf[65536];
    // The size cap is checked before appending, so a response is refused as soon as it would pass
    // `RPC_MAX_RESPONSE_BYTES`.
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (raw.size() + static_cast<std::size_t>(n) > RPC_MAX_RESPONSE_BYTES)
            return Err(fmt::format("{}: response larger than {} bytes", endpoint, RPC_MAX_RESPONSE_BYTES));
        raw.append(buf, static_cast<std::size_t>(n));
    }
    // The connection is closed before parsing, because all of the response has already been read.
    sock->reset();
    const std::string text = pelun::lossy_utf8(raw);

    const auto line_end = text.find("\r\n");
    if (line_end == std::string::npos) return Err(fmt::format("{}: malformed HTTP response", endpoint));
    const std::string status = text.substr(0, line_end);
    // The status line must contain " 200 ", as "HTTP/1.1 200 OK" does; otherwise the status line
    // itself becomes the error text.
    if (status.find(" 200 ") == std::string::npos) return Err(fmt::format("{}: {}", endpoint, status));
    const auto blank = text.find("\r\n\r\n", line_end);
    if (blank == std::string::npos) return Err(fmt::format("{}: response has no body", endpoint));
    std::string_view payload = std::string_view(text).substr(blank + 4);
    auto json = rpc::parse_json(payload);  // the reader skips the surrounding white space itself
    if (!json) return Err(fmt::format("{}: bad JSON: {}", endpoint, json.error()));
    // An `error` member that is present and not null wins, even if a `result` is present too.
    if (const Json* error = json->get("error"); error && !error->is_null())
        return Err(fmt::format("{}: {}: {}", endpoint, method, error->to_string()));
    const Json* result = json->get("result");
    if (!result) return Err(fmt::format("{}: {}: no result", endpoint, method));
    return *result;
}

// Derives a node's view of the block that ends `epoch`: its genesis block id, and the id, state
// root and slot of the highest block below the epoch's first slot. It refuses if the epoch is not
// finalized on that node.
Res<ChainView> view_of(std::string_view endpoint, std::uint64_t epoch) {
    auto info = rpc_call(endpoint, "getchaininfo", {});
    if (!info) return Err(info.error());
    const Json* finalized = info->get("finalized");
    if (!finalized) return Err(fmt::format("{}: getchaininfo has no `finalized`", endpoint));
    auto f_epoch = field_u64(*finalized, "epoch", "finalized");
    if (!f_epoch) return Err(f_epoch.error());
    auto f_root = field_hex32(*finalized, "root", "finalized");
    if (!f_root) return Err(f_root.error());
    // The node must have finalized at least the requested epoch; a later finalized epoch is
    // accepted too.
    if (*f_epoch < epoch) {
        return Err(fmt::format("{}: epoch {} is NOT finalized (node's finalized epoch is {}); refusing \u2014 a "
                               "checkpoint must attest a finalized epoch, never a head",
                               endpoint, epoch, *f_epoch));
    }
    auto genesis = rpc_call(endpoint, "getblockbyslot", {Json::u(0)});
    if (!genesis) return Err(genesis.error());
    auto genesis_block = field_hex32(*genesis, "block_id", "genesis block");
    if (!genesis_block) return Err(genesis_block.error());
    // Epochs from 2^59 up are refused before they are multiplied by `SLOTS_PER_EPOCH` below.
    if (epoch >= (std::uint64_t{1} << 59)) return Err(fmt::format("epoch {} overflows the slot space", epoch));

    const std::uint64_t boundary = epoch * SLOTS_PER_EPOCH;
    // Clamped at 0 so the look-back cannot wrap below slot 0 for early epochs.
    const std::uint64_t lowest = boundary < LOOK_BACK_SLOTS ? 0 : boundary - LOOK_BACK_SLOTS;
    // The search walks down from boundary-1 to `lowest`, both included. With boundary 64 and a
    // look-back of 32, it tries slots 63 down to 32.
    for (std::uint64_t s = boundary; s-- > lowest;) {
        auto block = rpc_call(endpoint, "getblockbyslot", {Json::u(s)});
        if (!block) continue;  // no block there, or any other failure: look one slot lower
        const Json* fin = block->get("finalized");
        // A `finalized` member that is missing, not a boolean, or false all refuse.
        if (!fin || !fin->as_bool() || !*fin->as_bool()) {
            return Err(fmt::format("{}: the epoch-{} boundary block (slot {}) does not report `finalized: true`; "
                                   "refusing",
                                   endpoint, epoch, s));
        }
        auto id = field_hex32(*block, "block_id", "boundary block");
        if (!id) return Err(id.error());
        auto state = field_hex32(*block, "state_root", "boundary block");
        if (!state) return Err(state.error());
        // Only when the node's finalized epoch is this very epoch can the derived block be checked
        // against its finalized root.
        if (*f_epoch == epoch && *id != *f_root) {
            return Err(fmt::format("{}: derived boundary block {} disagrees with the node's finalized root {} at the "
                                   "same epoch {} \u2014 convention drift, refusing",
                                   endpoint, codec::hex32(*id), codec::hex32(*f_root), epoch));
        }
        // The boundary slot recorded is the slot where a block was found, which lies below
        // boundary-1 when the slots above it are empty.
        return ChainView{*genesis_block, *id, *state, s};
    }
    return Err(fmt::format("{}: no block in the {} slots below slot {} \u2014 refusing to derive a checkpoint from a "
                           "chain with a gap that deep",
                           endpoint, LOOK_BACK_SLOTS, boundary));
}

// Checks the arguments, asks every endpoint for its view of the epoch, and requires all views to
// agree and to start from the manifest's genesis. It then builds the checkpoint, decodes it back
// as a check, and writes `<out>.bin` and `<out>.json`.
Res<Unit> ws_checkpoint(Args args) {
    auto genesis_path = req(args, "--genesis");
    if (!genesis_path) return Err(genesis_path.error());
    auto rpc_list = req(args, "--rpc");
    if (!rpc_list) return Err(rpc_list.error());
    std::vector<std::string> endpoints;
    // Splits --rpc at commas and drops empty pieces, so "a:1,,b:2," yields two endpoints.
    for (std::size_t start = 0;;) {
        const auto comma = rpc_list->find(',', start);
        std::string piece = rpc_list->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!piece.empty()) endpoints.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (endpoints.empty()) return Err(std::string("--rpc needs at least one <host:port>"));
    auto epoch_text = req(args, "--epoch");
    if (!epoch_text) return Err(epoch_text.error());
    const auto epoch = parse_plus_decimal<std::uint64_t>(*epoch_text);
    if (!epoch) return Err(std::string("--epoch must be an epoch number"));
    // Epoch 0 is refused here, before any node is asked.
    if (*epoch == 0) {
        return Err(std::string("epoch 0 is the genesis anchor \u2014 release-baked under the reserved signer-set id, "
                               "never published as an envelope (ws::genesis_anchor)"));
    }
    auto id_text = req(args, "--signer-set-id");
    if (!id_text) return Err(id_text.error());
    const auto set_id = parse_plus_decimal<std::uint32_t>(*id_text);
    if (!set_id) return Err(std::string("--signer-set-id must be a u32"));
    if (*set_id == 0) {
        return Err(fmt::format("signer-set id {} is reserved for the genesis anchor (ws::WS_GENESIS_SIGNER_SET_ID); "
                               "the first real arrangement is id 1 (\u00a76.1 Phase A)",
                               0));
    }
    auto prefix = req(args, "--out");
    if (!prefix) return Err(prefix.error());
    // Taken from --issued-at when given; otherwise the current wall clock in whole seconds.
    std::uint64_t issued_at = 0;
    if (auto t = arg_value(args, "--issued-at")) {
        const auto v = parse_plus_decimal<std::uint64_t>(*t);
        if (!v) return Err(std::string("--issued-at must be unix seconds"));
        issued_at = *v;
    } else {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        // A clock set before the Unix epoch is refused rather than cast to an unsigned number.
        if (since.count() < 0) return Err(std::string("second time provided was later than self"));
        issued_at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    }
    // Left zeroed unless --validator-set-root gives a value.
    Hash32 validator_set_root{};
    if (auto t = arg_value(args, "--validator-set-root")) {
        auto h = parse_hex32(*t, "--validator-set-root");
        if (!h) return Err(h.error());
        validator_set_root = *h;
    }

    // An epoch off the publication cadence only prints a note; it is not an error.
    if (*epoch % PUBLICATION_EPOCHS != 0) {
        out(fmt::format("note: epoch {} is not a publication epoch (multiples of {}); verification does not care, but "
                        "the \u00a73 cadence does\n",
                        *epoch, PUBLICATION_EPOCHS));
    }
    auto identity = manifest_identity(*genesis_path);
    if (!identity) return Err(identity.error());

    std::vector<ChainView> views;
    // Endpoints are queried in the order given, and the first one that fails ends the tool.
    for (const auto& endpoint : endpoints) {
        auto v = view_of(endpoint, *epoch);
        if (!v) return Err(v.error());
        out(fmt::format("{}: boundary slot {} block {} state {}\n", endpoint, v->boundary_slot,
                        codec::hex32(v->block_root), codec::hex32(v->state_root)));
        views.push_back(*v);
    }
    // Each view is compared whole against the first; any difference, the slot included, refuses.
    for (std::size_t i = 1; i < views.size(); ++i) {
        if (views[i] != views[0]) {
            return Err(fmt::format("{} and {} DISAGREE on the epoch-{} checkpoint \u2014 refusing. Do not pick a side "
                                   "from this tool; investigate the fork first ({}: block {}, {}: block {})",
                                   endpoints[i], endpoints[0], *epoch, endpoints[i], codec::hex32(views[i].block_root),
                                   endpoints[0], codec::hex32(views[0].block_root)));
        }
    }
    const ChainView& view = views[0];
    // Checking only the first view against the manifest covers every view, because all of them
    // have matched it.
    if (view.genesis_block != identity->genesis_root) {
        return Err(fmt::format("the chain behind {} does not start from {}: genesis block {} vs manifest {} \u2014 "
                               "wrong manifest or wrong network",
                               endpoints[0], *genesis_path, codec::hex32(view.genesis_block),
                               codec::hex32(identity->genesis_root)));
    }
    if (endpoints.size() == 1) {
        out("WARNING: single RPC endpoint \u2014 this artifact rests on one node's word. Re-run with --rpc <a>,<b> "
            "against independently operated nodes before the ceremony signs it.\n");
    }

    WeakSubjectivityCheckpoint c;
    c.version = pelun_pos_committee::ws::CHECKPOINT_VERSION;
    c.network_id = identity->network_id;
    c.genesis_root = identity->genesis_root;
    c.epoch = *epoch;
    c.block_root = view.block_root;
    c.state_root = view.state_root;
    c.validator_set_root = validator_set_root;
    c.issued_at = issued_at;
    c.signer_set_id = *set_id;
    // The canonical bytes are decoded back before anything is written, so an encoding the node
    // would reject never reaches disk.
    const auto bytes = c.canonical_bytes();
    if (auto back = ws_boot::decode_checkpoint(bytes); !back)
        return Err(fmt::format("self-check failed: {}", back.error().to_string()));
    // The digest printed below and written into the JSON comes from the same checkpoint whose
    // bytes were just checked.
    const Hash32 digest = c.ws_digest();

    const std::string bin_path = *prefix + ".bin";
    const std::string json_path = *prefix + ".json";
    const std::string json =
        Json::obj({{"format", Json::s("pelun-ws-checkpoint")},
                   {"version", Json::u(1)},
                   {"network_id", Json::u(c.network_id)},
                   {"genesis_root", Json::s(codec::hex32(c.genesis_root))},
                   {"epoch", Json::u(c.epoch)},
                   {"boundary_slot", Json::u(view.boundary_slot)},
                   {"block_root", Json::s(codec::hex32(c.block_root))},
                   {"state_root", Json::s(codec::hex32(c.state_root))},
                   {"validator_set_root", Json::s(codec::hex32(c.validator_set_root))},
                   {"issued_at", Json::u(c.issued_at)},
                   {"signer_set_id", Json::u(c.signer_set_id)},
                   {"ws_digest", Json::s(codec::hex32(digest))}})
            .to_string() +
        "\n";
    // The binary is written before the JSON, so if the JSON write fails, the `.bin` file is left
    // on disk alone.
    if (auto w = write_file(bin_path, ByteView(bytes.data(), bytes.size()), false); !w) return Err(w.error());
    if (auto w = write_file(json_path, ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), false);
        !w)
        return Err(w.error());

    out(fmt::format("wrote {} ({} canonical bytes) and {}\n", bin_path, bytes.size(), json_path));
    out("ws digest (what each signer signs, and what announcements quote):\n");
    out(fmt::format("  {}\n", codec::hex32(digest)));
    // `bin_path` fills both --checkpoint placeholders; the key, signer index and output name stay
    // for each signer to fill in.
    out(fmt::format("next: each signer independently re-derives this digest against their own node, then runs  "
                    "pelun-pos ws-verify --checkpoint {}  to recompute the digest from the bytes, then  pelun-pos "
                    "ws-sign --key <their.sk> --checkpoint {} --signer-index <their slot> --out <name>.partial  on "
                    "their signing machine.\n",
                    bin_path, bin_path));
    return Unit{};
}

}  // namespace pelun_pos::ws_tool
