// Fuzzes the strict transaction decoder: nothing may crash, every accepted input must re-encode to
// exactly its own bytes, and decoding those bytes again must give the same transaction.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pelun-pos-committee/src/transition/tx.hpp"

using pelun_pos_committee::transition::PosTransaction;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pelun::ByteView input(data, size);
    auto decoded = PosTransaction::from_canonical_bytes(input);
    if (!decoded.ok()) {
        (void)decoded.error().to_string();
        return 0;
    }
    const pelun::Bytes encoded = decoded->canonical_bytes();
    if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
    auto again = PosTransaction::from_canonical_bytes(encoded);
    if (!again.ok() || !(*again == *decoded)) std::abort();
    (void)decoded->txid();
    (void)decoded->checked_signing_root(0);
    return 0;
}
