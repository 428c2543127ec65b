#!/usr/bin/env python3
"""Black-box tests of genesis and genesis-mainnet: the built binary writes manifests into temporary
directories, and an independent decoder written from the manifest's file table reads them back."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing is left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_support import (PLAINTEXT, TempDir, clean_env, decode_manifest, keygen_plaintext,  # noqa: E402
                         parse_plaintext_keystore, randao_commitment, read, run, sha3, version1_genesis_block_id)

DEV_STAKES = [20_000_000_000_000, 40_000_000_000_000, 60_000_000_000_000]

# The main network's built-in parameters.
CARRYOVER = {"file_digest": bytes.fromhex("3d67246e94881a17d302b464f79fee55886d8068794e76fed43081117fbe308d"),
             "set_root": bytes.fromhex("7c756ee8ffff9529b40c124b36bd3e1a9934a15f063affe5596913fb858efbdf"),
             "entry_count": 452_726, "total_sat": 1_814_640_000_000_000_000}
ALLOCATION_LOCK = bytes.fromhex("e986db5149cff7499b282a048272a09aff0af4ff000000000000000000000000")
BUCKETS = [1_000_000_000_000_000_000, 1_000_000_000_000_000_000, 1_000_000_000_000_000_000,
           400_000_000_000_000_000, 500_000_000_000_000_000]
ISSUANCE = 5_714_640_000_000_000_000
CEILING = 160_000_000_000_000
MIN_STAKE = 2_500_000_000_000
HEADER = "index\tpubkey\trandao_commitment\tstake_sat\twithdrawal_credentials\tcommission_bps"


def now_ms():
    return time.time_ns() // 1_000_000


class DevGenesis(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="pelun-genesis-")
        cls.dirs, cls.keystores = [], []
        for i in range(4):
            d = os.path.join(cls.root, "v%d" % i)
            keygen_plaintext(d, i)
            cls.dirs.append(d)
            cls.keystores.append(parse_plaintext_keystore(read(os.path.join(d, "validator.key"))))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def genesis(self, *args, cwd=None):
        return run("genesis", PLAINTEXT, *args, cwd=cwd)

    def test_manifest_of_four_keystores(self):
        with TempDir() as t:
            out_path = os.path.join(t, "genesis.bin")
            before = now_ms()
            status, out, err = self.genesis("--keys", ",".join(self.dirs), "--out", out_path, "--start-in", "60")
            after = now_ms()
            self.assertEqual((status, err), (0, ""))
            data = read(out_path)
            m = decode_manifest(data)
            self.assertEqual(m["magic"], b"PNSKMAN1")
            self.assertEqual(m["slot_ms"], 30_000)
            self.assertTrue(before + 60_000 <= m["genesis_time_ms"] <= after + 60_000)
            self.assertEqual([v["stake_sat"] for v in m["validators"]], DEV_STAKES + [DEV_STAKES[0]])
            for position, (v, (index, pubkey, _secret, seed)) in enumerate(zip(m["validators"], self.keystores)):
                self.assertEqual(v["index"], position)
                self.assertEqual(index, position)
                self.assertEqual(v["pubkey"], pubkey)
                self.assertEqual(v["randao_commitment"], randao_commitment(seed))
                self.assertEqual(v["withdrawal_credentials"], b"")
                self.assertEqual(v["commission_bps"], 0)
            self.assertEqual((m["cohort"], m["carryover"], m["allocations"]), ([], None, []))
            block = version1_genesis_block_id()[:4].hex()
            self.assertEqual(out, "wrote %s: 4 validators, slot 30000 ms, genesis block %s, digest %s\n"
                             % (out_path, block, sha3(data).hex()))

            # The bound form of the same keystores: another magic, digest and genesis block.
            bound_path = os.path.join(t, "bound.bin")
            status, out2, err = self.genesis("--keys", ",".join(self.dirs), "--out", bound_path, "--bind-genesis")
            self.assertEqual((status, err), (0, ""))
            bound = read(bound_path)
            m2 = decode_manifest(bound)
            self.assertEqual(m2["magic"], b"PNSKMAN2")
            self.assertEqual(m2["validators"], m["validators"])
            self.assertRegex(out2, r"\Awrote .*: 4 validators, slot 30000 ms, genesis block [0-9a-f]{8}, digest "
                                   r"[0-9a-f]{64}\n\Z")
            self.assertNotIn("genesis block %s," % block, out2)
            self.assertIn("digest %s\n" % sha3(bound).hex(), out2)

    def test_keystore_order_and_items(self):
        with TempDir() as t:
            out_path = os.path.join(t, "g.bin")
            d0, d1 = self.dirs[0], self.dirs[1]
            status, out, err = self.genesis("--keys", "%s,%s" % (d1, d0), "--out", out_path)
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "genesis: keystore %s carries index 1 but sits at position 0; indexes must be dense "
                                  "from 0 in --keys order\n" % d1)
            self.assertFalse(os.path.exists(out_path))
            # A trailing comma is one more item, the empty path, which the loader reads as validator.key in the
            # working directory.
            status, out, err = self.genesis("--keys", d0 + ",", "--out", out_path, cwd=t)
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "genesis: cannot load keystore : validator.key: No such file or directory\n")
            status, out, err = self.genesis("--keys", d0 + ",", "--out", out_path, cwd=d1)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual([v["pubkey"] for v in decode_manifest(read(out_path))["validators"]],
                             [self.keystores[0][1], self.keystores[1][1]])
            # Items are not trimmed.
            status, _, err = self.genesis("--keys", d0 + ", " + d1, "--out", out_path)
            self.assertEqual(status, 1)
            self.assertTrue(err.startswith("genesis: cannot load keystore  %s: " % d1), err)
            # Without the opt-in a plaintext keystore does not load.
            status, _, err = run("genesis", "--keys", d0, "--out", out_path)
            self.assertEqual(status, 1)
            self.assertTrue(err.startswith("genesis: cannot load keystore %s: no keystore passphrase configured" % d0))

    def test_numeric_options(self):
        with TempDir() as t:
            out_path = os.path.join(t, "g.bin")
            for args, slot in [(["--slot-ms", "abc"], 30_000), (["--slot-ms", "-5"], 30_000),
                               (["--slot-ms", "+"], 30_000),
                               (["--slot-ms", ""], 30_000), (["--slot-ms"], 30_000), (["--slot-ms", "+250"], 250),
                               (["--slot-ms", "250", "--slot-ms", "7"], 250), (["--slot-ms", "0"], 0),
                               (["--slot-ms", "18446744073709551616"], 30_000)]:
                with self.subTest(args=args):
                    status, out, err = self.genesis("--keys", self.dirs[0], "--out", out_path, *args)
                    self.assertEqual((status, err), (0, ""))
                    self.assertIn(": 1 validators, slot %d ms," % slot, out)
                    self.assertEqual(decode_manifest(read(out_path))["slot_ms"], slot)
            for start_in, delay_ms in [("0", 0), ("+3", 3000), ("x", 5000), ("18446744073709551616", 5000)]:
                with self.subTest(start_in=start_in):
                    before = now_ms()
                    status, _, err = self.genesis("--keys", self.dirs[0], "--out", out_path, "--start-in", start_in)
                    after = now_ms()
                    self.assertEqual(status, 0, err)
                    self.assertTrue(before + delay_ms <= decode_manifest(read(out_path))["genesis_time_ms"]
                                    <= after + delay_ms)

    def test_usage_and_clock_failures(self):
        with TempDir() as t:
            out_path = os.path.join(t, "g.bin")
            keys = self.dirs[0]
            cases = [([], 2, "genesis: --keys <dir1,dir2,...> is required\n"),
                     (["--out", out_path], 2, "genesis: --keys <dir1,dir2,...> is required\n"),
                     (["--keys", keys], 2, "genesis: --out <file> is required\n"),
                     (["--keys", keys, "--out"], 2, "genesis: --out <file> is required\n")]
            # Past u64 by the product, and by the sum with the current time.
            for big in ["18446744073709551615", "18446744073709552", "18446744073709551"]:
                cases.append((["--keys", keys, "--out", out_path, "--start-in", big], 2,
                              "genesis: --start-in %s puts genesis_time_ms past u64\n" % big))
            unwritable = os.path.join(t, "missing", "g.bin")
            cases.append((["--keys", keys, "--out", unwritable], 1,
                          "genesis: cannot write %s: No such file or directory\n" % unwritable))
            for args, status, text in cases:
                with self.subTest(args=args):
                    self.assertEqual(self.genesis(*args), (status, "", text))
                    self.assertFalse(os.path.exists(out_path))


def key_hex(i):
    """An enveloped suite-1 public key's hex, different per row (the command does not examine it)."""
    return "7e3a0100" + bytes([i % 256]).hex() * 3745


