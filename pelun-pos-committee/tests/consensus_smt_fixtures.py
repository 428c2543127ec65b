#!/usr/bin/env python3
"""Expected state-tree values, computed from the tree's rules with hashlib (independent of the C++ code).

Prints the fixtures pasted into the consensus_*_test.cpp files."""
import hashlib

TAG_STATE = b"PLUN4:STATE".ljust(16, b"\0")
TAG_COHERE = b"PLUN4:COHERE".ljust(16, b"\0")


def H(*parts):
    return hashlib.sha3_256(TAG_STATE + b"".join(parts)).digest()


D = [None] * 257
D[256] = H(b"\x02")
for d in range(255, -1, -1):
    D[d] = H(b"\x01", D[d + 1], D[d + 1])


def bit(k, d):
    return (k[d // 8] >> (7 - d % 8)) & 1


def naive(leaves, d=0):
    # leaves: sorted list of (key, value_hash)
    if not leaves:
        return D[d]
    if d == 256:
        return H(b"\x00", leaves[0][0], leaves[0][1])
    left = [l for l in leaves if bit(l[0], d) == 0]
    right = [l for l in leaves if bit(l[0], d) == 1]
    return H(b"\x01", naive(left, d + 1), naive(right, d + 1))


def root(leaves):
    return naive(sorted(leaves))


def u32(v): return v.to_bytes(4, "little")
def u64(v): return v.to_bytes(8, "little")
def u128(v): return v.to_bytes(16, "little")


def key(kind, ident=b""): return H(b"\x03", bytes([kind]), ident)
def val(v): return H(b"\x04", v)


print("defaults[256]", D[256].hex())
print("defaults[0]  ", D[0].hex())

# One UTXO leaf.
txid, vout, value, script = bytes([0x11]) * 32, 7, 1_000_000, bytes([0x22]) * 32
uk = H(b"\x03\x01", txid, u32(vout))
uv = H(b"\x04", txid, u32(vout), u64(value), script)
print("utxo key     ", uk.hex())
print("utxo value   ", uv.hex())

# Three keys: two sharing 255 leading bits, one differing at bit 0.
k1 = bytes(32)
k3 = bytes(31) + b"\x01"
k2 = b"\x80" + bytes(31)
v = [hashlib.sha3_256(bytes([i])).digest() for i in range(3)]
print("three keys   ", root([(k1, v[0]), (k2, v[1]), (k3, v[2])]).hex())
print("one key k2   ", root([(k2, v[1])]).hex())

# The state root of a default (all-empty, all-zero) committed state: only the singleton leaves and
# the mix entry of the seed window at epoch 0.
finality = u64(0) + u64(0) + bytes(32) + u64(0) + bytes(32) + u64(0) + bytes(32) + u64(0) + u64(0)
leaves = [
    (key(0x05, u64(0)), val(u64(0) + bytes(32))),
    (key(0x09), val(finality)),
    (key(0x06), val(bytes(32))),
    (key(0x07), val(bytes(32))),
    (key(0x08), val(bytes(32))),
    (key(0x10), val(bytes(80))),
    (key(0x14), val(bytes(16))),
    (key(0x15), val(bytes(32))),
]
print("empty state  ", root(leaves).hex())

# Coherence root of economics values 2..5 = 3, 4, 5, 2^128 - 1.
econ = [3, 4, 5, 2**128 - 1]
print("coherence    ", hashlib.sha3_256(TAG_COHERE + b"".join(u128(x) for x in econ)).hexdigest())
