#!/usr/bin/env python3
"""A validator of a running four-node devnet whose blocks.log is damaged while it runs: one byte of the
state root of a final block's header flipped in place. A fresh observer that can sync only from this
node is not handed the damaged frame: the node names the frame (file, offset, slot, the id its header
hashes to now and the id it was stored under) in one line, and the observer stays below that block.
Once another validator that holds the block is started, the observer reaches the head with the block
as it was stored. The damaged node's next start cuts its log at that frame, and the lines of that start
count the log's frames, and those it sets aside, as the log's bytes lay them out. Frames, slots and
block ids are read here from their byte layouts."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_process import (Devnet, Node, TempDir, at_head_of, block_id, frames_of, free_port,  # noqa: E402
                          slot_of, wait_until)

DAMAGE_LINE = re.compile(r"^store: (.+) at offset (\d+): the stored block of slot (\d+) is damaged: its header hashes "
                         r"to ([0-9a-f]{64}), not to ([0-9a-f]{64}), the block this node stored there; it is not "
                         r"handed out, and the next start cuts the log there$")
CUT_LINE = re.compile(r"^store: (.+): the block at offset (\d+) \(slot (\d+)\) does not replay: (.+); the log is cut "
                      r"there, and (.+) are set aside in (.+)$")
REPLAYING_LINE = re.compile(r"^replaying (\d+) blocks from the log(.*) — the RPC stays silent until this finishes$")


def no_whole_frame(frames, size):
    """How many bytes of a log of `size` bytes follow its whole frames (offset, envelope)."""
    return size - (frames[-1][0] + 4 + len(frames[-1][1]) if frames else 0)


def no_frame_text(rest):
    return "%d byte%s no whole frame" % (rest, " that is" if rest == 1 else "s that are")


def set_aside_text(frames, size):
    """What the cut line says it sets aside, given the whole frames (offset, envelope) from the cut on, in
    a log of `size` bytes: a count of frames when they are all the bytes there are, else the bytes, and
    the whole frames among them apart."""
    offset, rest = frames[0][0], no_whole_frame(frames, size)
    if rest == 0:
        return "the %d frames from that offset on (%d bytes)" % (len(frames), size - offset)
    return "the %d bytes from that offset on (%d whole frame%s, then %s)" % (
        size - offset, len(frames), "" if len(frames) == 1 else "s", no_frame_text(rest))


class ServeDamaged(unittest.TestCase):
    def alive(self, *nodes):
        for n in nodes:
            if n.proc.poll() is not None:
                raise AssertionError("%s ended (status %s): %s" % (n.name, n.proc.returncode, n.stderr()[-3000:]))

    def test_a_damaged_block_is_not_served_and_the_observer_gets_it_elsewhere(self):
        with TempDir() as root:
            net = Devnet(root).start()
            obs = None
            try:
                # The serving node, and the one that serves the block later (40 of 140: the other three
                # keep two thirds while it is down).
                node, other = net.nodes[0], net.nodes[1]
                log_path = os.path.join(node.data_dir, "blocks.log")

                # A block of the node's log that is final: no reorganisation rewrites it.
                def final_slot():
                    self.alive(node)
                    info = node.chain_info()
                    if not info or info["finalized"]["epoch"] < 1:
                        return None
                    return node.result("getblockbyid", {"block_id": info["finalized"]["root"]})["slot"]
                top = wait_until(final_slot, "a finalized checkpoint on the node", timeout=600, every=0.5)
                other.stop()

                with open(log_path, "rb") as f:
                    frames = frames_of(f.read())
                final = [fr for fr in frames if slot_of(fr[1]) <= top]
                offset, env = final[len(final) // 2]
                slot = slot_of(env)
                damaged = bytearray(env)
                damaged[36 + 5] ^= 0x01  # a byte of the state root
                fd = os.open(log_path, os.O_WRONLY)
                try:
                    os.pwrite(fd, bytes(damaged[36 + 5:36 + 6]), offset + 4 + 36 + 5)
                finally:
                    os.close(fd)

                # An observer dialling the node and the stopped validator: only the node answers.
                obs = Node(os.path.join(root, "observer"), net.genesis, rpc_port=free_port(),
                           peers=["127.0.0.1:%d" % node.mesh_port, "127.0.0.1:%d" % other.mesh_port])
                obs.start()
                m = node.wait_for_line(DAMAGE_LINE.pattern, stream="err")
                self.assertEqual(m.groups(), (log_path, str(offset), str(slot), block_id(damaged), block_id(env)))
                # Nobody else holds the block for the observer.
                info = obs.chain_info()
                self.assertTrue(info is None or info["slot"] < slot, info)

                # Another validator that holds the block: the observer reaches the head.
                other.start()

                wait_until(lambda: (mine := at_head_of(obs, node, [other])) and mine["slot"] > slot,
                           "the observer at the devnet's head", timeout=600, every=0.5)
                held = [e for s, _, e in obs.blocks() if s == slot]
                self.assertEqual(held, [env])
                self.assertNotIn("reject %s" % block_id(damaged)[:8], obs.stderr())
                self.assertEqual(sum(1 for line in node.stderr().splitlines() if DAMAGE_LINE.match(line)), 1)

                # The node's next start cuts its log at the damaged frame. Its lines count the frames of the
                # log as the node left it, and those from the damaged one on, with their bytes.
                node.stop()
                with open(log_path, "rb") as f:
                    stored = f.read()
                frames = frames_of(stored)
                behind = [fr for fr in frames if fr[0] >= offset]
                self.assertEqual(behind[0], (offset, bytes(damaged)))
                node.start()
                m = node.wait_for_line(CUT_LINE.pattern, stream="err")
                copy = os.path.join(node.data_dir, "blocks.log.cut-at-%d" % offset)
                self.assertEqual(m.groups(), (log_path, str(offset), str(slot), "rejected",
                                              set_aside_text(behind, len(stored)), copy))
                with open(copy, "rb") as f:
                    self.assertEqual(f.read(), stored[offset:])
                r = node.wait_for_line(REPLAYING_LINE.pattern)
                rest = no_whole_frame(frames, len(stored))
                self.assertEqual(r.groups(), (str(len(frames)), " (then %s)" % no_frame_text(rest) if rest else ""))
                print("the damaged frame %d of %d at offset %d; set aside: %s" % (len(frames) - len(behind),
                      len(frames), offset, m.group(5)))
            finally:
                if obs:
                    obs.stop()
                net.stop()


if __name__ == "__main__":
    unittest.main()
