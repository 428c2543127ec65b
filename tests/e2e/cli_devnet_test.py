#!/usr/bin/env python3
"""The operator tools' transactions judged by running nodes. A manifest written here (four keystores
from keygen and one allocation locked to the SHA3-256 of a test key from pq-tool) starts a
four-node devnet: the exit and withdrawal of validator-lifecycle are refused by sendrawtransaction
with their flag-day texts, and a transfer built by submit-tx, signed by pq-tool and sent to a mesh
port spends the allocation. Then a lone observer over the same manifest pends the right frame but
neither the one with a wrong signature nor one spending an output nobody created, which
sendrawtransaction refuses too. Ids, roots, charges and lengths are computed here with hashlib from
the byte tables."""
import os
import re
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_support import (decode_manifest, encode_manifest, lp, pq_keygen, pq_sign, read, run, sha3,  # noqa: E402
                         spend_root, txid_of, u128, u64, write)
from cli_submit_test import Listener  # noqa: E402
from node_process import Devnet, Node, TempDir, clean_env, free_port, make_network, now_ms, wait_until  # noqa: E402

SLOT_MS = 400
ALLOCATION = 10_000_000  # sat
TIP = 1000  # submit-tx's default tip rate, millisat per gas
BASE_FEE = 10  # millisat per gas on a chain whose blocks stay under both targets
PAYEE = sha3(b"cli_devnet_test payee")
INADMISSIBLE = " — this transaction cannot be admitted; retrying the same bytes will not help"
MISSING_INPUT = ("transfer spends an output this chain does not have and no pending transaction creates — it cannot "
                 "apply until that output exists")
MADE_UP = sha3(b"cli_devnet_test: an output nobody created")
EXIT_V2_NOT_ACTIVE = ("authenticated exits (tag 0x0C) are not active: the format ships behind a flag day "
                      "(EXIT_AUTH_ACTIVATION_EPOCH) that this chain has not reached, and lifecycle activation "
                      "remains disabled")
WITHDRAW_NOT_ACTIVE = "validator withdrawals (tag 0x0D) are not active"
SUBMITTED = re.compile(r"^submitted (\d+) bytes to (\S+) — it lands in a block or it does not; "
                       r"this transport does not acknowledge\n$")


def allocation_txid(kind, lock, amount, nonce):
    """The opening output's id: SHA3-256 of the 20-byte padded domain, kind, lock, amount, nonce."""
    return sha3(b"PLUN4:genesis-alloc\0" + bytes([kind]) + lock + u128(amount) + u64(nonce))


