// What the operator command handlers share: result and failure lines, and decimal numbers.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/src/bytes.hpp"

namespace pelun_pos {

// Writes text and a newline.
inline void print_line(FILE* f, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), f);
}

// Prints the failure line on standard error and ends the process with status.
[[noreturn]] inline void exit_with(int status, std::string_view line) {
    print_line(stderr, line);
    std::exit(status);
}

// Decimal numbers on the command line and in operator files: one optional leading "+", then one
// or more ASCII digits, within the type's range. Signs alone, "-", blanks and empty text are refused.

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
