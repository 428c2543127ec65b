// Fuzzes the block sync decoders: nothing may crash, a decoded message re-encodes to exactly its
// input, and a decoded response holds at most 128 entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pelun-pos-node/src/p2p/sync.hpp"

using namespace pelun_pos::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pelun::ByteView in(data, size);
    if (auto r = SyncRequest::decode(in)) {
        const pelun::Bytes again = r->encode();
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    if (auto r = SyncResponse::decode(in)) {
        if (r->blocks().size() > SYNC_MAX_BLOCKS) std::abort();
        const pelun::Bytes again = r->encode();
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    return 0;
}
