/*
 * Holds one frame either in a heap vector or in an anonymous mapping; data() returns the mapping
 * when set, else the vector.
 */
#include "common/src/frame_buffer.hpp"

#include <cerrno>
#include <sys/mman.h>

namespace pelun {

FrameBuffer::~FrameBuffer() { release(); }

// The source keeps no mapping and size zero, so its destructor unmaps nothing that now belongs to
// this buffer.
FrameBuffer::FrameBuffer(FrameBuffer&& o) noexcept : small_(std::move(o.small_)), map_(o.map_), size_(o.size_) {
    o.map_ = nullptr;
    o.size_ = 0;
}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& o) noexcept {
    if (this != &o) {
        release();
        small_ = std::move(o.small_);
        map_ = o.map_;
        size_ = o.size_;
        o.map_ = nullptr;
        o.size_ = 0;
    }
    return *this;
}

void FrameBuffer::release() noexcept {
    if (map_ != nullptr) ::munmap(map_, size_);
    map_ = nullptr;
    // Assigning a fresh vector, unlike clear(), also gives back the old capacity.
    small_ = Bytes();
    size_ = 0;
}

Result<FrameBuffer, IoError> FrameBuffer::of_size(std::size_t n) {
    FrameBuffer f;
    // Zero up to kSmall bytes use the zero-filled vector; larger sizes map anonymous pages, which
    // read as zero until written.
    if (n <= kSmall) {
        f.small_.resize(n);
    } else {
        void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return Err(IoError::from_errno(errno, "frame buffer"));
        f.map_ = static_cast<std::uint8_t*>(p);
    }
    f.size_ = n;
    return f;
}

}  // namespace pelun
