// The sampler's pieces that both implementations share: the tables, ApproxExp, BerExp and the
// SamplerZ loop around a base sampler. Included by sampler.cpp and sampler_avx2.cpp inside their
// own namespace (no include guard: once per implementation).

// RCDT of the Falcon specification (BaseSampler, sigma_max = 1.8205): 72-bit values as three
// 24-bit limbs, most significant first.
inline constexpr std::uint32_t RCDT[18][3] = {
    {10745844u, 3068844u, 3741698u}, {5559083u, 1580863u, 8248194u}, {2260429u, 13669192u, 2736639u},
    {708981u, 4421575u, 10046180u},  {169348u, 7122675u, 4136815u},  {30538u, 13063405u, 7650655u},
    {4132u, 14505003u, 7826148u},    {417u, 16768101u, 11363290u},   {31u, 8444042u, 8086568u},
    {1u, 12844466u, 265321u},        {0u, 1232676u, 13644283u},      {0u, 38047u, 9111839u},
    {0u, 870u, 6138264u},            {0u, 14u, 12545723u},           {0u, 0u, 3104126u},
    {0u, 0u, 28824u},                {0u, 0u, 198u},                 {0u, 0u, 1u},
};

// ApproxExp coefficients of the Falcon specification (2^63-scaled polynomial for exp(-x)).
inline constexpr std::uint64_t EXP_C[13] = {
    0x00000004741183A3u, 0x00000036548CFC06u, 0x0000024FDCBF140Au, 0x0000171D939DE045u,
    0x0000D00CF58F6F84u, 0x000680681CF796E3u, 0x002D82D8305B0FEAu, 0x011111110E066FD0u,
    0x0555555555070F00u, 0x155555555581FF00u, 0x400000000002B400u, 0x7FFFFFFFFFFF4800u,
    0x8000000000000000u,
};

inline std::uint64_t mulhi64(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

// ApproxExp(x, ccs) = 2^63 * ccs * exp(-x), for 0 <= x < ln 2 and 0 < ccs <= 1.
inline std::uint64_t approx_exp(double x, double ccs) {
    std::uint64_t y = EXP_C[0];
    std::uint64_t z = static_cast<std::uint64_t>(static_cast<std::int64_t>(x * tables::TWO63)) << 1;
    for (std::size_t u = 1; u < 13; ++u) y = EXP_C[u] - mulhi64(z, y);
    z = static_cast<std::uint64_t>(static_cast<std::int64_t>(ccs * tables::TWO63)) << 1;
    return mulhi64(z, y);
}

// BerExp(x, ccs): a bit that is 1 with probability ccs*exp(-x), comparing lazily byte by byte.
// Where the comparison stops is part of the sample's accept/reject decision and is revealed.
inline int ber_exp(Prng& p, double x, double ccs) {
    int s = static_cast<int>(x * tables::INV_LN2);  // x >= 0: truncation is floor
    double r = x - static_cast<double>(s) * tables::LN2;
    std::uint32_t sw = static_cast<std::uint32_t>(s);
    sw ^= (sw ^ 63) & (0u - ((63 - sw) >> 31));  // min(s, 63)
    s = static_cast<int>(sw);
    std::uint64_t z = ((approx_exp(r, ccs) << 1) - 1) >> s;
    int i = 64;
    std::uint32_t w;
    do {
        i -= 8;
        w = static_cast<std::uint32_t>(p.next_u8()) - (static_cast<std::uint32_t>(z >> i) & 0xFF);
    } while (ct::declassify_value(w == 0) && i > 0);
    return static_cast<int>(w >> 31);
}

// SamplerZ around base_sampler(Prng&), the half-Gaussian BaseSampler.
template <class BaseSampler>
inline int sampler_z_with(SamplerContext& sc, double mu, double isigma, BaseSampler base_sampler) {
    const std::int64_t fl = fpr_floor(mu);
    const int s = static_cast<int>(fl);
    const double r = mu - static_cast<double>(fl);
    const double dss = (isigma * isigma) * 0.5;
    const double ccs = isigma * sc.sigma_min;
    for (;;) {
        int z0 = base_sampler(sc.p);
        int b = sc.p.next_u8() & 1;
        int z = b + ((b << 1) - 1) * z0;
        double d = static_cast<double>(z) - r;
        double x = (d * d) * dss;
        x -= static_cast<double>(z0 * z0) * tables::INV_2SQRSIGMA0;
        // Each sample's accept/reject decision is public by design; the sample is not.
        if (ct::declassify_value(ber_exp(sc.p, x, ccs))) return s + z;
    }
}
