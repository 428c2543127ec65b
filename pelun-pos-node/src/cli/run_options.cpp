/*
 * Turns the `run` command line into a transport plan and then an engine configuration.
 * `check_required` must pass first, because `read_config` dereferences `--data-dir` and
 * `--genesis` without checking them. `plan_transport` picks the transport, refuses flags that
 * belong to a stack the chosen transport does not start, and collects warnings and a one-line
 * summary. `read_config` then copies the plan's transport, listen port and swarm addresses into
 * the config. Every refusal carries exit status 2 and a message that begins with "run: ".
 */
#include "pelun-pos-node/src/cli/run_options.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <string_view>

#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/cli/cli_util.hpp"

namespace pelun_pos {

namespace {

// Used as the only swarm address when the transport runs libp2p and `--p2p-listen` yields no
// entries.
constexpr std::string_view DEFAULT_SWARM_ADDR = "/ip4/127.0.0.1/tcp/16400";
constexpr std::string_view DEFAULT_BIND = "127.0.0.1";
// Applies only when `--rpc-port` is absent. `off` or `0` turns the RPC server off rather than
// selecting this port.
constexpr std::uint16_t DEFAULT_RPC_PORT = 16310;
constexpr std::uint64_t DEFAULT_MAX_PEERS = 64;

bool has_flag(std::span<const std::string> args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

// Status 2 and the "run: " prefix are fixed here, so each caller supplies only the text after the
// prefix.
RunRefusal refusal(std::string message) { return RunRefusal{2, "run: " + std::move(message)}; }

// Joins with no leading or trailing separator. For example, ["--peers", "--listen"] with " and "
// gives "--peers and --listen", and an empty list gives "".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += sep;
        out += parts[i];
    }
    return out;
}

// A port option that may also be "off" or "0" (no server). Absent gives the default.
pelun::Result<std::optional<std::uint16_t>, RunRefusal> read_port_option(
    std::span<const std::string> args, std::string_view flag, std::optional<std::uint16_t> absent) {
    // An absent flag returns the caller's default unchanged, which lets `--rpc-port` default to a
    // port and `--metrics-port` default to no server.
    const auto value = arg_value(args, flag);
    if (!value) return absent;
    if (*value == "off" || *value == "0") return std::optional<std::uint16_t>{};
    const auto port = parse_plus_decimal<std::uint16_t>(*value);
    // If parsing fails or gives zero, the command is refused and the offending text is quoted. For
    // example, "70000" does not fit in a uint16 and is refused.
    if (!port || *port == 0) {
        return pelun::Err{refusal(fmt::format("{} must be a port number 1-65535, or `off` (got `{}`)", flag, *value))};
    }
    return std::optional<std::uint16_t>{*port};
}

}  // namespace

// Any value other than the libp2p and dual constants is named "devnet", so this function never
// fails.
std::string_view transport_name(std::uint8_t transport) {
    switch (transport) {
        case engine::TRANSPORT_LIBP2P: return "libp2p";
        case engine::TRANSPORT_DUAL: return "dual";
        default: return "devnet";
    }
}

