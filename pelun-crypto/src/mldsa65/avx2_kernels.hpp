// The AVX2 forms of the per-coefficient steps and of the polynomial encodings (poly_avx2.cpp,
// packing_avx2.cpp), with the contracts of the Backend members of the same names.
#pragma once
#include <cstdint>

#include "pelun-crypto/src/mldsa65/poly.hpp"

namespace pelun_crypto::mldsa65::avx2 {

void power2round(Poly& t1, Poly& t0, const Poly& t, const Poly& s2);
void highbits(Poly& w1, Poly& w);
std::uint32_t add_check_norm(Poly& z, const Poly& y, std::int32_t bound);
std::uint32_t sub_check_lowbits(Poly& r, const Poly& w, const Poly& cs2);
std::uint32_t make_hint(Poly& h, const Poly& r, const Poly& ct0, std::uint32_t& ones);
std::uint32_t check_norm(const Poly& a, std::int32_t bound);
void sub_reduce(Poly& a, const Poly& b);
void shift_d(Poly& a);
void use_hint(Poly& w1, const Poly& w, const Poly& h);

void pack_t1(std::uint8_t* out, const Poly& t1);
void unpack_t1(Poly& t1, const std::uint8_t* in);
void pack_eta(std::uint8_t* out, const Poly& s);
std::uint32_t unpack_eta(Poly& s, const std::uint8_t* in);
void pack_t0(std::uint8_t* out, const Poly& t0);
void unpack_t0(Poly& t0, const std::uint8_t* in);
void pack_z(std::uint8_t* out, const Poly& z);
void unpack_z(Poly& z, const std::uint8_t* in);
void pack_w1(std::uint8_t* out, const Poly& w1);

}  // namespace pelun_crypto::mldsa65::avx2
