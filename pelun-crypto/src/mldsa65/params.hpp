// ML-DSA-65 parameters (FIPS 204, Table 1) and the byte sizes derived from them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pelun_crypto::mldsa65 {

constexpr int N = 256;
constexpr std::int32_t Q = 8380417;
constexpr int D = 13;
constexpr int K = 6;   // rows of A
constexpr int L = 5;   // columns of A
constexpr std::int32_t ETA = 4;
constexpr int TAU = 49;
constexpr std::int32_t BETA = TAU * ETA;  // 196
constexpr std::int32_t GAMMA1 = 1 << 19;
constexpr std::int32_t GAMMA2 = (Q - 1) / 32;  // 261888
constexpr int OMEGA = 55;
constexpr std::size_t CTILDE_BYTES = 48;  // lambda / 4

constexpr std::size_t SEED_BYTES = 32;
constexpr std::size_t TR_BYTES = 64;
constexpr std::size_t MU_BYTES = 64;
constexpr std::size_t RND_BYTES = 32;

constexpr std::size_t POLY_T1_BYTES = 320;   // 10 bits per coefficient
constexpr std::size_t POLY_T0_BYTES = 416;   // 13 bits
constexpr std::size_t POLY_ETA_BYTES = 128;  // 4 bits
constexpr std::size_t POLY_Z_BYTES = 640;    // 20 bits
constexpr std::size_t POLY_W1_BYTES = 128;   // 4 bits

constexpr std::size_t PK_BYTES = SEED_BYTES + K * POLY_T1_BYTES;                                           // 1952
constexpr std::size_t SK_BYTES = 2 * SEED_BYTES + TR_BYTES + (L + K) * POLY_ETA_BYTES + K * POLY_T0_BYTES;  // 4032
constexpr std::size_t SIG_BYTES = CTILDE_BYTES + L * POLY_Z_BYTES + OMEGA + K;                              // 3309

static_assert(PK_BYTES == 1952 && SK_BYTES == 4032 && SIG_BYTES == 3309);

}  // namespace pelun_crypto::mldsa65
