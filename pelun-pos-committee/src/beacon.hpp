// The RANDAO beacon: per-validator hash chains, the reveal check and the chain-wide mix.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"

namespace pelun_pos_committee::beacon {

using pelun::Hash32;

// Reveals one chain yields; a chain holds one value more (the seed through the commitment).
inline constexpr std::uint32_t CHAIN_REVEALS = 8192;
inline constexpr std::size_t CHAIN_VALUES = CHAIN_REVEALS + 1;

// The first 32 bytes of SHAKE256 of the value, no domain tag.
Hash32 chain_step(const Hash32& value);

// A validator's hash chain: values[0] is the secret seed, values[i] = chain_step(values[i - 1]),
// values[8,192] the public commitment. All 8,193 values live in one allocation, wiped when the
// chain is released. Move-only, so the secrets are never duplicated by accident.
class RandaoChain {
public:
    static RandaoChain generate(const Hash32& seed);

    RandaoChain(RandaoChain&& other) noexcept;
    RandaoChain& operator=(RandaoChain&& other) noexcept;
    RandaoChain(const RandaoChain&) = delete;
    RandaoChain& operator=(const RandaoChain&) = delete;
    ~RandaoChain();

    // values[8,192].
    const Hash32& commitment() const;
    // Reveal number k, values[8,191 - k]; none once k > 8,191 (the chain is spent).
    std::optional<Hash32> reveal(std::uint64_t k) const;
    // All 8,193 values, seed first (empty after the chain was moved from).
    std::span<const Hash32> values() const;

    // 0 after generation.
    std::uint32_t counter = 0;

private:
    RandaoChain() = default;
    void wipe();

    std::unique_ptr<Hash32[]> values_;
};

// Why a reveal was refused.
enum class RevealRefusal : std::uint8_t {
    Spent,        // all 8,192 reveals of the chain were used
    NotMatching,  // chain_step(reveal) is not the current commitment
};

// The reveal state after an accepted reveal.
struct RevealOutcome {
    Hash32 commitment{};            // the reveal itself
    std::uint32_t reveals_used = 0; // one more than before
    Hash32 mix{};                   // mix_in(old mix, reveal)
    bool operator==(const RevealOutcome&) const = default;
};

// Checks a reveal against the commitment and the reveals used so far, and folds it into the mix.
pelun::Result<RevealOutcome, RevealRefusal> process_reveal(const Hash32& commitment, std::uint32_t reveals_used,
                                                           const Hash32& mix, const Hash32& reveal);

// SHA3-256(DS_RANDAO ‖ mix ‖ reveal).
Hash32 mix_in(const Hash32& mix, const Hash32& reveal);

// SHA3-256(DS_RANDAO ‖ validator u32 LE ‖ epoch u64 LE ‖ new commitment): what a RANDAO re-commit signs.
Hash32 recommit_signing_root(std::uint32_t validator, std::uint64_t epoch, const Hash32& new_commitment);

}  // namespace pelun_pos_committee::beacon
