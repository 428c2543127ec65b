// Fuzzes the checkpoint envelope file reader: nothing may crash or allocate beyond the input's means, a refusal
// carries one of the reader's static texts, and an accepted file re-encodes to exactly its own bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pelun-pos-node/src/ws_boot.hpp"

using namespace pelun_pos::ws_boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pelun::ByteView input(data, size);
    auto r = decode_envelope_file(input);
    if (!r.ok()) {
        if (r.error().message.empty()) std::abort();
        return 0;
    }
    const pelun::Bytes again = encode_envelope_file(*r);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    return 0;
}
