// Network frames (one kind byte, then the payload), the mesh's length prefix, and NetEvent, the
// typed form in which blocks, attestations and transactions reach the engine.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "libp2p/src/peer_id.hpp"
#include "pelun-pos-committee/src/attestation.hpp"
#include "pelun-pos-committee/src/header.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"

namespace pelun_pos::net {

using pelun::Bytes;
using pelun::ByteView;

// Frame kinds; every other value of the first byte is no frame.
inline constexpr std::uint8_t KIND_BLOCK = 1;
inline constexpr std::uint8_t KIND_ATTESTATION = 2;
inline constexpr std::uint8_t KIND_GET_BLOCKS = 3;
inline constexpr std::uint8_t KIND_TRANSACTION = 4;

// A get-blocks frame is the kind byte and a u64 start slot.
inline constexpr std::size_t GET_BLOCKS_FRAME_LEN = 9;

// Mesh framing: a u32 little-endian length n (counting the kind byte), then the n frame bytes.
inline constexpr std::size_t LENGTH_PREFIX_LEN = 4;
inline constexpr std::uint32_t MAX_FRAME_LEN = 8 * 1024 * 1024;  // a frame of exactly 8 MiB is valid
inline constexpr bool frame_len_ok(std::uint64_t n) { return n >= 1 && n <= MAX_FRAME_LEN; }
// One buffer holding the u32 length and the frame, as a mesh writer sends it (frame_len_ok(frame.size())).
Bytes length_prefixed(ByteView frame);

// Where a gossip message came from; the engine's verdict on it goes back with these.
struct GossipOrigin {
    Bytes message_id;                      // owned copy of the gossip message id
    libp2p::PeerId propagation_source;     // the peer that forwarded the message

    bool operator==(const GossipOrigin&) const = default;
};

enum class EventKind : std::uint8_t { Block = 0, Attestation = 1, Transaction = 2 };
inline constexpr std::size_t EVENT_KINDS = 3;

// A network event: it owns its payload and origin and is moved, never shared. An event is not
// changed between its reservation in the queue budget and its release (queued_bytes must not move).
struct NetEvent {
    struct Block {
        pelun_pos_committee::header::BlockEnvelope envelope;
        std::optional<GossipOrigin> origin;
    };
    struct Attestation {
        pelun_pos_committee::attestation::Attestation attestation;
        std::optional<GossipOrigin> origin;
    };
    // Keeps the length of its canonical encoding, measured once when the event is made.
    class Transaction {
    public:
        explicit Transaction(pelun_pos_committee::transition::PosTransaction t,
                             std::optional<GossipOrigin> o = std::nullopt);
        pelun_pos_committee::transition::PosTransaction tx;
        std::optional<GossipOrigin> origin;
        std::uint64_t encoded_len() const { return len_; }

    private:
        friend pelun::Result<NetEvent, std::string> decode_payload_or_error(std::uint8_t kind, ByteView payload);
        Transaction(pelun_pos_committee::transition::PosTransaction t, std::uint64_t len)
            : tx(std::move(t)), len_(len) {}
        std::uint64_t len_;
    };

    std::variant<Block, Attestation, Transaction> v;

    EventKind kind() const { return static_cast<EventKind>(v.index()); }
    const std::optional<GossipOrigin>& origin() const;
    std::optional<GossipOrigin>& origin();
};

// The byte 1, then the envelope encoding.
Bytes block_frame(const pelun_pos_committee::header::BlockEnvelope& envelope);
// The byte 2, then the attestation encoding.
Bytes att_frame(const pelun_pos_committee::attestation::Attestation& attestation);
// The byte 3, then the start slot (u64 little-endian): always 9 bytes.
Bytes get_blocks_frame(std::uint64_t start_slot);
// The byte 4, then the transaction's canonical bytes (mempool broadcasts, submit-tx).
Bytes tx_frame(const pelun_pos_committee::transition::PosTransaction& tx);
Bytes tx_frame(ByteView canonical_bytes);

// A whole received frame, kind byte included, as an event without origin; none for an empty frame,
// a get-blocks frame, a frame of no kind, or a payload its strict decoder refuses. Logs nothing.
std::optional<NetEvent> decode_event(ByteView frame);
// The same for a payload whose kind is known from elsewhere (a gossip topic).
std::optional<NetEvent> decode_payload(std::uint8_t kind, ByteView payload);
// The same with the decoder's error in its display form ("decode error: trailing bytes", "transaction
// truncated", ...); "not a gossip kind" for a kind without a payload decoder.
pelun::Result<NetEvent, std::string> decode_payload_or_error(std::uint8_t kind, ByteView payload);

// The bytes the queue budget charges: the length of the payload's encoding (no kind byte, no
// length prefix, no origin), computed without building the bytes.
std::uint64_t queued_bytes(const NetEvent& event);

}  // namespace pelun_pos::net
