// The frames of blocks.log the node knows good: where each starts and the id of the block it holds,
// in log order. The Store keeps the record in step with its log (a replayed block that applied, a
// frame it appends, the frames a rewrite puts in place of cut ones) and shares it with the readers
// that serve peers on other threads. A reader hands out a frame only when the record holds its offset
// and the frame's header still hashes to the id held there; a frame that hashes to another id was
// damaged on disk after it was written, and is never handed out again.
//
// A reader on another thread may hold a log that a rewrite renamed away, or have read bytes of a tail
// that a reorganisation is replacing in place. So that it never takes such bytes for damage, every
// change other than an append moves the record's generation before the log changes (the record is
// cut), and again once the frames that replace the cut ones are recorded. A reader takes the
// generation before it opens the log and passes it to every question; once it has moved the answer
// is Moved, and the reader stops quietly. An append moves nothing: its frame is recorded before its
// first byte is written, and no reader can have read other bytes where it lands.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"

namespace pelun_pos::store {

// The id of the block whose envelope encoding (at least 304 bytes) this is: SHA3-256 of the block tag
// and the header, its first 304 bytes.
pelun::Hash32 block_id_of(pelun::ByteView encoding);

class KnownFrames {
public:
    // One known frame: 40 bytes.
    struct Frame {
        std::uint64_t offset = 0;  // position of its length prefix in blocks.log
        pelun::Hash32 id{};        // the block it holds
    };

    // What the record says of an offset to a reader that began at `generation`.
    struct Answer {
        enum class Kind : std::uint8_t {
            Good,     // a known frame starts there; `id` is its block
            Unknown,  // no known frame starts there (yet); `inside`: the offset lies before the end
                      // of the known frames, so it is no frame boundary at all
            Damaged,  // a known frame starts there (`id`), and was found damaged
            Moved,    // the log was cut or replaced since the reader began
        };
        Kind kind = Kind::Unknown;
        pelun::Hash32 id{};
        bool inside = false;
    };

    // Readers.
    std::uint64_t generation() const;
    Answer at(std::uint64_t offset, std::uint64_t generation) const;
    // Whether the generation moved since `generation`.
    bool moved(std::uint64_t generation) const;
    // A reader read the frame at offset of the log at log_path, and its header (of this slot, as
    // stored) hashes to `found`. When the log has not moved since `generation` and a known frame of
    // another id starts there, the offset is marked damaged and, the first time only, one line on
    // standard error names the file, the offset, the slot and both ids.
    void report_damage(const std::string& log_path, std::uint64_t offset, std::uint64_t slot,
                       const pelun::Hash32& found, std::uint64_t generation);

    // The Store's side, on its owner's thread.
    // A frame at the end of the known ones (an append, or a replayed block that applied): `end` is
    // where it ends. The generation stays: nothing a reader read changes.
    void add(std::uint64_t offset, const pelun::Hash32& id, std::uint64_t end);
    // Before the log changes from offset `from` on: moves the generation and forgets the frames that
    // start there or later.
    void cut(std::uint64_t from);
    // The frames that replace the cut ones, in log order, the last ending at `end`; moves the
    // generation again.
    void refill(const std::vector<Frame>& frames, std::uint64_t end);

    // The frames of these envelope encodings written back to back from offset `from` on (one of
    // fewer than 304 bytes, which no header fits in, has no entry).
    static std::vector<Frame> laid_out(std::uint64_t from, const std::vector<pelun::Bytes>& encodings);

    // How many frames are known, and where the last one ends.
    std::size_t size() const;
    std::uint64_t end() const;

private:
    // The known frame starting exactly at offset, or frames_.end(); mu_ held.
    std::deque<Frame>::const_iterator find(std::uint64_t offset) const;

    mutable std::mutex mu_;
    // A deque: growing never copies the frames already held.
    std::deque<Frame> frames_;
    std::set<std::uint64_t> damaged_;
    std::uint64_t end_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace pelun_pos::store
