// Hashing for the event loop's maps, whose keys remote peers choose: FNV-1a over the key's bytes,
// started from a seed drawn once per process, so that nobody can aim keys at one bucket.
#pragma once
#include <cstddef>

#include "common/src/bytes.hpp"
#include "libp2p/src/multiaddr.hpp"
#include "libp2p/src/peer_id.hpp"

namespace pelun_pos::p2p {

struct SeededHash {
    std::size_t operator()(const libp2p::PeerId& p) const noexcept;
    std::size_t operator()(const libp2p::Multiaddr& a) const noexcept;
    std::size_t operator()(const pelun::Hash32& h) const noexcept;
};

}  // namespace pelun_pos::p2p
