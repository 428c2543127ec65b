/*
 * Builds, signs with and checks post-quantum keys and signatures that carry an envelope: two magic
 * bytes, then a little-endian 16-bit suite number, then the body. generate_keypair makes a hybrid
 * pair with an ML-DSA-65 half followed by a Falcon-1024 half. sign reads the suite from the secret
 * key's envelope and returns an enveloped signature: both signatures back to back for the hybrid
 * suite, only the ML-DSA-65 one for the ML-DSA-only suite. verify takes keys and signatures with
 * or without the envelope, requires their suites to match, and checks the ML-DSA-65 half before
 * the Falcon-1024 half. Failures in sign come back as CryptoError values, and debug_string renders
 * them.
 */
#include "pelun-crypto/src/crypto.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "common/src/quote.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"
#include "pelun-crypto/src/mldsa65/mldsa65.hpp"

namespace pelun_crypto::crypto {

namespace {

// The texts of InvalidKey, exactly as the system reports them.
constexpr const char* TEXT_BAD_ENVELOPE = "secret-key envelope: too short or bad magic";
constexpr const char* TEXT_HYBRID_SHORT = "hybrid secret key too short";
constexpr const char* TEXT_BAD_FALCON = "bad falcon secret key";
constexpr const char* TEXT_MLDSA_ONLY_LENGTH = "ML-DSA-only secret key wrong length";
// The suite is printed in hex, e.g. suite 255 gives "unknown/reserved suite ff".
std::string text_unknown_suite(std::uint16_t suite) { return fmt::format("unknown/reserved suite {:x}", suite); }

// Only the length and the two magic bytes are checked; whether the suite is known is decided by
// the caller.
bool has_envelope(ByteView b) {
    return b.size() >= ENVELOPE_BYTES && b[0] == ENVELOPE_MAGIC[0] && b[1] == ENVELOPE_MAGIC[1];
}

void put_envelope(Bytes& out, std::uint16_t suite) {
    out.push_back(ENVELOPE_MAGIC[0]);
    out.push_back(ENVELOPE_MAGIC[1]);
    pelun::put_u16(out, suite);
}

ByteView msg_view(const Hash32& msg) { return ByteView(msg.data(), msg.size()); }

}  // namespace

// VerifyFailed carries no text, so it breaks out and takes the final return.
std::string debug_string(const CryptoError& e) {
    switch (e.kind) {
        case CryptoError::Kind::InvalidKey:
            return "InvalidKey(" + pelun::debug_quote(e.text) + ")";
        case CryptoError::Kind::SignFailed:
            return "SignFailed(" + pelun::debug_quote(e.text) + ")";
        case CryptoError::Kind::VerifyFailed:
            break;
    }
    return "VerifyFailed";
}

std::pair<Bytes, pelun::SecretBytes> generate_keypair() {
    mldsa65::KeyPair ml = mldsa65::keygen();
    falcon1024::KeyPair fa = falcon1024::keygen();
    // The key layouts below rely on fixed offsets, so a wrong-sized half aborts the process rather
    // than producing a key that could not be split again.
    if (ml.pk.size() != MLDSA65_PUBLIC_KEY_BYTES || ml.sk.size() != MLDSA65_SECRET_KEY_BYTES ||
        fa.pk.size() != FALCON_PUBLIC_KEY_BYTES || fa.sk.size() != FALCON_SECRET_KEY_BYTES) {
        std::fputs("FATAL: pelun-crypto: post-quantum key generation returned keys of the wrong size\n", stderr);
        std::abort();
    }
    Bytes pk;
    pk.reserve(ENVELOPE_BYTES + HYBRID_PUBLIC_KEY_BODY_BYTES);
    put_envelope(pk, SUITE_HYBRID);
    pelun::put_raw(pk, ml.pk);
    pelun::put_raw(pk, fa.pk);
    // The suite is written low byte first, matching the le16 read in sign.
    pelun::SecretBytes sk(ENVELOPE_BYTES + MLDSA65_SECRET_KEY_BYTES + FALCON_SECRET_KEY_BYTES);
    std::uint8_t* p = sk.data();
    *p++ = ENVELOPE_MAGIC[0];
    *p++ = ENVELOPE_MAGIC[1];
    *p++ = static_cast<std::uint8_t>(SUITE_HYBRID);
    *p++ = static_cast<std::uint8_t>(SUITE_HYBRID >> 8);
    for (std::size_t i = 0; i < ml.sk.size(); ++i) *p++ = ml.sk[i];
    for (std::size_t i = 0; i < fa.sk.size(); ++i) *p++ = fa.sk[i];
    return {std::move(pk), std::move(sk)};
}

namespace falcon {

// The key must be exactly the Falcon-1024 length; an empty signature or one over
// FALCON_MAX_SIGNATURE_BYTES counts as a failure.
pelun::Result<Bytes, CryptoError> sign(ByteView secret_key, const Hash32& msg) {
    if (secret_key.size() != FALCON_SECRET_KEY_BYTES) return pelun::Err{CryptoError::invalid_key(TEXT_BAD_FALCON)};
    std::optional<Bytes> sig = falcon1024::sign(secret_key, msg_view(msg));
    if (!sig || sig->empty() || sig->size() > FALCON_MAX_SIGNATURE_BYTES)
        return pelun::Err{CryptoError::sign_failed("Falcon-1024 signing failed")};
    return std::move(*sig);
}

}  // namespace falcon

pelun::Result<Bytes, CryptoError> sign(ByteView secret_key, const Hash32& msg) {
    if (!has_envelope(secret_key)) return pelun::Err{CryptoError::invalid_key(TEXT_BAD_ENVELOPE)};
    const std::uint16_t suite = pelun::le16(secret_key.data() + 2);
    const ByteView body = secret_key.subspan(ENVELOPE_BYTES);
    switch (suite) {
        case SUITE_HYBRID: {
            // The first MLDSA65_SECRET_KEY_BYTES of the body are the ML-DSA-65 key and the rest is
            // the Falcon key. A body of exactly that length leaves no Falcon key and is rejected
            // here. Any other wrong remainder is rejected by falcon::sign as "bad falcon secret
            // key".
            if (body.size() <= MLDSA65_SECRET_KEY_BYTES) return pelun::Err{CryptoError::invalid_key(TEXT_HYBRID_SHORT)};
            std::optional<Bytes> ml = mldsa65::sign(body.first(MLDSA65_SECRET_KEY_BYTES), msg_view(msg));
            if (!ml || ml->size() != MLDSA65_SIGNATURE_BYTES)
                return pelun::Err{CryptoError::sign_failed("ML-DSA-65 signing failed")};
            auto fa = falcon::sign(body.subspan(MLDSA65_SECRET_KEY_BYTES), msg);
            if (!fa) return pelun::Err{std::move(fa).error()};
            // Layout: envelope, a fixed-length ML-DSA-65 signature, then the variable-length
            // Falcon signature. verify splits the two at MLDSA65_SIGNATURE_BYTES.
            Bytes out;
            out.reserve(ENVELOPE_BYTES + ml->size() + fa->size());
            put_envelope(out, SUITE_HYBRID);
            pelun::put_raw(out, *ml);
            pelun::put_raw(out, *fa);
            return out;
        }
        case SUITE_MLDSA65_ONLY: {
            if (body.size() != MLDSA65_SECRET_KEY_BYTES)
                return pelun::Err{CryptoError::invalid_key(TEXT_MLDSA_ONLY_LENGTH)};
            std::optional<Bytes> ml = mldsa65::sign(body, msg_view(msg));
            if (!ml || ml->size() != MLDSA65_SIGNATURE_BYTES)
                return pelun::Err{CryptoError::sign_failed("ML-DSA-65 signing failed")};
            Bytes out;
            out.reserve(ENVELOPE_BYTES + ml->size());
            put_envelope(out, SUITE_MLDSA65_ONLY);
            pelun::put_raw(out, *ml);
            return out;
        }
        default:
            return pelun::Err{CryptoError::invalid_key(text_unknown_suite(suite))};
    }
}

bool verify_mldsa65_only(ByteView public_key, const Hash32& msg, ByteView sig) {
    if (public_key.size() != MLDSA65_PUBLIC_KEY_BYTES || sig.size() != MLDSA65_SIGNATURE_BYTES) return false;
    return mldsa65::verify(public_key, msg_view(msg), sig);
}

bool verify(ByteView public_key, const Hash32& msg, ByteView sig) {
    // 1. the key's suite: exactly 3,745 bytes is a raw suite-1 body, whatever its first bytes
    std::uint16_t key_suite = SUITE_HYBRID;
    ByteView key_body = public_key;
    // A key of any other length without the magic stays suite hybrid with the whole key as its
    // body, and is then rejected by the size checks below.
    if (public_key.size() != HYBRID_PUBLIC_KEY_BODY_BYTES && has_envelope(public_key)) {
        key_suite = pelun::le16(public_key.data() + 2);
        key_body = public_key.subspan(ENVELOPE_BYTES);
    }
    // 2. the signature's suite
    std::uint16_t sig_suite = SUITE_HYBRID;
    ByteView sig_body = sig;
    // Signatures have no exact-length exception: any signature that starts with the magic and is
    // long enough is unwrapped.
    if (has_envelope(sig)) {
        sig_suite = pelun::le16(sig.data() + 2);
        sig_body = sig.subspan(ENVELOPE_BYTES);
    }
    // 3.-5.
    if (key_suite != sig_suite) return false;
    if (key_suite == SUITE_MLDSA65_ONLY) return verify_mldsa65_only(key_body, msg, sig_body);
    if (key_suite != SUITE_HYBRID) return false;
    // 6.
    if (key_body.size() < MLDSA65_PUBLIC_KEY_BYTES + 1 || sig_body.size() < MLDSA65_SIGNATURE_BYTES + 1) return false;
    // 7. the ML-DSA-65 half first
    if (!mldsa65::verify(key_body.first(MLDSA65_PUBLIC_KEY_BYTES), msg_view(msg),
                         sig_body.first(MLDSA65_SIGNATURE_BYTES)))
        return false;
    // 8.-10. then the Falcon-1024 half
    if (key_body.size() != HYBRID_PUBLIC_KEY_BODY_BYTES) return false;
    // Whatever follows the fixed-length ML-DSA-65 signature is taken as the Falcon signature.
    const ByteView falcon_sig = sig_body.subspan(MLDSA65_SIGNATURE_BYTES);
    if (falcon_sig.size() > FALCON_MAX_SIGNATURE_BYTES) return false;
    return falcon1024::verify(key_body.subspan(MLDSA65_PUBLIC_KEY_BYTES), msg_view(msg), falcon_sig);
}

}  // namespace pelun_crypto::crypto
