// Shared pieces of the peer-to-peer tests: captured lines, peer ids, multiaddrs, frames.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"
#include "libp2p/src/keys.hpp"
#include "libp2p/src/multiaddr.hpp"
#include "libp2p/src/peer_id.hpp"
#include "pelun-pos-node/src/p2p/lines.hpp"

namespace pelun_pos::p2p::testing {

// Lines written by any thread, kept in order per stream; tests wait for a line to appear. The
// lines stay writable after this object is gone (a detached thread may still write).
class CapturedLines {
public:
    Lines lines() {
        Lines l;
        l.out = [s = s_](std::string_view t) { s->add(s->out, t); };
        l.err = [s = s_](std::string_view t) { s->add(s->err, t); };
        return l;
    }
    std::vector<std::string> out() const {
        std::lock_guard l(s_->m);
        return s_->out;
    }
    std::vector<std::string> err() const {
        std::lock_guard l(s_->m);
        return s_->err;
    }
    // Waits until a line of the stream starts with `prefix`; the line, or "" after `limit`.
    std::string wait_out(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return s_->wait(s_->out, prefix, limit);
    }
    std::string wait_err(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return s_->wait(s_->err, prefix, limit);
    }
    static std::size_t count(const std::vector<std::string>& v, const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& s : v) n += s.rfind(prefix, 0) == 0;
        return n;
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> out, err;
        void add(std::vector<std::string>& v, std::string_view s) {
            {
                std::lock_guard l(m);
                v.emplace_back(s);
            }
            cv.notify_all();
        }
        std::string wait(const std::vector<std::string>& v, const std::string& prefix, std::chrono::seconds limit) {
            std::unique_lock l(m);
            std::string found;
            cv.wait_for(l, limit, [&] {
                for (const auto& s : v)
                    if (s.rfind(prefix, 0) == 0) {
                        found = s;
                        return true;
                    }
                return false;
            });
            return found;
        }
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

inline libp2p::PeerId peer_n(std::uint8_t n) {
    pelun::Bytes seed(32, n);
    return libp2p::PeerId::from_public_key(libp2p::Ed25519Keypair::from_seed(seed).public_key());
}

inline libp2p::Multiaddr ma(const std::string& text) { return libp2p::Multiaddr::parse(text).value(); }

// A block sync response laid out by hand: tag 0x01, the count (u32), then each entry as its u32
// length and its bytes.
inline pelun::Bytes response_of(const std::vector<pelun::Bytes>& entries) {
    pelun::Bytes b{0x01};
    pelun::put_u32(b, static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        pelun::put_u32(b, static_cast<std::uint32_t>(e.size()));
        pelun::put_raw(b, e);
    }
    return b;
}

}  // namespace pelun_pos::p2p::testing
