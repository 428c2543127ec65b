// The committed state: the complete consensus state after a block, and the records it holds.
//
// A committed state is immutable once published and is shared as std::shared_ptr<const
// CommittedState>. The next state starts as a copy: the UTXO maps and the large registries below are
// copy-on-write handles, so a copy shares them until its first write, and every other field is a
// plain copy.
#pragma once
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/sole_owner.hpp"
#include "pelun-pos-committee/src/attestation.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/eutxo.hpp"

namespace pelun_pos_committee {

// A copy-on-write handle: copies share one immutable value; mut() gives a private copy to the
// first writer that shares it. Reads go through * and ->.
template <class T>
class Cow {
public:
    Cow() : p_(std::make_shared<T>()) {}
    Cow(T value) : p_(std::make_shared<T>(std::move(value))) {}

    const T& operator*() const { return *p_; }
    const T* operator->() const { return p_.get(); }
    const T& get() const { return *p_; }
    // The value, copied first when another handle shares it. A handle last released on another
    // thread is ordered before the in-place write (see is_sole_owner).
    T& mut() {
        if (!pelun::is_sole_owner(p_)) p_ = std::make_shared<T>(*p_);
        return *p_;
    }
    bool shares_with(const Cow& other) const { return p_ == other.p_; }

private:
    std::shared_ptr<T> p_;
};

}  // namespace pelun_pos_committee

namespace pelun_pos_committee::interfaces {

using pelun::Bytes;
using pelun::Hash32;
using pelun::u128;

inline constexpr std::uint64_t NO_EPOCH = std::numeric_limits<std::uint64_t>::max();

// One entry of the validator registry.
struct ValidatorRecord {
    Hash32 randao_commitment{};
    u128 own_stake_sat = 0;
    u128 commission_bps = 0;  // at most 10,000
    std::uint64_t activation_epoch = NO_EPOCH;
    std::uint64_t exit_epoch = NO_EPOCH;
    std::uint64_t withdrawable_epoch = NO_EPOCH;
    Bytes pubkey;
    Bytes withdrawal_credentials;
    std::uint32_t index = 0;
    bool slashed = false;
    bool operator==(const ValidatorRecord&) const = default;
};

using ValidatorMap = std::map<std::uint32_t, ValidatorRecord>;

}  // namespace pelun_pos_committee::interfaces

namespace pelun_pos_committee::finality {

using pelun::Hash32;

struct Checkpoint {
    Hash32 root{};
    std::uint64_t epoch = 0;
    bool operator==(const Checkpoint&) const = default;
};

// Justification and finality bookkeeping; changed only by the epoch close.
struct FinalityState {
    std::map<std::uint64_t, Hash32> justified_roots;
    Checkpoint justified;
    Checkpoint finalized;
    std::map<std::uint32_t, std::uint64_t> deductions;  // inactivity deductions per validator
    std::uint64_t next_tally_epoch = 0;
    Checkpoint previous_justified;
    bool operator==(const FinalityState&) const = default;
};

}  // namespace pelun_pos_committee::finality

namespace pelun_pos_committee::slashing {

using pelun::Hash32;
using pelun::u128;

struct SlashingState {
    std::set<Hash32> processed_evidence;
    std::set<std::uint32_t> slashed_validators;
    std::map<std::uint64_t, u128> penalties_by_epoch;
    bool operator==(const SlashingState&) const = default;
};

}  // namespace pelun_pos_committee::slashing

namespace pelun_pos_committee::attestation {

// A validator's public key by index; none when the index is not registered.
class KeyLookup {
public:
    virtual std::optional<pelun::ByteView> pubkey(std::uint32_t validator_index) const = 0;

protected:
    ~KeyLookup() = default;
};

// The lookup over a bare validator map (which must outlive it).
class ValidatorMapKeys final : public KeyLookup {
public:
    explicit ValidatorMapKeys(const interfaces::ValidatorMap& validators) : validators_(validators) {}
    std::optional<pelun::ByteView> pubkey(std::uint32_t validator_index) const override;

private:
    const interfaces::ValidatorMap& validators_;
};

}  // namespace pelun_pos_committee::attestation

