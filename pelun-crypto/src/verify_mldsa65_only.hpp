// ML-DSA-65-only verification of a bare key and signature (no suite envelope).
#pragma once
#include "common/src/bytes.hpp"

namespace pelun_crypto::crypto {

// True when pk is exactly a 1,952-byte ML-DSA-65 public key, sig exactly a 3,309-byte signature,
// and sig verifies over msg with the empty context (pure mode).
bool verify_mldsa65_only(pelun::ByteView pk, const pelun::Hash32& msg, pelun::ByteView sig);

}  // namespace pelun_crypto::crypto
