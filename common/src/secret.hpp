// A byte buffer for secrets: wiped with sodium_memzero whenever its memory is released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sodium.h>
#include <span>
#include <utility>
#include <vector>

namespace pelun {

// Holds secret bytes in a vector and zeroes them with sodium_memzero before they are dropped: in
// the destructor, before either assignment replaces them, in append and in wipe. Copies are full
// duplicates, and each copy wipes its own bytes.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : b_(n, 0) {}
    SecretBytes(const std::uint8_t* p, std::size_t n) : b_(p, p + n) {}
    explicit SecretBytes(std::span<const std::uint8_t> s) : b_(s.begin(), s.end()) {}
    SecretBytes(const SecretBytes& o) : b_(o.b_) {}
    // Moving takes over the source's buffer. The clear then leaves the source empty, so its later
    // wipe has nothing to zero.
    SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
    SecretBytes& operator=(const SecretBytes& o) {
        // Without this check, self-assignment would wipe the very bytes it is about to copy and
        // end up empty.
        if (this != &o) {
            wipe();
            b_ = o.b_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            wipe();
            b_ = std::move(o.b_);
            o.b_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() { return b_.data(); }
    const std::uint8_t* data() const { return b_.data(); }
    std::size_t size() const { return b_.size(); }
    bool empty() const { return b_.empty(); }
    std::uint8_t& operator[](std::size_t i) { return b_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return b_[i]; }
    std::span<const std::uint8_t> view() const { return {b_.data(), b_.size()}; }
    std::span<std::uint8_t> span() { return {b_.data(), b_.size()}; }
    // Grows without leaving an unwiped copy of the old contents behind.
    void append(std::span<const std::uint8_t> s) {
        // Inserting into b_ directly could reallocate and free the old buffer without zeroing it.
        // Instead, the new vector is sized once by reserve, filled, and swapped in only after the
        // old contents are zeroed.
        std::vector<std::uint8_t> n;
        n.reserve(b_.size() + s.size());
        n.insert(n.end(), b_.begin(), b_.end());
        n.insert(n.end(), s.begin(), s.end());
        wipe();
        b_ = std::move(n);
    }
    void wipe() {
        // The empty check keeps sodium_memzero away from the data pointer of an empty vector.
        if (!b_.empty()) sodium_memzero(b_.data(), b_.size());
        b_.clear();
    }

private:
    std::vector<std::uint8_t> b_;
};

// Wipes a fixed object (array, struct of integers) in place.
template <class T>
inline void wipe_object(T& obj) {
    // Zeroes exactly the sizeof obj bytes of the object itself. Any storage the object points to
    // elsewhere is left untouched.
    sodium_memzero(static_cast<void*>(&obj), sizeof obj);
}

}  // namespace pelun
