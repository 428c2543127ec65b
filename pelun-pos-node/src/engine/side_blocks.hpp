// The known blocks off the canonical chain, by slot, with the bytes of their encodings: a peer
// can offer side blocks faster than finality prunes them, so their total is capped like the
// orphan pool's, and the side blocks of the lowest slots (the oldest, furthest from the head) go
// first, each with the known blocks that build on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "common/src/bytes.hpp"

namespace pelun_pos::engine {

struct Engine;

// Envelope bytes the non-canonical known blocks may hold together.
inline constexpr std::uint64_t SIDE_BLOCK_BYTE_CAP = 128ull * 1024 * 1024;

struct SideBlocks {
    std::map<std::pair<std::uint64_t, pelun::Hash32>, std::uint64_t> sizes;  // (slot, id) -> envelope bytes
    std::uint64_t bytes = 0;
    std::uint64_t byte_cap = SIDE_BLOCK_BYTE_CAP;

    // A known block became non-canonical (entered the known blocks off the chain, or was cut off it).
    void add(std::uint64_t slot, const pelun::Hash32& id, std::uint64_t size);
    // A side block left the known blocks or became canonical; nothing when it was not one.
    void remove(std::uint64_t slot, const pelun::Hash32& id);
    void clear() {
        sizes.clear();
        bytes = 0;
    }
};

// Removes side blocks, lowest slot first, each with every known block that builds on it, until the
// side blocks' bytes are within their cap. Each removed block counts in side blocks dropped.
void cap_side_blocks(Engine& e);

}  // namespace pelun_pos::engine
