// Helpers of the weak-subjectivity tests: real hybrid signer keys, checkpoints and the three ceremony
// files laid out by hand from their byte tables, and the ws digest computed with OpenSSL, so that no
// expected byte comes from the code under test.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/secret.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-pos-committee/src/ws.hpp"
#include "pelun-pos-committee/tests/consensus_oracle.hpp"

namespace wstest {

using Buf = std::vector<std::uint8_t>;
using H32 = std::array<std::uint8_t, 32>;
using consensus_oracle::Pre;

using consensus_oracle::h32;

inline std::string hex(const H32& h) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto b : h) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

// A checkpoint by field, laid out as its 154-byte table says.
struct Ckpt {
    std::uint16_t version = 1;
    std::uint32_t network_id = 0;
    H32 genesis_root{};
    std::uint64_t epoch = 0;
    H32 block_root{};
    H32 state_root{};
    H32 validator_set_root{};
    std::uint64_t issued_at = 0;
    std::uint32_t signer_set_id = 0;

    Buf bytes() const {
        Pre p;
        p.le(version, 2).le(network_id, 4).raw(genesis_root).le(epoch, 8).raw(block_root).raw(state_root)
            .raw(validator_set_root).le(issued_at, 8).le(signer_set_id, 4);
        return p.b;
    }
    // SHA3-256 of the zero-padded 16-byte tag "PLUN4:WSCKPT" and the 154 bytes.
    H32 digest() const {
        return Pre().tag("PLUN4:WSCKPT").raw(bytes()).hash();
    }
    // The same checkpoint as the consensus library's record.
    pelun_pos_committee::ws::WeakSubjectivityCheckpoint record() const {
        return {version, network_id, genesis_root, epoch, block_root, state_root, validator_set_root, issued_at,
                signer_set_id};
    }
};

// Real hybrid signers, made once per test program.
struct Signer {
    Buf key;  // raw 3,745-byte hybrid key
    pelun::SecretBytes sk;
};
inline const Signer& signer(std::size_t i) {
    static std::vector<Signer> made;
    while (made.size() <= i) {
        auto [pk, sk] = pelun_crypto::crypto::generate_keypair();
        made.push_back({Buf(pk.begin() + 4, pk.end()), std::move(sk)});
    }
    return made[i];
}
// The bare hybrid signature (no suite envelope) of a digest by signer i.
inline Buf sign(std::size_t i, const H32& digest) {
    auto sig = pelun_crypto::crypto::sign(signer(i).sk.view(), digest);
    if (!sig) std::abort();
    return Buf(sig->begin() + 4, sig->end());
}

// Partial-signature file: magic, digest, index, u32 length, signature.
inline Buf partial_file(const H32& digest, std::uint8_t index, const Buf& sig) {
    Pre p;
    p.text("PNSKWSP1").raw(digest).le(index, 1).le(sig.size(), 4).raw(sig);
    return p.b;
}

struct Entry {
    std::uint8_t index;
    Buf sig;
};
// Envelope file: magic, the 154 checkpoint bytes, u32 count, then index, u32 length and bytes per entry.
inline Buf envelope_file(const Buf& checkpoint, const std::vector<Entry>& entries) {
    Pre p;
    p.text("PNSKWSE1").raw(checkpoint).le(entries.size(), 4);
    for (const auto& e : entries) p.le(e.index, 1).le(e.sig.size(), 4).raw(e.sig);
    return p.b;
}

struct Slot {
    std::uint8_t flag;
    Buf key;
};
// Signer-arrangement file: magic, id, threshold, min_external, adopted_epoch, u32 count, slots.
inline Buf signer_set_file(std::uint32_t id, std::uint32_t threshold, std::uint32_t min_external,
                           std::uint64_t adopted_epoch, const std::vector<Slot>& slots) {
    Pre p;
    p.text("PNSKWSS1").le(id, 4).le(threshold, 4).le(min_external, 4).le(adopted_epoch, 8).le(slots.size(), 4);
    for (const auto& s : slots) p.le(s.flag, 1).raw(s.key);
    return p.b;
}

// A 3,745-byte stand-in key (readers never look inside a key).
inline Buf fake_key(std::uint8_t v) { return consensus_oracle::pattern(3745, v); }

}  // namespace wstest
