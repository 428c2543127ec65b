#include "pelun-pos-node/src/engine/side_blocks.hpp"

#include "pelun-pos-node/src/engine/books.hpp"

namespace pelun_pos::engine {

void SideBlocks::add(std::uint64_t slot, const pelun::Hash32& id, std::uint64_t size) {
    if (sizes.try_emplace({slot, id}, size).second) bytes += size;
}

void SideBlocks::remove(std::uint64_t slot, const pelun::Hash32& id) {
    auto it = sizes.find({slot, id});
    if (it == sizes.end()) return;
    bytes -= it->second;
    sizes.erase(it);
}

void cap_side_blocks(Engine& e) {
    ChainBooks& b = books(e);
    while (b.side.bytes > b.side.byte_cap && !b.side.sizes.empty()) {
        const Hash32 oldest = b.side.sizes.begin()->first.second;
        // Blocks on a dropped block cannot be applied without it: they go too (all of them are off
        // the chain, since the canonical chain holds no block whose parent is off it).
        const auto above = blocks_below(e, oldest);
        if (known_erase(e, oldest)) e.side_blocks_dropped.add();
        for (const auto& [id, parent] : above) {
            if (known_erase(e, id)) e.side_blocks_dropped.add();
        }
    }
}

}  // namespace pelun_pos::engine
