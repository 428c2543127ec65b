"""Black-box tests of validator-deposit: prepare, inspect and sign run as the built binary over real
keystores and a real genesis manifest; the expected intent, bytes, fees and roots are laid out here
from the deposit's byte table with hashlib, and signatures are checked with pq-tool over the roots
computed here."""
import math
import os
import stat
import unittest

from cli_support import (PLAINTEXT, TempDir, clean_env, keygen_plaintext, lp, parse_plaintext_keystore, pq_sign,
                         pq_verify, randao_commitment, read, run, sha3, txid_of, u128, u32, u64, write)

TAG = b"\x0b"
INTENT_DOMAIN = b"PELUN:VALIDATOR:DEPOSIT:V1"
FUNDING_ROLE = b"PELUN:VALIDATOR:FUNDING:V1"
POSSESSION_ROLE = b"PELUN:VALIDATOR:POSSESSION:V1"
SIGNATURE_RESERVE = 2 * (4 + 4593)
GAS_BASE, GAS_PER_BYTE = 150496, 16

STAKE = 3_000_000_000_000
MAX_BASE_FEE, TIP = 100, 2
EXPIRY, COMMISSION = 3000, 500
WITHDRAWAL = bytes([0x41]) * 32
CHANGE_LOCK = bytes([0x61]) * 32
# Out of order on purpose: written sorted by txid bytes, then index.
INPUTS = [(bytes([0x30]) * 32, 2, 2_000_000_000_000), (bytes([0x10]) * 32, 5, 1_500_000_000_000),
          (bytes([0x30]) * 32, 1, 7_777)]
HELP = """Funded PQ validator admission (offline; does not broadcast)

prepare --genesis FILE --funding-pubkey HEX_FILE --validator-pubkey HEX_FILE
        --randao HEX32 --withdrawal HEX32 --change HEX32 --stake SAT
        --input TXID:VOUT:SAT [--input ...] --max-base-fee MILLISAT_PER_GAS
        --tip MILLISAT_PER_GAS --expiry EPOCH --commission BPS --out FILE
inspect --tx FILE
sign --genesis TRUSTED_FILE --tx FILE --role funding|validator --dir KEYSTORE_DIR --out NEW_FILE

The prepare input values are estimates; consensus resolves the actual UTXOs.
Inspect the complete intent on each signing machine before signing. Key files
contain the hex of suite-enveloped public keys. Transaction files contain hex.
Use separate sealed keystores; each sign invocation unlocks only the selected
role. Never pass a secret or passphrase as a command-line argument.
The validator's index is assigned by consensus. Joining keystores use index
auto (4294967295); the running node resolves the public key after registration.
Query getvalidatoradmission before submission: an unarmed activation is null.
"""


