/*
 * Implements the RANDAO hash chain and its reveal rules. generate fills a chain from a seed by
 * repeated chain_step, and reveals walk the chain backwards from the commitment, so each reveal
 * hashes in one step to the one before it. process_reveal checks a reveal against the stored
 * commitment and folds it into the mix through mix_in. recommit_signing_root hashes what a new
 * commitment is signed over.
 */
#include "pelun-pos-committee/src/beacon.hpp"

#include <sodium.h>

#include <utility>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"

namespace pelun_pos_committee::beacon {

Hash32 chain_step(const Hash32& value) {
    pelun_crypto::Shake256 x;
    x.absorb(value.data(), value.size());
    x.finalize();
    Hash32 out;
    x.squeeze(out.data(), out.size());
    return out;
}

RandaoChain RandaoChain::generate(const Hash32& seed) {
    RandaoChain c;
    // All values sit in one heap block, so wipe can zero them with a single call.
    c.values_ = std::make_unique<Hash32[]>(CHAIN_VALUES);
    c.values_[0] = seed;
    for (std::size_t i = 1; i < CHAIN_VALUES; ++i) c.values_[i] = chain_step(c.values_[i - 1]);
    return c;
}

// values_ is null in the source after the move, so the source's destructor has nothing to wipe;
// its counter is reset to 0.
RandaoChain::RandaoChain(RandaoChain&& other) noexcept
    : counter(other.counter), values_(std::move(other.values_)) {
    other.counter = 0;
}

RandaoChain& RandaoChain::operator=(RandaoChain&& other) noexcept {
    if (this != &other) {
        // This chain's own secrets are zeroed before they are replaced. A self-move is skipped,
        // because wiping first would destroy the values being kept.
        wipe();
        values_ = std::move(other.values_);
        counter = other.counter;
        other.counter = 0;
    }
    return *this;
}

RandaoChain::~RandaoChain() { wipe(); }

void RandaoChain::wipe() {
    if (values_) sodium_memzero(values_.get(), CHAIN_VALUES * sizeof(Hash32));
    values_.reset();
}

// The last value. A verifier holding only this can check reveal 0 with one chain_step.
const Hash32& RandaoChain::commitment() const { return values_[CHAIN_VALUES - 1]; }

std::optional<Hash32> RandaoChain::reveal(std::uint64_t k) const {
    if (k >= CHAIN_REVEALS) return std::nullopt;
    // k = 0 gives values[8,191], whose chain_step is the commitment. k = 8,191 gives the seed
    // itself.
    return values_[CHAIN_REVEALS - 1 - k];
}

std::span<const Hash32> RandaoChain::values() const {
    if (!values_) return {};
    return {values_.get(), CHAIN_VALUES};
}

// The caller stores commitment, reveals_used and mix, and replaces them with the outcome's fields
// on success. The next reveal must then hash to this one.
pelun::Result<RevealOutcome, RevealRefusal> process_reveal(const Hash32& commitment, std::uint32_t reveals_used,
                                                           const Hash32& mix, const Hash32& reveal) {
    // 1. A spent chain has nothing left to reveal.
    if (reveals_used >= CHAIN_REVEALS) return pelun::Err(RevealRefusal::Spent);
    // 2. One hash step must lead back to the commitment.
    if (chain_step(reveal) != commitment) return pelun::Err(RevealRefusal::NotMatching);
    // 3. The reveal becomes the commitment and enters the mix.
    return RevealOutcome{reveal, reveals_used + 1, mix_in(mix, reveal)};
}

// Each step hashes the previous mix, so the result depends on every accepted reveal and on their
// order.
Hash32 mix_in(const Hash32& mix, const Hash32& reveal) {
    pelun_crypto::Sha3_256 h;
    h.update(DS_RANDAO.data(), DS_RANDAO.size());
    h.update(mix.data(), mix.size());
    h.update(reveal.data(), reveal.size());
    return h.finish();
}

// Unlike the attestation signing root, this root binds the validator index, with integers written
// little-endian by put_u32 and put_u64.
Hash32 recommit_signing_root(std::uint32_t validator, std::uint64_t epoch, const Hash32& new_commitment) {
    pelun::Bytes pre;
    pre.reserve(60);
    pre.insert(pre.end(), DS_RANDAO.begin(), DS_RANDAO.end());
    pelun::put_u32(pre, validator);
    pelun::put_u64(pre, epoch);
    pelun::put_raw(pre, new_commitment);
    return pelun_crypto::sha3_256(pre);
}

}  // namespace pelun_pos_committee::beacon
