// Domain tags: every consensus hash starts with one of these 16-byte values, the ASCII tag text
// followed by zero bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelun_pos_committee {

using DomainTag = std::array<std::uint8_t, 16>;

// The tag text zero-padded to 16 bytes; texts longer than 16 bytes do not compile as constants.
consteval DomainTag domain_tag(std::string_view text) {
    if (text.size() > 16) throw "domain tag text longer than 16 bytes";
    DomainTag t{};
    for (std::size_t i = 0; i < text.size(); ++i) t[i] = static_cast<std::uint8_t>(text[i]);
    return t;
}

inline constexpr std::string_view DOMAIN_TAG_PREFIX = "PLUN4:";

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

// Tags of the same form that carry no short constant name of their own.
inline constexpr DomainTag DS_TXID = domain_tag("PLUN4:TXID");
inline constexpr DomainTag DS_SPEND = domain_tag("PLUN4:SPEND");
inline constexpr DomainTag DS_SPEND2 = domain_tag("PLUN4:SPEND2");
inline constexpr DomainTag DS_COHERE = domain_tag("PLUN4:COHERE");
inline constexpr DomainTag DS_WSCKPT = domain_tag("PLUN4:WSCKPT");

// The ten named tags, which the self-check proves distinct and "PLUN4:"-prefixed.
inline constexpr std::array<DomainTag, 10> NAMED_DOMAIN_TAGS = {
    DS_BLOCK, DS_BODY, DS_STATE, DS_ATTEST, DS_RANDAO, DS_SORTITION, DS_DEPOSIT, DS_SLASH, DS_PROPOSE, DS_EXIT,
};

}  // namespace pelun_pos_committee
