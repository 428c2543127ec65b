#include "libp2p/src/gossipsub/rpc_counts.hpp"

#include <algorithm>
#include <cstdint>

namespace libp2p::gossipsub {

namespace {

// Field numbers of libp2p/proto/rpc.proto.
constexpr std::uint32_t kRpcSubscriptions = 1, kRpcPublish = 2, kRpcControl = 3;
constexpr std::uint32_t kControlIhave = 1, kControlIwant = 2, kControlGraft = 3, kControlPrune = 4;
constexpr std::uint32_t kIhaveIds = 2;
constexpr std::uint32_t kIwantIds = 1;
constexpr std::uint32_t kPrunePeers = 2;

// libprotobuf's default recursion limit: nested messages and groups below the RPC.
constexpr int kMaxDepth = 100;

// Protobuf wire bytes, read with the parser's limits.
class Reader {
public:
    Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}
    bool done() const { return p_ == end_; }

    // A tag: at most 5 bytes, its value taken modulo 2^32.
    bool tag(std::uint32_t& t) {
        std::uint64_t v = 0;
        for (int i = 0; i < 5; ++i) {
            if (p_ == end_) return false;
            const std::uint8_t b = *p_++;
            v |= std::uint64_t(b & 0x7f) << (7 * i);
            if (b < 0x80) {
                t = static_cast<std::uint32_t>(v);
                return true;
            }
        }
        return false;
    }
    // A length: at most 5 bytes, below 2^31, within the bytes left; the reader moves past the
    // length's bytes and returns them as a reader of their own.
    bool length_delimited(Reader& body) {
        std::uint64_t n = 0;
        for (int i = 0;; ++i) {
            if (p_ == end_) return false;
            const std::uint8_t b = *p_++;
            if (i == 4 && b >= 8) return false;
            n |= std::uint64_t(b & 0x7f) << (7 * i);
            if (b < 0x80) break;
        }
        if (n > static_cast<std::uint64_t>(end_ - p_)) return false;
        body = Reader(p_, p_ + n);
        p_ += n;
        return true;
    }
    // The rest of a field whose tag `t` was read (neither 0 nor an end-group tag), at `depth`
    // levels below the RPC.
    bool skip(std::uint32_t t, int depth) {
        if ((t >> 3) == 0) return false;
        switch (t & 7) {
            case 0: return varint();
            case 1: return advance(8);
            case 2: {
                Reader body(nullptr, nullptr);
                return length_delimited(body);
            }
            case 3: return group(t, depth + 1);
            case 5: return advance(4);
            default: return false;
        }
    }

private:
    bool varint() {
        for (int i = 0; i < 10; ++i) {
            if (p_ == end_) return false;
            if (*p_++ < 0x80) return true;
        }
        return false;
    }
    bool advance(std::size_t n) {
        if (n > static_cast<std::size_t>(end_ - p_)) return false;
        p_ += n;
        return true;
    }
    // A group's fields up to the end-group tag of the same field number.
    bool group(std::uint32_t start, int depth) {
        if (depth > kMaxDepth) return false;
        for (;;) {
            std::uint32_t t;
            if (!tag(t) || t == 0) return false;
            if ((t & 7) == 4) return t == start + 1;
            if (!skip(t, depth)) return false;
        }
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// Walks the fields of a message whose body is `r`, at `depth` levels below the RPC: each
// length-delimited field goes to on_field(number, body), which returns false for malformed bytes;
// every other field is skipped.
template <class F>
bool walk(Reader r, int depth, F on_field) {
    if (depth > kMaxDepth) return false;
    while (!r.done()) {
        std::uint32_t t;
        if (!r.tag(t) || t == 0 || (t & 7) == 4) return false;
        if ((t & 7) != 2 || (t >> 3) == 0) {
            if (!r.skip(t, depth)) return false;
            continue;
        }
        Reader body(nullptr, nullptr);
        if (!r.length_delimited(body) || !on_field(t >> 3, body)) return false;
    }
    return true;
}

// Occurrences of the length-delimited field `number` in a message body.
std::optional<std::size_t> count_field(Reader body, int depth, std::uint32_t number) {
    std::size_t n = 0;
    const bool ok = walk(body, depth, [&](std::uint32_t f, Reader) {
        if (f == number) ++n;
        return true;
    });
    return ok ? std::optional<std::size_t>(n) : std::nullopt;
}

}  // namespace

std::optional<RpcCounts> scan_rpc(pelun::ByteView rpc) {
    RpcCounts n;
    // A control field may occur more than once: the parser merges the occurrences, adding up
    // their entries.
    auto control = [&](Reader body) {
        return walk(body, 1, [&](std::uint32_t f, Reader entry) {
            switch (f) {
                case kControlIhave: {
                    auto ids = count_field(entry, 2, kIhaveIds);
                    if (!ids) return false;
                    ++n.ihave;
                    n.ihave_ids_max = std::max(n.ihave_ids_max, *ids);
                    return true;
                }
                case kControlIwant: {
                    auto ids = count_field(entry, 2, kIwantIds);
                    if (!ids) return false;
                    ++n.iwant;
                    n.iwant_ids += *ids;
                    return true;
                }
                case kControlGraft: ++n.graft; return true;
                case kControlPrune: {
                    auto peers = count_field(entry, 2, kPrunePeers);
                    if (!peers) return false;
                    ++n.prune;
                    n.px_peers += *peers;
                    return true;
                }
                default: return true;
            }
        });
    };
    const bool ok = walk(Reader(rpc.data(), rpc.data() + rpc.size()), 0, [&](std::uint32_t f, Reader body) {
        switch (f) {
            case kRpcSubscriptions: ++n.subscriptions; return true;
            case kRpcPublish: ++n.publish; return true;
            case kRpcControl: return control(body);
            default: return true;
        }
    });
    return ok ? std::optional<RpcCounts>(n) : std::nullopt;
}

RpcCounts count_rpc(const pb::RPC& rpc) {
    RpcCounts n;
    n.subscriptions = static_cast<std::size_t>(rpc.subscriptions_size());
    n.publish = static_cast<std::size_t>(rpc.publish_size());
    if (!rpc.has_control()) return n;
    const pb::ControlMessage& c = rpc.control();
    n.ihave = static_cast<std::size_t>(c.ihave_size());
    n.iwant = static_cast<std::size_t>(c.iwant_size());
    n.graft = static_cast<std::size_t>(c.graft_size());
    n.prune = static_cast<std::size_t>(c.prune_size());
    for (const auto& ih : c.ihave()) n.ihave_ids_max = std::max(n.ihave_ids_max, static_cast<std::size_t>(ih.messageids_size()));
    for (const auto& iw : c.iwant()) n.iwant_ids += static_cast<std::size_t>(iw.messageids_size());
    for (const auto& pr : c.prune()) n.px_peers += static_cast<std::size_t>(pr.peers_size());
    return n;
}

}  // namespace libp2p::gossipsub
