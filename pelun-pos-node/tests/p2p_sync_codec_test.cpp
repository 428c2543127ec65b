// The block sync messages and their stream readers, against bytes laid out by hand.
#include <gtest/gtest.h>

#include <optional>

#include "libp2p/src/protocol_handler.hpp"
#include "pelun-pos-node/src/p2p/sync.hpp"

using namespace pelun_pos;
using namespace pelun_pos::p2p;
using pelun::Bytes;

namespace {

// A read-only stream over fixed bytes, handed out in chunks; counts what was taken from it.
class FixedStream : public libp2p::Stream {
public:
    // Each read_chunk call hands out at most `chunk` bytes, so a chunk of 1 makes the reader under
    // test see the input one byte per read.
    FixedStream(Bytes data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    const libp2p::PeerId& peer() const override { return peer_; }
    libp2p::ConnectionId connection() const override { return 1; }
    // Writes always succeed and are only kept in `written`; the codec tests here read and never
    // check what was written.
    libp2p::Task<libp2p::StreamResult<pelun::Unit>> write(pelun::ByteView d) override {
        pelun::put_raw(written, d);
        co_return pelun::Unit{};
    }
    libp2p::Task<libp2p::StreamResult<pelun::Unit>> close_write() override { co_return pelun::Unit{}; }
    void reset() override {}
    // The bytes handed out so far; the long-stream test bounds it to show the reader stopped
    // early.
    std::size_t taken = 0;
    bool ended = false;  // its end has been handed out
    Bytes written;

protected:
    libp2p::Task<libp2p::StreamResult<Bytes>> read_chunk() override {
        // n is what is left, capped at the chunk size. For 13 bytes in chunks of 5 the reads give
        // 5, 5, 3 and then 0, and that empty chunk is the end of the stream, which `ended`
        // records.
        const std::size_t n = std::min(chunk_, data_.size() - taken);
        ended = n == 0;
        Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(taken),
                  data_.begin() + static_cast<std::ptrdiff_t>(taken + n));
        taken += n;
        co_return out;
    }

private:
    Bytes data_;
    std::size_t chunk_;
    libp2p::PeerId peer_;
};

// Drives a task on a fresh io_context. `*out` is read without a check, so the task must have
// finished by the time io.run() runs out of work, as it does over a FixedStream, whose reads never
// wait.
template <class T>
T run(libp2p::Task<T> t) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> libp2p::Task<void> { out.emplace(co_await std::move(t)); }, asio::detached);
    io.run();
    return std::move(*out);
}

// Each int is cut to its low 8 bits by the cast, so 0x181 would give 0x81.
Bytes hex(std::initializer_list<int> b) {
    Bytes out;
    for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

// `a` is taken by copy, so `b` is appended to a fresh buffer and the caller's bytes stay
// unchanged.
Bytes cat(Bytes a, const Bytes& b) {
    pelun::put_raw(a, b);
    return a;
}

// 01, from = 0x0807060504030201, max = 0x80 (128).
const Bytes REQ = hex({0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x80, 0x00, 0x00, 0x00});

// The outcome of reading a request; `whole` gets, for each time the codec told the request was
// whole, whether the stream's end had been read by then.
std::string request_outcome(Bytes in, std::size_t chunk, std::size_t* taken = nullptr,
                            std::vector<bool>* whole = nullptr) {
    FixedStream s(std::move(in), chunk);
    SyncCodec c;
    std::vector<bool> told;
    // The callback records, each time it is called, whether the stream had already handed out its
    // end at that moment.
    auto r = run(c.read_request(SYNC_PROTOCOL, s, [&] { told.push_back(s.ended); }));
    if (taken) *taken = s.taken;
    if (whole) *whole = told;
    // A rejected request must carry InvalidData; its message is returned so the tables can compare
    // the text.
    if (!r) {
        EXPECT_EQ(r.error().kind, libp2p::StreamError::Kind::InvalidData);
        return r.error().message;
    }
    // Accepted bytes must also decode as a request on their own.
    auto d = SyncRequest::decode(*r);
    EXPECT_TRUE(d.ok());
    return "ok";
}

std::string response_outcome(Bytes in, std::vector<Bytes>* blocks = nullptr) {
    FixedStream s(std::move(in), 64 * 1024);
    SyncCodec c;
    auto r = run(c.read_response(SYNC_PROTOCOL, s));
    if (!r) {
        EXPECT_EQ(r.error().kind, libp2p::StreamError::Kind::InvalidData);
        return r.error().message;
    }
    auto d = SyncResponse::decode(*r);
    EXPECT_TRUE(d.ok());
    // `blocks` is filled only when the response is accepted.
    if (blocks) *blocks = d->blocks();
    return "ok";
}

}  // namespace

