// The state of the full-block pipeline benchmarks: 4,096 validators (sharing 64 real hybrid keys
// so that setup stays short) at slot 62 of epoch 1, and a block at slot 63 carrying one signed vote
// of each of them, its state root from the dry run and its proposer's signature. Shared by the
// pipeline and engine benchmarks.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "pelun-crypto/src/crypto.hpp"
#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/src/committees.hpp"
#include "pelun-pos-committee/src/derive.hpp"
#include "pelun-pos-committee/src/schedule.hpp"
#include "pelun-pos-committee/src/transition/block.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace pipeline_fixture {

using namespace pelun_pos_committee;
using pelun::Bytes;
using pelun::ByteView;
using pelun::Hash32;

inline constexpr std::uint32_t kValidators = 4096;
inline constexpr std::uint32_t kKeys = 64;  // validators share keys so that setup stays short

struct PlainHybridVerifier : attestation::SignatureVerifier {
    bool verify_with_key(ByteView key, const Hash32& msg, ByteView sig) const override {
        return pelun_crypto::crypto::verify(key, msg, sig);
    }
};

inline Hash32 h32(std::uint8_t b) {
    Hash32 x{};
    x.fill(b);
    return x;
}

struct Fixture {
    transition::CommittedState parent;
    interfaces::ProposalEnvelope header;
    std::vector<attestation::Attestation> atts;
    std::vector<transition::PosTransaction> txs;
    std::vector<Bytes> keys;
    std::vector<pelun::SecretBytes> secrets;  // secrets[i] belongs to keys[i]
    Hash32 randao_seed = h32(0x42);           // every validator's RANDAO chain

    Fixture() {
        for (std::uint32_t i = 0; i < kKeys; ++i) {
            auto [p, s] = pelun_crypto::crypto::generate_keypair();
            keys.push_back(std::move(p));
            secrets.push_back(std::move(s));
        }
        auto chain = beacon::RandaoChain::generate(randao_seed);
        transition::CommittedState& s = parent;
        s.genesis_seed = h32(0x5E);
        s.base_fee = 10;
        for (std::uint32_t v = 0; v < kValidators; ++v) {
            interfaces::ValidatorRecord r;
            r.index = v;
            r.own_stake_sat = 3'000'000'000'000 + v;
            r.activation_epoch = 0;
            r.pubkey = keys[v % kKeys];
            r.randao_commitment = chain.commitment();
            s.validators.mut()[v] = std::move(r);
            s.attested[v] = false;
        }
        const Hash32 anchor = h32(0xA0);
        s.finality.justified_roots = {{0, anchor}};
        s.finality.justified = s.finality.finalized = s.finality.previous_justified = {anchor, 0};
        s.finality.next_tally_epoch = 1;
        s.epoch = 1;
        s.slot = 62;
        s.head = anchor;  // the justified block is the head, so that an engine can take the block on it

        const std::uint64_t slot = 63;
        const auto roster = s.consensus_roster_at(1);
        const Hash32 seed = s.seed_for_epoch(1);
        const auto parts = committees::epoch_committees(seed, 1, roster);
        for (std::uint32_t c = 0; c < parts.size(); ++c) {
            for (std::uint32_t v : parts[c]) {
                attestation::Attestation a;
                a.data = {32 + c, s.head, 0, anchor, 1, h32(0x55), v};
                a.signature = *pelun_crypto::crypto::sign(
                    ByteView(secrets[v % kKeys].data(), secrets[v % kKeys].size()), a.data.signing_root());
                atts.push_back(std::move(a));
            }
        }
        header::BlockHeaderV4& h = header.header;
        h.parent = s.head;
        h.slot = slot;
        h.proposer_index = *schedule::proposer(seed, slot, roster);
        h.randao_reveal = *chain.reveal(0);
        h.randao_mix = beacon::mix_in(s.randao_mix, h.randao_reveal);
        h.justified_root = h.finalized_root = anchor;
        h.body_root = derive::body_root({});
        h.attestation_root = derive::attestation_root(atts);
        h.coherence_root = s.coherence_root();
        const transition::Transition<PlainHybridVerifier> t{PlainHybridVerifier{}};
        auto dry = t.dry_run(s, h, atts, txs);
        if (!dry) throw std::runtime_error("dry run refused");
        h.state_root = dry.value().compute_root();
        const auto& sk = secrets[h.proposer_index % kKeys];
        header.signature = *pelun_crypto::crypto::sign(ByteView(sk.data(), sk.size()), h.proposal_signing_root());
    }
};

inline Fixture& fixture() {
    static Fixture f;
    return f;
}

}  // namespace pipeline_fixture
