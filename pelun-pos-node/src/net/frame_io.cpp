#include "pelun-pos-node/src/net/frame_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "pelun-pos-node/src/net/frames.hpp"
#include "pelun-pos-node/src/net/socket.hpp"

namespace pelun_pos::net {

using pelun::Err;
using pelun::IoKind;

Result<Unit, IoError> read_exact_until(int fd, std::uint8_t* buf, std::size_t n, MonoTime deadline) {
    std::size_t got = 0;
    while (got < n) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return Err(IoError{IoKind::TimedOut, "frame deadline exceeded"});
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        if (left.count() < 1) left = std::chrono::microseconds(1);
        if (auto s = set_recv_timeout(fd, left); !s) return Err(s.error());
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Err(IoError{pelun::io_kind_of(errno), std::strerror(errno)});
        }
        if (r == 0) return Err(IoError{IoKind::UnexpectedEof, "incomplete frame"});
        got += static_cast<std::size_t>(r);
    }
    return Unit{};
}

Result<Bytes, IoError> read_frame(int fd) {
    const auto now = std::chrono::steady_clock::now();
    if (now > MonoTime::max() - FRAME_DEADLINE) return Err(IoError{IoKind::InvalidInput, "frame deadline out of range"});
    const MonoTime deadline = now + FRAME_DEADLINE;
    std::uint8_t len[LENGTH_PREFIX_LEN];
    if (auto r = read_exact_until(fd, len, sizeof len, deadline); !r) return Err(r.error());
    const std::uint32_t n = pelun::le32(len);
    if (!frame_len_ok(n)) return Err(IoError{IoKind::InvalidData, "bad frame length"});
    Bytes frame;
    std::size_t got = 0;
    while (got < n) {
        // Grow to at most twice what has arrived (at least one step), never past n.
        const std::size_t room = std::min<std::size_t>(n, got + std::max(got, FRAME_GROWTH_STEP));
        frame.reserve(room);
        frame.resize(room);
        if (auto r = read_exact_until(fd, frame.data() + got, room - got, deadline); !r) return Err(r.error());
        got = room;
    }
    return frame;
}

}  // namespace pelun_pos::net
