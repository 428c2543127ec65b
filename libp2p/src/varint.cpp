/*
 * Encodes and decodes unsigned varints: seven bits a byte, the low group first, and the high bit
 * set on every byte but the last.
 */
#include "libp2p/src/varint.hpp"

namespace libp2p {

const char* to_string(VarintError e) {
    switch (e) {
        case VarintError::Truncated: return "varint truncated";
        case VarintError::TooLong: return "varint longer than 9 bytes";
        case VarintError::NotMinimal: return "varint not minimally encoded";
    }
    return "varint error";
}

// For example, 300 gives 0xAC then 0x02.
void put_uvarint(pelun::Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

pelun::Bytes uvarint(std::uint64_t v) {
    pelun::Bytes b;
    put_uvarint(b, v);
    return b;
}

pelun::Result<Varint, VarintError> read_uvarint(pelun::ByteView in) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i == kMaxVarintBytes) return pelun::Err{VarintError::TooLong};
        std::uint8_t b = in[i];
        v |= std::uint64_t(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            // A zero last byte after others adds nothing; 0x80 0x00 encodes 0 in two bytes and is
            // refused.
            if (b == 0 && i > 0) return pelun::Err{VarintError::NotMinimal};
            return Varint{v, i + 1};
        }
    }
    // Input that stops mid-varint but already fills kMaxVarintBytes bytes could not become valid
    // with more input.
    if (in.size() >= kMaxVarintBytes) return pelun::Err{VarintError::TooLong};
    return pelun::Err{VarintError::Truncated};
}

}  // namespace libp2p
