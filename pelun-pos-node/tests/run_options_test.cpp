// The options of `run`: the plan, the refusals and the configuration, from argument lists.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pelun-pos-node/src/cli/run_options.hpp"

using namespace pelun_pos;
using Args = std::vector<std::string>;

namespace {

// Puts the two required paths ahead of the row's own arguments, so every row in the planning and
// configuration tests passes check_required and differs only in the options it adds.
Args with_base(Args extra) {
    Args a{"--data-dir", "/tmp/d", "--genesis", "/tmp/g.bin"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Ends each devnet refusal that is made when the transport was left to its default. Rows that pass
// `--transport devnet` expect the same sentence closed by a bare full stop instead.
const std::string DEVNET_DEFAULT_SUFFIX = " (no --transport was given, so this is the devnet default).";

}  // namespace

TEST(RunOptions, RequiredPaths) {
    struct Row {
        Args args;
        bool ok;
    };
    // A flag counts only when a token follows it, and each flag is found on its own. In
    // {--data-dir, --genesis, g} the token `--genesis` serves both as the data directory and as
    // the genesis flag. A flag standing last, as in {--data-dir, d, --genesis}, counts as absent.
    // The order of the two flags does not matter.
    const std::vector<Row> rows = {
        {{}, false},
        {{"--data-dir", "d"}, false},
        {{"--genesis", "g"}, false},
        {{"--data-dir", "d", "--genesis"}, false},
        // --genesis is taken as the data directory; it must occur again with a value.
        {{"--data-dir", "--genesis", "g"}, true},
        {{"--data-dir", "--genesis"}, false},
        {{"--genesis", "g", "--data-dir", "d"}, true},
    };
    for (const auto& r : rows) {
        const auto got = check_required(r.args);
        EXPECT_EQ(got.ok(), r.ok) << ::testing::PrintToString(r.args);
        // Which path is missing does not change the refusal: every failing row expects the same
        // line and exit status 2.
        if (!got.ok()) {
            EXPECT_EQ(got.error().line, "run: --data-dir and --genesis are required");
            EXPECT_EQ(got.error().status, 2);
        }
    }
}

// A missing --listen is refused for devnet and dual alike, and a bare trailing --listen reads as
// missing. A given value must be a decimal port from 1 to 65535. So 0, 65536, -1, a lone `+`, the
// empty string, a leading space and hex are each refused, with the raw text quoted back.
TEST(RunOptions, PlanRefusals) {
    struct Row {
        Args args;
        std::string line;
    };
    // The transport name is matched exactly, so `LIBP2P` and an empty value are refused. Options
    // of the stack a transport does not run are named in a fixed order (--p2p-listen before
    // --p2p-peer; --listen, --listen-addr, --peers) whatever their order in the arguments. A
    // repeated --peers is named once, and the sentence switches between `it` and `them` with the
    // count. A trailing --p2p-listen with no value still counts as set.
    const std::vector<Row> rows = {
        {{"--transport", "LIBP2P"}, "run: --transport must be `devnet`, `libp2p` or `dual`, not `LIBP2P`"},
        {{"--transport", ""}, "run: --transport must be `devnet`, `libp2p` or `dual`, not ``"},
        {{"--listen", "9000", "--p2p-listen", "/ip4/1.2.3.4/tcp/1", "--p2p-peer", "x"},
         "run: --p2p-listen and --p2p-peer are set for the `devnet` transport, which does not run a libp2p swarm. "
         "Either drop them or run `--transport dual`, which binds both stacks" +
             DEVNET_DEFAULT_SUFFIX},
        {{"--listen", "9000", "--p2p-peer", "x"},
         "run: --p2p-peer is set for the `devnet` transport, which does not run a libp2p swarm. Either drop it or "
         "run `--transport dual`, which binds both stacks" +
             DEVNET_DEFAULT_SUFFIX},
        {{"--transport", "devnet", "--listen", "9000", "--p2p-listen"},
         "run: --p2p-listen is set for the `devnet` transport, which does not run a libp2p swarm. Either drop it "
         "or run `--transport dual`, which binds both stacks."},
        {{"--transport", "libp2p", "--peers", "a:1"},
         "run: --peers is set for the `libp2p` transport, which does not run a devnet mesh. Either drop it or run "
         "`--transport dual`, which binds both stacks."},
        {{"--transport", "libp2p", "--peers", "a:1", "--listen-addr", "x", "--listen", "1", "--peers", "b:2"},
         "run: --listen and --listen-addr and --peers are set for the `libp2p` transport, which does not run a "
         "devnet mesh. Either drop them or run `--transport dual`, which binds both stacks."},
        {{}, "run: --listen <port> is required for the `devnet` transport"},
        {{"--transport", "dual"}, "run: --listen <port> is required for the `dual` transport"},
        {{"--listen"}, "run: --listen <port> is required for the `devnet` transport"},
        {{"--listen", "0"}, "run: --listen must be a port number 1-65535 (got `0`)"},
        {{"--listen", "65536"}, "run: --listen must be a port number 1-65535 (got `65536`)"},
        {{"--listen", "-1"}, "run: --listen must be a port number 1-65535 (got `-1`)"},
        {{"--listen", "+"}, "run: --listen must be a port number 1-65535 (got `+`)"},
        {{"--listen", ""}, "run: --listen must be a port number 1-65535 (got ``)"},
        {{"--listen", " 90"}, "run: --listen must be a port number 1-65535 (got ` 90`)"},
        {{"--listen", "0x10"}, "run: --listen must be a port number 1-65535 (got `0x10`)"},
    };
    for (const auto& r : rows) {
        const auto got = plan_transport(with_base(r.args));
        // ASSERT_FALSE stops the row before error() is read on a plan that unexpectedly succeeded.
        ASSERT_FALSE(got.ok()) << ::testing::PrintToString(r.args);
        EXPECT_EQ(got.error().line, r.line);
        EXPECT_EQ(got.error().status, 2);
    }
}

// A leading `+` is accepted in --listen, so `+9000` gives 9000. A trailing --transport with
// nothing after it falls back to the devnet default and its default wording. A libp2p plan reports
// listen_port 0, and an empty or comma-only --p2p-listen keeps the default swarm address.
// --max-peers and --behind-proxy draw warnings only under devnet; with libp2p or dual they pass
// quietly.
TEST(RunOptions, PlanSummariesAndWarnings) {
    struct Row {
        Args args;
        std::string summary;
        std::vector<std::string> warnings;
        std::uint16_t port;
        std::vector<std::string> p2p_listen;
    };
    // The two warnings a devnet plan can raise. They are expected in this order whichever flag
    // comes first in the arguments.
    const std::string max_w = "--max-peers tunes the libp2p swarm and the `devnet` transport runs none — it is being ignored";
    const std::string proxy_w =
        "--behind-proxy tunes the libp2p swarm and the `devnet` transport runs none — it is being ignored";
    const std::vector<Row> rows = {
        {{"--listen", "+9000"},
         "DEVNET (default: no --transport given) — unauthenticated TCP mesh on 127.0.0.1:9000, no libp2p swarm",
         {},
         9000,
         {}},
        // --transport standing last is the default.
        {{"--listen", "9000", "--transport"},
         "DEVNET (default: no --transport given) — unauthenticated TCP mesh on 127.0.0.1:9000, no libp2p swarm",
         {},
         9000,
         {}},
        {{"--transport", "devnet", "--listen", "65535", "--listen-addr", "0.0.0.0"},
         "DEVNET — unauthenticated TCP mesh on 0.0.0.0:65535, no libp2p swarm",
         {},
         65535,
         {}},
        // Warnings in flag order whatever the argument order.
        {{"--behind-proxy", "--listen", "1", "--max-peers", "10"},
         "DEVNET (default: no --transport given) — unauthenticated TCP mesh on 127.0.0.1:1, no libp2p swarm",
         {max_w, proxy_w},
         1,
         {}},
        {{"--transport", "libp2p"}, "LIBP2P — swarm on /ip4/127.0.0.1/tcp/16400, no devnet mesh", {}, 0,
         {"/ip4/127.0.0.1/tcp/16400"}},
        {{"--transport", "libp2p", "--p2p-listen", ",,"}, "LIBP2P — swarm on /ip4/127.0.0.1/tcp/16400, no devnet mesh",
         {}, 0, {"/ip4/127.0.0.1/tcp/16400"}},
        {{"--transport", "libp2p", "--p2p-listen", "/ip4/127.0.0.1/tcp/1,,/ip4/127.0.0.1/tcp/2,", "--max-peers", "3"},
         "LIBP2P — swarm on /ip4/127.0.0.1/tcp/1, /ip4/127.0.0.1/tcp/2, no devnet mesh",
         {},
         0,
         {"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2"}},
        {{"--transport", "dual", "--listen", "7", "--peers", "a:1", "--p2p-peer", "/ip4/1.1.1.1/tcp/1", "--behind-proxy"},
         "DUAL — devnet mesh on 127.0.0.1:7 AND libp2p swarm on /ip4/127.0.0.1/tcp/16400, both live in one process",
         {},
         7,
         {"/ip4/127.0.0.1/tcp/16400"}},
    };
    for (const auto& r : rows) {
        const auto got = plan_transport(with_base(r.args));
        // The streamed message is built only when the assertion fails, so error() is read only on
        // a refused plan.
        ASSERT_TRUE(got.ok()) << ::testing::PrintToString(r.args) << " -> " << got.error().line;
        EXPECT_EQ(got->summary, r.summary);
        EXPECT_EQ(got->warnings, r.warnings);
        EXPECT_EQ(got->listen_port, r.port);
        EXPECT_EQ(got->p2p_listen, r.p2p_listen);
    }
}

TEST(RunOptions, Configuration) {
    {
        const Args a = with_base({"--listen", "9000"});
        const auto plan = plan_transport(a);
        ASSERT_TRUE(plan.ok());
        const auto c = read_config(a, *plan);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c->data_dir, "/tmp/d");
        EXPECT_EQ(c->genesis, "/tmp/g.bin");
        EXPECT_EQ(c->rpc_port, std::optional<std::uint16_t>(16310));
        EXPECT_EQ(c->metrics_port, std::nullopt);
        EXPECT_EQ(c->stop_at_slot, std::nullopt);
        EXPECT_EQ(c->max_peers, 64u);
        EXPECT_FALSE(c->behind_proxy);
        EXPECT_EQ(c->rpc_bind, "127.0.0.1");
        EXPECT_EQ(c->metrics_bind, "127.0.0.1");
        EXPECT_EQ(c->listen_addr, "127.0.0.1");
        EXPECT_EQ(c->listen_port, 9000);
        EXPECT_EQ(c->transport, pelun_pos::engine::TRANSPORT_DEVNET);
        EXPECT_TRUE(c->peers.empty());
        EXPECT_FALSE(c->carryover);
        EXPECT_FALSE(c->ws.checkpoint);
        EXPECT_FALSE(c->ws.signer_set);
    }
    {
        const Args a = with_base({"--listen", "9000", "--max-peers", "10", "--behind-proxy", "--peers",
                                  "127.0.0.1:1,, 127.0.0.1:2,", "--stop-at-slot", "+40", "--rpc-port", "off",
                                  "--metrics-port", "+9100", "--carryover", "c.tsv", "--ws-checkpoint", "e.bin",
                                  "--ws-signer-set", "s.bin", "--rpc-bind", "0.0.0.0", "--metrics-bind", "::1"});
        const auto plan = plan_transport(a);
        ASSERT_TRUE(plan.ok());
        const auto c = read_config(a, *plan);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c->max_peers, 10u);
        EXPECT_TRUE(c->behind_proxy);
        EXPECT_EQ(c->peers, (std::vector<std::string>{"127.0.0.1:1", " 127.0.0.1:2"}));
        EXPECT_EQ(c->stop_at_slot, std::optional<std::uint64_t>(40));
        EXPECT_EQ(c->rpc_port, std::nullopt);
        EXPECT_EQ(c->metrics_port, std::optional<std::uint16_t>(9100));
        EXPECT_EQ(c->carryover, std::optional<std::filesystem::path>("c.tsv"));
        EXPECT_EQ(c->ws.checkpoint, std::optional<std::filesystem::path>("e.bin"));
        EXPECT_EQ(c->ws.signer_set, std::optional<std::filesystem::path>("s.bin"));
        EXPECT_EQ(c->rpc_bind, "0.0.0.0");
        EXPECT_EQ(c->metrics_bind, "::1");
    }
    // Values that are not numbers fall back silently.
    struct Silent {
        Args extra;
        std::optional<std::uint64_t> stop;
        std::uint64_t max_peers;
        std::optional<std::uint16_t> rpc;
    };
    // Number options without a usable value keep their default instead of refusing. `soon`, `-5`,
    // a trailing flag and 2^64 all leave the default, while 2^64-1 still fits stop_at_slot. Zero
    // is taken as given: --max-peers 0 yields 0 and --rpc-port 0 turns RPC off. By contrast, `00`
    // and `+0` are refused in PortOptionRefusals.
    const std::vector<Silent> silent = {
        {{"--stop-at-slot", "soon", "--max-peers", "-5"}, std::nullopt, 64, 16310},
        {{"--max-peers", "0", "--rpc-port", "0"}, std::nullopt, 0, std::nullopt},
        {{"--max-peers", "18446744073709551616", "--stop-at-slot", "18446744073709551615"},
         18446744073709551615ull,
         64,
         16310},
        {{"--rpc-port"}, std::nullopt, 64, 16310},
        {{"--rpc-port", "+65535", "--max-peers"}, std::nullopt, 64, 65535},
    };
    for (const auto& s : silent) {
        // --listen 1 goes before the row's options so that the devnet plan succeeds and only
        // read_config is under test.
        const Args a = with_base([&] {
            Args x{"--listen", "1"};
            x.insert(x.end(), s.extra.begin(), s.extra.end());
            return x;
        }());
        const auto plan = plan_transport(a);
        ASSERT_TRUE(plan.ok());
        const auto c = read_config(a, *plan);
        ASSERT_TRUE(c.ok()) << ::testing::PrintToString(s.extra);
        EXPECT_EQ(c->stop_at_slot, s.stop) << ::testing::PrintToString(s.extra);
        EXPECT_EQ(c->max_peers, s.max_peers) << ::testing::PrintToString(s.extra);
        EXPECT_EQ(c->rpc_port, s.rpc) << ::testing::PrintToString(s.extra);
    }
}

