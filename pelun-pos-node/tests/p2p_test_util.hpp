// Shared pieces of the peer-to-peer tests: captured lines, peer ids, multiaddrs, frames.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "libp2p/src/keys.hpp"
#include "libp2p/src/multiaddr.hpp"
#include "libp2p/src/peer_id.hpp"
#include "pelun-pos-node/src/p2p/lines.hpp"

namespace pelun_pos::p2p::testing {

// Lines written by any thread, kept in order per stream; tests wait for a line to appear.
class CapturedLines {
public:
    Lines lines() {
        Lines l;
        l.out = [this](std::string_view s) { add(out_, s); };
        l.err = [this](std::string_view s) { add(err_, s); };
        return l;
    }
    std::vector<std::string> out() const {
        std::lock_guard l(m_);
        return out_;
    }
    std::vector<std::string> err() const {
        std::lock_guard l(m_);
        return err_;
    }
    // Waits until a line of the stream starts with `prefix`; the line, or "" after `limit`.
    std::string wait_out(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return wait(out_, prefix, limit);
    }
    std::string wait_err(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return wait(err_, prefix, limit);
    }
    static std::size_t count(const std::vector<std::string>& v, const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& s : v) n += s.rfind(prefix, 0) == 0;
        return n;
    }

private:
    void add(std::vector<std::string>& v, std::string_view s) {
        {
            std::lock_guard l(m_);
            v.emplace_back(s);
        }
        cv_.notify_all();
    }
    std::string wait(const std::vector<std::string>& v, const std::string& prefix, std::chrono::seconds limit) {
        std::unique_lock l(m_);
        std::string found;
        cv_.wait_for(l, limit, [&] {
            for (const auto& s : v)
                if (s.rfind(prefix, 0) == 0) {
                    found = s;
                    return true;
                }
            return false;
        });
        return found;
    }
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> out_, err_;
};

inline libp2p::PeerId peer_n(std::uint8_t n) {
    pelun::Bytes seed(32, n);
    return libp2p::PeerId::from_public_key(libp2p::Ed25519Keypair::from_seed(seed).public_key());
}

inline libp2p::Multiaddr ma(const std::string& text) { return libp2p::Multiaddr::parse(text).value(); }

}  // namespace pelun_pos::p2p::testing
