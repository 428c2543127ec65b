// Capabilities the consensus library is given instead of reaching for them itself, and the
// signed header record.
#pragma once
#include <cstdint>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/header.hpp"

namespace pelun_pos_committee {

namespace attestation {

// The signature check the rules call; the node supplies the hybrid scheme behind it.
class SignatureVerifier {
public:
    virtual ~SignatureVerifier() = default;
    // True when `signature` is a valid signature of the 32-byte `message` under `public_key`.
    virtual bool verify_with_key(pelun::ByteView public_key, const pelun::Hash32& message,
                                 pelun::ByteView signature) const = 0;
};

}  // namespace attestation

namespace staking {

// The Falcon-1024 half of a hybrid signature check, supplied by the node.
class HybridKeyVerifier {
public:
    virtual ~HybridKeyVerifier() = default;
    // True when `signature` is a valid Falcon-1024 signature of the 32-byte `message` under the
    // 1,793-byte `public_key`; any other input is simply false.
    virtual bool verify_falcon1024(pelun::ByteView public_key, const pelun::Hash32& message,
                                   pelun::ByteView signature) const = 0;
};

}  // namespace staking

namespace interfaces {

// A header with its proposer's signature: how the block pipeline takes a header, and what
// double-proposal evidence carries two of.
struct ProposalEnvelope {
    pelun::Bytes signature;
    header::BlockHeaderV4 header;

    bool operator==(const ProposalEnvelope&) const = default;
};

// One entry of a roster: a validator and its stake weight (which may be 0).
struct RosterEntry {
    std::uint32_t validator = 0;
    std::uint64_t weight = 0;

    bool operator==(const RosterEntry&) const = default;
};

// The weights every stake-weighted rule takes: ascending validator index, each validator at most
// once, zero weights kept.
using Roster = std::vector<RosterEntry>;

// What the engine reads of a state when it judges gossiped attestations.
class StateReader {
public:
    // The consensus roster at the state's own epoch.
    virtual Roster active_validators() const = 0;

protected:
    ~StateReader() = default;
};

}  // namespace interfaces
}  // namespace pelun_pos_committee