// Unlike the silent fallbacks above, a port value that is neither `off` nor a port from 1 to 65535
// is refused with status 2. `00`, `+0`, `-1`, the empty string and `OFF` all fail, though `+65535`
// and a plain `0` pass in Configuration.
TEST(RunOptions, PortOptionRefusals) {
    struct Row {
        Args extra;
        std::string line;
    };
    const std::vector<Row> rows = {
        {{"--rpc-port", "70000"}, "run: --rpc-port must be a port number 1-65535, or `off` (got `70000`)"},
        {{"--rpc-port", "00"}, "run: --rpc-port must be a port number 1-65535, or `off` (got `00`)"},
        {{"--rpc-port", "+0"}, "run: --rpc-port must be a port number 1-65535, or `off` (got `+0`)"},
        {{"--rpc-port", "OFF"}, "run: --rpc-port must be a port number 1-65535, or `off` (got `OFF`)"},
        {{"--metrics-port", ""}, "run: --metrics-port must be a port number 1-65535, or `off` (got ``)"},
        {{"--metrics-port", "-1"}, "run: --metrics-port must be a port number 1-65535, or `off` (got `-1`)"},
        // The RPC port is read first.
        {{"--metrics-port", "x", "--rpc-port", "y"}, "run: --rpc-port must be a port number 1-65535, or `off` (got `y`)"},
    };
    for (const auto& r : rows) {
        Args a = with_base({"--listen", "1"});
        a.insert(a.end(), r.extra.begin(), r.extra.end());
        const auto plan = plan_transport(a);
        ASSERT_TRUE(plan.ok());
        const auto c = read_config(a, *plan);
        ASSERT_FALSE(c.ok()) << ::testing::PrintToString(r.extra);
        EXPECT_EQ(c.error().line, r.line);
        EXPECT_EQ(c.error().status, 2);
    }
}

// split_list cuts at commas and drops only the empty pieces. Whitespace and duplicates are kept,
// so ` a ,a` gives two distinct items.
TEST(RunOptions, ListRule) {
    EXPECT_EQ(split_list(""), std::vector<std::string>{});
    EXPECT_EQ(split_list(",,,"), std::vector<std::string>{});
    EXPECT_EQ(split_list("a,,b,"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_list(" a ,a"), (std::vector<std::string>{" a ", "a"}));
}
