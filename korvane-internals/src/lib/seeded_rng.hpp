// A seeded ChaCha20 generator (20 rounds, zero nonce) handing out its keystream as 32-bit words.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace korvane_internals {

class SeededRng {
public:
    static constexpr std::size_t BATCH_WORDS = 64;  // four 64-byte ChaCha20 blocks

    explicit SeededRng(const std::uint8_t seed[32]);
    SeededRng(const SeededRng&) = delete;
    SeededRng& operator=(const SeededRng&) = delete;
    SeededRng(SeededRng&& o) noexcept;
    SeededRng& operator=(SeededRng&&) = delete;
    ~SeededRng();

    // Fills out[0..len) with the next keystream bytes; a length that is not a multiple of 4
    // uses up the whole of its last word (the bytes of that word past len are discarded).
    void fill(std::uint8_t* out, std::size_t len);

private:
    void refill();

    std::array<std::uint8_t, 32> key_{};
    std::uint64_t block_counter_ = 0;   // ChaCha20 block index of the next batch
    std::array<std::uint32_t, BATCH_WORDS> words_{};
    std::size_t next_ = BATCH_WORDS;   // index of the next word not yet handed out
};

}  // namespace korvane_internals
