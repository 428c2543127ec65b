// The vote records: what a validator attests to and its signed form.
#pragma once
#include <cstdint>

#include "common/src/bytes.hpp"

namespace pelun_pos_committee {

namespace attestation {

using pelun::Bytes;
using pelun::Hash32;

// The content of a vote.
struct AttestationData {
    std::uint64_t slot = 0;
    Hash32 head_root{};
    std::uint64_t source_epoch = 0;
    Hash32 source_root{};
    std::uint64_t target_epoch = 0;
    Hash32 target_root{};
    std::uint32_t validator_index = 0;

    // Appends slot ‖ head_root ‖ source_epoch ‖ source_root ‖ target_epoch ‖ target_root (112 bytes,
    // integers little-endian): the vote without the validator index.
    void put_vote(Bytes& out) const;

    // SHA3-256(DS_ATTEST ‖ slot ‖ head_root ‖ source_epoch ‖ source_root ‖ target_epoch ‖ target_root):
    // 136 bytes hashed; the validator index is not covered.
    Hash32 signing_root() const;

    bool operator==(const AttestationData&) const = default;
};

// A vote and the validator's hybrid signature over its signing root.
struct Attestation {
    AttestationData data;
    Bytes signature;

    bool operator==(const Attestation&) const = default;
};

}  // namespace attestation

}  // namespace pelun_pos_committee