def fee(rate, declared):
    gas = GAS_BASE + GAS_PER_BYTE * declared
    return -(-rate * gas // 1000)


class Intent:
    """A deposit's intent as the tool should build it, computed field by field."""

    def __init__(self, domain, fpk, vpk, inputs, randao, stake=STAKE, max_base_fee=MAX_BASE_FEE, tip=TIP):
        self.domain, self.fpk, self.vpk, self.randao = domain, fpk, vpk, randao
        self.stake, self.max_base_fee, self.tip = stake, max_base_fee, tip
        self.outpoints = sorted((t, v) for t, v, _ in inputs)
        self.declared = len(self.intent_bytes(0, 0)) + SIGNATURE_RESERVE
        self.base_fee = fee(max_base_fee, self.declared)
        self.tip_fee = fee(tip, self.declared)
        self.change = sum(s for _, _, s in inputs) - stake - self.base_fee - self.tip_fee

    def intent_bytes(self, change=None, declared=None):
        change = self.change if change is None else change
        declared = self.declared if declared is None else declared
        b = TAG + self.domain + u64(EXPIRY) + lp(self.fpk) + u32(len(self.outpoints))
        for t, v in self.outpoints:
            b += t + u32(v)
        return (b + lp(self.vpk) + u128(self.stake) + self.randao + WITHDRAWAL + u128(COMMISSION) + u64(change) +
                CHANGE_LOCK + u128(self.max_base_fee) + u128(self.tip) + u64(declared))

    def root(self):
        return sha3(INTENT_DOMAIN + self.intent_bytes())

    def role_root(self, role):
        return sha3(role + self.root())

    def canonical(self, fsig=b"", psig=b""):
        return self.intent_bytes() + lp(fsig) + lp(psig)

    def lines(self, funding_signed=False, possession_signed=False):
        required = self.stake + self.change + self.base_fee + self.tip_fee
        text = ["Network domain: " + self.domain.hex(),
                "Funding authority: " + sha3(self.fpk).hex(),
                "Validator public-key hash: " + sha3(self.vpk).hex(),
                "Stake (sat): %d" % self.stake,
                "Commission (bps): %d" % COMMISSION,
                "Expiry (inclusive epoch): %d" % EXPIRY,
                "RANDAO commitment: " + self.randao.hex(),
                "Withdrawal script: " + WITHDRAWAL.hex()]
        text += ["Input: %s:%d" % (t.hex(), v) for t, v in self.outpoints]
        text += ["Minimum change (sat): %d" % self.change,
                 "Change/refund script: " + CHANGE_LOCK.hex(),
                 "Maximum base fee (millisat/gas): %d" % self.max_base_fee,
                 "Tip (millisat/gas): %d" % self.tip,
                 "Reserved bytes: %d" % self.declared,
                 "Base-fee budget (sat): %d" % self.base_fee,
                 "Priority fee (sat): %d" % self.tip_fee,
                 "Required inputs (sat): Some(%d)" % required,
                 "Funding signing root: " + self.role_root(FUNDING_ROLE).hex(),
                 "Possession signing root: " + self.role_root(POSSESSION_ROLE).hex(),
                 "Transaction id: " + txid_of(self.root()).hex(),
                 "Funding signature present: " + ("true" if funding_signed else "false"),
                 "Possession signature present: " + ("true" if possession_signed else "false")]
        return "".join(line + "\n" for line in text)


def split_signatures(data, intent_len):
    """The two u32-prefixed signatures after the intent bytes; nothing may follow them."""
    at = intent_len
    sigs = []
    for _ in range(2):
        n = int.from_bytes(data[at:at + 4], "little")
        sigs.append(data[at + 4:at + 4 + n])
        at += 4 + n
    assert at == len(data), "trailing bytes"
    return sigs


def tx_file_bytes(path):
    text = read(path).decode()
    assert text.endswith("\n") and text == text.lower(), text[-10:]
    return bytes.fromhex(text[:-1])


def input_arg(t, v, s):
    return "%s:%d:%d" % (t.hex(), v, s)


class Deposit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = TempDir()
        cls.tmp = cls._tmp.__enter__()
        cls.funding_dir = os.path.join(cls.tmp, "funding")
        cls.validator_dir = os.path.join(cls.tmp, "validator")
        cls.other_dir = os.path.join(cls.tmp, "other")
        keygen_plaintext(cls.funding_dir, 0)
        keygen_plaintext(cls.other_dir, 1)
        keygen_plaintext(cls.validator_dir, "auto")
        _, cls.fpk, cls.fsk, _ = parse_plaintext_keystore(read(os.path.join(cls.funding_dir, "validator.key")))
        _, cls.vpk, cls.vsk, vseed = parse_plaintext_keystore(read(os.path.join(cls.validator_dir, "validator.key")))
        cls.randao = randao_commitment(vseed)

        cls.manifest = os.path.join(cls.tmp, "genesis.bin")
        status, _, err = run("genesis", "--keys", cls.funding_dir + "," + cls.other_dir, "--out", cls.manifest,
                             PLAINTEXT)
        assert status == 0, err
        cls.domain = sha3(read(cls.manifest))
        # The same manifest one millisecond later: another network.
        data = bytearray(read(cls.manifest))
        data[8:16] = (int.from_bytes(data[8:16], "little") + 1).to_bytes(8, "little")
        cls.other_manifest = os.path.join(cls.tmp, "genesis-later.bin")
        write(cls.other_manifest, bytes(data))

        # Key files as an operator might write them: a 0x prefix, blanks and newlines around the hex.
        cls.fkey = os.path.join(cls.tmp, "funding.pub")
        write(cls.fkey, b"  \n0x" + cls.fpk.hex().upper().encode() + b"\r\n\n")
        cls.vkey = os.path.join(cls.tmp, "validator.pub")
        write(cls.vkey, cls.vpk.hex().encode() + b"\n")
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls._tmp.__exit__(None, None, None)

    def new_path(self, name):
        Deposit.counter += 1
        return os.path.join(self.tmp, "%s-%d" % (name, Deposit.counter))

    def prepare_args(self, out=None, inputs=INPUTS, **over):
        opts = {"--genesis": self.manifest, "--funding-pubkey": self.fkey, "--validator-pubkey": self.vkey,
                "--randao": self.randao.hex(), "--withdrawal": WITHDRAWAL.hex(), "--change": CHANGE_LOCK.hex(),
                "--stake": str(STAKE), "--max-base-fee": str(MAX_BASE_FEE), "--tip": str(TIP),
                "--expiry": str(EXPIRY), "--commission": str(COMMISSION)}
        opts.update(over)
        args = ["validator-deposit", "prepare"]
        for k, v in opts.items():
            if v is not None:
                args += [k, v]
        for i in inputs:
            args += ["--input", i if isinstance(i, str) else input_arg(*i)]
        if out is not None:
            args += ["--out", out]
        return args

    def prepare(self, **kw):
        out = self.new_path("unsigned")
        status, stdout, err = run(*self.prepare_args(out=out, **kw))
        self.assertEqual((status, err), (0, ""))
        return out, stdout

    def sign(self, tx, role, directory, manifest=None, env=None):
        out = self.new_path("signed-" + role)
        status, stdout, err = run("validator-deposit", "sign", "--genesis", manifest or self.manifest, "--tx", tx,
                                  "--role", role, "--dir", directory, "--out", out,
                                  env=env or clean_env(PELUN_KEYSTORE_ALLOW_PLAINTEXT="1"))
        return status, stdout, err, out

    def intent(self, inputs=INPUTS, **kw):
        return Intent(self.domain, self.fpk, self.vpk, inputs, self.randao, **kw)

    def test_prepare_inspect_sign(self):
        want = self.intent()
        self.assertGreaterEqual(want.change, 1000)
        unsigned, stdout = self.prepare()
        self.assertEqual(stdout, want.lines())
        self.assertEqual(tx_file_bytes(unsigned), want.canonical())
        self.assertEqual(stat.S_IMODE(os.stat(unsigned).st_mode), 0o600)
        self.assertEqual(run("validator-deposit", "inspect", "--tx", unsigned), (0, want.lines(), ""))

        # Funding on one machine, then the validator on another; each shows the intent before signing.
        status, stdout, err, funded = self.sign(unsigned, "funding", self.funding_dir)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(stdout, want.lines())
        fsig, psig = split_signatures(tx_file_bytes(funded), len(want.intent_bytes()))
        self.assertEqual(psig, b"")
        self.assertTrue(pq_verify(self.fpk, want.role_root(FUNDING_ROLE), fsig))
        self.assertFalse(pq_verify(self.fpk, want.role_root(POSSESSION_ROLE), fsig))

        status, stdout, err, both = self.sign(funded, "validator", self.validator_dir)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(stdout, want.lines(funding_signed=True))
        data = tx_file_bytes(both)
        self.assertEqual(data[:len(want.intent_bytes())], want.intent_bytes())
        fsig2, psig = split_signatures(data, len(want.intent_bytes()))
        self.assertEqual(fsig2, fsig)
        self.assertTrue(pq_verify(self.vpk, want.role_root(POSSESSION_ROLE), psig))
        self.assertEqual(stat.S_IMODE(os.stat(both).st_mode), 0o600)
        # The transaction id does not move with the signatures.
        self.assertEqual(run("validator-deposit", "inspect", "--tx", both),
                         (0, want.lines(funding_signed=True, possession_signed=True), ""))

        # The other order: validator first, then funding (the second signing runs the full check).
        status, _, err, vfirst = self.sign(unsigned, "validator", self.validator_dir)
        self.assertEqual((status, err), (0, ""))
        status, stdout, err, both2 = self.sign(vfirst, "funding", self.funding_dir)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(stdout, want.lines(possession_signed=True))
        fsig3, psig3 = split_signatures(tx_file_bytes(both2), len(want.intent_bytes()))
        self.assertTrue(pq_verify(self.fpk, want.role_root(FUNDING_ROLE), fsig3))
        self.assertTrue(pq_verify(self.vpk, want.role_root(POSSESSION_ROLE), psig3))

        # Signing a role again replaces its signature; the earlier one was checked first.
        status, stdout, err, again = self.sign(both, "funding", self.funding_dir)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(stdout, want.lines(funding_signed=True, possession_signed=True))
        fsig4, psig4 = split_signatures(tx_file_bytes(again), len(want.intent_bytes()))
        self.assertEqual(psig4, psig)
        self.assertTrue(pq_verify(self.fpk, want.role_root(FUNDING_ROLE), fsig4))

    def test_sign_refusals(self):
        want = self.intent()
        unsigned, _ = self.prepare()
        locked_env = clean_env()  # a plaintext keystore does not open without the opt-in
        status, _, err, _ = self.sign(unsigned, "funding", self.funding_dir, env=locked_env)
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith("validator-deposit: "), err)
        self.assertIn("plaintext", err)

        # A manifest that differs only in its genesis time is refused before the keystore is opened.
        status, stdout, err, out = self.sign(unsigned, "funding", self.funding_dir, manifest=self.other_manifest,
                                             env=locked_env)
        self.assertEqual((status, stdout, err),
                         (2, "", "validator-deposit: transaction does not match the signer's trusted genesis manifest\n"))
        self.assertFalse(os.path.exists(out))

        # An existing signature that is not over this intent, also before any keystore is opened. It is
        # one the deposit's decoder reads: at most 4,593 bytes (a hybrid signature may be longer).
        wrong = pq_sign(self.fsk, want.role_root(POSSESSION_ROLE))
        while len(wrong) > 4593:
            wrong = pq_sign(self.fsk, want.role_root(POSSESSION_ROLE))
        forged = self.new_path("forged")
        write(forged, want.canonical(fsig=wrong).hex().encode() + b"\n")
        status, stdout, err, out = self.sign(forged, "validator", self.validator_dir, env=locked_env)
        self.assertEqual((status, stdout, err), (2, "", "validator-deposit: existing authorization does not match the intent\n"))
        self.assertFalse(os.path.exists(out))

        for role, directory, text in [
                ("funding", self.other_dir, "keystore does not own the selected role"),
                ("validator", self.funding_dir, "keystore does not own the selected role"),
                ("Funding", self.funding_dir, "role must be funding or validator"),
                ("", self.funding_dir, "role must be funding or validator")]:
            with self.subTest(role=role, directory=directory):
                status, stdout, err, out = self.sign(unsigned, role, directory)
                self.assertEqual((status, stdout, err), (2, "", "validator-deposit: " + text + "\n"))
                self.assertFalse(os.path.exists(out))

        # The validator key matches but its seed does not open the commitment written in the deposit.
        other_commitment, _ = self.prepare(**{"--randao": "77" * 32})
        status, stdout, err, out = self.sign(other_commitment, "validator", self.validator_dir)
        self.assertEqual((status, stdout, err),
                         (2, "", "validator-deposit: validator keystore does not open the signed RANDAO commitment\n"))
        self.assertFalse(os.path.exists(out))

        # Only funded deposits are read.
        withdrawal = self.new_path("withdraw")
        write(withdrawal, b"0d05000000\n")
        self.assertEqual(run("validator-deposit", "inspect", "--tx", withdrawal),
                         (2, "", "validator-deposit: expected a funded deposit (wire 0x0b)\n"))

    def test_existing_out_is_refused_and_untouched(self):
        unsigned, _ = self.prepare()
        for args in [lambda out: self.prepare_args(out=out),
                     lambda out: ["validator-deposit", "sign", "--genesis", self.manifest, "--tx", unsigned, "--role",
                                  "funding", "--dir", self.funding_dir, "--out", out]]:
            existing = self.new_path("existing")
            write(existing, b"keep me", mode=0o644)
            status, _, err = run(*args(existing), env=clean_env(PELUN_KEYSTORE_ALLOW_PLAINTEXT="1"))
            self.assertEqual(status, 2)
            self.assertTrue(err.startswith("validator-deposit: "), err)
            self.assertIn("File exists", err)
            self.assertEqual(read(existing), b"keep me")
            self.assertEqual(stat.S_IMODE(os.stat(existing).st_mode), 0o644)

    def test_help_and_parser(self):
        for args in [(), ("--help",), ("help",)]:
            with self.subTest(args=args):
                self.assertEqual(run("validator-deposit", *args), (0, HELP, ""))
        t = INPUTS[0][0].hex()
        rows = [
            (["-h"], "expected prepare, inspect, sign or --help"),
            (["Prepare"], "expected prepare, inspect, sign or --help"),
            (["prepare", "--bogus", "x"], "unknown option --bogus"),
            (["prepare", "--tx", "x"], "unknown option --tx"),
            (["inspect", "--genesis", "x"], "unknown option --genesis"),
            (["sign", "--input", "x"], "unknown option --input"),
            (["prepare", "--stake", "1", "--genesis"], "missing value for --genesis"),
            (["prepare", "--stake", "1", "--stake", "2"], "duplicate option --stake"),
            (["sign", "--role", "funding", "--role", "funding"], "duplicate option --role"),
            # --input repeats; the first missing option is then reported by prepare itself.
            (["prepare", "--input", t + ":0:1", "--input", t + ":1:1"], "missing --genesis"),
            (["prepare", "--genesis", self.manifest], "at least one --input is required"),
            (["inspect"], "missing --tx"),
            # A value is taken whatever it looks like.
            (["inspect", "--tx", "--tx"], "--tx: No such file or directory"),
        ]
        for args, text in rows:
            with self.subTest(args=args):
                self.assertEqual(run("validator-deposit", *args), (2, "", "validator-deposit: " + text + "\n"))

    def test_option_values(self):
        rows = [
            ({"--expiry": "-1"}, "invalid integer for --expiry"),
            ({"--expiry": "18446744073709551616"}, "invalid integer for --expiry"),
            ({"--expiry": None}, "missing --expiry"),
            ({"--stake": "3e12"}, "invalid integer for --stake"),
            ({"--stake": "++1"}, "invalid integer for --stake"),
            ({"--tip": ""}, "invalid integer for --tip"),
            ({"--max-base-fee": "340282366920938463463374607431768211456"}, "invalid integer for --max-base-fee"),
            ({"--randao": "ab" * 31}, "--randao needs 32 bytes"),
            ({"--withdrawal": "zz" * 32}, "bad hex digit 'z'"),
            ({"--change": "abc"}, "odd-length hex (3 digits)"),
            ({"--funding-pubkey": os.path.join(self.tmp, "absent")}, os.path.join(self.tmp, "absent") +
             ": No such file or directory"),
            ({"--genesis": os.path.join(self.tmp, "absent")}, None),
            # The shape check: a key of the wrong length, a stake below the minimum, a zero commitment.
            ({"--validator-pubkey": self.manifest_key_file("ab" * 3748)}, "invalid deposit: Shape"),
            ({"--stake": "2499999999999"}, "invalid deposit: Shape"),
            ({"--randao": "00" * 32}, "invalid deposit: Shape"),
            ({"--commission": "10001"}, "invalid deposit: Shape"),
            ({"--max-base-fee": "9"}, "invalid deposit: Shape"),
        ]
        for over, text in rows:
            with self.subTest(over=over):
                status, stdout, err = run(*self.prepare_args(out=self.new_path("never"), **over))
                self.assertEqual((status, stdout), (2, ""))
                if text is None:
                    self.assertTrue(err.startswith("validator-deposit: "), err)
                else:
                    self.assertEqual(err, "validator-deposit: " + text + "\n")
        # "+" and upper-case hex are accepted.
        want = self.intent(stake=STAKE)
        _, stdout = self.prepare(**{"--stake": "+%d" % STAKE, "--withdrawal": WITHDRAWAL.hex().upper()})
        self.assertEqual(stdout, want.lines())

    def manifest_key_file(self, text):
        path = self.new_path("key")
        write(path, text.encode())
        return path

    def test_inputs(self):
        t = INPUTS[0][0].hex()
        rows = [
            ([t + ":1:2:3"], "input needs exactly TXID:VOUT:SAT"),
            ([t[:-2] + ":1:5000000000000"], "input TXID needs 32 bytes"),
            ([t + "00:1:5000000000000"], "input TXID needs 32 bytes"),
            (["xx" + t[2:] + ":1:1"], "bad hex digit 'x'"),
            ([t], "input needs VOUT"),
            ([t + ":"], "invalid VOUT"),
            ([t + ":4294967296:1"], "invalid VOUT"),
            ([t + ":-1:1"], "invalid VOUT"),
            ([t + ":1"], "input needs SAT"),
            ([t + ":1:18446744073709551616"], "invalid SAT"),
            ([t + ": 1:1"], "invalid VOUT"),
            # The same input twice survives the sort and fails the shape check.
            ([t + ":1:5000000000000", t + ":1:5000000000000"], "invalid deposit: Shape"),
            # Two inputs of the largest amount leave change beyond a u64 output.
            ([t + ":1:18446744073709551615", t + ":2:18446744073709551615"], "change exceeds a u64 UTXO"),
        ]
        for inputs, text in rows:
            with self.subTest(inputs=inputs):
                self.assertEqual(run(*self.prepare_args(out=self.new_path("never"), inputs=inputs)),
                                 (2, "", "validator-deposit: " + text + "\n"))

        # A 0x prefix on the txid is accepted.
        one = [(INPUTS[0][0], 4294967295, 5_000_000_000_000)]
        _, stdout = self.prepare(inputs=["0x%s:4294967295:+5000000000000" % t])
        self.assertEqual(stdout, self.intent(inputs=one).lines())

        # Inputs that exactly cover stake and fees leave change 0; one sat less does not cover them.
        probe = self.intent(inputs=[(INPUTS[0][0], 1, 0)])
        exact = STAKE + probe.base_fee + probe.tip_fee
        for amount, text in [(exact, "invalid change or deposit: Shape"),
                             (exact + 999, "invalid change or deposit: Shape"),
                             (exact - 1, "insufficient funding for stake and fee budget")]:
            with self.subTest(amount=amount):
                self.assertEqual(run(*self.prepare_args(out=self.new_path("never"), inputs=[t + ":1:%d" % amount])),
                                 (2, "", "validator-deposit: " + text + "\n"))
        _, stdout = self.prepare(inputs=[t + ":1:%d" % (exact + 1000)])
        self.assertIn("Minimum change (sat): 1000\n", stdout)

    def test_hex_file_limit(self):
        hex_text = self.fpk.hex().encode()
        at_limit = self.new_path("limit")
        write(at_limit, hex_text + b" " * (100_000 - len(hex_text)))
        over = self.new_path("over")
        write(over, hex_text + b" " * (100_001 - len(hex_text)))
        _, stdout = self.prepare(**{"--funding-pubkey": at_limit})
        self.assertEqual(stdout, self.intent().lines())
        self.assertEqual(run(*self.prepare_args(out=self.new_path("never"), **{"--funding-pubkey": over})),
                         (2, "", "validator-deposit: file exceeds the offline input limit\n"))
        bad = self.new_path("latin1")
        write(bad, b"\xff" + hex_text)
        status, _, err = run(*self.prepare_args(out=self.new_path("never"), **{"--funding-pubkey": bad}))
        self.assertEqual(status, 2)
        self.assertIn("stream did not contain valid UTF-8", err)

    def test_missing_out_is_reported_after_the_intent(self):
        status, stdout, err = run(*self.prepare_args())
        self.assertEqual((status, stdout, err), (2, self.intent().lines(), "validator-deposit: missing --out\n"))


if __name__ == "__main__":
    unittest.main()
