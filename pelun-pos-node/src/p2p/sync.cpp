#include "pelun-pos-node/src/p2p/sync.hpp"

#include "pelun-pos-node/src/store/store.hpp"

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

Task<StreamResult<Bytes>> SyncCodec::read_request(const std::string&, libp2p::Stream& s) {
    // One byte past a whole request is enough to tell every outcome the whole stream would give.
    constexpr std::size_t cap = SYNC_REQUEST_LEN + 1;
    Bytes got;
    while (got.size() < cap) {
        auto r = co_await s.read_some(cap - got.size());
        if (!r) co_return Err(r.error());
        if (r->empty()) break;
        got.insert(got.end(), r->begin(), r->end());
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

SyncResponse serve_sync(const std::string& data_dir, std::uint64_t from, std::uint32_t max,
                        store::KnownFrames* known, const Lines& lines, env::Env& e) {
    SyncResponse::Blocks out;
    std::size_t total = 0;
    auto r = store::Store::blocks_after_each(
        data_dir, from, std::min(max, SYNC_MAX_BLOCKS), known,
        [&](Bytes&& enc) {
            if (total + enc.size() > SYNC_SERVE_BUDGET) return false;
            total += enc.size() + 4;
            out.envelopes.push_back(std::move(enc));
            return true;
        },
        e);
    if (!r) {
        lines.err("p2p: serving get-blocks failed: " + r.error().message);
        return SyncResponse{SyncResponse::Blocks{}};
    }
    return SyncResponse{std::move(out)};
}

}  // namespace pelun_pos::p2p
