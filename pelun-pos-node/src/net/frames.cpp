/*
 * Builds the byte forms of mesh frames and decodes received frames into NetEvent values. Each
 * builder writes one kind byte, then the payload, after reserving the exact size. decode_event
 * splits a frame into its kind byte and payload and hands both to decode_payload, which runs the
 * strict decoder for that kind. queued_bytes measures an event by the length of its payload
 * encoding; for a transaction that is the length kept in the event.
 */
#include "pelun-pos-node/src/net/frames.hpp"

#include "pelun-pos-node/src/codec.hpp"

namespace pelun_pos::net {

using pelun_pos_committee::attestation::Attestation;
using pelun_pos_committee::header::BlockEnvelope;
using pelun_pos_committee::transition::PosTransaction;

// The canonical encoding is built once here to measure it, so queued_bytes never has to rebuild
// it.
NetEvent::Transaction::Transaction(PosTransaction t, std::optional<GossipOrigin> o)
    : tx(std::move(t)), origin(std::move(o)), len_(tx.canonical_bytes().size()) {}

// Every alternative has an origin member, so the visitor returns a reference into whichever
// alternative is held.
const std::optional<GossipOrigin>& NetEvent::origin() const {
    return std::visit([](const auto& e) -> const std::optional<GossipOrigin>& { return e.origin; }, v);
}
std::optional<GossipOrigin>& NetEvent::origin() {
    return std::visit([](auto& e) -> std::optional<GossipOrigin>& { return e.origin; }, v);
}

Bytes length_prefixed(ByteView frame) {
    Bytes out;
    out.reserve(LENGTH_PREFIX_LEN + frame.size());
    // Narrowing to u32 relies on frame_len_ok(frame.size()). For example, a 9-byte get-blocks
    // frame becomes 13 bytes, beginning 09 00 00 00.
    pelun::put_u32(out, static_cast<std::uint32_t>(frame.size()));
    pelun::put_raw(out, frame);
    return out;
}

namespace {

// The kind byte, then the payload.
Bytes kind_then(std::uint8_t kind, ByteView payload) {
    Bytes out;
    out.reserve(1 + payload.size());
    out.push_back(kind);
    pelun::put_raw(out, payload);
    return out;
}

}  // namespace

Bytes block_frame(const BlockEnvelope& envelope) { return kind_then(KIND_BLOCK, codec::encode_envelope(envelope)); }

Bytes att_frame(const Attestation& attestation) {
    Bytes out;
    // Sized from attestation_len, so the encoder appends into one allocation with no temporary
    // payload buffer.
    out.reserve(1 + codec::attestation_len(attestation));
    out.push_back(KIND_ATTESTATION);
    codec::encode_attestation(out, attestation);
    return out;
}

Bytes get_blocks_frame(std::uint64_t start_slot) {
    Bytes out;
    out.reserve(GET_BLOCKS_FRAME_LEN);
    out.push_back(KIND_GET_BLOCKS);
    pelun::put_u64(out, start_slot);
    return out;
}

Bytes tx_frame(ByteView canonical_bytes) { return kind_then(KIND_TRANSACTION, canonical_bytes); }

Bytes tx_frame(const PosTransaction& tx) { return tx_frame(tx.canonical_bytes()); }

std::optional<NetEvent> decode_payload(std::uint8_t kind, ByteView payload) {
    switch (kind) {
        case KIND_BLOCK: {
            auto e = codec::decode_envelope(payload);
            if (!e) return std::nullopt;
            return NetEvent{NetEvent::Block{std::move(e).value(), std::nullopt}};
        }
        case KIND_ATTESTATION: {
            codec::Reader r(payload);
            auto a = codec::decode_attestation(r);
            // Bytes left over after a whole attestation make the frame invalid.
            if (!a || r.remaining() != 0) return std::nullopt;
            return NetEvent{NetEvent::Attestation{std::move(a).value(), std::nullopt}};
        }
        case KIND_TRANSACTION: {
            auto t = PosTransaction::from_canonical_bytes(payload);
            if (!t) return std::nullopt;
            // The strict decoder accepts canonical encodings only, so the payload is the encoding.
            return NetEvent{NetEvent::Transaction(std::move(t).value(), payload.size())};
        }
        // Get-blocks frames end here too, because they carry a request rather than an event.
        default:
            return std::nullopt;
    }
}

std::optional<NetEvent> decode_event(ByteView frame) {
    if (frame.empty()) return std::nullopt;
    // A frame holding only the kind byte passes an empty payload to the decoder, which decides
    // whether to accept it.
    return decode_payload(frame[0], frame.subspan(1));
}

std::uint64_t queued_bytes(const NetEvent& event) {
    struct Measure {
        std::uint64_t operator()(const NetEvent::Block& b) const { return codec::envelope_len(b.envelope); }
        std::uint64_t operator()(const NetEvent::Attestation& a) const { return codec::attestation_len(a.attestation); }
        std::uint64_t operator()(const NetEvent::Transaction& t) const { return t.encoded_len(); }
    };
    return std::visit(Measure{}, event.v);
}

}  // namespace pelun_pos::net
