// Slashing: the judgement of evidence that a validator signed two conflicting headers or votes,
// the correlated penalty it earns, and its effect on the offender, its delegators and the
// reporter.
#pragma once
#include <cstdint>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"

namespace pelun_pos_committee::slashing {

using pelun::Hash32;
using pelun::u128;

inline constexpr std::uint64_t CORRELATION_WINDOW_EPOCHS = 4096;
inline constexpr u128 BASE_RATE_BPS = 500;
inline constexpr u128 CORRELATION_FACTOR = 30000;
inline constexpr u128 RATE_CAP_BPS = 10000;
inline constexpr u128 PENALTY_DENOMINATOR = 10000;
inline constexpr u128 REPORTER_SHARE_DENOMINATOR = 320000;
inline constexpr u128 MIN_SLASHABLE_DELEGATION_SAT = 1000000000ULL;
inline constexpr std::uint64_t ENDED_DELEGATION_EXPOSURE_EPOCHS = 32;
inline constexpr std::uint64_t FORCED_EXIT_DELAY_EPOCHS = 1;
inline constexpr std::uint64_t SLASHED_WITHDRAWAL_DELAY_EPOCHS = 2048;
inline constexpr std::uint64_t SLASHING_EVIDENCE_ACTIVATION_EPOCH = 2884;

enum class OffenseKind : std::uint8_t {
    DoubleProposal = 0,
    DoubleVote = 1,
    SurroundVote = 2,
};

struct OffenseOutcome {
    std::uint64_t rate_bps = 0;  // 500 ..= 10,000
    u128 validator_penalty = 0;
    u128 total_penalty = 0;  // validator_penalty + Σ delegation_penalties, saturating
    u128 reporter_share = 0;  // the most the reporter can receive
    std::vector<u128> delegation_penalties;  // one per slashing delegation entry, same order
    std::uint32_t reporter = 0;
    OffenseKind kind = OffenseKind::DoubleProposal;

    bool operator==(const OffenseOutcome&) const = default;
};

// SHA3-256(DS_SLASH ‖ offender u32 ‖ smaller item root ‖ larger item root): the same for a pair
// and its swap, and independent of the signatures.
Hash32 evidence_id(std::uint32_t offender, const Hash32& r1, const Hash32& r2);

// Works out the penalty of an offence at epoch `epoch` and records it: the evidence id, the
// offender, the epoch's penalty total, and the pruning of the correlation window. `stake` is the
// offender's own stake before the penalty; `delegations` the slashing delegation entries (their
// amount the effective amount, their `active` the slashable flag).
OffenseOutcome commit_offense(SlashingState& state, const Hash32& id, std::uint32_t offender, OffenseKind kind,
                              std::uint64_t epoch, u128 stake,
                              const std::vector<transition::DelegationEntry>& delegations, u128 total_stake,
                              std::uint32_t reporter);

// Judges the evidence and, when it proves an unpunished offence, punishes it: the offender's
// record, its delegators' penalties, the reporter's reward. Returns true when the evidence is
// refused, which leaves the state untouched.
bool apply_slashing_evidence(transition::CommittedState& state, const transition::EvidencePair& evidence,
                             std::uint32_t reporter, u128 total_stake,
                             const attestation::SignatureVerifier& verifier);

}  // namespace pelun_pos_committee::slashing
