"""What the black-box tests of the key and genesis commands share: running the built binary under a
clean keystore environment, and independent readers of the files it writes (keystore and genesis
manifest layouts, RANDAO chains, block ids) written from the file formats with hashlib."""
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile

BIN = os.path.join(os.environ.get("PELUN_BIN_DIR", "build/bin"), "pelun-pos")

KEYSTORE_VARS = ["PELUN_KEYSTORE_PASSPHRASE_FILE", "PELUN_KEYSTORE_PASSPHRASE", "PELUN_KEYSTORE_ALLOW_PLAINTEXT"]
PLAINTEXT = "--allow-plaintext-keystore"


def clean_env(**extra):
    """The test's environment without any keystore variable, plus extra."""
    env = {k: v for k, v in os.environ.items() if k not in KEYSTORE_VARS}
    env.update(extra)
    return env


def run(*args, env=None, cwd=None, stdin=subprocess.DEVNULL, timeout=120):
    """(status, stdout text, stderr text) of the binary run with args."""
    p = subprocess.run([BIN, *args], env=env if env is not None else clean_env(), cwd=cwd, stdin=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


class TempDir:
    """A fresh directory removed on exit."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="pelun-cli-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o600):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def sha3(data):
    return hashlib.sha3_256(data).digest()


def randao_commitment(seed):
    """The last of the 8,193 chain values: each step is the first 32 bytes of SHAKE256 of the previous."""
    v = seed
    for _ in range(8192):
        v = hashlib.shake_256(v).digest(32)
    return v


def parse_plaintext_keystore(data):
    """(index, pubkey, secret key, seed) of a "PNSKKEY1" file, field by field."""
    assert data[:8] == b"PNSKKEY1", data[:8]
    index, p = struct.unpack_from("<II", data, 8)
    pubkey = data[16:16 + p]
    (s,) = struct.unpack_from("<I", data, 16 + p)
    secret = data[20 + p:20 + p + s]
    seed = data[20 + p + s:]
    assert len(seed) == 32
    return index, pubkey, secret, seed


def keygen_plaintext(directory, index):
    status, out, err = run("keygen", "--dir", directory, "--index", str(index), PLAINTEXT)
    assert status == 0, err
    return out


class Cursor:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        assert self.at + n <= len(self.data), "manifest truncated"
        b = self.data[self.at:self.at + n]
        self.at += n
        return b

    def u(self, fmt):
        (v,) = struct.unpack(fmt, self.take(struct.calcsize(fmt)))
        return v

    def u128(self):
        lo, hi = struct.unpack("<QQ", self.take(16))
        return lo | (hi << 64)

    def bytes(self):
        return self.take(self.u("<I"))


def decode_manifest(data):
    """The genesis manifest as a dict, read by the file table (magic, times, validators, cohort,
    carryover commitment, allocations); the whole file must be consumed."""
    c = Cursor(data)
    m = {"magic": c.take(8), "genesis_time_ms": c.u("<Q"), "slot_ms": c.u("<Q"), "validators": []}
    for _ in range(c.u("<I")):
        m["validators"].append({"index": c.u("<I"), "stake_sat": c.u128(), "randao_commitment": c.take(32),
                                "pubkey": c.bytes(), "withdrawal_credentials": c.bytes(),
                                "commission_bps": c.u128()})
    m["cohort"] = [c.u("<I") for _ in range(c.u("<I"))]
    flag = c.u("<B")
    assert flag in (0, 1)
    m["carryover"] = None
    if flag == 1:
        m["carryover"] = {"file_digest": c.take(32), "set_root": c.take(32), "entry_count": c.u("<Q"),
                          "total_sat": c.u128()}
    m["allocations"] = []
    for _ in range(c.u("<I")):
        m["allocations"].append({"kind": c.u("<B"), "script_hash": c.take(32), "amount_sat": c.u128(),
                                 "txid_nonce": c.u("<Q")})
    assert c.at == len(data), "trailing bytes"
    return m


def encode_manifest(m):
    """The manifest file of a decode_manifest dict (version 1), laid out by the same table."""
    out = m["magic"] + u64(m["genesis_time_ms"]) + u64(m["slot_ms"]) + u32(len(m["validators"]))
    for v in m["validators"]:
        out += u32(v["index"]) + u128(v["stake_sat"]) + v["randao_commitment"] + lp(v["pubkey"])
        out += lp(v["withdrawal_credentials"]) + u128(v["commission_bps"])
    out += u32(len(m["cohort"])) + b"".join(u32(c) for c in m["cohort"])
    c = m["carryover"]
    if c is None:
        out += b"\0"
    else:
        out += b"\1" + c["file_digest"] + c["set_root"] + u64(c["entry_count"]) + u128(c["total_sat"])
    out += u32(len(m["allocations"]))
    for a in m["allocations"]:
        out += bytes([a["kind"]]) + a["script_hash"] + u128(a["amount_sat"]) + u64(a["txid_nonce"])
    return out


def version1_genesis_block_id():
    """The block id of a header that is all zero but its version word."""
    tag = b"PLUN4:BLOCK".ljust(16, b"\0")
    header = struct.pack("<I", 0x7E3A0005) + bytes(300)
    assert len(header) == 304
    return sha3(tag + header)


# ---- Transactions of the operator tools, laid out from the byte tables -----------------------------

PQ_TOOL = os.path.join(os.environ.get("PELUN_BIN_DIR", "build/bin"), "pq-tool")


def tag16(text):
    """A consensus domain tag: the ASCII text right-padded with zero bytes to 16."""
    return text.encode().ljust(16, b"\0")


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def u128(v):
    return struct.pack("<QQ", v & (2**64 - 1), v >> 64)


def lp(b):
    """A u32 length prefix, then the bytes."""
    return u32(len(b)) + b


def spend_root(spends, pays, declared, tip):
    """The spend signing root of a transfer: SPEND over the outpoints (txid, vout), the outputs
    (lock, value), the declared bytes and the tip rate."""
    b = tag16("PLUN4:SPEND") + u32(len(spends))
    for txid, vout in spends:
        b += txid + u32(vout)
    b += u32(len(pays))
    for lock, value in pays:
        b += u64(value) + lock
    return sha3(b + u64(declared) + u128(tip))


def txid_of(spend_signing_root):
    return sha3(tag16("PLUN4:TXID") + spend_signing_root)


def pq_verify(pubkey, msg, sig):
    """The hybrid verdict of pq-tool, which this test reaches only through its command line."""
    p = subprocess.run([PQ_TOOL, "hybrid-verify", pubkey.hex(), msg.hex(), sig.hex()], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    assert p.returncode == 0, p.stderr
    out = p.stdout.decode().strip()
    assert out in ("true", "false"), out
    return out == "true"


def pq_sign(secret, msg):
    p = subprocess.run([PQ_TOOL, "hybrid-sign", secret.hex(), msg.hex()], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    assert p.returncode == 0, p.stderr
    return bytes.fromhex(p.stdout.decode().strip())


def pq_keygen():
    """(public key, secret key) of a fresh enveloped hybrid key pair."""
    p = subprocess.run([PQ_TOOL, "hybrid-keygen"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert p.returncode == 0, p.stderr
    pk, sk = p.stdout.decode().split()
    return bytes.fromhex(pk), bytes.fromhex(sk)
