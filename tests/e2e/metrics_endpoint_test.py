"""Black-box tests of the metrics endpoint (the real server in the harness over the process's metrics
table): the page read by prometheus_client's parser against the metric table typed in here, exact
values from the raw lines, request lines, the head limit, the connection cap, a port in use, and the
status and content type of each health verdict."""
import socket
import subprocess
import unittest

from prometheus_client.parser import text_string_to_metric_families

from rpc_support import HARNESS, WAIT, Harness, Response, connect, exchange, get, read_all, unanswered, wait_until

PAGE_TYPE = "text/plain; version=0.0.4; charset=utf-8"

# slot: (name, type, HELP text)
METRICS = {
    0: ("pelun_pos_process_starts_total", "counter",
        "Process boots; resets to 1 on every restart, so Prometheus resets() is the restart/OOM-loop alarm"),
    1: ("pelun_pos_store_append_failures_total", "counter",
        "Block-log/index writes that failed (ENOSPC = disk full); the node exits after the first"),
    2: ("pelun_pos_validator_not_started_total", "counter",
        "Boots where a keystore was present but the validator could not arm (not in registry / pending activation)"),
    3: ("pelun_pos_finality_stalls_total", "counter",
        "Transitions into a finality stall (finalized epoch stopped advancing against the wall clock)"),
    4: ("pelun_pos_blocks_applied_total", "counter", "Blocks applied to the canonical chain, replay included"),
    5: ("pelun_pos_blocks_rejected_total", "counter", "Blocks rejected by validation"),
    6: ("pelun_pos_equivocations_observed_total", "counter",
        "Equivocations captured by the gossip pool (two attestations, one validator, one slot)"),
    7: ("pelun_pos_finality_rewinds_refused_total", "counter",
        "Reorgs refused because they would cut canonical history below this node's finality latch (R3 M-1)"),
    8: ("pelun_pos_head_slot", "gauge", "Slot of the committed head"),
    9: ("pelun_pos_wall_slot", "gauge", "Slot the wall clock says it is"),
    10: ("pelun_pos_behind_by_slots", "gauge", "wall_slot minus head_slot; 0-1 on a healthy node"),
    11: ("pelun_pos_finalized_epoch", "gauge", "Committed finalized epoch"),
    12: ("pelun_pos_justified_epoch", "gauge", "Committed justified epoch"),
    13: ("pelun_pos_peer_count", "gauge", "Connected peers across live transports"),
    14: ("pelun_pos_peer_count_devnet", "gauge", "Connected peers on the devnet transport (0 if not running)"),
    15: ("pelun_pos_peer_count_p2p", "gauge", "Connected peers on the production libp2p transport (0 if not running)"),
    16: ("pelun_pos_mempool_size", "gauge", "Mempool entries"),
    17: ("pelun_pos_is_syncing", "gauge", "1 while behind and requesting blocks, else 0"),
    18: ("pelun_pos_validator_active", "gauge",
         "1 when this node performs validator duties, 0 on an observer or unarmed validator"),
    19: ("pelun_pos_last_finality_advance_unix", "gauge", "Unix seconds when the finalized epoch last advanced"),
    20: ("pelun_pos_heartbeat_unix", "gauge", "Unix seconds of the slot loop's latest turn; 0 during boot/replay"),
    21: ("pelun_pos_data_dir_fs_free_bytes", "gauge", "Free bytes on the filesystem holding the data dir"),
    22: ("pelun_pos_process_start_unix", "gauge", "Unix seconds the process started"),
    23: ("pelun_pos_last_applied_unix", "gauge",
         "Unix seconds a block was last applied to the canonical chain (R3 M-5 slot-progress signal)"),
    26: ("pelun_pos_keystore_sealed", "gauge",
         "1 if the on-disk keystore is sealed (PNSKKEY2), 0 if plaintext or absent"),
    27: ("pelun_pos_blocks_parked", "gauge",
         "Blocks parked rather than admitted: orphans plus finality-latch-refused branches (R3 M-1)"),
    28: ("pelun_pos_net_queue_inflight", "gauge",
         "Network events reserved in the engine queue budget and not yet handled (cap 4096; audit 2026-09-07 O06)"),
    29: ("pelun_pos_net_queue_bytes", "gauge",
         "Bytes reserved in the engine queue budget and not yet handled (cap 64 MiB; audit 2026-09-07 O06)"),
    30: ("pelun_pos_net_shed_blocks_total", "counter",
         "Blocks shed at queue admission because the budget was full (recoverable: the sync pump asks again)"),
    31: ("pelun_pos_net_shed_attestations_total", "counter",
         "Attestations shed at queue admission because the budget was full (recoverable: re-gossiped)"),
    32: ("pelun_pos_net_shed_transactions_total", "counter",
         "Transactions shed at queue admission because the budget was full (recoverable: re-broadcast); shed first "
         "by policy"),
}
NOT_FOUND = b"try /health or /metrics"


