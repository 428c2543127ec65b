// The block header with its 304 canonical bytes and the two digests over them, and the block
// body and envelope records.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/attestation.hpp"

namespace pelun_pos_committee {

namespace header {

using pelun::Bytes;
using pelun::ByteView;
using pelun::Hash32;

inline constexpr std::uint32_t BLOCK_HEADER_VERSION = 0x7E3A0005;
inline constexpr std::size_t HEADER_BYTES = 304;

using HeaderBytes = std::array<std::uint8_t, HEADER_BYTES>;

struct BlockHeaderV4 {
    std::uint32_t version = BLOCK_HEADER_VERSION;
    Hash32 parent{};
    Hash32 state_root{};
    Hash32 body_root{};
    std::uint64_t slot = 0;
    std::uint32_t proposer_index = 0;
    Hash32 randao_reveal{};
    Hash32 randao_mix{};
    Hash32 justified_root{};
    Hash32 finalized_root{};
    Hash32 attestation_root{};
    Hash32 coherence_root{};

    // The 304 canonical bytes, fields in declared order, integers little-endian.
    HeaderBytes canonical_serialize() const;
    // Appends the 304 canonical bytes.
    void write_canonical(Bytes& out) const;
    // Copies each field from its offset; checks nothing (not even the version), so it cannot fail.
    static BlockHeaderV4 canonical_deserialize(std::span<const std::uint8_t, HEADER_BYTES> bytes);

    // SHA3-256(DS_PROPOSE ‖ canonical bytes): the digest the proposer signs.
    Hash32 proposal_signing_root() const;

    bool operator==(const BlockHeaderV4&) const = default;
};

// A block's id; wherever blocks are keyed the id is a plain 32-byte array.
struct BlockId {
    // SHA3-256(DS_BLOCK ‖ canonical header bytes).
    static Hash32 of(const BlockHeaderV4& header);
};

// The block's transactions (canonical byte strings) and attestations, each in block order.
struct Body {
    std::vector<Bytes> transactions;
    std::vector<attestation::Attestation> attestations;

    bool operator==(const Body&) const = default;
};

// A whole block: the proposer's hybrid signature, the body and the header.
struct BlockEnvelope {
    Bytes signature;
    Body body;
    BlockHeaderV4 header;

    bool operator==(const BlockEnvelope&) const = default;
};

}  // namespace header
}  // namespace pelun_pos_committee
