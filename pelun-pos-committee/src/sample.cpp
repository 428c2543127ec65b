/*
 * Builds the SHAKE256 sortition stream from a seed, value and kind, and draws the stake-weighted
 * pick from it.
 */
#include "pelun-pos-committee/src/sample.hpp"

#include "pelun-pos-committee/src/domain_tags.hpp"

namespace pelun_pos_committee::sample {

SortitionStream::SortitionStream(const Hash32& seed, std::uint64_t value, std::uint8_t kind) {
    std::uint8_t pre[57];
    // Preimage layout: tag in bytes 0–15, seed in 16–47, value little-endian in 48–55, kind at 56.
    std::copy(DS_SORTITION.begin(), DS_SORTITION.end(), pre);
    std::copy(seed.begin(), seed.end(), pre + 16);
    for (int i = 0; i < 8; ++i) pre[48 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    pre[56] = kind;
    xof_.absorb(pre, sizeof pre);
}

u128 SortitionStream::next() {
    // pos_ starts at FILL_BYTES, so the first read finalizes the sponge. Later refills only
    // squeeze further, which continues the same output.
    if (pos_ == FILL_BYTES) {
        if (!started_) {
            xof_.finalize();
            started_ = true;
        }
        xof_.squeeze_blocks(buf_, BLOCKS_PER_FILL);
        pos_ = 0;
    }
    const u128 x = pelun::le128(buf_ + pos_);
    pos_ += 16;
    return x;
}

std::vector<std::uint32_t> sample(const Hash32& seed, std::uint64_t value, const interfaces::Roster& roster) {
    SortitionStream stream(seed, value, STREAM_SAMPLE);
    return pick(roster, stream);
}

}  // namespace pelun_pos_committee::sample
