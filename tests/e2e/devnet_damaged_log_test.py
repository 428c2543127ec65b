#!/usr/bin/env python3
"""A validator of a running four-node devnet whose blocks.log is damaged between two runs the way a
disk damages it: one flipped byte in a middle frame's proposer signature, then in a vote of a middle
frame's body, then in the last frame's header. Each start cuts the log right before that frame, keeps
the removed part byte for byte beside it, says so in one line, rejoins the devnet and ends with a log
whose frames are in strictly increasing slots, each the child of the one before, that matches the
other validators' logs and that the node's own replay takes whole. An observer peered with this node
alone, dialling it through every restart, never receives a damaged frame and reaches the head. Then a
middle frame's length word damaged to run past the end, a torn last frame, and false records in a
stopped node's index: nothing of the log is lost, each start says what it found, and the index ends as
a walk of the log gives it. Frames, votes, index records and block ids are read here from their byte
layouts."""
import os
import re
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_process import (Devnet, Node, TempDir, at_head_of, attestations_of, block_id, frames_of,  # noqa: E402
                          free_port, slot_of, wait_until)

CUT_LINE = re.compile(r"^store: (.+): the block at offset (\d+) \(slot (\d+)\) does not replay: (.+); the log is cut "
                      r"there, and the (\d+) frames from that offset on \((\d+) bytes\) are set aside in (.+)$")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def index_records(data):
    """(slot, offset, length) of every record of a blocks.idx's bytes ("PNSKIDX1", then 20-byte records)."""
    assert data[:8] == b"PNSKIDX1", data[:8]
    return [struct.unpack_from("<QQI", data, at) for at in range(8, len(data) - 19, 20)]