namespace pelun_pos_committee::transition {

using pelun::Hash32;
using pelun::u128;

// One validator deposit, in deposit order.
struct DepositLogEntry {
    Hash32 key_hash{};  // SHA3-256 of the validator's public key
    u128 amount = 0;
    std::uint64_t epoch = 0;  // epoch of the deposit
    bool operator==(const DepositLogEntry&) const = default;
};

// One bonded delegation; its position in the state's list is its identity.
struct DelegationEntry {
    std::uint32_t delegator = 0;
    std::uint32_t validator = 0;
    u128 amount_sat = 0;
    std::uint64_t start_epoch = 0;
    std::optional<std::uint64_t> end_epoch;  // none: open-ended
    bool active = false;
    bool operator==(const DelegationEntry&) const = default;
};

inline constexpr std::uint64_t GENESIS_MODE_EPOCH = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::size_t ECONOMICS_VALUES = 11;

using VoteKey = std::pair<std::uint32_t, Hash32>;  // (validator, signing root)

struct CommittedState final : attestation::KeyLookup, interfaces::StateReader {
    std::optional<Hash32> network_domain;
    std::uint64_t slot = 0;
    std::uint64_t epoch = 0;  // GENESIS_MODE_EPOCH while the opening state is being built
    Hash32 head{};
    Cow<interfaces::ValidatorMap> validators;
    std::map<std::uint32_t, std::uint32_t> randao_reveals_used;  // absent = 0
    Hash32 randao_mix{};
    std::map<std::uint64_t, Hash32> epoch_seeds;
    Hash32 genesis_seed{};
    std::vector<std::uint32_t> genesis_cohort;  // sorted
    std::map<std::uint32_t, u128> unbacked_principal;
    u128 written_off_sat = 0;
    std::set<std::uint32_t> funded_validators;
    std::map<std::uint32_t, u128> principal_overrides;
    std::map<std::uint32_t, std::uint32_t> randao_generations;  // absent = 0
    finality::FinalityState finality;
    Cow<std::map<VoteKey, attestation::AttestationData>> included_votes;
    Cow<std::map<std::uint32_t, std::pair<std::uint64_t, Hash32>>> latest_messages;
    std::set<std::uint32_t> equivocators;
    std::map<std::uint32_t, std::map<std::uint64_t, Hash32>> vote_history;  // validator -> slot -> root
    std::map<std::uint32_t, bool> attested;
    std::map<std::uint32_t, bool> attested_previous;
    Cow<std::vector<DepositLogEntry>> deposit_log;
    Cow<std::map<Hash32, std::uint32_t>> key_hash_index;
    Cow<std::vector<DelegationEntry>> delegations;
    std::map<std::uint32_t, u128> fee_credits;
    slashing::SlashingState slashing;
    std::map<std::uint32_t, u128> balances_a;
    std::map<std::uint32_t, u128> balances_b;
    std::map<std::uint32_t, u128> balances_c;
    std::map<std::uint32_t, u128> balances_d;
    std::map<std::uint32_t, bool> proposed;
    u128 base_fee = 0;
    std::array<u128, ECONOMICS_VALUES> economics{};
    u128 issued_supply = 0;
    std::uint64_t block_gas = 0;
    std::uint64_t block_bytes = 0;
    EutxoSet utxos;

    CommittedState() = default;
    CommittedState(const CommittedState&) = default;
    CommittedState& operator=(const CommittedState&) = default;
    CommittedState(CommittedState&&) = default;
    CommittedState& operator=(CommittedState&&) = default;
    ~CommittedState() = default;

    // The state the next block starts from: shares the UTXO data and the copy-on-write members.
    CommittedState clone() const { return *this; }

    bool genesis_mode() const { return epoch == GENESIS_MODE_EPOCH; }

    // The state at the start of the next epoch: boundary tally, justification and finality,
    // inactivity deductions, issuance and rewards, fee credits, seeds, activations and the advance
    // (epoch.cpp). This state is left unchanged; a broken invariant halts the node.
    CommittedState close_epoch() const;

    // The RANDAO seed of an epoch: the seed stored k epochs earlier (k = 2 in genesis mode, else
    // 1) when there is one, else the genesis seed.
    Hash32 seed_for_epoch(std::uint64_t e) const;

    std::optional<pelun::ByteView> pubkey(std::uint32_t validator_index) const override;

    // Rosters, recomputed on every call (delegation.cpp). The duty roster: own stake plus capped
    // delegated stake of every validator active at `e`, under the genesis-cohort rule.
    interfaces::Roster duty_roster_at(std::uint64_t e) const;
    // The duty roster less the inactivity deductions, from the epoch they start.
    interfaces::Roster consensus_roster_at(std::uint64_t e) const;
    // consensus_roster_at(epoch).
    interfaces::Roster active_validators() const override;

    // The state root over every committed field, and the coherence root of the economics values.
    Hash32 compute_root() const;
    Hash32 coherence_root() const;
};

using SharedState = std::shared_ptr<const CommittedState>;

}  // namespace pelun_pos_committee::transition
