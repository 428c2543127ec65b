/*
 * Runs four SHAKE instances side by side on one Keccak state, where each of the 25 vectors holds
 * the matching lane of all four instances. The constructor absorbs exactly one padded block per
 * instance, so each input must be shorter than the rate. squeeze_block then permutes and copies
 * rate bytes to each of the four outputs, and later calls continue the same streams.
 */
#include <cstring>

#include "common/src/bytes.hpp"
#include "common/src/secret.hpp"
#include "pelun-crypto/src/mldsa65/keccak4x_avx2.hpp"

namespace pelun_crypto::mldsa65::avx2 {

Shake4x::Shake4x(std::size_t rate, const std::uint8_t* in0, const std::uint8_t* in1, const std::uint8_t* in2,
                 const std::uint8_t* in3, std::size_t in_len)
    : rate_(rate) {
    // One padded block per instance: input, 0x1F, zeros, 0x80 at the end of the rate.
    alignas(32) std::uint64_t lanes[4][25] = {};
    const std::uint8_t* ins[4] = {in0, in1, in2, in3};
    for (int i = 0; i < 4; ++i) {
        std::uint8_t block[200] = {};
        std::memcpy(block, ins[i], in_len);
        // XOR rather than assignment, so that when in_len is rate - 1 both pad bytes land in one
        // byte as 0x9F. For example, a 66-byte SHAKE256 input gets 0x1F at byte 66 and 0x80 at
        // byte 135.
        block[in_len] ^= 0x1F;
        block[rate - 1] ^= 0x80;
        for (int l = 0; l < 25; ++l) lanes[i][l] = pelun::le64(block + 8 * l);
        pelun::wipe_object(block);
    }
    // _mm256_set_epi64x takes its arguments from the highest element down, so instance 0 lands in
    // element 0 and squeeze_block's v[i] is instance i.
    for (int l = 0; l < 25; ++l)
        s_[l] = _mm256_set_epi64x(static_cast<long long>(lanes[3][l]), static_cast<long long>(lanes[2][l]),
                                  static_cast<long long>(lanes[1][l]), static_cast<long long>(lanes[0][l]));
    pelun::wipe_object(lanes);
}

Shake4x::~Shake4x() { pelun::wipe_object(s_); }

void Shake4x::squeeze_block(std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3) {
    // The permutation comes before the copy, so the first call also processes the block the
    // constructor absorbed.
    keccak_f1600_x4(s_);
    std::uint8_t* outs[4] = {out0, out1, out2, out3};
    const std::size_t nl = rate_ / 8;
    for (std::size_t l = 0; l < nl; ++l) {
        alignas(32) std::uint64_t v[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(v), s_[l]);
        for (int i = 0; i < 4; ++i) std::memcpy(outs[i] + 8 * l, &v[i], 8);  // little-endian host
    }
}

}  // namespace pelun_crypto::mldsa65::avx2
