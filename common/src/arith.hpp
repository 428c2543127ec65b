// Checked, saturating and ceiling-division arithmetic. Consensus code names which one it uses:
// checked_* report overflow (a fault), sat_* clamp to the type's maximum (or zero).
#pragma once
#include <limits>
#include <optional>
#include <type_traits>

#include "common/src/bytes.hpp"

namespace pelun {

template <class T>
constexpr std::optional<T> checked_add(T a, T b) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
template <class T>
constexpr std::optional<T> checked_sub(T a, T b) {
    T r;
    if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
    return r;
}
template <class T>
constexpr std::optional<T> checked_mul(T a, T b) {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
template <class T>
constexpr T sat_add(T a, T b) {
    T r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}
template <class T>
constexpr T sat_sub(T a, T b) {
    static_assert(std::is_unsigned_v<T> || std::is_same_v<T, u128>);
    return a > b ? T(a - b) : T(0);
}
template <class T>
constexpr T sat_mul(T a, T b) {
    T r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}
// ⌈a ÷ d⌉ without forming a + d − 1; d must be non-zero.
template <class T>
constexpr T ceil_div(T a, T d) {
    return a / d + (a % d != 0 ? 1 : 0);
}

}  // namespace pelun
