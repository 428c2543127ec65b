// Keccak-f[1600] built for CPUs with BMI1/BMI2 (chosen at run time by keccak.cpp): chi's
// ~b & c is one ANDN, so the plain form beats lane complementing here.
#include "pelun-crypto/src/keccak_dispatch.hpp"
#include "pelun-crypto/src/keccak_rounds.hpp"

namespace pelun_crypto {

void keccak_f1600_bmi(std::uint64_t st[25]) { keccak_permute<false>(st); }

}  // namespace pelun_crypto