TEST(SyncCodec, RequestsTable) {
    // REQ with one byte added: the whole request, followed by an extra byte.
    Bytes fourteen = cat(REQ, hex({0x00}));
    // REQ without its last byte, which is the top byte of max.
    Bytes twelve(REQ.begin(), REQ.end() - 1);
    Bytes tag2 = REQ;
    tag2[0] = 0x02;
    // whole: the request layer is told the request's bytes are in (once, before the stream's end
    // is read), so that the requester's end may come late.
    struct Case {
        const char* name;
        Bytes in;
        std::string want;
        bool whole;
    } cases[] = {
        {"13 bytes", REQ, "ok", true},
        {"14 bytes", fourteen, "decode error: trailing bytes", true},
        {"12 bytes", twelve, "decode error: truncated", false},
        {"tag 02", tag2, "decode error: unknown sync request tag", false},
        {"empty", {}, "decode error: truncated", false},
        {"tag 02 alone", hex({0x02}), "decode error: unknown sync request tag", false},
    };
    for (auto& c : cases) {
        // The outcome must not depend on how the bytes arrive: one per read, five per read, or all
        // at once.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
            std::vector<bool> whole;
            EXPECT_EQ(request_outcome(c.in, chunk, nullptr, &whole), c.want) << c.name << " chunk " << chunk;
            // A whole request gives exactly one call, made before the end was read. A rejected one
            // gives no call at all.
            EXPECT_EQ(whole, c.whole ? std::vector<bool>{false} : std::vector<bool>{}) << c.name << " chunk " << chunk;
        }
    }
    auto d = SyncRequest::decode(REQ);
    ASSERT_TRUE(d.ok());
    // Both fields are little-endian: bytes 01 to 08 read as 0x0807060504030201, and 80 00 00 00
    // read as 128. Encoding the decoded request must give REQ back.
    EXPECT_EQ(d->from, 0x0807060504030201ull);
    EXPECT_EQ(d->max, 128u);
    EXPECT_EQ(d->encode(), REQ);
}

TEST(SyncCodec, LongRequestStreamIsJudgedFromItsFirst14Bytes) {
    for (auto [first, want] : {std::pair<std::uint8_t, std::string>{0x01, "decode error: trailing bytes"},
                               {0x02, "decode error: unknown sync request tag"}}) {
        // One MiB of 0xAB. After a 0x01 tag, the 13 request bytes are followed by a 14th, which is
        // trailing. A 0x02 tag is refused at once.
        Bytes mib(1 << 20, 0xAB);
        mib[0] = first;
        std::size_t taken = 0;
        EXPECT_EQ(request_outcome(std::move(mib), 7, &taken), want);
        // With chunks of 7, two reads give 14 bytes, the most the reader may take before it
        // judges.
        EXPECT_LE(taken, 14u);
    }
}

TEST(SyncCodec, ResponsesTable) {
    // Tag 01, a count of 1, then a length of 00 00 80 00 01 read little-endian: 0x00800001.
    Bytes over_cap = hex({0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x80, 0x00});  // 8,388,609
    // Its entry announces a length of 0x64 (100), but the resize adds only 99 bytes.
    Bytes short_entry = hex({0x01, 0x01, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00});
    short_entry.resize(short_entry.size() + 99, 0x55);
    struct Case {
        const char* name;
        Bytes in;
        std::string want;
        std::size_t entries;
    } cases[] = {
        {"empty list", hex({0x01, 0, 0, 0, 0}), "ok", 0},
        {"empty list and a byte", hex({0x01, 0, 0, 0, 0, 0}), "decode error: trailing bytes", 0},
        {"count 129, no entries", hex({0x01, 0x81, 0, 0, 0}), "decode error: sync response over the block cap", 0},
        {"one empty entry", hex({0x01, 1, 0, 0, 0, 0, 0, 0, 0}), "ok", 1},
        {"entry over cap", over_cap, "decode error: length over cap", 0},
        {"100 announced, 99 present", short_entry, "decode error: truncated", 0},
        {"empty stream", {}, "decode error: truncated", 0},
        {"tag 02", hex({0x02, 0, 0, 0, 0}), "decode error: unknown sync response tag", 0},
        {"count cut short", hex({0x01, 0, 0}), "decode error: truncated", 0},
        {"length cut short", hex({0x01, 1, 0, 0, 0, 3, 0}), "decode error: truncated", 0},
        {"two entries, a byte after", hex({0x01, 2, 0, 0, 0, 1, 0, 0, 0, 0xAA, 0, 0, 0, 0, 0xBB}),
         "decode error: trailing bytes", 0},
    };
    for (auto& c : cases) {
        std::vector<Bytes> blocks;
        EXPECT_EQ(response_outcome(c.in, &blocks), c.want) << c.name;
        // The entry count is checked only for accepted cases.
        if (c.want == "ok") {
            EXPECT_EQ(blocks.size(), c.entries) << c.name;
        }
    }
    std::vector<Bytes> blocks;
    ASSERT_EQ(response_outcome(hex({0x01, 1, 0, 0, 0, 0, 0, 0, 0}), &blocks), "ok");
    EXPECT_TRUE(blocks.at(0).empty());
}

TEST(SyncCodec, ResponseEncodingAndByteCap) {
    SyncResponse r{SyncResponse::Blocks{{hex({0xAA}), {}, hex({0xBB, 0xCC})}}};
    // The layout is the tag 01, a little-endian u32 count, then for each block a u32 length and
    // its bytes. The empty middle block is four zero bytes.
    EXPECT_EQ(r.encode(), hex({0x01, 3, 0, 0, 0, 1, 0, 0, 0, 0xAA, 0, 0, 0, 0, 2, 0, 0, 0, 0xBB, 0xCC}));
    EXPECT_EQ(SyncResponse{}.encode(), hex({0x01, 0, 0, 0, 0}));

    // Whatever its content, a stream one byte over the cap is refused.
    FixedStream s(Bytes(8'388'609, 0x01), 64 * 1024);
    // 8,388,609 bytes is one more than 8,388,608 (8 MiB), which is read whole below in 128 chunks
    // of 64 KiB.
    auto got = run(read_capped(s));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, libp2p::StreamError::Kind::InvalidData);
    EXPECT_EQ(got.error().message, "sync frame over byte cap");
    FixedStream exact(Bytes(8'388'608, 0x01), 64 * 1024);
    auto whole = run(read_capped(exact));
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->size(), 8'388'608u);
}
