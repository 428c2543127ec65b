// Block sync "/pelun-g4/sync/1": one request and one response per stream, each message ending where
// its sender closed the stream. The messages, their capped readers, the codec for the
// request-response behaviour, the serving task's body and the order of sync peers.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "libp2p/src/request_response.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/store/env.hpp"
#include "pelun-pos-node/src/store/known_frames.hpp"
#include "pelun-pos-node/src/store/store.hpp"
#include "pelun-pos-node/src/p2p/lines.hpp"

namespace pelun_pos::p2p {

inline constexpr const char* SYNC_PROTOCOL = "/pelun-g4/sync/1";
// Bytes read from one stream, and bytes of one response entry.
inline constexpr std::size_t SYNC_BYTE_CAP = 8'388'608;
inline constexpr std::uint32_t SYNC_MAX_BLOCKS = 128;
// A candidate entry is kept while (length + 4 of every kept entry) + its length stays within this.
inline constexpr std::size_t SYNC_SERVE_BUDGET = 8'387'580;
inline constexpr std::size_t SYNC_REQUEST_LEN = 13;

inline constexpr std::string_view E_SYNC_REQUEST_TAG = "unknown sync request tag";
inline constexpr std::string_view E_SYNC_RESPONSE_TAG = "unknown sync response tag";
inline constexpr std::string_view E_SYNC_BLOCK_CAP = "sync response over the block cap";
inline constexpr std::string_view E_SYNC_TRAILING = "trailing bytes";

// Tag 0x01, from (u64 LE), max (u32 LE).
struct SyncRequest {
    std::uint64_t from = 0;
    std::uint32_t max = 0;
    pelun::Bytes encode() const;
    static pelun::Result<SyncRequest, codec::DecodeErr> decode(pelun::ByteView bytes);
    bool operator==(const SyncRequest&) const = default;
};

// Tag 0x01, a count (u32 LE, at most 128), then each entry as a u32 LE length and its bytes.
struct SyncResponse {
    struct Blocks {
        std::vector<pelun::Bytes> envelopes;  // block envelope encodings as stored, in log order
        bool operator==(const Blocks&) const = default;
    };
    std::variant<Blocks> v;
    const std::vector<pelun::Bytes>& blocks() const { return std::get<Blocks>(v).envelopes; }
    pelun::Bytes encode() const;
    static pelun::Result<SyncResponse, codec::DecodeErr> decode(pelun::ByteView bytes);
};

// Everything until the end of the stream; more than 8,388,608 bytes is InvalidData
// "sync frame over byte cap"; the stream's own errors pass unchanged.
libp2p::Task<libp2p::StreamResult<pelun::Bytes>> read_capped(libp2p::ByteStream& s);

// Checks each message whole and passes on the checked bytes; a malformed one is InvalidData with
// the decode error's display text. Requests are read at most 14 bytes deep: one byte past a whole
// request already decides it.
class SyncCodec : public libp2p::RequestResponseCodec {
public:
    // Tells `whole` once the first SYNC_REQUEST_LEN bytes are a request, before the requester's end.
    libp2p::Task<libp2p::StreamResult<pelun::Bytes>> read_request(const std::string&, libp2p::Stream& s,
                                                                  RequestWhole whole) override;
    libp2p::Task<libp2p::StreamResult<pelun::Bytes>> read_response(const std::string&, libp2p::Stream& s) override;
    libp2p::Task<libp2p::StreamResult<pelun::Unit>> write_request(const std::string&, libp2p::Stream& s,
                                                                  pelun::Bytes req) override;
    libp2p::Task<libp2p::StreamResult<pelun::Unit>> write_response(const std::string&, libp2p::Stream& s,
                                                                   pelun::Bytes resp) override;
};

// ---- Answers written as their blocks are read --------------------------------------------------------
//
// An answer's count and the length of every entry are known before its blocks are read: the walk
// that chooses them reads only each frame's length and header, and a log frame is the entry's own
// wire form (its u32 length, then the envelope). So an answer is written from the log in pieces, read
// on the blocking pool as the writing goes, and an answer its requester does not read holds a few
// pieces, never a page: requesters that do not read cannot make the node hold what pages of
// full-size blocks would (8 MiB an answer), so no node-wide budget of answer bytes is needed, and
// none is left for them to fill and refuse other peers by.

// A piece of an answer read at a time, and how many are read ahead of the one being written: 32 KiB
// and at most 4. An answer holds at most the piece being written and those read ahead, 160 KiB,
// whatever its size; an entry of up to 8 MiB is read in many pieces. What is read ahead keeps the
// writer from waiting on the pool: a trip there and back (a pool thread woken, then the loop) took
// about 0.2 ms on a loaded test machine, in which a requester on the same host takes 50 KB or more.
// With these numbers the writer of an answer to such a requester waited for one piece in eight (with
// one 64 KiB piece ahead, for four in five).
//
// Reading ahead only pays while the connection can take the pieces: the pieces an answer holds
// read ahead fit the room its stream had left once the piece its writer takes is written (the least
// of its window and the room in its connection's queue), at least one, at most 4. On an empty queue
// (128 KiB of room) that is 3; an answer whose connection's queue is full, or whose requester's
// window is shut, holds the piece being written and one more; as the queue drains, the writer takes
// pieces again and reading resumes. A stream that cannot tell its room gets 4.
inline constexpr std::size_t SYNC_PIECE_BYTES = 32 * 1024;
inline constexpr std::size_t SYNC_PIECES_AHEAD = 4;
// Pieces an answer reads ahead when its stream has `room` bytes of room as its writer takes a piece.
constexpr std::size_t sync_pieces_ahead(std::size_t room) {
    const std::size_t after = room > SYNC_PIECE_BYTES ? room - SYNC_PIECE_BYTES : 0;
    return std::clamp<std::size_t>(after / SYNC_PIECE_BYTES, 1, SYNC_PIECES_AHEAD);
}

// The blocks of an answer, chosen by the serving rule with their bodies unread, and the log as the
// walk that chose them found it. The answer's bytes are tag 0x01 and the count, then each frame of the
// log as it stands there (its u32 length and its envelope): what SyncResponse::encode gives for the
// same blocks.
struct SyncPlan {
    struct Entry {
        std::uint64_t offset = 0;  // of the frame's length prefix in blocks.log
        std::uint32_t length = 0;  // of its envelope
        pelun::Hash32 id{};        // of the block its header held when chosen
    };
    std::vector<Entry> entries;
    store::LogMark mark;
    std::shared_ptr<store::KnownFrames> known;  // what mark.known points into
    // The answer's size: 5 + Σ (4 + length).
    std::size_t size() const;
};

// The serving rule, the blocks' bodies unread (Store::frame_heads_after): at most max (≤ 128) stored
// blocks after `from` among the frames that `known` holds good (none: all), in order, cut at the
// byte budget. A store error prints "p2p: serving get-blocks failed: {}" and gives no entries (the
// empty list).
SyncPlan plan_sync(const std::string& data_dir, std::uint64_t from, std::uint32_t max,
                   std::shared_ptr<store::KnownFrames> known, const Lines& lines, env::Env& e = env::posix_env());

// Why an answer could not be read as it was planned.
struct SyncReadError {
    enum class Kind : std::uint8_t {
        Changed,  // the log was rewritten since the plan (a reorganisation): nothing to report
        Damaged,  // a frame's header no longer hashes to its block (reported by the known frames)
        Failed,   // the log could not be read, or ended inside a planned frame
    };
    Kind kind = Kind::Failed;
    std::string message;
};

// Reads a plan's answer piece by piece, each piece checked against the log as the plan found it:
// read from the same file, nothing moved (KnownFrames' generation, the file's tail rewrites) once it
// is read, every entry's length as planned and its header hashing to the planned block. One piece
// at a time, on any one thread at a time.
class SyncAnswerReader {
public:
    explicit SyncAnswerReader(SyncPlan plan, env::Env& e = env::posix_env()) : plan_(std::move(plan)), env_(e) {}
    struct Piece {
        pelun::Bytes bytes;
        bool last = false;  // the answer's end
    };
    // The answer's next bytes, at most `max` (at least 512): the head with the first, an entry's
    // first 308 bytes never split over two pieces. The log stays open from one to the next until
    // close().
    pelun::Result<Piece, SyncReadError> next(std::size_t max);
    void close() { file_.reset(); }

private:
    SyncPlan plan_;
    env::Env& env_;
    std::unique_ptr<env::File> file_;
    std::uint64_t at_ = 0;  // file_'s position
    bool head_written_ = false;
    std::size_t entry_ = 0;     // the entry being read
    std::uint64_t within_ = 0;  // bytes of its frame already read
};

// Runs a job on the pool for blocking work, never on the loop's thread.
using BlockingRunner = std::function<void(std::function<void()>)>;

// A plan's answer for the request-response behaviour: its pieces are read on the blocking pool, by
// one job at a time that reads on while fewer than sync_pieces_ahead(room) pieces wait for the
// writer, so that the writer seldom waits for the disk (or for the trip to the pool and back). What
// it holds is at most (1 + SYNC_PIECES_AHEAD) pieces (four on a yamux stream, two while its stream
// has no room), its plan and one open file for the length of a read. A log
// that no longer holds the planned bytes ends it with an error (the stream is reset, the requester
// asks again); a log that cannot be read also prints "p2p: serving get-blocks failed: {}".
class SyncAnswerBody : public libp2p::ResponseBody, public std::enable_shared_from_this<SyncAnswerBody> {
public:
    SyncAnswerBody(SyncPlan plan, BlockingRunner blocking, Lines lines, env::Env& e = env::posix_env());
    libp2p::Task<libp2p::StreamResult<pelun::Bytes>> next(std::size_t room) override;

private:
    // What the writer and the pool's job share, under m (the reader: the job's alone).
    struct Shared {
        Shared(SyncPlan plan, env::Env& e) : reader(std::move(plan), e) {}
        SyncAnswerReader reader;
        std::mutex m;
        std::deque<pelun::Bytes> ready;
        bool reading = false;   // a job is reading
        bool all_read = false;
        bool waiting = false;   // the writer waits for a piece
        std::size_t ahead = SYNC_PIECES_AHEAD;  // pieces to read ahead: sync_pieces_ahead(room)
        std::optional<SyncReadError> failed;
    };
    bool room_to_read();
    void read_ahead();

    std::shared_ptr<Shared> shared_;
    BlockingRunner blocking_;
    Lines lines_;
    std::optional<asio::any_io_executor> ex_;  // the writer's: where it is woken
    std::optional<libp2p::Signal> wake_;
};

// Best slot descending (no entry: 0), then peer id bytes ascending; stable.
template <class Map>
std::vector<libp2p::PeerId> sync_peer_order(std::vector<libp2p::PeerId> peers, const Map& best) {
    auto slot = [&](const libp2p::PeerId& p) -> std::uint64_t {
        auto it = best.find(p);
        return it == best.end() ? 0 : it->second;
    };
    std::stable_sort(peers.begin(), peers.end(), [&](const libp2p::PeerId& a, const libp2p::PeerId& b) {
        const auto sa = slot(a), sb = slot(b);
        if (sa != sb) return sa > sb;
        return a.bytes() < b.bytes();
    });
    return peers;
}

}  // namespace pelun_pos::p2p