class DamagedLog(unittest.TestCase):
    def assert_one_chain(self, blocks, genesis_id, who):
        """Strictly increasing slots, and each header's parent (bytes 4..36) the id of the block before."""
        parent, slot = genesis_id, 0
        for i, (s, _proposer, env) in enumerate(blocks):
            self.assertGreater(s, slot, "%s: frame %d" % (who, i))
            self.assertEqual(env[4:36].hex(), parent, "%s: frame %d" % (who, i))
            parent, slot = block_id(env), s

    def wait_rejoined(self, node, ref, past):
        """The node back in step with ref, its log grown past `past` frames."""
        def rejoined():
            mine, theirs = node.chain_info(), ref.chain_info()
            if node.proc.poll() is not None:
                raise AssertionError("the node ended: %s" % node.stderr()[-3000:])
            return mine and theirs and mine["slot"] + 2 >= theirs["slot"] and len(node.blocks()) > past
        wait_until(rejoined, "the node back in step with the devnet", every=0.5)

    def assert_chain_accepted(self, net, node, genesis_id):
        """The project's own checks of a node's log: one chain from genesis; the validators' logs agree up
        to the checkpoint they have all finalized; and the node's own replay takes the whole log."""
        self.assert_one_chain(node.blocks(), genesis_id, node.name)
        infos = net.wait_finalized(max(i["finalized"]["epoch"] for i in net.infos()) + 1)
        top = min(n.result("getblockbyid", {"block_id": i["finalized"]["root"]})["slot"]
                  for n, i in zip(net.nodes, infos))
        logs = [[b for b in n.blocks() if b[0] <= top] for n in net.nodes]
        for other in logs[1:]:
            self.assertEqual(logs[0], other)
        self.assertEqual(logs[0][-1][0], top)

        node.stop()
        kept = node.blocks()
        node.start()
        r = node.wait_for_line(r"^replayed (\d+) blocks: head slot (\d+), state root [0-9a-f]{8}, "
                               r"justified e\d+, finalized e\d+$")
        self.assertEqual((int(r.group(1)), int(r.group(2))), (len(kept), kept[-1][0]))
        self.assertNotIn("does not replay", node.stderr())

    def test_each_damage_is_cut_set_aside_and_synced_again(self):
        with TempDir() as root:
            net = Devnet(root).start()
            obs = None
            try:
                node, ref = net.nodes[1], net.nodes[0]  # 40 of 140: the other three keep two thirds
                log_path = os.path.join(node.data_dir, "blocks.log")
                wait_until(lambda: node.chain_info(), "the node's RPC")
                genesis_id = node.result("getblockbyslot", {"slot": 0})["block_id"]
                damaged_ids = []

                def middle_signature(frames):
                    k = len(frames) // 2
                    return k, frames[k][0] + 4 + 308 + 100

                def middle_vote(frames):
                    k = next(i for i in range(len(frames) // 2, len(frames) - 1) if attestations_of(frames[i][1]))
                    (sig_len,) = struct.unpack_from("<I", frames[k][1], 304)
                    return k, frames[k][0] + 4 + 308 + sig_len + 4 + 8 + 3  # a byte of the first vote's head root

                def last_header(frames):
                    k = len(frames) - 1
                    return k, frames[k][0] + 4 + 36 + 5  # a byte of the state root

                rounds = [("a middle frame's signature", middle_signature, "signature does not verify"),
                          ("a vote in a middle frame's body", middle_vote, "body/attestation commitment mismatch"),
                          ("the last frame's header", last_header, "signature does not verify")]
                for name, where, reason in rounds:
                    with self.subTest(name):
                        # A log of at least an epoch and a half, with votes in its second half; the node in
                        # step with the devnet.
                        def ready():
                            mine, theirs, blocks = node.chain_info(), ref.chain_info(), node.blocks()
                            return (mine and theirs and mine["slot"] + 2 >= theirs["slot"] and len(blocks) >= 48
                                    and any(attestations_of(e) for _, _, e in blocks[len(blocks) // 2:-1]))
                        wait_until(ready, "the node in step with the devnet, with votes in the second half of its log",
                                   every=0.5)
                        node.stop()
                        data = read(log_path)
                        frames = frames_of(data)
                        k, at = where(frames)
                        offset, env = frames[k]
                        damaged = bytearray(data)
                        damaged[at] ^= 0x01
                        with open(log_path, "wb") as f:
                            f.write(damaged)
                        damaged_ids.append(block_id(bytes(damaged[offset + 4:offset + 4 + len(env)])))
                        tail = bytes(damaged[offset:])

                        if obs is None:
                            # Dialling this node alone, from before its start: it asks for blocks while the log replays.
                            obs = Node(os.path.join(root, "observer"), net.genesis, rpc_port=free_port(),
                                       peers=["127.0.0.1:%d" % node.mesh_port])
                            obs.start()
                            obs.wait_for_line(r"^observer mode: no keystore in ")
                        node.start()

                        # One line names the log, the frame's offset and slot, the verdict, the count and the copy.
                        m = node.wait_for_line(CUT_LINE.pattern, stream="err")
                        self.assertEqual(m.group(1), log_path)
                        self.assertEqual(int(m.group(2)), offset)
                        self.assertEqual(int(m.group(3)), slot_of(env))
                        self.assertEqual(m.group(4), "rejected")
                        self.assertEqual(int(m.group(5)), len(frames) - k)
                        self.assertEqual(int(m.group(6)), len(tail))
                        aside = os.path.join(node.data_dir, "blocks.log.cut-at-%d" % offset)
                        self.assertEqual(m.group(7), aside)
                        self.assertEqual(read(aside), tail)
                        self.assertIn("reject %s: " % damaged_ids[-1][:8], node.stderr())
                        self.assertIn(reason, node.stderr())
                        r = node.wait_for_line(r"^replayed (\d+) blocks: head slot (\d+), state root [0-9a-f]{8}, "
                                               r"justified e\d+, finalized e\d+ \((\d+) frames read\)$")
                        self.assertEqual((int(r.group(1)), int(r.group(2)), int(r.group(3))),
                                         (k, slot_of(frames[k - 1][1]), k + 1))

                        # It rejoins: the frames before the cut are kept, the log grows past the old end again.
                        self.wait_rejoined(node, ref, len(frames))
                        now = node.blocks()
                        self.assertEqual([e for _, _, e in now[:k]], [e for _, e in frames[:k]])
                        self.assert_one_chain(now, genesis_id, node.name)

                # The project's own checks accept the log.
                self.assert_chain_accepted(net, node, genesis_id)

                # The observer reaches the head and never saw a damaged frame.
                wait_until(lambda: at_head_of(obs, ref), "the observer at the devnet's head", every=0.5)
                self.assert_one_chain(obs.blocks(), genesis_id, obs.name)
                for bad in damaged_ids:
                    self.assertNotIn("reject %s" % bad[:8], obs.stderr())
            finally:
                if obs:
                    obs.stop()
                net.stop()


    def test_a_length_past_the_end_keeps_every_byte_and_a_false_index_record_is_rebuilt(self):
        """A middle frame's length word damaged (one flipped bit) so that it runs past the end, and, as the
        control, the last frame torn as a crash tears it: each start sets the rest of the log aside before
        it cuts (the log up to the offset, then the copy, is the damaged log byte for byte), says so in one
        line, rejoins the devnet and ends with a log the project's checks accept. Then one index record's
        offset, and another's slot, made false in a stopped node: the start names it and rebuilds the index,
        which afterwards holds the records a walk of the log's frames gives."""
        with TempDir() as root:
            net = Devnet(root).start()
            try:
                node, ref = net.nodes[1], net.nodes[0]
                log_path = os.path.join(node.data_dir, "blocks.log")
                idx_path = os.path.join(node.data_dir, "blocks.idx")
                wait_until(lambda: node.chain_info(), "the node's RPC")
                genesis_id = node.result("getblockbyslot", {"slot": 0})["block_id"]

                def stop_in_step(past):
                    """Stops the node once it is in step with the devnet with more than `past` frames, outside a
                    rewrite of its log's tail (a stop inside one is started again); the log's bytes and whole
                    frames. Its index then holds one record per frame, but perhaps the last (the stop may land
                    between the log's append and the index's)."""
                    def ready():
                        mine, theirs = node.chain_info(), ref.chain_info()
                        return mine and theirs and mine["slot"] + 2 >= theirs["slot"] and len(node.blocks()) > past
                    while True:
                        wait_until(ready, "the node in step with the devnet, with more than %d blocks" % past,
                                   every=0.5)
                        node.stop()
                        if not os.path.exists(os.path.join(node.data_dir, "blocks.rewrite")):
                            break
                        node.start()
                    data = read(log_path)
                    frames = frames_of(data)
                    walked = [(slot_of(env), at, len(env)) for at, env in frames]
                    records = index_records(read(idx_path))
                    self.assertEqual(records, walked[:len(records)])
                    self.assertGreaterEqual(len(records), len(walked) - 1)
                    return data, frames

                def write(path, data):
                    with open(path, "wb") as f:
                        f.write(data)

                # ---- the log's tail: a length word past the end, then a torn last frame ----
                def middle_length(data, frames):
                    k = len(frames) // 2
                    offset, env = frames[k]
                    left = len(data) - offset - 4
                    bit = next(b for b in range(24) if left < (len(env) ^ (1 << b)) <= 8388608)
                    claim = len(env) ^ (1 << bit)
                    return k, data[:offset] + struct.pack("<I", claim) + data[offset + 4:], claim

                def torn_last(data, frames):
                    k = len(frames) - 1
                    offset, env = frames[k]
                    return k, data[:offset + 4 + len(env) // 2], len(env)

                torn_line = (r"^store: (.+): at offset (\d+), a frame claims (\d+) bytes, but only (\d+) follow its "
                             r"length word \(a last frame torn by a crash, or a damaged length word\); the log is cut "
                             r"there, and the (\d+) bytes from that offset on are set aside in (.+)$")
                past = 48
                for name, damage in [("a middle frame's length word", middle_length),
                                     ("the last frame torn", torn_last)]:
                    with self.subTest(name):
                        data, frames = stop_in_step(past)
                        k, damaged, claim = damage(data, frames)
                        offset = frames[k][0]
                        write(log_path, damaged)
                        node.start()

                        m = node.wait_for_line(torn_line, stream="err")
                        aside = os.path.join(node.data_dir, "blocks.log.cut-at-%d" % offset)
                        self.assertEqual(m.groups(), (log_path, str(offset), str(claim),
                                                      str(len(damaged) - offset - 4), str(len(damaged) - offset),
                                                      aside))
                        self.assertNotIn("crash mid-append", node.stderr())
                        r = node.wait_for_line(r"^replayed (\d+) blocks: head slot (\d+), state root [0-9a-f]{8}, "
                                               r"justified e\d+, finalized e\d+$")
                        self.assertEqual((int(r.group(1)), int(r.group(2))), (k, slot_of(frames[k - 1][1])))
                        # Every byte is kept: the log up to the offset, then the copy, is the damaged log.
                        self.assertEqual(read(log_path)[:offset] + read(aside), damaged)
                        print("%s: frame %d of %d (%d bytes, now claiming %d) at offset %d of a %d-byte log: %d bytes "
                              "stay in the log, %d (with %d whole frames behind the damaged one) are set aside"
                              % (name, k, len(frames), len(frames[k][1]), claim, offset, len(damaged), offset,
                                 len(damaged) - offset, len(frames) - k - 1))

                        self.wait_rejoined(node, ref, len(frames))
                        self.assert_one_chain(node.blocks(), genesis_id, node.name)
                        past = len(frames) + 8

                # ---- a false record in the index ----
                index_line = (r"^store: (.+): record (\d+) says slot (\d+) at offset (\d+) \((\d+) bytes\), but "
                              r"frame (\d+) of the log is slot (\d+) at offset (\d+) \((\d+) bytes\); the index is "
                              r"rebuilt from the log$")
                for name, field, delta in [("a record's offset 7 too far", 1, 7),
                                           ("a record's slot one too high", 0, 1)]:
                    with self.subTest(name):
                        data, frames = stop_in_step(past)
                        n = len(frames) // 3 if field == 1 else len(frames) * 2 // 3
                        records = index_records(read(idx_path))
                        false = list(records[n])
                        false[field] += delta
                        idx = bytearray(read(idx_path))
                        struct.pack_into("<QQI", idx, 8 + 20 * n, *false)
                        write(idx_path, bytes(idx))
                        node.start()
                        m = node.wait_for_line(index_line, stream="err")
                        real = (slot_of(frames[n][1]), frames[n][0], len(frames[n][1]))
                        self.assertEqual(tuple(map(str, (idx_path, n, *false, n, *real))), m.groups())
                        self.assertEqual(node.stderr().count("the index is rebuilt"), 1)
                        node.wait_for_line(r"^replayed \d+ blocks: ")
                        self.wait_rejoined(node, ref, len(frames))
                        past = len(frames) + 8

                # The index matches the log record for record (stop_in_step checks it), and the project's
                # own checks accept the log.
                stop_in_step(past)
                node.start()
                self.wait_rejoined(node, ref, past)
                self.assert_chain_accepted(net, node, genesis_id)
            finally:
                net.stop()


if __name__ == "__main__":
    unittest.main()
