// Capabilities the consensus library is given instead of reaching for them itself, and the
// signed header record.
#pragma once
#include <cstdint>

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

}  // namespace interfaces
}  // namespace pelun_pos_committee
