// The Keccak-f[1600] variants behind keccak_f1600(). The variant is chosen once, on first use,
// from CPUID; all give the same result. Internal to pelun-crypto (its tests and benchmarks).
#pragma once
#include <cstdint>

namespace pelun_crypto {

enum class KeccakImplementation {
    Portable,  // plain x86-64 / any target: lane complementing
    Bmi,       // BMI1/BMI2 (and AVX2-era) build: chi as ANDN, rotations as RORX
};

// Plain C++, any target.
void keccak_f1600_portable(std::uint64_t st[25]);
// Only where keccak_bmi_available().
void keccak_f1600_bmi(std::uint64_t st[25]);

bool keccak_bmi_available();
KeccakImplementation keccak_current_implementation();

// For tests and benchmarks: makes keccak_f1600() use the given variant. False (and no change)
// when the CPU lacks it.
bool keccak_force_implementation(KeccakImplementation impl);

}  // namespace pelun_crypto
