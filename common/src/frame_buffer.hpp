// The bytes of one received frame or message. Up to kSmall bytes live on the heap; a larger one is
// a private anonymous mapping of its length, whose pages become resident only as bytes are written
// into them and which is unmapped when the buffer goes: the heap would keep a freed block of its
// size (and the node lets every arena keep 64 MiB of freed memory), so memory that a peer made us
// hold would stay with us after the frame was dropped.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"

namespace pelun {

class FrameBuffer {
public:
    static constexpr std::size_t kSmall = 64 * 1024;

    FrameBuffer() = default;
    ~FrameBuffer();
    FrameBuffer(FrameBuffer&& o) noexcept;
    FrameBuffer& operator=(FrameBuffer&& o) noexcept;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    // n zero bytes; the system's error when no memory can be had for them.
    static Result<FrameBuffer, IoError> of_size(std::size_t n);

    std::uint8_t* data() { return map_ != nullptr ? map_ : small_.data(); }
    const std::uint8_t* data() const { return map_ != nullptr ? map_ : small_.data(); }
    std::size_t size() const { return size_; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }
    ByteView view() const { return ByteView(data(), size_); }
    operator ByteView() const { return view(); }
    Bytes to_bytes() const { return Bytes(data(), data() + size_); }
    bool mapped() const { return map_ != nullptr; }

private:
    void release() noexcept;
    Bytes small_;
    std::uint8_t* map_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace pelun
