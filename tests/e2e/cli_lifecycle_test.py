"""Black-box tests of validator-lifecycle: the exit and withdrawal files laid out byte by byte here,
the exit signature checked with pq-tool over the exit root computed here, and the transaction ids
computed from the transaction byte tables with hashlib."""
import os
import stat
import unittest

from cli_support import (TempDir, clean_env, keygen_plaintext, lp, parse_plaintext_keystore, pq_verify, read, run,
                         sha3, tag16, txid_of, u32, u64, write)

HELP = """Validator lifecycle (offline; does not broadcast)

exit --dir KEYSTORE_DIR --epoch INCLUSION_EPOCH --out NEW_FILE
withdraw --validator INDEX --out NEW_FILE

Exit signs the exact inclusion epoch and the keystore's public-key hash.
Confirm the epoch with your node before signing; an expired exit must be
signed again. Use a distinct validator key per network: the ADR-041 exit
signature does not contain a network domain. No command changes your keys.
Withdrawal needs no signature and always pays the registered credential.
Transaction files contain hex. Submit using sendrawtransaction only after
reviewing getvalidatorbykey/getvalidator and the lifecycle activation epoch.
"""
PLAIN = clean_env(PELUN_KEYSTORE_ALLOW_PLAINTEXT="1")


def whole_txid(canonical):
    """The id of a transaction hashed whole: SPEND over the canonical bytes, then TXID."""
    return txid_of(sha3(tag16("PLUN4:SPEND") + canonical))


def tx_file_bytes(path):
    text = read(path).decode()
    assert text.endswith("\n") and text == text.lower()
    return bytes.fromhex(text[:-1])


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self._tmp = TempDir()
        self.tmp = self._tmp.__enter__()
        self.addCleanup(self._tmp.__exit__, None, None, None)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def test_help_and_parser(self):
        for args in [(), ("--help",), ("help",)]:
            with self.subTest(args=args):
                self.assertEqual(run("validator-lifecycle", *args), (0, HELP, ""))
        rows = [
            (["-h"], "expected exit, withdraw or --help"),
            (["Exit"], "expected exit, withdraw or --help"),
            (["exit", "--validator", "1"], "unknown option --validator"),
            (["withdraw", "--dir", "x"], "unknown option --dir"),
            (["exit", "--epoch"], "missing value for --epoch"),
            (["exit", "--epoch", "1", "--epoch", "1"], "duplicate option --epoch"),
            (["withdraw", "--out", "a", "--out", "b"], "duplicate option --out"),
            (["exit"], "missing --epoch"),
            (["exit", "--epoch", "x"], "invalid inclusion epoch"),
            (["exit", "--epoch", "-1"], "invalid inclusion epoch"),
            (["exit", "--epoch", "18446744073709551616"], "invalid inclusion epoch"),
            (["exit", "--epoch", "7"], "missing --dir"),
            (["withdraw"], "missing --validator"),
            (["withdraw", "--validator", "1"], "missing --out"),
        ]
        for args, text in rows:
            with self.subTest(args=args):
                self.assertEqual(run("validator-lifecycle", *args), (2, "", "validator-lifecycle: " + text + "\n"))

    def test_withdraw(self):
        for text, index in [("4294967295", 4294967295), ("+5", 5), ("0", 0)]:
            with self.subTest(text=text):
                out = self.path("withdraw-" + text)
                canonical = b"\x0d" + u32(index)
                self.assertEqual(run("validator-lifecycle", "withdraw", "--validator", text, "--out", out),
                                 (0, "Transaction id: %s\n" % whole_txid(canonical).hex(), ""))
                self.assertEqual(read(out), canonical.hex().encode() + b"\n")
                self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
        for text in ["4294967296", "-1", "", "5 ", "0x5"]:
            with self.subTest(text=text):
                out = self.path("never")
                self.assertEqual(run("validator-lifecycle", "withdraw", "--validator", text, "--out", out),
                                 (2, "", "validator-lifecycle: invalid validator index\n"))
                self.assertFalse(os.path.exists(out))

    def test_exit(self):
        keys = self.path("keys")
        keygen_plaintext(keys, 3)
        _, pk, _, _ = parse_plaintext_keystore(read(os.path.join(keys, "validator.key")))
        key_hash = sha3(pk)
        files = {}
        for epoch in [2884, 2885]:
            out = self.path("exit-%d" % epoch)
            status, stdout, err = run("validator-lifecycle", "exit", "--dir", keys, "--epoch", str(epoch), "--out", out,
                                      env=PLAIN)
            self.assertEqual((status, err), (0, ""))
            data = tx_file_bytes(out)
            head = b"\x0c" + key_hash + u64(epoch)
            self.assertEqual(data[:len(head)], head)
            sig = data[len(head) + 4:]
            self.assertEqual(data[len(head):], lp(sig))
            root = sha3(tag16("PLUN4:EXIT") + key_hash + u64(epoch))
            self.assertTrue(pq_verify(pk, root, sig))
            self.assertEqual(stdout, "Exit public-key hash: %s\nInclusion epoch: %d\nTransaction id: %s\n" %
                             (key_hash.hex(), epoch, whole_txid(data).hex()))
            self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
            files[epoch] = (data, stdout.splitlines()[2])
        self.assertNotEqual(files[2884][0], files[2885][0])
        self.assertNotEqual(files[2884][1], files[2885][1])

        # Without --out: the key has unlocked and signed, both lines are out, nothing is written.
        before = sorted(os.listdir(self.tmp))
        self.assertEqual(run("validator-lifecycle", "exit", "--dir", keys, "--epoch", "+9", env=PLAIN),
                         (2, "Exit public-key hash: %s\nInclusion epoch: 9\n" % key_hash.hex(),
                          "validator-lifecycle: missing --out\n"))
        self.assertEqual(sorted(os.listdir(self.tmp)), before)

        # An existing --out is refused and left as it was.
        existing = self.path("existing")
        write(existing, b"keep me", mode=0o640)
        for args in [["exit", "--dir", keys, "--epoch", "1", "--out", existing],
                     ["withdraw", "--validator", "1", "--out", existing]]:
            with self.subTest(args=args):
                status, _, err = run("validator-lifecycle", *args, env=PLAIN)
                self.assertEqual(status, 2)
                self.assertTrue(err.startswith("validator-lifecycle: ") and "File exists" in err, err)
                self.assertEqual(read(existing), b"keep me")
                self.assertEqual(stat.S_IMODE(os.stat(existing).st_mode), 0o640)

        # A keystore that does not open is reported with the keystore's own text, before any line.
        status, stdout, err = run("validator-lifecycle", "exit", "--dir", keys, "--epoch", "1", "--out",
                                  self.path("never"), env=clean_env())
        self.assertEqual((status, stdout), (2, ""))
        self.assertTrue(err.startswith("validator-lifecycle: ") and "plaintext" in err, err)
        status, stdout, err = run("validator-lifecycle", "exit", "--dir", self.path("nothing-here"), "--epoch", "1",
                                  "--out", self.path("never"), env=PLAIN)
        self.assertEqual((status, stdout), (2, ""))
        self.assertFalse(os.path.exists(self.path("never")))


if __name__ == "__main__":
    unittest.main()