class Page(unittest.TestCase):
    def test_page_against_the_table(self):
        values = {i: 1_000_003 * i + 17 for i in range(33)}
        values[24], values[25] = 4242424242, 4343434343
        values[32] = 2 ** 64 - 1
        values[7] = 2 ** 53 + 1  # not exact as a float
        with Harness() as h:
            h.slots(values)
            r = get(h.metrics, "/metrics")
        self.assertEqual((r.status, r.reason, r.header("Content-Type"), r.header("Connection")),
                         (200, "OK", PAGE_TYPE, "close"))
        self.assertEqual(r.header("Content-Length"), str(len(r.body)))
        text = r.body.decode("utf-8")
        self.assertTrue(text.endswith("\n"))
        lines = text[:-1].split("\n")
        self.assertEqual(len(lines), 93)

        families = list(text_string_to_metric_families(text))
        self.assertEqual(len(families), 31)
        for fam, (slot, (name, typ, help_)) in zip(families, sorted(METRICS.items())):
            with self.subTest(name):
                # The parser drops "_total" from a counter's family name, and only there.
                self.assertEqual(fam.name, name[:-len("_total")] if typ == "counter" else name)
                self.assertEqual((fam.type, fam.documentation), (typ, help_))
                self.assertEqual([s.name for s in fam.samples], [name])
        for k, (slot, (name, typ, help_)) in enumerate(sorted(METRICS.items())):
            self.assertEqual(lines[3 * k:3 * k + 3],
                             [f"# HELP {name} {help_}", f"# TYPE {name} {typ}", f"{name} {values[slot]}"])
        self.assertNotIn("4242424242", text)
        self.assertNotIn("4343434343", text)

    def test_request_lines(self):
        with Harness() as h:
            m = h.metrics
            rows = [
                (b"GET /metrics?x=1 HTTP/1.1\r\n\r\n", 200, PAGE_TYPE),
                (b"get /metrics/ HTTP/1.0\r\n\r\n", 200, PAGE_TYPE),
                (b"GET / HTTP/1.1\r\nHost: anything\r\n\r\n", 200, PAGE_TYPE),
                (b"HEAD /metrics HTTP/1.1\r\n\r\n", 405, "text/plain"),
                (b"GET /health?probe HTTP/1.1\r\n\r\n", 503, "application/json"),
                (b"GET /healthz HTTP/1.1\r\n\r\n", 404, "text/plain"),
                (b"GET\r\n\r\n", 404, "text/plain"),
                (b"\r\n\r\n", 405, "text/plain"),
                (b"GET /metrics\xff HTTP/1.1\r\n\r\n", 404, "text/plain"),
            ]
            for data, status, ctype in rows:
                with self.subTest(data):
                    r = exchange(m, data)
                    self.assertEqual((r.status, r.header("Content-Type")), (status, ctype))
                    self.assertEqual(r.header("Content-Length"), str(len(r.body)))
                    if status == 405:
                        self.assertEqual((r.reason, r.body), ("Method Not Allowed", b"GET only"))
                    if status == 404:
                        self.assertEqual((r.reason, r.body), ("Not Found", NOT_FOUND))

    def test_head_limit(self):
        with Harness() as h:
            r = exchange(h.metrics, b"GET /metrics HTTP/1.1\r\nX: " + b"a" * (9000 - 27))
            self.assertEqual((r.status, r.reason, r.header("Content-Type"), r.body),
                             (431, "Request Header Fields Too Large", "text/plain", b"request header too large"))
            # The blank line arrives with the read that takes the buffer past 8,192 bytes.
            head = b"GET /metrics HTTP/1.1\r\nX: " + b"a" * (8192 - 26) + b"\r\n\r\n"
            self.assertEqual(len(head), 8196)
            self.assertEqual(exchange(h.metrics, head).status, 200)


class Connections(unittest.TestCase):
    def test_seventeenth_connection(self):
        with Harness() as h:
            held = [connect(h.metrics) for _ in range(16)]
            try:
                s = connect(h.metrics)
                raw, err = read_all(s)
                s.close()
                r = Response(raw)
                self.assertEqual((r.status, r.reason, r.header("Content-Type"), r.body),
                                 (503, "Service Unavailable", "text/plain", b"too many connections"))
                held.pop().close()

                def served():
                    r = get(h.metrics, "/metrics")
                    return r.status == 200
                wait_until(served, WAIT, "a free place")
                # The place came with the close, not with the ten-second limit: the fifteen accepted
                # before the closed one are still open, unanswered.
                self.assertTrue(all(unanswered(s) for s in held))
            finally:
                for s in held:
                    s.close()

    def test_port_in_use(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            p = subprocess.run([HARNESS, "--metrics-port", str(port)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(),
                         f"cannot bind the metrics server to 127.0.0.1:{port}: Address already in use\n")


class HealthOverHttp(unittest.TestCase):
    def test_each_verdict(self):
        with Harness() as h:
            now = int(h.cmd("now"))
            # slots: 8 head, 17 is_syncing, 20 heartbeat, 23 last applied, 24 genesis, 25 slot_secs
            rows = [
                ("starting", {20: 0}, 503),
                ("stalled", {20: now, 24: now - 600, 25: 12, 8: 0, 23: 0, 17: 0}, 503),
                ("syncing", {20: now, 24: now - 600, 25: 12, 8: 48, 23: 0, 17: 1}, 200),
                ("ok", {20: now, 24: now - 600, 25: 12, 8: 48, 23: 0, 17: 0}, 200),
            ]
            for status, slots, code in rows:
                with self.subTest(status):
                    h.slots(slots)
                    r = get(h.metrics, "/health")
                    self.assertEqual((r.status, r.header("Content-Type")), (code, "application/json"))
                    self.assertTrue(r.body.startswith(b'{"status":"%s","head_slot":' % status.encode()), r.body)
                    self.assertFalse(r.body.endswith(b"\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
