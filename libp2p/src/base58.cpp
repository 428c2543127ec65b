/*
 * Converts bytes to and from base58 text by repeated base conversion over a digit vector kept
 * least significant first, so the work grows with the square of the length. Leading zero bytes are
 * not part of the number and would vanish in the conversion, so each one is written as a leading
 * '1', the alphabet's zero digit, and each leading '1' decodes back to one zero byte. For example,
 * {0x00, 0x01} encodes as "12".
 */
#include "libp2p/src/base58.hpp"

namespace libp2p {
namespace {
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}

std::string base58_encode(pelun::ByteView in) {
    std::size_t zeros = 0;
    while (zeros < in.size() && in[zeros] == 0) ++zeros;
    std::vector<std::uint8_t> digits;  // base-58 digits, least significant first
    for (std::size_t i = zeros; i < in.size(); ++i) {
        unsigned carry = in[i];
        for (auto& d : digits) {
            // Multiplies the digits so far by 256 and adds the new byte; the carry then spills
            // into new high digits, e.g. digits {57} with byte 0x01 give 14593, which becomes {35,
            // 19, 4}.
            carry += unsigned(d) << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string out(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
    return out;
}

std::optional<pelun::Bytes> base58_decode(std::string_view s) {
    // The length cap bounds the quadratic work done on untrusted text.
    if (s.size() > 1024) return std::nullopt;
    std::size_t zeros = 0;
    while (zeros < s.size() && s[zeros] == '1') ++zeros;
    std::vector<std::uint8_t> bytes;  // least significant first
    for (std::size_t i = zeros; i < s.size(); ++i) {
        const char* p = nullptr;
        // Linear search over the 58 characters; they are distinct, so at most one matches.
        for (const char* a = kAlphabet; *a; ++a)
            if (*a == s[i]) p = a;
        if (!p) return std::nullopt;
        unsigned carry = static_cast<unsigned>(p - kAlphabet);
        for (auto& b : bytes) {
            // Multiplies the bytes so far by 58 and adds the digit, the inverse of the encoder's
            // step.
            carry += unsigned(b) * 58;
            b = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry) {
            bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    // One zero byte for each leading '1'; an empty string gives empty bytes.
    pelun::Bytes out(zeros, 0);
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
    return out;
}

}  // namespace libp2p
