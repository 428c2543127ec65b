// Fuzzes decode_event: nothing may crash; an event comes only from kinds 1, 2 and 4, carries no
// origin, re-encodes to exactly the payload it came from, and is charged exactly that length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/net/frames.hpp"

using namespace pelun_pos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pelun::ByteView frame(data, size);
    auto ev = net::decode_event(frame);
    if (!ev) return 0;
    if (size == 0 || ev->origin().has_value()) std::abort();
    const pelun::ByteView payload = frame.subspan(1);
    pelun::Bytes again;
    switch (data[0]) {
        case net::KIND_BLOCK:
            again = codec::encode_envelope(std::get<net::NetEvent::Block>(ev->v).envelope);
            break;
        case net::KIND_ATTESTATION:
            codec::encode_attestation(again, std::get<net::NetEvent::Attestation>(ev->v).attestation);
            break;
        case net::KIND_TRANSACTION:
            again = std::get<net::NetEvent::Transaction>(ev->v).tx.canonical_bytes();
            break;
        default:
            std::abort();
    }
    if (again.size() != payload.size() || !std::equal(again.begin(), again.end(), payload.begin())) std::abort();
    if (net::queued_bytes(*ev) != payload.size()) std::abort();
    return 0;
}
