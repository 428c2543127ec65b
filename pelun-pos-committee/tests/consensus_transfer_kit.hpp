// Transfers built from a plain description for the spend and apply tests: the canonical length,
// the charge and the balancing output are worked out here from the rules' own arithmetic, and
// signatures come from a fast stand-in verifier.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "consensus_oracle.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"

namespace consensus_kit {

using namespace consensus_oracle;
namespace tr = pelun_pos_committee::transition;
using u128 = unsigned __int128;

// A signature is SHA3-256(0xA5 ‖ key ‖ message): cheap, and wrong for any other key or message.
struct FakeVerifier : pelun_pos_committee::attestation::SignatureVerifier {
    static Buf sign(pelun::ByteView key, const pelun::Hash32& msg) {
        const H32 h = Pre{}.u8(0xA5).raw(Buf(key.begin(), key.end())).raw(H32(msg)).hash();
        return Buf(h.begin(), h.end());
    }
    bool verify_with_key(pelun::ByteView key, const pelun::Hash32& msg, pelun::ByteView sig) const override {
        return Buf(sig.begin(), sig.end()) == sign(key, msg);
    }
};

inline constexpr std::size_t SIG_BYTES = 32;

// Key k: 48 bytes of a pattern, distinct for k < 256.
inline Buf key(int k) {
    Buf b = pattern(48, static_cast<std::uint8_t>(k));
    b[0] = static_cast<std::uint8_t>(k);
    return b;
}
inline H32 lock_of(int k) { return sha3(key(k)); }
// The short form of a lock: the hash's first 20 bytes, then 12 zero bytes.
inline H32 short_lock_of(int k) {
    H32 h = lock_of(k);
    std::fill(h.begin() + 20, h.end(), 0);
    return h;
}

// ⌈rate × gas ÷ 1000⌉ for values far below 2^128.
inline u128 fee(u128 rate, std::uint64_t gas) { return (rate * gas + 999) / 1000; }
inline std::uint64_t gas_of(std::uint64_t sigs, std::uint64_t declared) { return sigs * 72748 + 16 * declared + 5000; }

struct Draft {
    bool v2 = false;
    std::vector<tr::OutPoint> ins;
    std::vector<int> in_key;                       // key id per input
    std::vector<int> table;                        // v2: witness key ids in table order
    bool sort_table = true;                        // v2: sort the table by key bytes first
    std::optional<std::uint32_t> raw_index_first;  // v2: key_index of input 0 as given
    std::vector<H32> out_locks;                    // one per output; output 0 takes the balance
    std::vector<std::optional<std::uint64_t>> fixed;  // fixed output values (output 0 ignored)
    std::int64_t declared_delta = 0;               // declared = L + delta ...
    std::optional<std::uint64_t> declared_abs;     // ... unless given outright
    u128 tip = 0;
    std::int64_t value_delta = 0;                  // added to the balancing output
    std::optional<std::uint64_t> first_output;     // output 0 as given instead of balancing
    int corrupt_sig = -1;                          // this signature (input or witness) is spoiled
};

struct Built {
    tr::PosTransaction tx;
    std::uint64_t length = 0;  // canonical length, by hand
    std::uint64_t declared = 0;
    u128 base = 0;
    u128 tip = 0;
    std::uint64_t gas = 0;
};

inline std::vector<int> witness_table(const Draft& d) {
    std::vector<int> t = d.table;
    if (d.sort_table) std::stable_sort(t.begin(), t.end(), [](int a, int b) { return key(a) < key(b); });
    return t;
}

// Builds the transfer against `s` (input values are looked up there; an absent input counts 0)
// at base fee `f`, then signs it for the state's epoch.
inline Built build(const Draft& d, const tr::CommittedState& s, u128 f) {
    Built b;
    const std::size_t m = d.out_locks.size();
    const std::vector<int> table = witness_table(d);
    std::uint64_t sigs;
    if (!d.v2) {
        b.length = 1 + 4 + 4 + 40 * m + 8 + 16;
        for (std::size_t i = 0; i < d.ins.size(); ++i) b.length += 32 + 4 + 4 + key(d.in_key[i]).size() + 4 + SIG_BYTES;
        sigs = d.ins.size();
    } else {
        b.length = 1 + 4 + 4 + 40 * d.ins.size() + 4 + 40 * m + 8 + 16;
        for (int k : table) b.length += 4 + key(k).size() + 4 + SIG_BYTES;
        sigs = table.size();
    }
    b.declared = d.declared_abs ? *d.declared_abs : static_cast<std::uint64_t>(std::int64_t(b.length) + d.declared_delta);
    b.gas = gas_of(sigs, b.declared);
    b.base = fee(f, b.gas);
    b.tip = fee(d.tip, b.gas);

    u128 in_sum = 0;
    for (const tr::OutPoint& op : d.ins) {
        const auto it = s.utxos.maps().entries.find(op);
        if (it != s.utxos.maps().entries.end()) in_sum += it->second.value_sat;
    }
    std::vector<tr::TxOutput> outs(m);
    u128 fixed_sum = 0;
    for (std::size_t k = 0; k < m; ++k) {
        outs[k].script_hash = pelun::Hash32(d.out_locks[k]);
        if (k > 0 && k < d.fixed.size() && d.fixed[k]) {
            outs[k].value_sat = *d.fixed[k];
            fixed_sum += *d.fixed[k];
        }
    }
    if (m > 0) {
        const u128 need = fixed_sum + b.base + b.tip;
        __int128 rest = in_sum >= need ? __int128(in_sum - need) : 0;
        rest += d.value_delta;
        if (rest < 0) rest = 0;
        if (rest > __int128(UINT64_MAX)) rest = UINT64_MAX;
        outs[0].value_sat = d.first_output ? *d.first_output : static_cast<std::uint64_t>(rest);
    }

    const Buf blank(SIG_BYTES, 0);
    if (!d.v2) {
        tr::Transfer t;
        for (std::size_t i = 0; i < d.ins.size(); ++i) {
            const Buf k = key(d.in_key[i]);
            t.inputs.push_back({d.ins[i].txid, d.ins[i].vout, pelun::Bytes(k.begin(), k.end()), pelun::Bytes(blank)});
        }
        t.outputs = outs;
        t.declared_bytes = b.declared;
        t.tip_rate = d.tip;
        b.tx.v = t;
        const pelun::Hash32 msg = b.tx.checked_signing_root(s.epoch);
        auto& tt = std::get<tr::Transfer>(b.tx.v);
        for (std::size_t i = 0; i < tt.inputs.size(); ++i) {
            const Buf sig = FakeVerifier::sign(tt.inputs[i].pubkey, msg);
            tt.inputs[i].signature.assign(sig.begin(), sig.end());
            if (int(i) == d.corrupt_sig) tt.inputs[i].signature[5] ^= 1;
        }
    } else {
        tr::TransferV2 t;
        for (int k : table) {
            const Buf kb = key(k);
            t.witnesses.push_back({pelun::Bytes(kb.begin(), kb.end()), pelun::Bytes(blank)});
        }
        for (std::size_t i = 0; i < d.ins.size(); ++i) {
            std::uint32_t index = static_cast<std::uint32_t>(
                std::find(table.begin(), table.end(), d.in_key[i]) - table.begin());
            if (i == 0 && d.raw_index_first) index = *d.raw_index_first;
            t.inputs.push_back({d.ins[i].txid, d.ins[i].vout, index});
        }
        t.outputs = outs;
        t.declared_bytes = b.declared;
        t.tip_rate = d.tip;
        b.tx.v = t;
        const pelun::Hash32 msg = b.tx.checked_signing_root(s.epoch);
        auto& tt = std::get<tr::TransferV2>(b.tx.v);
        for (std::size_t w = 0; w < tt.witnesses.size(); ++w) {
            const Buf sig = FakeVerifier::sign(tt.witnesses[w].pubkey, msg);
            tt.witnesses[w].signature.assign(sig.begin(), sig.end());
            if (int(w) == d.corrupt_sig) tt.witnesses[w].signature[5] ^= 1;
        }
    }
    return b;
}

inline tr::EutxoEntry utxo(std::uint8_t txid_seed, std::uint32_t vout, std::uint64_t value, const H32& lock) {
    return tr::EutxoEntry{h32(txid_seed), lock, value, vout};
}

}  // namespace consensus_kit
