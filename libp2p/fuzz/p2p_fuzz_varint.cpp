// Fuzz: unsigned varints and multiaddrs (text and binary) must never crash, and what decodes
// must encode back to the same bytes.
#include <cstdlib>
#include <string_view>

#include "libp2p/src/multiaddr.hpp"
#include "libp2p/src/varint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pelun::ByteView in(data, size);
    if (auto v = libp2p::read_uvarint(in); v.ok()) {
        if (v->size > libp2p::kMaxVarintBytes) std::abort();
        if (libp2p::uvarint(v->value) != pelun::Bytes(data, data + v->size)) std::abort();
    }
    if (auto a = libp2p::Multiaddr::from_bytes(in); a.ok()) {
        if (a->to_bytes() != pelun::Bytes(data, data + size)) std::abort();
        (void)a->to_string();
    }
    (void)libp2p::Multiaddr::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
