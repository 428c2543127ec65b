// Fuzzes the bare checkpoint reader: any 154 bytes decode (every field takes every value) and the
// decoded checkpoint re-encodes to exactly those bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pelun-pos-node/src/chain/ws_boot.hpp"

using namespace pelun_pos::ws_boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < pelun_pos_committee::ws::CHECKPOINT_BYTES) return 0;
    CheckpointBytes b;
    std::copy(data, data + b.size(), b.begin());
    auto r = decode_checkpoint(b);
    if (!r.ok() || r->canonical_bytes() != b) std::abort();
    return 0;
}
