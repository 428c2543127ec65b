/*
 * Keeps the mutex-guarded record of known block-log frames that the Store shares with reader
 * threads. The Store grows the record with add, drops a tail with cut and appends replacements
 * with refill; cut and refill move generation_, and add does not. Readers pass the generation they
 * began at to at and report_damage, which answer Moved or return without effect once it differs.
 * Lookups binary-search frames_, relying on frames being recorded in log order.
 */
#include "pelun-pos-node/src/store/known_frames.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "common/src/io.hpp"
#include "pelun-pos-committee/src/header.hpp"

namespace pelun_pos::store {

using pelun::Hash32;
using pelun_pos_committee::header::BlockHeaderV4;
using pelun_pos_committee::header::BlockId;
using pelun_pos_committee::header::HEADER_BYTES;

// Only the first HEADER_BYTES bytes are read; laid_out checks the length before calling this.
Hash32 block_id_of(pelun::ByteView encoding) {
    return BlockId::of(BlockHeaderV4::canonical_deserialize(encoding.first<HEADER_BYTES>()));
}

std::deque<KnownFrames::Frame>::const_iterator KnownFrames::find(std::uint64_t offset) const {
    auto it = std::lower_bound(frames_.begin(), frames_.end(), offset,
                               [](const Frame& f, std::uint64_t o) { return f.offset < o; });
    // lower_bound finds the first frame at or after offset, and the equality test accepts only an
    // exact start.
    return it != frames_.end() && it->offset == offset ? it : frames_.end();
}

std::uint64_t KnownFrames::generation() const {
    std::lock_guard l(mu_);
    return generation_;
}

bool KnownFrames::moved(std::uint64_t generation) const {
    std::lock_guard l(mu_);
    return generation_ != generation;
}

KnownFrames::Answer KnownFrames::at(std::uint64_t offset, std::uint64_t generation) const {
    std::lock_guard l(mu_);
    Answer a;
    if (generation_ != generation) {
        a.kind = Answer::Kind::Moved;
        return a;
    }
    auto it = find(offset);
    if (it == frames_.end()) {
        // Suppose frames start at 0 and 500, with the last ending at 900. Offset 300 is Unknown
        // with inside true, while offset 900 is Unknown with inside false.
        a.inside = offset < end_;
        return a;
    }
    a.id = it->id;
    a.kind = damaged_.contains(offset) ? Answer::Kind::Damaged : Answer::Kind::Good;
    return a;
}

void KnownFrames::report_damage(const std::string& log_path, std::uint64_t offset, std::uint64_t slot,
                                const Hash32& found, std::uint64_t generation) {
    Hash32 held;
    {
        std::lock_guard l(mu_);
        if (generation_ != generation) return;
        auto it = find(offset);
        // Returns early when the frame is unknown, when it matches (so there is no damage), or
        // when the offset is already marked; this prints the line once per offset.
        if (it == frames_.end() || it->id == found || !damaged_.insert(offset).second) return;
        held = it->id;
    }
    // The line is written after the lock is released, so readers are not blocked on standard-error
    // output.
    pelun::write_line(2, fmt::format("store: {} at offset {}: the stored block of slot {} is damaged: its header "
                                     "hashes to {}, not to {}, the block this node stored there; it is not handed "
                                     "out, and the next start cuts the log there",
                                     log_path, offset, slot, pelun::to_hex(found), pelun::to_hex(held)));
}

void KnownFrames::add(std::uint64_t offset, const Hash32& id, std::uint64_t end) {
    std::lock_guard l(mu_);
    frames_.push_back(Frame{offset, id});
    end_ = end;
}

void KnownFrames::cut(std::uint64_t from) {
    std::lock_guard l(mu_);
    // The generation moves under the same lock that erases the frames, so no reader can see the
    // shortened record under the old generation.
    ++generation_;
    frames_.erase(std::lower_bound(frames_.begin(), frames_.end(), from,
                                   [](const Frame& f, std::uint64_t o) { return f.offset < o; }),
                  frames_.end());
    damaged_.erase(damaged_.lower_bound(from), damaged_.end());
    // If end_ is 900, cut(500) lowers it to 500, while cut(1200) leaves it at 900.
    end_ = std::min(end_, from);
}

void KnownFrames::refill(const std::vector<Frame>& frames, std::uint64_t end) {
    std::lock_guard l(mu_);
    frames_.insert(frames_.end(), frames.begin(), frames.end());
    end_ = end;
    ++generation_;
}

std::vector<KnownFrames::Frame> KnownFrames::laid_out(std::uint64_t from, const std::vector<pelun::Bytes>& encodings) {
    std::vector<Frame> out;
    out.reserve(encodings.size());
    for (const pelun::Bytes& enc : encodings) {
        if (enc.size() >= HEADER_BYTES) out.push_back(Frame{from, block_id_of(enc)});
        // Each frame carries a 4-byte length prefix. Encodings of 400 and 200 bytes laid out from
        // 1000 give frames at 1000 and 1404, with the next at 1608; a 100-byte encoding advances
        // from but gets no entry.
        from += 4 + static_cast<std::uint64_t>(enc.size());
    }
    return out;
}

std::size_t KnownFrames::size() const {
    std::lock_guard l(mu_);
    return frames_.size();
}

std::uint64_t KnownFrames::end() const {
    std::lock_guard l(mu_);
    return end_;
}

}  // namespace pelun_pos::store
