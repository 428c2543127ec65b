// The attestation pool: judges attestations that arrive by gossip before the engine records them
// as fork-choice votes, and holds those whose block has not arrived yet.
//
// The pool is bounded: at most 256 held attestations (a new hold gives up the oldest), and duty
// records and holds older than 64 slots behind the current slot are pruned.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/attestation.hpp"
#include "pelun-pos-committee/src/attestation_rules.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"

namespace pelun_pos_committee::gossip {

using attestation::Attestation;
using attestation::RejectReason;
using pelun::Hash32;

inline constexpr std::size_t MAX_HELD = 256;
inline constexpr std::uint64_t SLOT_WINDOW = 64;  // slots kept behind the current slot
inline constexpr std::uint64_t MAX_VOTES_PER_DUTY = 2;
inline constexpr std::uint64_t MAX_HOLDS_PER_DUTY = 2;

// Why an attestation was ignored.
enum class IgnoreReason : std::uint8_t {
    OutsideWindow = 0,   // the slot lies outside the window around the current slot
    Duplicate = 1,       // the same vote is already recorded or held for the duty
    DutyFull = 2,        // the duty already has two recorded votes
    NoSeed = 3,          // the engine's own pre-check: the target block is known, no seed derivable
    UnknownKey = 4,      // no public key is known for the validator
    HoldsFull = 5,       // two attestations are already held for the duty
};

struct GossipDecision {
    struct Accept {
        // Present when the validator already has a different vote recorded for the duty: its
        // first recorded vote, then the new attestation.
        std::optional<slashing::SlashingEvidence> evidence;
        bool operator==(const Accept&) const = default;
    };
    struct Ignore {
        IgnoreReason reason;
        bool operator==(const Ignore&) const = default;
    };
    struct Reject {
        RejectReason reason;
        bool operator==(const Reject&) const = default;
    };
    struct Held {
        Hash32 awaited_root;
        bool operator==(const Held&) const = default;
    };

    std::variant<Accept, Ignore, Reject, Held> v;  // the alternative's index is the decision's tag

    std::size_t tag() const { return v.index(); }
    bool operator==(const GossipDecision&) const = default;
};

// A duty: (slot, validator index).
using Duty = std::pair<std::uint64_t, std::uint32_t>;
// (slot, validator index, signing root) of a held attestation.
using HeldKey = std::tuple<std::uint64_t, std::uint32_t, Hash32>;

// The votes recorded for one duty, in order of acceptance; at most two.
struct DutyRecord {
    std::vector<std::pair<Hash32, Attestation>> votes;  // (signing root, attestation)
    bool operator==(const DutyRecord&) const = default;
};

struct PendingEntry {
    Attestation attestation;
    Hash32 awaited_root{};
    bool operator==(const PendingEntry&) const = default;
};

// True when the engine has the block with this id.
using BlockKnown = std::function<bool(const Hash32&)>;

struct AttestationPool {
    std::map<Duty, DutyRecord> duties;
    std::map<std::uint64_t, PendingEntry> pending;  // by hold sequence number; at most 256
    std::map<Hash32, std::set<std::uint64_t>> waiting;  // awaited root -> hold sequence numbers
    std::set<HeldKey> held_keys;
    std::map<Duty, std::uint64_t> held_per_duty;  // holds charged to each duty
    std::uint64_t next_seq = 0;

    bool operator==(const AttestationPool&) const = default;

    // Judges one gossip attestation at `current_slot`. `seed` is the RANDAO seed of the
    // attestation's epoch as seen from its target block, when the engine could derive one;
    // `roster` and `keys` come from the state the engine judges against; `verifier` checks the
    // hybrid signature. Only Held and Accept change the pool.
    GossipDecision process(const Attestation& attestation, std::uint64_t current_slot,
                           const std::optional<Hash32>& seed, const interfaces::Roster& roster,
                           const attestation::KeyLookup& keys, const BlockKnown& block_known,
                           const attestation::SignatureVerifier& verifier);

    // Holds an attestation until `awaited_root` arrives, giving up the oldest hold when full.
    GossipDecision hold(std::uint64_t slot, std::uint32_t validator, const Attestation& attestation,
                        const Hash32& awaited_root, const Hash32& signing_root);

    // Removes one held attestation and its bookkeeping; an unknown number does nothing.
    void evict(std::uint64_t seq);

    // Drops duty records and holds more than 64 slots behind `current_slot`, and the per-duty hold
    // counts of those slots.
    void prune(std::uint64_t current_slot);

    // Takes out the attestations waiting for `root`, in hold order. Their per-duty hold counts
    // stay until the duty falls behind the window.
    std::vector<Attestation> release(const Hash32& root);
};

}  // namespace pelun_pos_committee::gossip
