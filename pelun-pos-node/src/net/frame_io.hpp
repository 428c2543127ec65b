// Reading length-prefixed frames from a mesh socket under one deadline per frame.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"

namespace pelun_pos::net {

using pelun::Bytes;
using pelun::IoError;
using pelun::Result;
using pelun::Unit;

using MonoTime = std::chrono::steady_clock::time_point;

// How long one whole frame (length and body) may take to arrive.
inline constexpr std::chrono::seconds FRAME_DEADLINE{120};
// The frame buffer grows by at most this much at a time (and never past what has arrived plus this),
// so a peer that announces a large frame and sends little pins little memory.
inline constexpr std::size_t FRAME_GROWTH_STEP = 64 * 1024;

// Reads one frame: a u32 little-endian length n (1 to MAX_FRAME_LEN), then n bytes, all within
// FRAME_DEADLINE of the call. Errors: "frame deadline out of range" (InvalidInput), "bad frame
// length" (InvalidData), and those of read_exact_until.
Result<Bytes, IoError> read_frame(int fd);

// Fills buf[0, n) from the socket before the deadline: each receive waits at most the time left
// (at least 1 µs), retries on EINTR. Errors: "frame deadline exceeded" (TimedOut) once the deadline
// is reached, "incomplete frame" (UnexpectedEof) when the peer closes, the receive error otherwise
// (an expired receive time-out is EAGAIN, kind WouldBlock).
Result<Unit, IoError> read_exact_until(int fd, std::uint8_t* buf, std::size_t n, MonoTime deadline);

}  // namespace pelun_pos::net
