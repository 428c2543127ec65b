// Fuzzes the envelope and attestation decoders: nothing may crash or allocate beyond the input's
// means, an accepted envelope re-encodes to exactly its own bytes, and an accepted attestation
// re-encodes to exactly the bytes the cursor consumed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pelun-pos-node/src/codec.hpp"

using namespace pelun_pos::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pelun::ByteView input(data, size);
    auto env = decode_envelope(input);
    if (env.ok()) {
        const pelun::Bytes again = encode_envelope(*env);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    } else {
        (void)env.error().to_string();
    }

    Reader r(input);
    auto att = decode_attestation(r);
    if (att.ok()) {
        pelun::Bytes again;
        encode_attestation(again, *att);
        if (again.size() != r.pos() || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    return 0;
}
