#!/usr/bin/env python3
"""Expected committees, samples and stream numbers, computed from the sortition rules with hashlib
(independent of the C++ code).

Prints the fixtures pasted into consensus_committees_test.cpp and consensus_sample_test.cpp."""
import hashlib

TAG = b"PLUN4:SORTIT".ljust(16, b"\0")
MAX128 = (1 << 128) - 1


def stream(seed, value, kind):
    """16-byte little-endian numbers of SHAKE256(tag | seed | value u64 LE | kind)."""
    pre = TAG + seed + value.to_bytes(8, "little") + bytes([kind])
    assert len(pre) == 57
    out = b""
    i = 0
    while True:
        if len(out) < 16 * (i + 1):
            out = hashlib.shake_256(pre).digest(max(2 * len(out), 4096))
        yield int.from_bytes(out[16 * i:16 * (i + 1)], "little")
        i += 1


def below(bound, numbers, counter=None):
    zone = (MAX128 // bound) * bound
    while True:
        x = next(numbers)
        if counter is not None:
            counter[0] += 1
        if x < zone:
            return x % bound


def partition(ids, numbers, counter=None):
    ids = sorted(set(ids))
    n = len(ids)
    for b in range(n, 1, -1):
        j = below(b, numbers, counter)
        ids[b - 1], ids[j] = ids[j], ids[b - 1]
    base, extra = divmod(n, 32)
    out, pos = [], 0
    for c in range(32):
        size = base + (1 if c < extra else 0)
        out.append(sorted(ids[pos:pos + size]))
        pos += size
    return out


def committees(seed, epoch, roster):
    return partition([v for v, _ in roster], stream(seed, epoch, 3))


def pick(roster, numbers, counter=None):
    entries = [(v, w) for v, w in roster if w > 0]
    if not entries:
        return []
    if len(entries) == 1:
        return [entries[0][0]]
    entries.sort()
    cum, t = [], 0
    for _, w in entries:
        t += w
        cum.append(t)
    r = below(t, numbers, counter)
    i = sum(1 for c in cum if c <= r)
    return [entries[i][0]]


def sample(seed, value, roster):
    return pick(roster, stream(seed, value, 1))


def cpp_committees(cs):
    return "{" + ", ".join("{" + ", ".join(str(x) for x in c) + "}" for c in cs) + "}"


SEED_A = bytes(range(32))
SEED_B = bytes([0xA5] * 32)
U64MAX = (1 << 64) - 1


def main():
    print("// Stream numbers: seed A, value 9, kind 3, numbers 0 ... 18 (8 and 9 straddle the first output block)")
    s = stream(SEED_A, 9, 3)
    for i in range(19):
        x = next(s)
        print(f'    {{0x{x >> 64:016x}, 0x{x & ((1 << 64) - 1):016x}}},  // {i}')

    print("\n// Committees")
    cases = [
        ("A", SEED_A, 0, [(4, 1), (9, 0), (2, 5)]),
        ("A", SEED_A, 7, [(v, 1) for v in range(5)]),
        ("B", SEED_B, U64MAX, [(v * 3 + 1, v) for v in range(33)]),
        ("A", SEED_A, 1, [(v, 10) for v in range(64)]),
        ("B", SEED_B, 123456, [(v * 7, 1) for v in range(70)]),
    ]
    for name, seed, epoch, roster in cases:
        print(f"// seed {name}, epoch {epoch}, ids {[v for v, _ in roster]}")
        print("    " + cpp_committees(committees(seed, epoch, roster)) + ",")

    print("\n// Samples: seed A, roster {(3,10),(5,0),(8,30),(12,60)}, values 0 ... 15")
    roster = [(3, 10), (5, 0), (8, 30), (12, 60)]
    print("    {" + ", ".join(str(sample(SEED_A, v, roster)[0]) for v in range(16)) + "}")
    print("// Samples: seed B, roster {(0,1),(1,2^64-1),(7,1000)}, values 100, 2^64-1, 5")
    roster = [(0, 1), (1, U64MAX), (7, 1000)]
    print("    " + str([sample(SEED_B, v, roster)[0] for v in (100, U64MAX, 5)]))

    print("\n// Stubbed streams")
    zone100 = (MAX128 // 100) * 100
    stub = [MAX128, zone100, zone100 - 1]
    c = [0]
    print("// pick over weights (1,10),(2,20),(3,70) from", [hex(x) for x in stub], "->",
          pick([(1, 10), (2, 20), (3, 70)], iter(stub), c), "draws", c[0])
    zone5, zone4 = (MAX128 // 5) * 5, (MAX128 // 4) * 4
    stub = [zone5, 3, MAX128, zone4 - 1, 1, 1]
    c = [0]
    print("// partition of ids 10..14 from", [hex(x) for x in stub], "->",
          partition([10, 11, 12, 13, 14], iter(stub), c)[:5], "draws", c[0])


if __name__ == "__main__":
    main()
