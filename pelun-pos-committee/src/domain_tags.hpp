// The 16-byte domain tags that open every consensus hash: the ASCII tag text right-padded with
// zero bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelun_pos_committee {

using DomainTag = std::array<std::uint8_t, 16>;

// The tag of a text of at most 16 bytes.
consteval DomainTag domain_tag(std::string_view text) {
    if (text.size() > 16) throw "domain tag text longer than 16 bytes";
    DomainTag tag{};
    for (std::size_t i = 0; i < text.size(); ++i) tag[i] = static_cast<std::uint8_t>(text[i]);
    return tag;
}

inline constexpr DomainTag DS_BLOCK = domain_tag("PLUN4:BLOCK");
inline constexpr DomainTag DS_BODY = domain_tag("PLUN4:BODY");
inline constexpr DomainTag DS_STATE = domain_tag("PLUN4:STATE");
inline constexpr DomainTag DS_ATTEST = domain_tag("PLUN4:ATTEST");
inline constexpr DomainTag DS_RANDAO = domain_tag("PLUN4:RANDAO");
inline constexpr DomainTag DS_SORTITION = domain_tag("PLUN4:SORTIT");
inline constexpr DomainTag DS_DEPOSIT = domain_tag("PLUN4:DEPOSIT");
inline constexpr DomainTag DS_SLASH = domain_tag("PLUN4:SLASH");
inline constexpr DomainTag DS_PROPOSE = domain_tag("PLUN4:PROPOSE");
inline constexpr DomainTag DS_EXIT = domain_tag("PLUN4:EXIT");

}  // namespace pelun_pos_committee
