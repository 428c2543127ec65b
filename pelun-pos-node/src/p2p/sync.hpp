// Block sync "/pelun-g4/sync/1": one request and one response per stream, each message ending where
// its sender closed the stream. The messages, their capped readers, the codec for the
// request-response behaviour, the serving task's body and the order of sync peers.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "libp2p/src/request_response.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/store/env.hpp"
#include "pelun-pos-node/src/store/known_frames.hpp"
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
    libp2p::Task<libp2p::StreamResult<pelun::Bytes>> read_request(const std::string&, libp2p::Stream& s) override;
    libp2p::Task<libp2p::StreamResult<pelun::Bytes>> read_response(const std::string&, libp2p::Stream& s) override;
    libp2p::Task<libp2p::StreamResult<pelun::Unit>> write_request(const std::string&, libp2p::Stream& s,
                                                                  pelun::Bytes req) override;
    libp2p::Task<libp2p::StreamResult<pelun::Unit>> write_response(const std::string&, libp2p::Stream& s,
                                                                   pelun::Bytes resp) override;
};

// The serving task's body: at most max (≤ 128) stored blocks after `from` among the frames that
// `known` holds good (Store::blocks_after_each; none: all), cut at the byte budget; a store error
// prints "p2p: serving get-blocks failed: {}" and gives an empty list.
SyncResponse serve_sync(const std::string& data_dir, std::uint64_t from, std::uint32_t max,
                        store::KnownFrames* known, const Lines& lines, env::Env& e = env::posix_env());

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
