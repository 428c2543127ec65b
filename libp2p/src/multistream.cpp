/*
 * Negotiates a protocol on a stream with multistream-select, where each message is a varint length
 * followed by text ending in a newline. Both sides first exchange the header. The listener then
 * answers each proposal with the same text to accept it or with "na" to refuse, and the dialer
 * walks its list until one is echoed. The lazy pair lets a dialer send the header and its single
 * proposal at once and read the answers later.
 */
#include "libp2p/src/multistream.hpp"

#include "common/src/quote.hpp"
#include "libp2p/src/varint.hpp"

namespace libp2p::multistream {

using pelun::Bytes;
using pelun::Err;
using pelun::Unit;

namespace {
StreamError invalid(std::string m) { return {StreamError::Kind::InvalidData, "multistream: " + std::move(m)}; }

// The remote's text goes into error lines quoted, so that it can neither break a line nor pass
// control characters to the log.
StreamError unexpected(const char* what, const std::string& text) {
    return invalid(std::string("unexpected ") + what + " " + pelun::debug_quote(text));
}

// Returns the text without its newline; a body that is empty or lacks the final newline is
// refused.
pelun::Result<std::string, std::string> check_text(pelun::ByteView body) {
    if (body.empty() || body.back() != '\n') return Err{std::string("message does not end with a newline")};
    return std::string(body.begin(), body.end() - 1);
}
}  // namespace

// The length counts the newline: "na" encodes as 03 'n' 'a' '\n'.
Bytes encode(std::string_view text) {
    Bytes out = uvarint(text.size() + 1);
    pelun::put_raw(out, pelun::view(text));
    out.push_back('\n');
    return out;
}

pelun::Result<std::string, std::string> decode(pelun::ByteView msg) {
    auto len = read_uvarint(msg);
    if (!len) return Err{std::string(to_string(len.error()))};
    if (len->value > kMaxMessage) return Err{std::string("message too long")};
    // msg must hold exactly one message, with no bytes after the body.
    if (msg.size() - len->size != len->value) return Err{std::string("length does not match")};
    return check_text(msg.subspan(len->size));
}

Task<StreamResult<std::string>> read_message(ByteStream& s) {
    auto body = co_await s.read_length_prefixed(kMaxMessage);
    if (!body) {
        // A too-long frame becomes InvalidData like other protocol violations; other stream errors
        // pass through unchanged.
        if (body.error().kind == StreamError::Kind::TooLarge) co_return Err{invalid("message too long")};
        co_return Err{body.error()};
    }
    auto t = check_text(*body);
    if (!t) co_return Err{invalid(t.error())};
    co_return std::move(*t);
}

Task<StreamResult<std::string>> listen(ByteStream& s, const std::vector<std::string>& supported) {
    // The listener sends its header without waiting for the dialer's.
    auto w = co_await s.write(encode(kHeader));
    if (!w) co_return Err{w.error()};
    auto h = co_await read_message(s);
    if (!h) co_return Err{h.error()};
    if (*h != kHeader) co_return Err{unexpected("header", *h)};
    // At most kMaxProposals proposals are answered, so a remote cannot keep the stream busy with
    // refusals forever.
    for (int i = 0; i < kMaxProposals; ++i) {
        auto p = co_await read_message(s);
        if (!p) co_return Err{p.error()};
        for (const auto& x : supported)
            if (x == *p) {
                auto e = co_await s.write(encode(*p));
                if (!e) co_return Err{e.error()};
                co_return std::move(*p);
            }
        auto na = co_await s.write(encode("na"));
        if (!na) co_return Err{na.error()};
    }
    co_return Err{invalid("too many proposals")};
}

Task<StreamResult<std::string>> select(ByteStream& s, const std::vector<std::string>& protocols) {
    if (protocols.empty()) co_return Err{StreamError{StreamError::Kind::Unsupported, "no protocol proposed"}};
    Bytes first = encode(kHeader);
    // The header and first proposal go out in one write, saving a round trip; later proposals are
    // sent one at a time after each "na".
    pelun::put_raw(first, encode(protocols[0]));
    auto w = co_await s.write(first);
    if (!w) co_return Err{w.error()};
    auto h = co_await read_message(s);
    if (!h) co_return Err{h.error()};
    if (*h != kHeader) co_return Err{unexpected("header", *h)};
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        if (i > 0) {
            auto w2 = co_await s.write(encode(protocols[i]));
            if (!w2) co_return Err{w2.error()};
        }
        auto a = co_await read_message(s);
        if (!a) co_return Err{a.error()};
        if (*a == protocols[i]) co_return protocols[i];
        // Any answer other than an echo or "na" ends negotiation with an error.
        if (*a != "na") co_return Err{unexpected("answer", *a)};
    }
    co_return Err{StreamError{StreamError::Kind::Unsupported, "the remote accepts none of the protocols"}};
}

// These are the same bytes select writes first, for callers that send data before the answer
// arrives and confirm it with lazy_confirm.
Bytes lazy_proposal(std::string_view protocol) {
    Bytes b = encode(kHeader);
    pelun::put_raw(b, encode(protocol));
    return b;
}

Task<StreamResult<Unit>> lazy_confirm(ByteStream& s, const std::string& protocol) {
    auto h = co_await read_message(s);
    if (!h) co_return Err{h.error()};
    if (*h != kHeader) co_return Err{unexpected("header", *h)};
    auto a = co_await read_message(s);
    if (!a) co_return Err{a.error()};
    if (*a == protocol) co_return Unit{};
    // A refusal reports Unsupported, with the protocol name as its message.
    if (*a == "na") co_return Err{StreamError{StreamError::Kind::Unsupported, protocol}};
    co_return Err{unexpected("answer", *a)};
}

}  // namespace libp2p::multistream
