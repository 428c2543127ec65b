// Signing a funded deposit's role roots the way a depositor must. The deposit's shape rule caps each
// signature at MAX_SIGNATURE_BYTES (4,593), below the longest hybrid signature (4,775): the
// Falcon-1024 half is randomized and of variable length, and about one signature in 150 runs past
// the cap. A signature over the cap is made again, so a test's deposit never fails its shape check
// by chance.
#pragma once
#include "common/src/bytes.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-pos-committee/src/transition/funded_deposit.hpp"

namespace deposit_signing {

inline pelun::Bytes sign_role(pelun::ByteView secret_key, const pelun::Hash32& role_root) {
    for (;;) {
        pelun::Bytes sig = pelun_crypto::crypto::sign(secret_key, role_root).value();
        if (sig.size() <= pelun_pos_committee::transition::funded::MAX_SIGNATURE_BYTES) return sig;
    }
}

}  // namespace deposit_signing
