/*
 * Verifies a 32-byte digest as the message under ML-DSA-65, after exact size checks on the key and
 * signature.
 */
#include "pelun-crypto/src/verify_mldsa65_only.hpp"

#include "pelun-crypto/src/mldsa65/mldsa65.hpp"

namespace pelun_crypto::crypto {

bool verify_mldsa65_only(pelun::ByteView pk, const pelun::Hash32& msg, pelun::ByteView sig) {
    if (pk.size() != mldsa65::PUBLIC_KEY_BYTES || sig.size() != mldsa65::SIGNATURE_BYTES) return false;
    // verify is called with no context, and the 32-byte digest itself is the signed message.
    return mldsa65::verify(pk, pelun::ByteView(msg.data(), msg.size()), sig);
}

}  // namespace pelun_crypto::crypto
