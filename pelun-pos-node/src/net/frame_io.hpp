// Reading length-prefixed frames from a mesh socket under one deadline per frame, into buffers
// that give a large frame's memory back to the system as soon as the frame is dropped, and under
// a budget that bounds the bytes of partly received frames across connections: a frame holds its
// room only while its bytes keep coming.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "common/src/bytes.hpp"
#include "common/src/frame_buffer.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"

namespace pelun_pos::net {

using pelun::ByteView;
using pelun::Bytes;
using pelun::IoError;
using pelun::Result;
using pelun::Unit;

using MonoTime = std::chrono::steady_clock::time_point;

// How long one whole frame (length and body) may take to arrive.
inline constexpr std::chrono::seconds FRAME_DEADLINE{120};
// Frames up to this size live on the heap; larger ones in a mapping of their own. The first this
// many bytes of every frame are read without the budget; room for the rest is taken from it at once
// and then must fill in steps of this size.
inline constexpr std::size_t FRAME_SMALL = 64 * 1024;
// The budget of the accepted mesh connections together: what their partly received frames may
// hold beyond the first FRAME_SMALL bytes of each. Room for four whole 8 MiB frames at once.
inline constexpr std::uint64_t PARTIAL_FRAME_BUDGET = 32ull * 1024 * 1024;
// While another reader waits for room, a reader holding room must receive each further FRAME_SMALL
// bytes of its frame within this time of the ones before, or it drops the frame and its room: a
// sender that stops short of its frame's end cannot keep the room from others for the frame's
// whole deadline. 64 KiB a second is about the pace at which a frame of the largest size meets
// that deadline (8 MiB in 120 s). Unhindered, a frame has its whole deadline.
inline constexpr std::chrono::seconds FRAME_STEP_DEADLINE{1};

// The bytes of one frame: large ones in a mapping of their own.
using Frame = pelun::FrameBuffer;
static_assert(Frame::kSmall == FRAME_SMALL);

// Bytes that readers of several connections draw on, first come first served: a reader whose
// frame does not fit waits (reading nothing, so its peer's sending stalls) until enough is given
// back or its frame's deadline passes. `now` is the clock of the step rule (FRAME_STEP_DEADLINE);
// the waits of `take` are on the steady clock.
class FrameBudget {
public:
    explicit FrameBudget(std::uint64_t capacity,
                         std::function<MonoTime()> now = [] { return std::chrono::steady_clock::now(); })
        : capacity_(capacity), now_(std::move(now)) {}
    // Takes n bytes; false when the deadline passed first, when `give_up` (asked every
    // GIVE_UP_CHECK while waiting) answers true, or when n can never fit.
    bool take(std::uint64_t n, MonoTime deadline, const std::function<bool()>& give_up = {});
    static constexpr std::chrono::milliseconds GIVE_UP_CHECK{200};
    void give(std::uint64_t n);
    std::uint64_t in_use() const;
    std::size_t waiting() const;  // readers waiting for their turn or for room
    MonoTime now() const { return now_(); }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    const std::uint64_t capacity_;
    const std::function<MonoTime()> now_;
    std::uint64_t used_ = 0;
    std::list<int> queue_;  // one entry per waiting take, in arrival order
};

// Reads one frame: a u32 little-endian length n (1 to MAX_FRAME_LEN), then n bytes, all within
// FRAME_DEADLINE of the call. With a budget, room for the bytes past the first FRAME_SMALL is taken
// from it once those are read, and given back when the call returns; a reader waiting for room
// gives up with "incomplete frame" once its peer has closed the connection before sending the rest
// of the frame, and a reader holding room gives it up with "frame stalled" (TimedOut) when a step
// of its frame is late while others wait (FRAME_STEP_DEADLINE). Errors: "frame deadline out of
// range" (InvalidInput), "bad frame length" (InvalidData), "frame deadline exceeded" (TimedOut)
// also when the budget had no room in time, the system's error when no memory can be had for the
// frame, and those of read_exact_until.
Result<Frame, IoError> read_frame(int fd, FrameBudget* budget = nullptr);

// Fills buf[0, n) from the socket before the deadline: each receive waits at most the time left
// (at least 1 µs), retries on EINTR. Errors: "frame deadline exceeded" (TimedOut) once the deadline
// is reached, "incomplete frame" (UnexpectedEof) when the peer closes, the receive error otherwise
// (an expired receive time-out is EAGAIN, kind WouldBlock).
Result<Unit, IoError> read_exact_until(int fd, std::uint8_t* buf, std::size_t n, MonoTime deadline);

}  // namespace pelun_pos::net
