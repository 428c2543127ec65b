#include "korvane-internals/src/lib/seeded_rng.hpp"

#include <cstring>
#include <sodium.h>

namespace korvane_internals {

SeededRng::SeededRng(const std::uint8_t seed[32]) { std::memcpy(key_.data(), seed, key_.size()); }

SeededRng::SeededRng(SeededRng&& o) noexcept
    : key_(o.key_), block_counter_(o.block_counter_), words_(o.words_), next_(o.next_) {
    sodium_memzero(o.key_.data(), o.key_.size());
    sodium_memzero(o.words_.data(), sizeof o.words_);
    o.next_ = BATCH_WORDS;
}

SeededRng::~SeededRng() {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(words_.data(), sizeof words_);
}

void SeededRng::refill() {
    std::uint8_t bytes[BATCH_WORDS * 4] = {};
    static constexpr std::uint8_t NONCE[crypto_stream_chacha20_NONCEBYTES] = {};
    // XOR over zeros is the plain keystream, starting at block block_counter_.
    crypto_stream_chacha20_xor_ic(bytes, bytes, sizeof bytes, NONCE, block_counter_, key_.data());
    block_counter_ += 4;
    for (std::size_t i = 0; i < BATCH_WORDS; ++i) {
        const std::uint8_t* p = bytes + 4 * i;
        words_[i] = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                    (std::uint32_t(p[3]) << 24);
    }
    sodium_memzero(bytes, sizeof bytes);
    next_ = 0;
}

void SeededRng::fill(std::uint8_t* out, std::size_t len) {
    std::size_t pos = 0;
    while (pos < len) {
        if (next_ == BATCH_WORDS) refill();
        std::size_t left = len - pos;
        std::size_t whole = left / 4;
        if (whole > BATCH_WORDS - next_) whole = BATCH_WORDS - next_;
        for (std::size_t i = 0; i < whole; ++i) {
            std::uint32_t w = words_[next_++];
            out[pos++] = static_cast<std::uint8_t>(w);
            out[pos++] = static_cast<std::uint8_t>(w >> 8);
            out[pos++] = static_cast<std::uint8_t>(w >> 16);
            out[pos++] = static_cast<std::uint8_t>(w >> 24);
        }
        left = len - pos;
        if (left > 0 && left < 4 && next_ < BATCH_WORDS) {
            std::uint32_t w = words_[next_++];  // the whole word counts as used
            for (std::size_t i = 0; i < left; ++i) out[pos++] = static_cast<std::uint8_t>(w >> (8 * i));
        }
    }
}

}  // namespace korvane_internals
