// What the command-line p2p tools share: line output, the --listen/--dial/--seed options, starting
// the swarm's listeners and dials, and the loop that reads commands from standard input.
#pragma once

#include <unistd.h>

#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libp2p/src/swarm.hpp"

namespace libp2p::tools {

// One line on standard output, written at once.
inline void out(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(1, l.data(), l.size());
}

struct CommonOptions {
    std::vector<Multiaddr> listen, dial;
    std::optional<Ed25519Keypair> key;
};

enum class OptionResult { Taken, NotCommon, Bad };

// Takes `--listen MA`, `--dial MA` and `--seed HEX32` into `o`; Bad (after a message on standard
// error where there is one to give) when the value does not parse.
inline OptionResult take_common_option(const char* tool, const std::string& a, const std::string& v,
                                       CommonOptions& o) {
    if (a == "--listen" || a == "--dial") {
        auto m = Multiaddr::parse(v);
        if (!m) {
            std::cerr << tool << ": `" << v << "` is not a multiaddr: " << m.error() << "\n";
            return OptionResult::Bad;
        }
        (a == "--listen" ? o.listen : o.dial).push_back(*m);
        return OptionResult::Taken;
    }
    if (a == "--seed") {
        auto b = pelun::from_hex(v);
        if (!b || b->size() != 32) return OptionResult::Bad;
        o.key = Ed25519Keypair::from_seed(*b);
        return OptionResult::Taken;
    }
    return OptionResult::NotCommon;
}

// Prints "peer-id", listens on every --listen address and dials every --dial address ("dial-error"
// lines for those that cannot start). False, after a message on standard error, when a listener fails.
inline bool start(const char* tool, Swarm& swarm, const CommonOptions& o) {
    out("peer-id " + swarm.local_peer_id().to_base58());
    for (const auto& l : o.listen) {
        auto r = swarm.listen(l);
        if (!r) {
            std::cerr << tool << ": " << r.error() << "\n";
            return false;
        }
    }
    for (const auto& d : o.dial)
        if (auto r = swarm.dial(d); !r) out("dial-error - " + r.error());
    return true;
}

// The "dial <multiaddr>" command.
inline void dial_command(Swarm& swarm, const std::string& addr) {
    auto m = Multiaddr::parse(addr);
    if (!m) out("dial-error - " + m.error());
    else if (auto r = swarm.dial(*m); !r) out("dial-error - " + r.error());
}

// Reads standard input one line at a time and hands each to `on_command` as the command word and
// the rest of the line. On "quit" or the end of input: sets `quit`, shuts the swarm down, stops `io`.
inline void read_commands(asio::io_context& io, std::shared_ptr<Swarm> swarm, bool& quit,
                          std::function<void(const std::string& cmd, std::istringstream& rest)> on_command) {
    asio::co_spawn(io, [&io, &quit, swarm, on_command = std::move(on_command)]() -> Task<void> {
        asio::posix::stream_descriptor in(io, ::dup(0));
        std::string buf;
        for (;;) {
            asio::error_code ec;
            std::size_t n = co_await asio::async_read_until(in, asio::dynamic_buffer(buf), '\n',
                                                            asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            std::string line = buf.substr(0, n - 1);
            buf.erase(0, n);
            std::istringstream ls(line);
            std::string cmd;
            ls >> cmd;
            if (cmd == "quit") break;
            on_command(cmd, ls);
        }
        quit = true;
        swarm->shutdown();
        io.stop();
    }, asio::detached);
}

}  // namespace libp2p::tools