def row(i, stake=str(MIN_STAKE), pubkey=None, commitment=None, credentials=None, commission="250", extra=()):
    fields = [str(i), key_hex(i) if pubkey is None else pubkey,
              bytes([i % 256, 1] * 16).hex() if commitment is None else commitment, stake,
              bytes([i % 256, 2] * 16).hex() if credentials is None else credentials, commission, *extra]
    return "\t".join(fields)


def cohort(*rows):
    return "\n".join([HEADER, *rows]) + "\n"


class MainnetGenesis(unittest.TestCase):
    def mainnet(self, t, text, *args, name="cohort.tsv"):
        path = os.path.join(t, name)
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode("utf-8"))
        out_path = os.path.join(t, name + ".bin")
        if os.path.exists(out_path):
            os.unlink(out_path)
        status, out, err = run("genesis-mainnet", "--cohort", path, "--out", out_path, *args)
        return status, out, err, out_path

    def test_manifest_and_summary(self):
        stakes = [2_500_000_000_001, 3_333_333_333_333, 2_500_099_999_999]
        rows = [row(i, stake=str(s), commission=str(100 * i)) for i, s in enumerate(stakes)]
        with TempDir() as t:
            before = now_ms()
            status, out, err, out_path = self.mainnet(t, cohort(*rows), "--start-in", "0")
            after = now_ms()
            self.assertEqual((status, err), (0, ""))
            data = read(out_path)
            m = decode_manifest(data)
            self.assertEqual(m["magic"], b"PNSKMAN1")
            self.assertEqual(m["slot_ms"], 30_000)
            self.assertTrue(before <= m["genesis_time_ms"] <= after)
            self.assertEqual(m["carryover"], CARRYOVER)
            self.assertEqual(m["allocations"], [{"kind": k + 1, "script_hash": ALLOCATION_LOCK, "amount_sat": a,
                                                 "txid_nonce": 0} for k, a in enumerate(BUCKETS)])
            self.assertEqual(CARRYOVER["total_sat"] + sum(BUCKETS), ISSUANCE)
            self.assertEqual(m["cohort"], [0, 1, 2])
            for i, v in enumerate(m["validators"]):
                self.assertEqual(v, {"index": i, "stake_sat": stakes[i], "randao_commitment": bytes([i, 1] * 16),
                                     "pubkey": bytes.fromhex(key_hex(i)),
                                     "withdrawal_credentials": bytes([i, 2] * 16), "commission_bps": 100 * i})
            bonded = sum(stakes)
            self.assertEqual(out, "".join([
                "wrote %s\n" % out_path,
                "  validators : 3\n",
                "  carryover  : 18146400000 PELUN (452726 outputs)\n",
                "  allocations: 5 buckets\n",
                "  issues     : 57146400000 PELUN at genesis\n",
                "  bonds      : %d PELUN to the launch cohort (unfunded)\n" % (bonded // 10**8),
                "  holds      : %d PELUN at slot 0\n" % ((ISSUANCE + bonded) // 10**8),
                "  digest     : %s\n" % sha3(data).hex()]))
            self.assertEqual(bonded // 10**8, 83334)  # 83,334.33: truncated
            status, out, err, out_path = self.mainnet(t, cohort(*rows), "--bind-genesis", name="bound.tsv")
            self.assertEqual((status, err), (0, ""))
            bound = decode_manifest(read(out_path))
            self.assertEqual(bound["magic"], b"PNSKMAN2")
            self.assertEqual((bound["validators"], bound["allocations"]), (m["validators"], m["allocations"]))
            self.assertTrue(after + 900_000 <= bound["genesis_time_ms"] <= now_ms() + 900_000)

    def test_cohort_file_rules(self):
        good = row(0)
        accepted = [
            ("seven fields", cohort(row(0, extra=["ignored"]))),
            ("CRLF", cohort(row(0), row(1)).replace("\n", "\r\n")),
            ("no final LF", cohort(row(0)).rstrip("\n")),
            ("blank and white-space lines", "\n".join([HEADER, "", "   \t ", row(0), "\u00a0\u3000", ""])),
            ("fields trimmed", "\n".join([HEADER, "\t".join(" %s \u2003" % f for f in row(0).split("\t"))])),
            ("upper-case hex", cohort(row(0, pubkey=key_hex(0).upper(), commitment="AB" * 32,
                                          credentials="Cd" * 32))),
            ("empty pubkey", cohort(row(0, pubkey=""))),
            ("stake at the minimum with a plus", cohort(row(0, stake="+2500000000000"))),
            ("index with a plus", cohort(row(0).replace("0", "+0", 1))),
            ("unbounded commission", cohort(row(0, commission=str(2**128 - 1)))),
            ("header of anything", "garbage\tline\n" + good + "\n"),
            ("duplicate indices", cohort(row(0), row(0))),
        ]
        with TempDir() as t:
            for name, text in accepted:
                with self.subTest(name):
                    status, out, err, _ = self.mainnet(t, text)
                    self.assertEqual((status, err), (0, ""))
                    self.assertTrue(out.startswith("wrote "))
            # A CRLF file parses exactly like its LF form.
            lf = cohort(row(0), row(1))
            _, _, _, a = self.mainnet(t, lf, name="lf.tsv")
            _, _, _, b = self.mainnet(t, lf.replace("\n", "\r\n"), name="crlf.tsv")
            self.assertEqual(decode_manifest(read(a))["validators"], decode_manifest(read(b))["validators"])

        prefix = "genesis-mainnet: row %d: "
        decision = ("stake_sat is empty or not a number \u2014 it is a decision, and the ceremony leaves it blank on "
                    "purpose")
        refused = [
            ("header only", HEADER + "\n", "genesis-mainnet: cohort has no validators"),
            ("empty file", "", "genesis-mainnet: cohort has no validators"),
            ("blank rows only", HEADER + "\n\n  \n", "genesis-mainnet: cohort has no validators"),
            ("five fields", cohort("\t".join(row(0).split("\t")[:5])), prefix % 1 + "expected 6 columns, found 5"),
            ("one field", cohort("x"), prefix % 1 + "expected 6 columns, found 1"),
            ("blank line counted", "\n".join([HEADER, row(0), "  ", "\t".join(row(1).split("\t")[:4])]),
             prefix % 3 + "expected 6 columns, found 4"),
            ("CRLF row numbers", "\r\n".join([HEADER, "", row(0), "a\tb"]) + "\r\n",
             prefix % 3 + "expected 6 columns, found 2"),
            ("index", cohort(row(0).replace("0", "-0", 1)), prefix % 1 + "index is not a number"),
            ("index past u32", cohort("4294967296" + row(0)[1:]), prefix % 1 + "index is not a number"),
            ("empty index", cohort(row(0)[1:]), prefix % 1 + "index is not a number"),
            ("0x pubkey", cohort(row(0, pubkey="0x" + key_hex(0))), prefix % 1 + "pubkey is not hex"),
            ("odd pubkey", cohort(row(0, pubkey=key_hex(0) + "a")), prefix % 1 + "pubkey is not hex"),
            ("inner blank", cohort(row(0, pubkey="7e3a 0100")), prefix % 1 + "pubkey is not hex"),
            ("0x commitment", cohort(row(0, commitment="0x" + "ab" * 31)), prefix % 1 + "randao_commitment is not hex"),
            ("short commitment", cohort(row(0, commitment="ab" * 31)),
             prefix % 1 + "randao_commitment is not 32 bytes"),
            ("empty commitment", cohort(row(0, commitment="")), prefix % 1 + "randao_commitment is not 32 bytes"),
            ("stake below", cohort(row(0, stake="2499999999999")),
             prefix % 1 + "stake_sat is below the 25,000 PELUN minimum deposit"),
            ("empty stake", cohort(row(0, stake="")), prefix % 1 + decision),
            ("stake past u128", cohort(row(0, stake=str(2**128))), prefix % 1 + decision),
            ("stake with separators", cohort(row(0, stake="2,500,000,000,000")), prefix % 1 + decision),
            ("odd credentials", cohort(row(0, credentials="abc")), prefix % 1 + "withdrawal_credentials is not hex"),
            ("long credentials", cohort(row(0, credentials="ab" * 33)),
             prefix % 1 + "withdrawal_credentials is not 32 bytes"),
            ("empty commission", cohort(row(0, commission=" ")),
             prefix % 1 + "commission_bps is empty or not a number"),
            ("second row", cohort(row(0), row(1, stake="1")),
             prefix % 2 + "stake_sat is below the 25,000 PELUN minimum deposit"),
            ("stakes past u128", cohort(row(0, stake=str(2**127)), row(1, stake=str(2**127))),
             "genesis-mainnet: genesis validator stakes add up to more than 2^128 - 1 sat"),
        ]
        with TempDir() as t:
            for name, text, message in refused:
                with self.subTest(name):
                    status, out, err, out_path = self.mainnet(t, text)
                    self.assertEqual((status, out, err), (1, "", message + "\n"))
                    self.assertFalse(os.path.exists(out_path))
            status, out, err, out_path = self.mainnet(t, HEADER.encode() + b"\n" + row(0).encode() + b"\xff\n")
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "genesis-mainnet: cannot read %s: stream did not contain valid UTF-8\n"
                             % os.path.join(t, "cohort.tsv"))

    def test_bonded_ceiling(self):
        with TempDir() as t:
            at_ceiling = [row(i) for i in range(64)]
            self.assertEqual(64 * MIN_STAKE, CEILING)
            status, out, err, _ = self.mainnet(t, cohort(*at_ceiling))
            self.assertEqual((status, err), (0, ""))
            self.assertIn("  bonds      : 1600000 PELUN to the launch cohort (unfunded)\n", out)
            for which in [0, 63]:
                with self.subTest(row=which):
                    over = list(at_ceiling)
                    over[which] = row(which, stake=str(MIN_STAKE + 1))
                    status, out, err, out_path = self.mainnet(t, cohort(*over))
                    bonded = CEILING + 1
                    self.assertEqual((status, out), (1, ""))
                    self.assertEqual(err, (
                        "genesis-mainnet: genesis holds %d sat at slot 0 (funded %d + bonded %d) but issues %d; "
                        "%d sat of validator stake is minted from nothing, which is 1 sat past the %d sat recorded "
                        "Viroviv-4 cohort offset. That offset is committed history, not a budget: see "
                        "tokenomics_v4::GENESIS_UNFUNDED_BONDED_CEILING_SAT before raising it.\n"
                        % (ISSUANCE + bonded, ISSUANCE, bonded, ISSUANCE, bonded, CEILING)))
                    self.assertFalse(os.path.exists(out_path))

    def test_usage_and_file_failures(self):
        with TempDir() as t:
            path = os.path.join(t, "c.tsv")
            with open(path, "w") as f:
                f.write(cohort(row(0)))
            missing = os.path.join(t, "missing.tsv")
            out_path = os.path.join(t, "g.bin")
            cases = [([], 2, "genesis-mainnet: --cohort <cohort.tsv> is required\n"),
                     (["--out", out_path], 2, "genesis-mainnet: --cohort <cohort.tsv> is required\n"),
                     (["--cohort", path], 2, "genesis-mainnet: --out <file> is required\n"),
                     (["--cohort", path, "--out"], 2, "genesis-mainnet: --out <file> is required\n"),
                     (["--cohort", missing, "--out", out_path], 1,
                      "genesis-mainnet: cannot read %s: No such file or directory\n" % missing),
                     (["--cohort", path, "--out", out_path, "--start-in", "18446744073709551615"], 2,
                      "genesis: --start-in 18446744073709551615 puts genesis_time_ms past u64\n"),
                     (["--cohort", path, "--out", os.path.join(t, "no", "g.bin")], 1,
                      "genesis-mainnet: cannot write %s: No such file or directory\n" % os.path.join(t, "no", "g.bin"))]
            for args, status, text in cases:
                with self.subTest(args=args):
                    self.assertEqual(run("genesis-mainnet", *args, env=clean_env()), (status, "", text))
                    self.assertFalse(os.path.exists(out_path))


if __name__ == "__main__":
    unittest.main(verbosity=2)
