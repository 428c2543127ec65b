// Four-way Keccak-f[1600] with AVX2 (lane i of register j is lane j of state i), and a SHAKE
// front end for four inputs of the same length.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace pelun_crypto::mldsa65::avx2 {

void keccak_f1600_x4(__m256i s[25]);

// Four SHAKE instances (rate in bytes: 168 for SHAKE128, 136 for SHAKE256) over four inputs of
// in_len < rate bytes each, squeezed block by block.
class Shake4x {
public:
    Shake4x(std::size_t rate, const std::uint8_t* in0, const std::uint8_t* in1, const std::uint8_t* in2,
            const std::uint8_t* in3, std::size_t in_len);
    ~Shake4x();
    // Writes the next rate bytes of each instance to out[i].
    void squeeze_block(std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3);
    std::size_t rate() const { return rate_; }

private:
    alignas(32) __m256i s_[25];
    std::size_t rate_;
};

}  // namespace pelun_crypto::mldsa65::avx2
