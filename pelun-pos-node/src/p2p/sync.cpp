#include "pelun-pos-node/src/p2p/sync.hpp"

#include <fmt/format.h>

#include <exception>

namespace pelun_pos::p2p {

using codec::DecodeErr;
using libp2p::StreamError;
using libp2p::StreamResult;
using libp2p::Task;
using pelun::Bytes;
using pelun::ByteView;
using pelun::Err;

namespace {

constexpr std::uint8_t SYNC_TAG = 0x01;

std::uint32_t le32(ByteView b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

std::uint64_t le64(ByteView b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

StreamError invalid(const DecodeErr& e) { return StreamError{StreamError::Kind::InvalidData, e.to_string()}; }

}  // namespace

Bytes SyncRequest::encode() const {
    Bytes out;
    out.reserve(SYNC_REQUEST_LEN);
    out.push_back(SYNC_TAG);
    pelun::put_u64(out, from);
    pelun::put_u32(out, max);
    return out;
}

pelun::Result<SyncRequest, DecodeErr> SyncRequest::decode(ByteView b) {
    if (b.empty()) return Err(DecodeErr{codec::E_TRUNCATED});
    if (b[0] != SYNC_TAG) return Err(DecodeErr{E_SYNC_REQUEST_TAG});
    if (b.size() < SYNC_REQUEST_LEN) return Err(DecodeErr{codec::E_TRUNCATED});
    if (b.size() > SYNC_REQUEST_LEN) return Err(DecodeErr{E_SYNC_TRAILING});
    return SyncRequest{le64(b, 1), le32(b, 9)};
}

Bytes SyncResponse::encode() const {
    const auto& list = blocks();
    std::size_t size = 5;
    for (const auto& e : list) size += 4 + e.size();
    Bytes out;
    out.reserve(size);
    out.push_back(SYNC_TAG);
    pelun::put_u32(out, static_cast<std::uint32_t>(list.size()));
    for (const auto& e : list) pelun::put_bytes_u32(out, e);
    return out;
}

pelun::Result<SyncResponse, DecodeErr> SyncResponse::decode(ByteView b) {
    if (b.empty()) return Err(DecodeErr{codec::E_TRUNCATED});
    if (b[0] != SYNC_TAG) return Err(DecodeErr{E_SYNC_RESPONSE_TAG});
    if (b.size() < 5) return Err(DecodeErr{codec::E_TRUNCATED});
    const std::uint32_t count = le32(b, 1);
    if (count > SYNC_MAX_BLOCKS) return Err(DecodeErr{E_SYNC_BLOCK_CAP});
    Blocks out;
    out.envelopes.reserve(count);
    std::size_t p = 5;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (b.size() - p < 4) return Err(DecodeErr{codec::E_TRUNCATED});
        const std::uint32_t len = le32(b, p);
        if (len > SYNC_BYTE_CAP) return Err(DecodeErr{codec::E_OVER_CAP});
        p += 4;
        if (b.size() - p < len) return Err(DecodeErr{codec::E_TRUNCATED});
        out.envelopes.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(p),
                                   b.begin() + static_cast<std::ptrdiff_t>(p + len));
        p += len;
    }
    if (p != b.size()) return Err(DecodeErr{E_SYNC_TRAILING});
    return SyncResponse{std::move(out)};
}

Task<StreamResult<Bytes>> read_capped(libp2p::ByteStream& s) {
    auto r = co_await s.read_to_end(SYNC_BYTE_CAP);
    if (!r && r.error().kind == StreamError::Kind::TooLarge)
        co_return Err(StreamError{StreamError::Kind::InvalidData, "sync frame over byte cap"});
    co_return r;
}

Task<StreamResult<Bytes>> SyncCodec::read_request(const std::string&, libp2p::Stream& s, RequestWhole whole) {
    // One byte past a whole request is enough to tell every outcome the whole stream would give.
    // The request's bytes come with the protocol proposal, its end only once our answer to the
    // proposal has reached the requester: `whole` hears of them in between.
    constexpr std::size_t cap = SYNC_REQUEST_LEN + 1;
    Bytes got;
    while (got.size() < cap) {
        auto r = co_await s.read_some(cap - got.size());
        if (!r) co_return Err(r.error());
        if (r->empty()) break;
        const bool was_short = got.size() < SYNC_REQUEST_LEN;
        got.insert(got.end(), r->begin(), r->end());
        if (was_short && got.size() >= SYNC_REQUEST_LEN && whole &&
            SyncRequest::decode(pelun::ByteView(got).first(SYNC_REQUEST_LEN)))
            whole();
    }
    if (auto d = SyncRequest::decode(got); !d) co_return Err(invalid(d.error()));
    co_return got;
}

Task<StreamResult<Bytes>> SyncCodec::read_response(const std::string&, libp2p::Stream& s) {
    auto r = co_await read_capped(s);
    if (!r) co_return r;
    if (auto d = SyncResponse::decode(*r); !d) co_return Err(invalid(d.error()));
    co_return r;
}

Task<StreamResult<pelun::Unit>> SyncCodec::write_request(const std::string&, libp2p::Stream& s, Bytes req) {
    co_return co_await s.write(req);
}

Task<StreamResult<pelun::Unit>> SyncCodec::write_response(const std::string&, libp2p::Stream& s, Bytes resp) {
    co_return co_await s.write(resp);
}

std::size_t SyncPlan::size() const {
    std::size_t n = 5;
    for (const auto& e : entries) n += 4 + static_cast<std::size_t>(e.length);
    return n;
}

SyncPlan plan_sync(const std::string& data_dir, std::uint64_t from, std::uint32_t max,
                   std::shared_ptr<store::KnownFrames> known, const Lines& lines, env::Env& e) {
    SyncPlan plan;
    plan.known = std::move(known);
    std::size_t total = 0;
    auto r = store::Store::frame_heads_after(
        data_dir, from, std::min(max, SYNC_MAX_BLOCKS), plan.known.get(),
        [&](store::FrameHead&& f) {
            // the byte budget: entries and their length fields within SYNC_SERVE_BUDGET
            if (total + f.length > SYNC_SERVE_BUDGET) return false;
            total += f.length + 4;
            plan.entries.push_back(SyncPlan::Entry{f.offset, f.length, store::block_id_of(f.header)});
            return true;
        },
        plan.mark, e);
    if (!r) {
        lines.err("p2p: serving get-blocks failed: " + r.error().message);
        plan.entries.clear();
    }
    return plan;
}

namespace {

// An entry's length and header: what is checked of each entry, read whole within one piece.
constexpr std::size_t ENTRY_HEAD = 4 + 304;

SyncReadError changed() {
    return SyncReadError{SyncReadError::Kind::Changed, "the block log changed under the answer"};
}

}  // namespace

pelun::Result<SyncAnswerReader::Piece, SyncReadError> SyncAnswerReader::next(std::size_t max) {
    max = std::max<std::size_t>(max, 512);
    const auto& entries = plan_.entries;
    Bytes out;
    // Where each run of the log read into this piece lands, and the entries whose heads it holds.
    struct Run {
        std::uint64_t offset;
        std::size_t at, len;
    };
    std::vector<Run> runs;
    std::vector<std::pair<std::size_t, std::size_t>> heads;  // (entry, position in out)
    std::size_t size = 0;
    if (!head_written_) size = 5;
    std::size_t entry = entry_;
    std::uint64_t within = within_;
    while (entry < entries.size() && size < max) {
        const SyncPlan::Entry& en = entries[entry];
        const std::uint64_t frame = 4 + static_cast<std::uint64_t>(en.length);
        const std::size_t room = max - size;
        if (within == 0) {
            if (room < ENTRY_HEAD) break;  // its head goes into the next piece whole
            heads.emplace_back(entry, size);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frame - within, room));
        const std::uint64_t offset = en.offset + within;
        if (!runs.empty() && runs.back().offset + runs.back().len == offset)
            runs.back().len += n;  // frames back to back in the log: one read
        else
            runs.push_back(Run{offset, size, n});
        size += n;
        within += n;
        if (within == frame) {
            ++entry;
            within = 0;
        }
    }
    out.resize(size);
    if (!head_written_) {
        out[0] = 0x01;
        const auto count = static_cast<std::uint32_t>(entries.size());
        for (int i = 0; i < 4; ++i) out[1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(count >> (8 * i));
    }
    if (!runs.empty()) {
        const store::LogMark& mark = plan_.mark;
        auto failed = [&](const std::string& what) {
            return SyncReadError{SyncReadError::Kind::Failed, what};
        };
        if (!file_) {
            auto f = env_.open(mark.log_path, env::kRead);
            if (!f) return Err(mark.changed() ? changed() : failed(f.error().message));
            // The file the plan walked, not one renamed in over it since.
            if (mark.file) {
                auto id = (*f)->id();
                if (!id) return Err(failed(id.error().message));
                if (!(*id == *mark.file)) return Err(changed());
            }
            file_ = std::move(f).value();
            at_ = 0;
        }
        for (const Run& run : runs) {
            if (run.offset != at_) {
                if (auto sk = file_->seek(run.offset); !sk) return Err(failed(sk.error().message));
                at_ = run.offset;
            }
            std::size_t got = 0;
            while (got < run.len) {
                auto r = file_->read(out.data() + run.at + got, run.len - got);
                if (!r) return Err(failed(r.error().message));
                if (*r == 0) break;
                got += *r;
                at_ += *r;
            }
            if (got < run.len) {
                if (mark.changed()) return Err(changed());
                return Err(failed(fmt::format("{} at offset {}: the log ends inside a block being served",
                                              mark.log_path, run.offset + got)));
            }
        }
        // Read before the rewrite began, or its bytes may be another chain's.
        if (mark.changed()) return Err(changed());
        for (const auto& [k, at] : heads) {
            const SyncPlan::Entry& en = entries[k];
            if (le32(out, at) != en.length)
                return Err(failed(fmt::format("{} at offset {}: the frame's length is no longer the one being served",
                                              mark.log_path, en.offset)));
            const pelun::ByteView header = pelun::ByteView(out).subspan(at + 4, 304);
            if (const pelun::Hash32 found = store::block_id_of(header); found != en.id) {
                if (mark.known)
                    mark.known->report_damage(mark.log_path, en.offset, le64(header, 100), found, mark.generation);
                return Err(SyncReadError{SyncReadError::Kind::Damaged,
                                         fmt::format("{} at offset {}: a block being served is damaged",
                                                     mark.log_path, en.offset)});
            }
        }
    }
    head_written_ = true;
    entry_ = entry;
    within_ = within;
    return Piece{std::move(out), entry_ == entries.size()};
}

SyncAnswerBody::SyncAnswerBody(SyncPlan plan, BlockingRunner blocking, Lines lines, env::Env& e)
    : shared_(std::make_shared<Shared>(std::move(plan), e)), blocking_(std::move(blocking)), lines_(std::move(lines)) {}

Task<StreamResult<Bytes>> SyncAnswerBody::next(std::size_t room) {
    if (!ex_) {
        ex_ = co_await asio::this_coro::executor;
        wake_.emplace(*ex_);
    }
    for (;;) {
        std::optional<Bytes> piece;
        bool start = false;
        {
            std::lock_guard l(shared_->m);
            shared_->ahead = sync_pieces_ahead(room);
            if (!shared_->ready.empty()) {
                piece = std::move(shared_->ready.front());
                shared_->ready.pop_front();
            } else if (shared_->failed) {
                co_return Err(StreamError{StreamError::Kind::Io, shared_->failed->message});
            } else if (shared_->all_read) {
                co_return Bytes{};
            } else {
                shared_->waiting = true;
            }
            start = room_to_read();
        }
        // The job is handed to the pool with the lock let go: the pool's job takes it too.
        if (start) read_ahead();
        if (piece) co_return std::move(*piece);
        // Woken on the writer's thread once a piece has come (the pool posts the wake-up here).
        co_await wake_->wait();
    }
}

// shared_->m held: whether a job is to start reading (and then it is as good as started).
bool SyncAnswerBody::room_to_read() {
    Shared& sh = *shared_;
    if (sh.reading || sh.all_read || sh.failed || sh.ready.size() >= sh.ahead) return false;
    sh.reading = true;
    return true;
}

// Starts the job that room_to_read() has let begin.
void SyncAnswerBody::read_ahead() {
    // The job holds the shared state, never this body: a body given up meanwhile goes at once, and
    // the job ends after the piece it is reading.
    blocking_([shared = shared_, self = weak_from_this(), ex = *ex_, lines = lines_] {
        for (bool more = true; more;) {
            pelun::Result<SyncAnswerReader::Piece, SyncReadError> piece = SyncAnswerReader::Piece{};
            try {
                piece = shared->reader.next(SYNC_PIECE_BYTES);
            } catch (const std::exception& x) {
                piece = Err(SyncReadError{SyncReadError::Kind::Failed, x.what()});
            } catch (...) {
                piece = Err(SyncReadError{SyncReadError::Kind::Failed, "unknown exception"});
            }
            if (!piece && piece.error().kind == SyncReadError::Kind::Failed)
                lines.err("p2p: serving get-blocks failed: " + piece.error().message);
            // On while there is room ahead and the writer is still there.
            auto room = [&] {
                return !shared->all_read && !shared->failed && shared->ready.size() < shared->ahead &&
                       !self.expired();
            };
            bool wake = false;
            {
                std::lock_guard l(shared->m);
                if (!piece) {
                    shared->failed = std::move(piece).error();
                } else {
                    shared->all_read = piece->last;
                    if (!piece->bytes.empty()) shared->ready.push_back(std::move(piece->bytes));
                }
                more = room();
                wake = std::exchange(shared->waiting, false);
            }
            if (wake) {
                asio::post(ex, [self] {
                    if (auto body = self.lock()) body->wake_->notify();
                });
            }
            if (!more) {
                // The file stays open only while pieces are being read; the writer may have taken one
                // since, and then the job reads on.
                shared->reader.close();
                std::lock_guard l(shared->m);
                more = room();
                if (!more) shared->reading = false;
            }
        }
    });
}

}  // namespace pelun_pos::p2p
