/*
 * Builds outgoing RPCs whose published messages are held as shared, already-encoded WireMessages,
 * while subscriptions and control stay in a protobuf. of() moves the publish entries out of a
 * plain RPC into shared encodings. byte_size() counts the framing exactly as pieces() writes it,
 * so the varint length that pieces() puts first matches the bytes that follow. pieces() cuts a new
 * piece after each message too large to inline, so those bytes are sent from the shared copy
 * rather than copied. materialise() rebuilds a plain protobuf from both parts.
 */
#include "libp2p/src/gossipsub/out_rpc.hpp"

#include <cstring>

#include "libp2p/src/varint.hpp"

namespace libp2p::gossipsub {

namespace {

// Counts the 7-bit groups of an unsigned varint. For example, 300 takes two bytes: 300 >= 0x80,
// and 300 >> 7 = 2 < 0x80.
std::size_t varint_size(std::size_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

}  // namespace

// Adds one tag byte and the varint length to the content. For example, len 200 gives 1 + 2 + 200 =
// 203.
std::size_t field_size(std::size_t len) { return 1 + varint_size(len) + len; }

SharedMessage share(const pb::Message& m, bool ours) {
    auto w = std::make_shared<WireMessage>();
    w->bytes = m.SerializeAsString();
    w->ours = ours;
    return w;
}

OutRpc OutRpc::of(pb::RPC rpc, const pelun::Bytes& local) {
    OutRpc out;
    out.messages.reserve(static_cast<std::size_t>(rpc.publish_size()));
    for (const auto& m : rpc.publish()) {
        // An empty `local` never matches, so with the default argument no message counts as ours.
        const bool ours = !local.empty() && m.from().size() == local.size() &&
                          std::memcmp(m.from().data(), local.data(), local.size()) == 0;
        out.messages.push_back(share(m, ours));
    }
    // The messages now live only in `messages`, so no encoding can write them twice.
    rpc.clear_publish();
    out.rest = std::move(rpc);
    return out;
}

std::size_t OutRpc::byte_size() const {
    // As encode_rest writes it: the subscriptions and the control, nothing else of `rest`.
    std::size_t n = rest.has_control() ? field_size(rest.control().ByteSizeLong()) : 0;
    for (const auto& s : rest.subscriptions()) n += field_size(s.ByteSizeLong());
    for (const auto& m : messages) n += field_size(m->bytes.size());
    return n;
}

pb::RPC OutRpc::materialise() const {
    pb::RPC rpc = rest;
    for (const auto& m : messages) rpc.add_publish()->ParseFromString(m->bytes);
    return rpc;
}

std::vector<Piece> OutRpc::pieces(std::size_t inline_limit) const {
    // An RPC's fields are encoded in the order of their numbers: subscriptions (1), messages (2),
    // control (3).
    std::vector<Piece> out;
    Piece piece;
    // The prefix must equal the bytes appended below; byte_size counts the same three fields in
    // the same way.
    piece.own = uvarint(byte_size());
    for (const auto& sub : rest.subscriptions()) {
        const std::string enc = sub.SerializeAsString();
        piece.own.push_back(0x0a);  // field 1, length-delimited
        put_uvarint(piece.own, enc.size());
        piece.own.insert(piece.own.end(), enc.begin(), enc.end());
    }
    for (const auto& m : messages) {
        piece.own.push_back(0x12);  // field 2
        put_uvarint(piece.own, m->bytes.size());
        if (m->bytes.size() <= inline_limit) {
            piece.own.insert(piece.own.end(), m->bytes.begin(), m->bytes.end());
            continue;
        }
        // The current piece ends with this message's tag and length, and its shared bytes follow
        // on the wire. The next piece starts empty.
        piece.shared = m;
        out.push_back(std::move(piece));
        piece = Piece{};
    }
    if (rest.has_control()) {
        const std::string enc = rest.control().SerializeAsString();
        piece.own.push_back(0x1a);  // field 3
        put_uvarint(piece.own, enc.size());
        piece.own.insert(piece.own.end(), enc.begin(), enc.end());
    }
    // After a cut with no control to follow, the empty piece is not pushed, because the last
    // shared message already ends the encoding.
    if (!piece.own.empty()) out.push_back(std::move(piece));
    return out;
}

}  // namespace libp2p::gossipsub
