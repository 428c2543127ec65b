// The Keccak-f[1600] round, shared by the permutation variants (keccak.cpp and
// keccak_bmi_avx2.cpp). Internal to pelun-crypto: each including file gets its own copy, with
// internal linkage, compiled under that file's instruction-set options.
//
// Layout: lanes are locals named <prefix><x + 5y>. One round reads the lanes of one prefix and
// writes those of the other, so two rounds per loop iteration need no copies. The column parities
// C0..C4 of the next round are summed while its lanes are written, row by row; rho and pi are
// folded into the reads of the five lanes of each output row.
//
// Two forms of chi:
//  - plain: a ^ (~b & c), one ANDN per lane where BMI1 is available;
//  - lane complementing: six lanes (x + 5y in {1, 2, 8, 12, 17, 20}) are kept complemented
//    between rounds, so that each row's five chi terms become ANDs and ORs of the stored values
//    with a single NOT between them (5 NOTs per round instead of 25). Which of the
//    stored values are complemented follows from the mask through theta (it flips the lanes of the
//    columns whose D is complemented, here D0 and D3), and each lane's term is chosen so that its
//    result carries the mask again.
#pragma once
#include <cstdint>

#include "pelun-crypto/src/keccak.hpp"

namespace pelun_crypto {
namespace {

inline std::uint64_t pelun_keccak_rol(std::uint64_t x, unsigned n) { return (x << n) | (x >> (64 - n)); }

#define PELUN_KECCAK_ROUND_LC(A, E, rc) \
    do { \
        const std::uint64_t D0 = C4 ^ pelun_keccak_rol(C1, 1), D1 = C0 ^ pelun_keccak_rol(C2, 1); \
        const std::uint64_t D2 = C1 ^ pelun_keccak_rol(C3, 1), D3 = C2 ^ pelun_keccak_rol(C4, 1); \
        const std::uint64_t D4 = C3 ^ pelun_keccak_rol(C0, 1); \
        std::uint64_t B0, B1, B2, B3, B4; \
        B0 = A##00 ^ D0; \
        B1 = pelun_keccak_rol(A##06 ^ D1, 44); \
        B2 = pelun_keccak_rol(A##12 ^ D2, 43); \
        B3 = pelun_keccak_rol(A##18 ^ D3, 21); \
        B4 = pelun_keccak_rol(A##24 ^ D4, 14); \
        const std::uint64_t NB0 = ~B2; \
        E##00 = B0 ^ (B1 | B2) ^ (rc); \
        E##01 = B1 ^ (NB0 | B3); \
        E##02 = B2 ^ (B3 & B4); \
        E##03 = B3 ^ (B4 | B0); \
        E##04 = B4 ^ (B0 & B1); \
        C0 = E##00; \
        C1 = E##01; \
        C2 = E##02; \
        C3 = E##03; \
        C4 = E##04; \
        B0 = pelun_keccak_rol(A##03 ^ D3, 28); \
        B1 = pelun_keccak_rol(A##09 ^ D4, 20); \
        B2 = pelun_keccak_rol(A##10 ^ D0, 3); \
        B3 = pelun_keccak_rol(A##16 ^ D1, 45); \
        B4 = pelun_keccak_rol(A##22 ^ D2, 61); \
        const std::uint64_t NB1 = ~B4; \
        E##05 = B0 ^ (B1 | B2); \
        E##06 = B1 ^ (B2 & B3); \
        E##07 = B2 ^ (B3 | NB1); \
        E##08 = B3 ^ (B4 | B0); \
        E##09 = B4 ^ (B0 & B1); \
        C0 ^= E##05; \
        C1 ^= E##06; \
        C2 ^= E##07; \
        C3 ^= E##08; \
        C4 ^= E##09; \
        B0 = pelun_keccak_rol(A##01 ^ D1, 1); \
        B1 = pelun_keccak_rol(A##07 ^ D2, 6); \
        B2 = pelun_keccak_rol(A##13 ^ D3, 25); \
        B3 = pelun_keccak_rol(A##19 ^ D4, 8); \
        B4 = pelun_keccak_rol(A##20 ^ D0, 18); \
        const std::uint64_t NB2 = ~B3; \
        E##10 = B0 ^ (B1 | B2); \
        E##11 = B1 ^ (B2 & B3); \
        E##12 = B2 ^ (NB2 & B4); \
        E##13 = NB2 ^ (B4 | B0); \
        E##14 = B4 ^ (B0 & B1); \
        C0 ^= E##10; \
        C1 ^= E##11; \
        C2 ^= E##12; \
        C3 ^= E##13; \
        C4 ^= E##14; \
        B0 = pelun_keccak_rol(A##04 ^ D4, 27); \
        B1 = pelun_keccak_rol(A##05 ^ D0, 36); \
        B2 = pelun_keccak_rol(A##11 ^ D1, 10); \
        B3 = pelun_keccak_rol(A##17 ^ D2, 15); \
        B4 = pelun_keccak_rol(A##23 ^ D3, 56); \
        const std::uint64_t NB3 = ~B3; \
        E##15 = B0 ^ (B1 & B2); \
        E##16 = B1 ^ (B2 | B3); \
        E##17 = B2 ^ (NB3 | B4); \
        E##18 = NB3 ^ (B4 & B0); \
        E##19 = B4 ^ (B0 | B1); \
        C0 ^= E##15; \
        C1 ^= E##16; \
        C2 ^= E##17; \
        C3 ^= E##18; \
        C4 ^= E##19; \
        B0 = pelun_keccak_rol(A##02 ^ D2, 62); \
        B1 = pelun_keccak_rol(A##08 ^ D3, 55); \
        B2 = pelun_keccak_rol(A##14 ^ D4, 39); \
        B3 = pelun_keccak_rol(A##15 ^ D0, 41); \
        B4 = pelun_keccak_rol(A##21 ^ D1, 2); \
        const std::uint64_t NB4 = ~B1; \
        E##20 = B0 ^ (NB4 & B2); \
        E##21 = NB4 ^ (B2 | B3); \
        E##22 = B2 ^ (B3 & B4); \
        E##23 = B3 ^ (B4 | B0); \
        E##24 = B4 ^ (B0 & B1); \
        C0 ^= E##20; \
        C1 ^= E##21; \
        C2 ^= E##22; \
        C3 ^= E##23; \
        C4 ^= E##24; \
    } while (0)

#define PELUN_KECCAK_ROUND_PLAIN(A, E, rc) \
    do { \
        const std::uint64_t D0 = C4 ^ pelun_keccak_rol(C1, 1), D1 = C0 ^ pelun_keccak_rol(C2, 1); \
        const std::uint64_t D2 = C1 ^ pelun_keccak_rol(C3, 1), D3 = C2 ^ pelun_keccak_rol(C4, 1); \
        const std::uint64_t D4 = C3 ^ pelun_keccak_rol(C0, 1); \
        std::uint64_t B0, B1, B2, B3, B4; \
        B0 = A##00 ^ D0; \
        B1 = pelun_keccak_rol(A##06 ^ D1, 44); \
        B2 = pelun_keccak_rol(A##12 ^ D2, 43); \
        B3 = pelun_keccak_rol(A##18 ^ D3, 21); \
        B4 = pelun_keccak_rol(A##24 ^ D4, 14); \
        E##00 = B0 ^ (~B1 & B2) ^ (rc); \
        E##01 = B1 ^ (~B2 & B3); \
        E##02 = B2 ^ (~B3 & B4); \
        E##03 = B3 ^ (~B4 & B0); \
        E##04 = B4 ^ (~B0 & B1); \
        C0 = E##00; \
        C1 = E##01; \
        C2 = E##02; \
        C3 = E##03; \
        C4 = E##04; \
        B0 = pelun_keccak_rol(A##03 ^ D3, 28); \
        B1 = pelun_keccak_rol(A##09 ^ D4, 20); \
        B2 = pelun_keccak_rol(A##10 ^ D0, 3); \
        B3 = pelun_keccak_rol(A##16 ^ D1, 45); \
        B4 = pelun_keccak_rol(A##22 ^ D2, 61); \
        E##05 = B0 ^ (~B1 & B2); \
        E##06 = B1 ^ (~B2 & B3); \
        E##07 = B2 ^ (~B3 & B4); \
        E##08 = B3 ^ (~B4 & B0); \
        E##09 = B4 ^ (~B0 & B1); \
        C0 ^= E##05; \
        C1 ^= E##06; \
        C2 ^= E##07; \
        C3 ^= E##08; \
        C4 ^= E##09; \
        B0 = pelun_keccak_rol(A##01 ^ D1, 1); \
        B1 = pelun_keccak_rol(A##07 ^ D2, 6); \
        B2 = pelun_keccak_rol(A##13 ^ D3, 25); \
        B3 = pelun_keccak_rol(A##19 ^ D4, 8); \
        B4 = pelun_keccak_rol(A##20 ^ D0, 18); \
        E##10 = B0 ^ (~B1 & B2); \
        E##11 = B1 ^ (~B2 & B3); \
        E##12 = B2 ^ (~B3 & B4); \
        E##13 = B3 ^ (~B4 & B0); \
        E##14 = B4 ^ (~B0 & B1); \
        C0 ^= E##10; \
        C1 ^= E##11; \
        C2 ^= E##12; \
        C3 ^= E##13; \
        C4 ^= E##14; \
        B0 = pelun_keccak_rol(A##04 ^ D4, 27); \
        B1 = pelun_keccak_rol(A##05 ^ D0, 36); \
        B2 = pelun_keccak_rol(A##11 ^ D1, 10); \
        B3 = pelun_keccak_rol(A##17 ^ D2, 15); \
        B4 = pelun_keccak_rol(A##23 ^ D3, 56); \
        E##15 = B0 ^ (~B1 & B2); \
        E##16 = B1 ^ (~B2 & B3); \
        E##17 = B2 ^ (~B3 & B4); \
        E##18 = B3 ^ (~B4 & B0); \
        E##19 = B4 ^ (~B0 & B1); \
        C0 ^= E##15; \
        C1 ^= E##16; \
        C2 ^= E##17; \
        C3 ^= E##18; \
        C4 ^= E##19; \
        B0 = pelun_keccak_rol(A##02 ^ D2, 62); \
        B1 = pelun_keccak_rol(A##08 ^ D3, 55); \
        B2 = pelun_keccak_rol(A##14 ^ D4, 39); \
        B3 = pelun_keccak_rol(A##15 ^ D0, 41); \
        B4 = pelun_keccak_rol(A##21 ^ D1, 2); \
        E##20 = B0 ^ (~B1 & B2); \
        E##21 = B1 ^ (~B2 & B3); \
        E##22 = B2 ^ (~B3 & B4); \
        E##23 = B3 ^ (~B4 & B0); \
        E##24 = B4 ^ (~B0 & B1); \
        C0 ^= E##20; \
        C1 ^= E##21; \
        C2 ^= E##22; \
        C3 ^= E##23; \
        C4 ^= E##24; \
    } while (0)

// All 24 rounds on s, two per iteration.
template <bool Complement>
inline void keccak_permute(std::uint64_t s[25]) {
    std::uint64_t A00 = s[0], A01 = s[1], A02 = s[2], A03 = s[3], A04 = s[4];
    std::uint64_t A05 = s[5], A06 = s[6], A07 = s[7], A08 = s[8], A09 = s[9];
    std::uint64_t A10 = s[10], A11 = s[11], A12 = s[12], A13 = s[13], A14 = s[14];
    std::uint64_t A15 = s[15], A16 = s[16], A17 = s[17], A18 = s[18], A19 = s[19];
    std::uint64_t A20 = s[20], A21 = s[21], A22 = s[22], A23 = s[23], A24 = s[24];
    std::uint64_t E00, E01, E02, E03, E04;
    std::uint64_t E05, E06, E07, E08, E09;
    std::uint64_t E10, E11, E12, E13, E14;
    std::uint64_t E15, E16, E17, E18, E19;
    std::uint64_t E20, E21, E22, E23, E24;
    if constexpr (Complement) {
        A01 = ~A01; A02 = ~A02; A08 = ~A08; A12 = ~A12; A17 = ~A17; A20 = ~A20;
    }
    std::uint64_t C0 = A00 ^ A05 ^ A10 ^ A15 ^ A20;
    std::uint64_t C1 = A01 ^ A06 ^ A11 ^ A16 ^ A21;
    std::uint64_t C2 = A02 ^ A07 ^ A12 ^ A17 ^ A22;
    std::uint64_t C3 = A03 ^ A08 ^ A13 ^ A18 ^ A23;
    std::uint64_t C4 = A04 ^ A09 ^ A14 ^ A19 ^ A24;
    for (int r = 0; r < 24; r += 2) {
        if constexpr (Complement) {
            PELUN_KECCAK_ROUND_LC(A, E, KECCAK_ROUND_CONSTANTS[r]);
            PELUN_KECCAK_ROUND_LC(E, A, KECCAK_ROUND_CONSTANTS[r + 1]);
        } else {
            PELUN_KECCAK_ROUND_PLAIN(A, E, KECCAK_ROUND_CONSTANTS[r]);
            PELUN_KECCAK_ROUND_PLAIN(E, A, KECCAK_ROUND_CONSTANTS[r + 1]);
        }
    }
    if constexpr (Complement) {
        A01 = ~A01; A02 = ~A02; A08 = ~A08; A12 = ~A12; A17 = ~A17; A20 = ~A20;
    }
    s[0] = A00; s[1] = A01; s[2] = A02; s[3] = A03; s[4] = A04;
    s[5] = A05; s[6] = A06; s[7] = A07; s[8] = A08; s[9] = A09;
    s[10] = A10; s[11] = A11; s[12] = A12; s[13] = A13; s[14] = A14;
    s[15] = A15; s[16] = A16; s[17] = A17; s[18] = A18; s[19] = A19;
    s[20] = A20; s[21] = A21; s[22] = A22; s[23] = A23; s[24] = A24;
}

#undef PELUN_KECCAK_ROUND_LC
#undef PELUN_KECCAK_ROUND_PLAIN

}  // namespace
}  // namespace pelun_crypto