// Empty items are dropped. For example, "a,,b," gives ["a", "b"], and both "" and "," give an
// empty list. The `<=` in the loop condition lets the final item, which has no comma after it, be
// taken.
std::vector<std::string> split_list(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = value.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? value.size() : comma;
        if (end > start) out.emplace_back(value.substr(start, end - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

pelun::Result<pelun::Unit, RunRefusal> check_required(std::span<const std::string> args) {
    if (!arg_value(args, "--data-dir") || !arg_value(args, "--genesis")) {
        return pelun::Err{RunRefusal{2, "run: --data-dir and --genesis are required"}};
    }
    return pelun::Unit{};
}

// Refusals leave the process at this stage, while warnings only travel in `plan.warnings`, so a
// devnet run with libp2p tuning flags still starts.
pelun::Result<TransportPlan, RunRefusal> plan_transport(std::span<const std::string> args) {
    TransportPlan plan;
    if (const auto t = arg_value(args, "--transport")) {
        if (*t == "devnet") {
            plan.transport = engine::TRANSPORT_DEVNET;
        } else if (*t == "libp2p") {
            plan.transport = engine::TRANSPORT_LIBP2P;
        } else if (*t == "dual") {
            plan.transport = engine::TRANSPORT_DUAL;
        } else {
            return pelun::Err{refusal(fmt::format("--transport must be `devnet`, `libp2p` or `dual`, not `{}`", *t))};
        }
    } else {
        // With no `--transport`, the refusal and summary texts describe the run as the devnet
        // default.
        plan.defaulted = true;
    }
    const std::string_view name = transport_name(plan.transport);

    // Flags of the stack this transport does not run.
    std::vector<std::string> foreign;
    std::string_view missing_stack;
    if (plan.transport == engine::TRANSPORT_DEVNET) {
        for (std::string_view f : {"--p2p-listen", "--p2p-peer"})
            if (has_flag(args, f)) foreign.emplace_back(f);
        missing_stack = "run a libp2p swarm";
    } else if (plan.transport == engine::TRANSPORT_LIBP2P) {
        for (std::string_view f : {"--listen", "--listen-addr", "--peers"})
            if (has_flag(args, f)) foreign.emplace_back(f);
        missing_stack = "run a devnet mesh";
    }
    if (!foreign.empty()) {
        const bool one = foreign.size() == 1;
        return pelun::Err{refusal(fmt::format(
            "{} {} for the `{}` transport, which does not {}. Either drop {} or run `--transport dual`, which binds "
            "both stacks{}.",
            join(foreign, " and "), one ? "is set" : "are set", name, missing_stack, one ? "it" : "them",
            plan.defaulted ? " (no --transport was given, so this is the devnet default)" : ""))};
    }

    // These flags are accepted but ignored under devnet, so they only produce a warning and not a
    // refusal.
    if (plan.transport == engine::TRANSPORT_DEVNET) {
        for (std::string_view f : {"--max-peers", "--behind-proxy"}) {
            if (has_flag(args, f)) {
                plan.warnings.push_back(fmt::format(
                    "{} tunes the libp2p swarm and the `{}` transport runs none — it is being ignored", f, name));
            }
        }
    }

    // Both devnet and dual bind the mesh, so both need a listen port from 1 to 65535. Port 0 is
    // refused here, unlike the RPC and metrics ports, where 0 means off.
    if (plan.transport != engine::TRANSPORT_LIBP2P) {
        const auto listen = arg_value(args, "--listen");
        if (!listen) return pelun::Err{refusal(fmt::format("--listen <port> is required for the `{}` transport", name))};
        const auto port = parse_plus_decimal<std::uint16_t>(*listen);
        if (!port || *port == 0) {
            return pelun::Err{refusal(fmt::format("--listen must be a port number 1-65535 (got `{}`)", *listen))};
        }
        plan.listen_port = *port;
    }

    if (plan.transport != engine::TRANSPORT_DEVNET) {
        if (const auto v = arg_value(args, "--p2p-listen")) plan.p2p_listen = split_list(*v);
        // Also covers a `--p2p-listen` value that is nothing but commas, since `split_list`
        // returns no items for it.
        if (plan.p2p_listen.empty()) plan.p2p_listen.emplace_back(DEFAULT_SWARM_ADDR);
    }

    plan.listen_addr = arg_value(args, "--listen-addr").value_or(std::string(DEFAULT_BIND));

    switch (plan.transport) {
        case engine::TRANSPORT_DEVNET:
            plan.summary = fmt::format("DEVNET{} — unauthenticated TCP mesh on {}:{}, no libp2p swarm",
                                       plan.defaulted ? " (default: no --transport given)" : "", plan.listen_addr,
                                       plan.listen_port);
            break;
        case engine::TRANSPORT_LIBP2P:
            plan.summary = fmt::format("LIBP2P — swarm on {}, no devnet mesh", join(plan.p2p_listen, ", "));
            break;
        // Only the dual transport reaches this branch, because the value was set from the three
        // accepted names.
        default:
            plan.summary = fmt::format("DUAL — devnet mesh on {}:{} AND libp2p swarm on {}, both live in one process",
                                       plan.listen_addr, plan.listen_port, join(plan.p2p_listen, ", "));
            break;
    }
    return plan;
}

pelun::Result<engine::Config, RunRefusal> read_config(std::span<const std::string> args, const TransportPlan& plan) {
    engine::Config c;
    c.data_dir = *arg_value(args, "--data-dir");
    c.genesis = *arg_value(args, "--genesis");
    // The parse result is stored as it is, without a check that it succeeded.
    if (const auto v = arg_value(args, "--stop-at-slot")) c.stop_at_slot = parse_plus_decimal<std::uint64_t>(*v);
    if (const auto v = arg_value(args, "--ws-checkpoint")) c.ws.checkpoint = *v;
    if (const auto v = arg_value(args, "--ws-signer-set")) c.ws.signer_set = *v;

    auto rpc = read_port_option(args, "--rpc-port", DEFAULT_RPC_PORT);
    if (!rpc) return pelun::Err{rpc.error()};
    c.rpc_port = *rpc;
    auto metrics = read_port_option(args, "--metrics-port", std::nullopt);
    if (!metrics) return pelun::Err{metrics.error()};
    c.metrics_port = *metrics;

    c.listen_addr = arg_value(args, "--listen-addr").value_or(std::string(DEFAULT_BIND));
    if (const auto v = arg_value(args, "--peers")) c.peers = split_list(*v);
    if (const auto v = arg_value(args, "--p2p-peer")) c.p2p_peers = split_list(*v);
    c.max_peers = DEFAULT_MAX_PEERS;
    // An unparseable `--max-peers` value is not refused and keeps the default of 64.
    if (const auto v = arg_value(args, "--max-peers")) {
        if (const auto n = parse_plus_decimal<std::uint64_t>(*v)) c.max_peers = *n;
    }
    c.behind_proxy = has_flag(args, "--behind-proxy");
    if (const auto v = arg_value(args, "--carryover")) c.carryover = *v;
    c.rpc_bind = arg_value(args, "--rpc-bind").value_or(std::string(DEFAULT_BIND));
    c.metrics_bind = arg_value(args, "--metrics-bind").value_or(std::string(DEFAULT_BIND));

    // These three fields come from the plan and are not re-read from the arguments, so they keep
    // the plan's defaults and its validation.
    c.transport = plan.transport;
    c.listen_port = plan.listen_port;
    c.p2p_listen = plan.p2p_listen;
    return c;
}

}  // namespace pelun_pos
