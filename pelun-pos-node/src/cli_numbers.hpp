// Decimal numbers on the command line and in operator files: one optional leading "+", then one
// or more ASCII digits, within the type's range. Signs alone, "-", blanks and empty text are refused.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "common/src/bytes.hpp"

namespace pelun_pos {

inline std::optional<pelun::u128> parse_plus_u128(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return pelun::parse_u128(text);
}

template <class T>
std::optional<T> parse_plus_decimal(std::string_view text) {
    auto v = parse_plus_u128(text);
    if (!v || *v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*v);
}

}  // namespace pelun_pos
