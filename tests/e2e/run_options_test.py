#!/usr/bin/env python3
"""`pelun-pos run` options as operators meet them: one table of argument lists with the exit status,
the whole standard error and the plan line. Rows that pass the options reach the node, which stops
at once on a manifest path that does not exist ("pelun-pos: ...", status 1) — so each row shows
which options were refused and which were accepted, without a node starting."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_process import TempDir, run_cli  # noqa: E402

DEFAULT_SWARM = "/ip4/127.0.0.1/tcp/16400"
REQUIRED = "run: --data-dir and --genesis are required\n"


def transport_refusal(value):
    return "run: --transport must be `devnet`, `libp2p` or `dual`, not `%s`\n" % value


def listen_refusal(value):
    return "run: --listen must be a port number 1-65535 (got `%s`)\n" % value


def port_refusal(flag, value):
    return "run: %s must be a port number 1-65535, or `off` (got `%s`)\n" % (flag, value)


def devnet_plan(port, addr="127.0.0.1", defaulted=True):
    return "transport: DEVNET%s — unauthenticated TCP mesh on %s:%d, no libp2p swarm\n" % (
        " (default: no --transport given)" if defaulted else "", addr, port)


def warning(flag):
    return "transport: WARNING %s tunes the libp2p swarm and the `devnet` transport runs none — it is being " \
           "ignored\n" % flag


class RunOptions(unittest.TestCase):
    def test_option_table(self):
        with TempDir() as t:
            d = os.path.join(t, "data")
            g = os.path.join(t, "missing-genesis.bin")
            node_fails = "pelun-pos: %s: No such file or directory\n" % g
            base = ["--data-dir", d, "--genesis", g]
            rows = [
                # (arguments, status, standard error, standard output)
                ([], 2, REQUIRED, ""),
                (["--data-dir", d], 2, REQUIRED, ""),
                (["--data-dir", d, "--genesis"], 2, REQUIRED, ""),
                (["--genesis", g, "--data-dir"], 2, REQUIRED, ""),
                # "--genesis" right after "--data-dir" is the data directory's value; the first
                # "--genesis" then takes the next argument as its own.
                (["--data-dir", "--genesis"], 2, REQUIRED, ""),
                (base + ["--listen", "9000", "--transport", ""], 2, transport_refusal(""), ""),
                (base + ["--listen", "9000", "--transport", "DEVNET"], 2, transport_refusal("DEVNET"), ""),
                (base + ["--listen", "9000", "--transport", "Libp2p"], 2, transport_refusal("Libp2p"), ""),
                (base + ["--listen", "9000", "--p2p-listen", "/ip4/127.0.0.1/tcp/1", "--p2p-peer", "x"], 2,
                 "run: --p2p-listen and --p2p-peer are set for the `devnet` transport, which does not run a libp2p "
                 "swarm. Either drop them or run `--transport dual`, which binds both stacks (no --transport was "
                 "given, so this is the devnet default).\n", ""),
                (base + ["--p2p-peer", "x"], 2,
                 "run: --p2p-peer is set for the `devnet` transport, which does not run a libp2p swarm. Either drop "
                 "it or run `--transport dual`, which binds both stacks (no --transport was given, so this is the "
                 "devnet default).\n", ""),
                (base + ["--transport", "devnet", "--listen", "1", "--p2p-listen"], 2,
                 "run: --p2p-listen is set for the `devnet` transport, which does not run a libp2p swarm. Either "
                 "drop it or run `--transport dual`, which binds both stacks.\n", ""),
                (base + ["--transport", "libp2p", "--peers", "127.0.0.1:1"], 2,
                 "run: --peers is set for the `libp2p` transport, which does not run a devnet mesh. Either drop it "
                 "or run `--transport dual`, which binds both stacks.\n", ""),
                (base + ["--peers", "a", "--transport", "libp2p", "--listen-addr", "b", "--listen", "1", "--peers"],
                 2, "run: --listen and --listen-addr and --peers are set for the `libp2p` transport, which does not "
                 "run a devnet mesh. Either drop them or run `--transport dual`, which binds both stacks.\n", ""),
                (base, 2, "run: --listen <port> is required for the `devnet` transport\n", ""),
                (base + ["--listen"], 2, "run: --listen <port> is required for the `devnet` transport\n", ""),
                (base + ["--transport", "dual"], 2, "run: --listen <port> is required for the `dual` transport\n", ""),
                (base + ["--listen", "0"], 2, listen_refusal("0"), ""),
                (base + ["--listen", "65536"], 2, listen_refusal("65536"), ""),
                (base + ["--listen", "-1"], 2, listen_refusal("-1"), ""),
                (base + ["--listen", "+"], 2, listen_refusal("+"), ""),
                (base + ["--listen", ""], 2, listen_refusal(""), ""),
                (base + ["--listen", " 9"], 2, listen_refusal(" 9"), ""),
                (base + ["--listen", "0x10"], 2, listen_refusal("0x10"), ""),
                # Accepted plans reach the node, which stops on the missing manifest.
                (base + ["--listen", "+9000"], 1, node_fails, devnet_plan(9000)),
                (base + ["--listen", "9000", "--transport"], 1, node_fails, devnet_plan(9000)),
                (base + ["--transport", "devnet", "--listen", "65535", "--listen-addr", "::1"], 1, node_fails,
                 devnet_plan(65535, "::1", defaulted=False)),
                (base + ["--listen", "9000", "--max-peers", "10", "--behind-proxy"], 1,
                 warning("--max-peers") + warning("--behind-proxy") + node_fails, devnet_plan(9000)),
                (base + ["--behind-proxy", "--listen", "9000", "--max-peers", "-5"], 1,
                 warning("--max-peers") + warning("--behind-proxy") + node_fails, devnet_plan(9000)),
                (base + ["--transport", "libp2p"], 1, node_fails,
                 "transport: LIBP2P — swarm on %s, no devnet mesh\n" % DEFAULT_SWARM),
                (base + ["--transport", "libp2p", "--p2p-listen", ",,"], 1, node_fails,
                 "transport: LIBP2P — swarm on %s, no devnet mesh\n" % DEFAULT_SWARM),
                (base + ["--transport", "libp2p", "--p2p-listen", "/ip4/127.0.0.1/tcp/1,,/ip6/::1/tcp/2,",
                         "--max-peers", "-5", "--behind-proxy"], 1, node_fails,
                 "transport: LIBP2P — swarm on /ip4/127.0.0.1/tcp/1, /ip6/::1/tcp/2, no devnet mesh\n"),
                (base + ["--transport", "dual", "--listen", "7", "--listen-addr", "127.0.0.2", "--peers", "a:1",
                         "--p2p-peer", "x", "--max-peers", "3"], 1, node_fails,
                 "transport: DUAL — devnet mesh on 127.0.0.2:7 AND libp2p swarm on %s, both live in one process\n"
                 % DEFAULT_SWARM),
                # Bad port options are refused after the plan line.
                (base + ["--listen", "1", "--rpc-port", "70000"], 2, port_refusal("--rpc-port", "70000"),
                 devnet_plan(1)),
                (base + ["--listen", "1", "--rpc-port", "00"], 2, port_refusal("--rpc-port", "00"), devnet_plan(1)),
                (base + ["--listen", "1", "--rpc-port", "+0"], 2, port_refusal("--rpc-port", "+0"), devnet_plan(1)),
                (base + ["--listen", "1", "--rpc-port", "Off"], 2, port_refusal("--rpc-port", "Off"), devnet_plan(1)),
                (base + ["--listen", "1", "--metrics-port", "-1"], 2, port_refusal("--metrics-port", "-1"),
                 devnet_plan(1)),
                (base + ["--listen", "1", "--metrics-port", ""], 2, port_refusal("--metrics-port", ""),
                 devnet_plan(1)),
                (base + ["--listen", "1", "--max-peers", "9", "--rpc-port", "x"], 2,
                 warning("--max-peers") + port_refusal("--rpc-port", "x"), devnet_plan(1)),
                # Port options that mean "none", values that fall back silently, unknown arguments.
                (base + ["--listen", "1", "--rpc-port", "off", "--metrics-port", "0"], 1, node_fails, devnet_plan(1)),
                (base + ["--listen", "1", "--rpc-port"], 1, node_fails, devnet_plan(1)),
                (base + ["--listen", "1", "--stop-at-slot", "soon", "--stop-at-slot", "5"], 1, node_fails,
                 devnet_plan(1)),
                (base + ["--listen", "1", "--stop-at-slot", "-3", "--bogus", "--allow-plaintext-keystore"], 1,
                 node_fails, devnet_plan(1)),
            ]
            for args, status, err, out in rows:
                with self.subTest(args=args):
                    got = run_cli("run", *args)
                    self.assertEqual(got, (status, out, err))
            # No refused row and no node failure left anything behind.
            self.assertFalse(os.path.exists(d))


if __name__ == "__main__":
    unittest.main()