def ceil_div(a, b):
    return -(-a // b)


def setUpModule():
    global TMP, ROOT, GENESIS, PK, SK, ALLOC_TXID, DECLARED, PAY
    TMP = TempDir()
    ROOT = TMP.__enter__()
    PK, SK = pq_keygen()
    lock = sha3(PK)
    # Four keystores and their manifest from the commands; the manifest is then rewritten here with
    # one allocation and a genesis time a few seconds ahead.
    made = make_network(ROOT, count=4, slot_ms=SLOT_MS)
    m = decode_manifest(read(made))
    assert encode_manifest(m) == read(made)
    m["allocations"] = [{"kind": 7, "script_hash": lock, "amount_sat": ALLOCATION, "txid_nonce": 3}]
    m["genesis_time_ms"] = now_ms() + 3000
    GENESIS = os.path.join(ROOT, "with-allocation.bin")
    write(GENESIS, encode_manifest(m))
    ALLOC_TXID = allocation_txid(7, lock, ALLOCATION, 3)
    # One input signed by the test key: the default declared bytes, its gas and its two charges.
    DECLARED = len(PK) + 4653 + 1024
    gas = 72_748 + 16 * DECLARED + 5000
    PAY = ALLOCATION - ceil_div(BASE_FEE * gas, 1000) - ceil_div(TIP * gas, 1000)


def tearDownModule():
    TMP.__exit__(None, None, None)


def made_up_transfer():
    """(submit-tx options with the signature, canonical bytes) of a transfer signed by the test key that
    spends MADE_UP:0; the bytes are the payload of the frame submit-tx sends, caught on a listener."""
    options = ["--pubkey", PK.hex(), "--spend", "%s:0" % MADE_UP.hex(), "--pay", "%s:%d" % (PAYEE.hex(), PAY)]
    listener = Listener()
    try:
        status, out, err = run("submit-tx", "--to", listener.address, *options)
        assert status == 0, err
        signature = pq_sign(SK, bytes.fromhex(out.strip()))
        status, _, err = run("submit-tx", "--to", listener.address, *options, "--signature", signature.hex())
        assert status == 0, err
        frame = listener.wait_for(1)[0]
    finally:
        listener.close()
    return options + ["--signature", signature.hex()], frame[5:]


def spend_options(txid, vout):
    return ["--pubkey", PK.hex(), "--spend", "%s:%d" % (txid, vout), "--pay", "%s:%d" % (PAYEE.hex(), PAY)]


def signed_transfer(test, node):
    """The test key's signature over the root that submit-tx prints for spending the allocation, whose
    outpoint is taken from node's getutxos."""
    page = node.result("getutxos", [sha3(PK).hex(), 10])
    test.assertEqual((page["total"], page["returned"], page["truncated"]), (1, 1, False))
    utxo = page["utxos"][0]
    test.assertEqual(utxo, {"txid": ALLOC_TXID.hex(), "vout": 0, "value_sat": str(ALLOCATION),
                            "script_hash": sha3(PK).hex()})
    status, out, _ = run("submit-tx", "--to", "127.0.0.1:%d" % node.mesh_port, *spend_options(utxo["txid"], 0))
    root = spend_root([(ALLOC_TXID, 0)], [(PAYEE, PAY)], DECLARED, TIP)
    test.assertEqual((status, out), (0, root.hex() + "\n"))
    return pq_sign(SK, root)


def submit(test, node, signature):
    """Sends the transfer with this signature to node's mesh port; the length submit-tx printed."""
    to = "127.0.0.1:%d" % node.mesh_port
    status, out, err = run("submit-tx", "--to", to, *spend_options(ALLOC_TXID.hex(), 0), "--signature",
                           signature.hex())
    test.assertEqual((status, err), (0, ""))
    m = SUBMITTED.match(out)
    test.assertTrue(m, out)
    test.assertEqual(m.group(2), to)
    # tag, one input (outpoint, key, signature), one output, declared bytes, tip rate
    test.assertEqual(int(m.group(1)), 1 + 4 + 36 + len(lp(PK)) + len(lp(signature)) + 4 + 40 + 8 + 16)
    return int(m.group(1))


class FourNodes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = Devnet(ROOT, genesis=GENESIS).start()

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()

    def node_answers(self, node):
        return wait_until(lambda: node.chain_info(), "%s to answer RPC" % node.name)

    def test_lifecycle_transactions_meet_their_flag_days(self):
        node = self.net.nodes[1]
        self.node_answers(node)
        epoch = self.net.wall_slot() // 32
        exit_file, withdraw_file = os.path.join(ROOT, "exit.hex"), os.path.join(ROOT, "withdraw.hex")
        status, _, err = run("validator-lifecycle", "exit", "--dir", os.path.join(ROOT, "key-2"), "--epoch",
                             str(epoch), "--out", exit_file, env=clean_env(PELUN_KEYSTORE_ALLOW_PLAINTEXT="1"))
        self.assertEqual((status, err), (0, ""))
        status, _, err = run("validator-lifecycle", "withdraw", "--validator", "2", "--out", withdraw_file)
        self.assertEqual((status, err), (0, ""))
        for path, tag, text in [(exit_file, 0x0C, EXIT_V2_NOT_ACTIVE), (withdraw_file, 0x0D, WITHDRAW_NOT_ACTIVE)]:
            with self.subTest(tag=tag):
                hex_text = read(path).decode().strip()
                self.assertEqual(bytes.fromhex(hex_text)[0], tag)
                r = node.rpc("sendrawtransaction", [hex_text])
                self.assertEqual(r.get("error"), {"code": -32008, "message": text + INADMISSIBLE}, r)
        self.assertEqual(node.result("getmempoolinfo")["size"], 0)

    def test_transfer_spends_the_allocation(self):
        sender, other = self.net.nodes[0], self.net.nodes[3]
        for n in self.net.nodes:
            self.node_answers(n)
        # Blocks are being produced, and the fee a next block charges is the floor.
        wait_until(lambda: sender.result("getblockcount")["height"] >= 1, "a first block")
        self.assertEqual(sender.result("getmempoolinfo")["next_base_fee_millisat_per_gas"], str(BASE_FEE))

        submit(self, sender, signed_transfer(self, sender))

        new_txid = txid_of(spend_root([(ALLOC_TXID, 0)], [(PAYEE, PAY)], DECLARED, TIP)).hex()
        balance = wait_until(lambda: (lambda b: b if b["balance_sat"] != "0" else None)(
            other.result("getbalance", [PAYEE.hex()])), "the payee's balance on another node")
        self.assertEqual(balance, {"script_hash": PAYEE.hex(), "balance_sat": str(PAY), "utxo_count": 1})
        self.assertEqual(other.result("getutxos", [PAYEE.hex()])["utxos"],
                         [{"txid": new_txid, "vout": 0, "value_sat": str(PAY), "script_hash": PAYEE.hex()}])
        spent = other.result("gettxout", [ALLOC_TXID.hex(), 0])
        self.assertEqual((spent["txid"], spent["vout"], spent["unspent"], spent["utxo"]),
                         (ALLOC_TXID.hex(), 0, False, None))
        self.assertEqual(other.result("getbalance", [sha3(PK).hex()])["balance_sat"], "0")


class LoneObserver(unittest.TestCase):
    def test_only_the_rightly_signed_frame_pends(self):
        d = os.path.join(ROOT, "observer")
        node = Node(d, GENESIS, rpc_port=free_port(), name="observer").start()
        self.addCleanup(node.stop)
        wait_until(lambda: node.chain_info(), "the observer to answer RPC")
        signature = signed_transfer(self, node)
        wrong = bytearray(signature)
        wrong[100] ^= 0x01
        # A spend of an output nobody created: refused by sendrawtransaction as inadmissible.
        made_up_options, made_up = made_up_transfer()
        r = node.rpc("sendrawtransaction", [made_up.hex()])
        self.assertEqual(r.get("error"), {"code": -32008, "message": MISSING_INPUT + INADMISSIBLE}, r)
        # The made-up spend and the wrong frame go first: once the right one pends, they were judged
        # before it.
        status, _, err = run("submit-tx", "--to", "127.0.0.1:%d" % node.mesh_port, *made_up_options)
        self.assertEqual((status, err), (0, ""))
        submit(self, node, bytes(wrong))
        length = submit(self, node, signature)
        info = wait_until(lambda: (lambda i: i if i["size"] > 0 else None)(node.result("getmempoolinfo")),
                          "the observer's mempool to take a transaction")
        self.assertEqual((info["size"], info["bytes"]), (1, length))


if __name__ == "__main__":
    unittest.main()
