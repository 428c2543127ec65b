// NTRUSolve for Falcon-1024 key generation.
#pragma once
#include "pelun-crypto/src/falcon1024/internal.hpp"

namespace pelun_crypto::falcon1024 {

// F, G with f*G - g*F = q, Babai-reduced against (f, g), every coefficient within [-lim, lim];
// false when no such pair is found (the resultants of f and g are not coprime, or the reduced
// solution is too large).
bool ntru_solve(Poly8& F, Poly8& G, const Poly8& f, const Poly8& g, int lim);

}  // namespace pelun_crypto::falcon1024
