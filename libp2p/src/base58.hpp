// Base58 with the Bitcoin alphabet, the text form of peer ids.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/src/bytes.hpp"

namespace libp2p {

std::string base58_encode(pelun::ByteView in);
// None on a character outside the alphabet or input over 1,024 characters.
std::optional<pelun::Bytes> base58_decode(std::string_view s);

}  // namespace libp2p
