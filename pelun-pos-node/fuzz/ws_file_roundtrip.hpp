// What the ceremony file fuzz targets check: nothing may crash or allocate beyond the input's means,
// a refusal carries one of the reader's static texts, and an accepted file re-encodes to exactly its
// own bytes.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pelun-pos-node/src/chain/ws_boot.hpp"

template <class Decode, class Encode>
int ws_file_roundtrip(Decode decode, Encode encode, const std::uint8_t* data, std::size_t size) {
    auto r = decode(pelun::ByteView(data, size));
    if (!r.ok()) {
        if (r.error().message.empty()) std::abort();
        return 0;
    }
    const pelun::Bytes again = encode(*r);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    return 0;
}
