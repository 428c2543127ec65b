/*
 * Reads and writes validator keystores in two layouts that an eight-byte magic tells apart.
 * Keystore::decode picks the layout from the magic and refuses a layout that the unlock mode does
 * not match. The plaintext layout is parsed directly. The sealed layout derives a key from the
 * passphrase with Argon2id and opens an XChaCha20-Poly1305 body whose associated data is the whole
 * header. seal writes that same header, so the byte range it authenticates must equal the range
 * decode_sealed recomputes.
 */
#include "pelun-pos-node/src/keys.hpp"

#include <argon2.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/codec.hpp"

namespace pelun_pos::keys {

using pelun::Err;
using pelun::Unit;

namespace {

constexpr std::string_view MAGIC_PLAIN = "PNSKKEY1";
constexpr std::string_view MAGIC_SEALED = "PNSKKEY2";
// Everything up to and including the public-key length of a sealed file: magic, KDF id, the three
// costs, salt, nonce, index.
constexpr std::size_t SEALED_FIXED = 8 + 1 + 12 + SALT_BYTES + NONCE_BYTES + 4;  // 81

IoError invalid_data(std::string_view text) { return IoError{IoKind::InvalidData, std::string(text)}; }

constexpr std::string_view E_TRUNCATED = "truncated keystore";
constexpr std::string_view E_TRAILING = "trailing bytes in keystore";
constexpr std::string_view E_UNKNOWN_KDF = "keystore uses a KDF this binary does not implement";
constexpr std::string_view E_WRONG_PASSPHRASE =
    "cannot open validator.key: wrong passphrase, or the keystore has been modified";
constexpr std::string_view E_CORRUPT_BODY = "corrupt keystore body";
constexpr std::string_view E_NOT_KEYSTORE = "not a pelun-pos keystore";
constexpr std::string_view E_PLAINTEXT_REFUSED =
    "validator.key is a PLAINTEXT (PNSKKEY1) keystore: the hybrid secret key and RANDAO seed are readable by "
    "anyone who can read the file. Re-seal it, or pass --allow-plaintext-keystore / "
    "PELUN_KEYSTORE_ALLOW_PLAINTEXT=1 to load it as-is";
constexpr std::string_view E_SEALED_NO_PASSPHRASE =
    "validator.key is sealed and no passphrase is configured: set PELUN_KEYSTORE_PASSPHRASE_FILE or "
    "PELUN_KEYSTORE_PASSPHRASE";

// Both magics are exactly eight characters, so eight bytes are compared.
bool has_magic(ByteView b, std::string_view magic) {
    return b.size() >= 8 && std::memcmp(b.data(), magic.data(), 8) == 0;
}

// sodium_init runs once, on the first call, through the function-local static; a negative result
// ends the process.
void ensure_sodium() {
    static const int rc = sodium_init();
    if (rc < 0) {
        std::fputs("FATAL: libsodium cannot be initialised\n", stderr);
        std::_Exit(1);
    }
}

// A u32-prefixed field of at most MAX_FIELD_BYTES that lies wholly inside the input; any other
// outcome is a truncated keystore.
Result<ByteView, IoError> length_prefixed(codec::Reader& r) {
    // A length over MAX_FIELD_BYTES is refused before anything is read, and a length running past
    // the input's end is also reported as truncation.
    auto n = r.u32();
    if (!n || *n > MAX_FIELD_BYTES) return Err(invalid_data(E_TRUNCATED));
    auto v = r.raw(*n);
    if (!v) return Err(invalid_data(E_TRUNCATED));
    return *v;
}

// The layout is the magic, a u32 index, a length-prefixed public key, a length-prefixed secret key
// and a 32-byte RANDAO seed, with nothing after it.
Result<Keystore, IoError> decode_plaintext(ByteView file) {
    codec::Reader r(file);
    (void)r.raw(8);
    Keystore ks;
    auto index = r.u32();
    if (!index) return Err(invalid_data(E_TRUNCATED));
    ks.index = *index;
    auto pk = length_prefixed(r);
    if (!pk) return Err(pk.error());
    ks.pubkey.assign(pk->begin(), pk->end());
    auto sk = length_prefixed(r);
    if (!sk) return Err(sk.error());
    ks.secret_key = SecretBytes(*sk);
    auto seed = r.raw(32);
    if (!seed) return Err(invalid_data(E_TRUNCATED));
    std::memcpy(ks.randao_seed.data(), seed->data(), 32);
    if (!r.finish()) return Err(invalid_data(E_TRAILING));
    return ks;
}

Result<Keystore, IoError> decode_sealed(ByteView file, ByteView passphrase) {
    // The KDF id at byte 8 is checked before the full header length, so a short file with a
    // foreign KDF reports the KDF rather than truncation.
    if (file.size() < 9) return Err(invalid_data(E_TRUNCATED));
    if (file[8] != KDF_ARGON2ID) return Err(invalid_data(E_UNKNOWN_KDF));
    // The 81 bytes cover the magic, the KDF id, three u32 costs, the salt, the nonce and the index
    // (9 + 12 + 32 + 24 + 4), so the unchecked reads below stay in range.
    if (file.size() < SEALED_FIXED) return Err(invalid_data(E_TRUNCATED));
    codec::Reader r(file);
    (void)r.raw(9);
    KdfParams params;
    params.m_cost = *r.u32();
    params.t_cost = *r.u32();
    params.p_cost = *r.u32();
    Hash32 salt;
    std::memcpy(salt.data(), r.raw(SALT_BYTES)->data(), SALT_BYTES);
    const std::uint8_t* nonce = r.raw(NONCE_BYTES)->data();
    Keystore ks;
    ks.index = *r.u32();
    auto pk = length_prefixed(r);
    if (!pk) return Err(pk.error());
    // The associated data: everything before the ciphertext length.
    const std::size_t ad_len = r.pos();
    auto ct = length_prefixed(r);
    if (!ct) return Err(ct.error());
    if (!r.finish()) return Err(invalid_data(E_TRAILING));
    ks.pubkey.assign(pk->begin(), pk->end());

    auto key = params.derive(passphrase, salt);
    if (!key) return Err(key.error());
    // A ciphertext shorter than the tag cannot authenticate and is reported like a failed
    // decryption, since neither case can tell a wrong passphrase from altered bytes.
    if (ct->size() < TAG_BYTES) return Err(invalid_data(E_WRONG_PASSPHRASE));
    ensure_sodium();
    SecretBytes body(ct->size() - TAG_BYTES);
    unsigned long long body_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(body.data(), &body_len, nullptr, ct->data(), ct->size(),
                                                   file.data(), ad_len, nonce, key->data()) != 0) {
        return Err(invalid_data(E_WRONG_PASSPHRASE));
    }
    key->wipe();
    codec::Reader b(body.view().first(body_len));
    auto s = b.u32();
    // The decrypted body must be a u32 length s, then s secret-key bytes, then exactly 32 seed
    // bytes. For example, s = 100 needs 4 + 100 + 32 = 136 body bytes.
    if (!s || *s > MAX_FIELD_BYTES || b.remaining() < *s || b.remaining() - *s != 32) {
        return Err(invalid_data(E_CORRUPT_BODY));
    }
    ks.secret_key = SecretBytes(*b.raw(*s));
    std::memcpy(ks.randao_seed.data(), b.raw(32)->data(), 32);
    return ks;
}

// Loops over short reads and retries any read interrupted by a signal. An end of file before n
// bytes is an error, and the descriptor is closed on every path.
Result<Unit, IoError> read_urandom(std::uint8_t* out, std::size_t n) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(IoError::from_errno(errno, "/dev/urandom"));
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::read(fd, out + done, n - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return Err(IoError::from_errno(e, "/dev/urandom"));
        }
        if (got == 0) {
            ::close(fd);
            return Err(IoError{IoKind::UnexpectedEof, "/dev/urandom: unexpected end of file"});
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return Unit{};
}

}  // namespace

std::string_view display(KeystoreFormat f) {
    return f == KeystoreFormat::Plaintext ? "plaintext (PNSKKEY1)"
                                          : "sealed (PNSKKEY2, Argon2id + XChaCha20-Poly1305)";
}

Result<SecretBytes, IoError> KdfParams::derive(ByteView passphrase, const Hash32& salt) const {
    if (m_cost > MAX_M_COST) return Err(invalid_data("keystore KDF memory cost is over this node's cap"));
    if (t_cost > MAX_T_COST) return Err(invalid_data("keystore KDF time cost is over this node's cap"));
    if (p_cost > MAX_P_COST) return Err(invalid_data("keystore KDF parallelism is over this node's cap"));
    // Argon2 needs at least 8 KiB of memory per lane, so p_cost 2 requires m_cost of at least 16.
    // The product is widened to 64 bits.
    if (p_cost == 0 || t_cost == 0 || m_cost < 8 || std::uint64_t(m_cost) < 8ull * p_cost) {
        return Err(invalid_data("keystore KDF parameters are invalid"));
    }
    SecretBytes key(32);
    int rc = argon2id_hash_raw(t_cost, m_cost, p_cost, passphrase.data(), passphrase.size(), salt.data(),
                               salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) return Err(invalid_data("keystore key derivation failed"));
    return key;
}

Result<Keystore, IoError> Keystore::decode(ByteView file, const Unlock& unlock) {
    if (file.size() < 8) return Err(invalid_data(E_TRUNCATED));
    if (has_magic(file, MAGIC_PLAIN)) {
        // Plaintext files are refused when a passphrase is configured, and sealed files when none
        // is; both come back as PermissionDenied rather than as data errors.
        if (unlock.kind == Unlock::Kind::Passphrase) {
            return Err(IoError{IoKind::PermissionDenied, std::string(E_PLAINTEXT_REFUSED)});
        }
        return decode_plaintext(file);
    }
    if (has_magic(file, MAGIC_SEALED)) {
        if (unlock.kind == Unlock::Kind::Plaintext) {
            return Err(IoError{IoKind::PermissionDenied, std::string(E_SEALED_NO_PASSPHRASE)});
        }
        return decode_sealed(file, unlock.passphrase.view());
    }
    return Err(invalid_data(E_NOT_KEYSTORE));
}

SecretBytes Keystore::encode_plaintext() const {
    // The size is 8 (magic) + 4 (index) + 4 + pubkey + 4 + secret key + 32 (seed); a 10-byte
    // public key and a 20-byte secret key give 82 bytes. The result is SecretBytes because it
    // holds the secret key in the clear.
    SecretBytes out(8 + 4 + 4 + pubkey.size() + 4 + secret_key.size() + 32);
    std::uint8_t* p = out.data();
    std::memcpy(p, MAGIC_PLAIN.data(), 8);
    p += 8;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(index);
    put32(static_cast<std::uint32_t>(pubkey.size()));
    // Empty fields skip memcpy, so it is never handed a pointer of an empty buffer.
    if (!pubkey.empty()) std::memcpy(p, pubkey.data(), pubkey.size());
    p += pubkey.size();
    put32(static_cast<std::uint32_t>(secret_key.size()));
    if (!secret_key.empty()) std::memcpy(p, secret_key.data(), secret_key.size());
    p += secret_key.size();
    std::memcpy(p, randao_seed.data(), 32);
    return out;
}

Result<Bytes, IoError> Keystore::seal(ByteView passphrase, const KdfParams& params) const {
    Hash32 salt;
    std::uint8_t nonce[NONCE_BYTES];
    // The salt and nonce are fresh for each seal, so resealing the same keystore yields different
    // bytes.
    if (auto r = read_urandom(salt.data(), salt.size()); !r) return Err(r.error());
    if (auto r = read_urandom(nonce, sizeof nonce); !r) return Err(r.error());

    Bytes out;
    out.reserve(SEALED_FIXED + 4 + pubkey.size() + 4 + 4 + secret_key.size() + 32 + TAG_BYTES);
    pelun::put_raw(out, pelun::view(MAGIC_SEALED));
    pelun::put_u8(out, KDF_ARGON2ID);
    pelun::put_u32(out, params.m_cost);
    pelun::put_u32(out, params.t_cost);
    pelun::put_u32(out, params.p_cost);
    pelun::put_raw(out, salt);
    pelun::put_raw(out, ByteView(nonce, sizeof nonce));
    pelun::put_u32(out, index);
    // At this point out holds exactly the header that decode_sealed authenticates as associated
    // data.
    codec::put_bytes(out, pubkey);

    SecretBytes body(4 + secret_key.size() + 32);
    // The body's length prefix is written least significant byte first, and the decoder requires
    // exactly 32 seed bytes after the secret key.
    for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(secret_key.size() >> (8 * i));
    if (!secret_key.empty()) std::memcpy(body.data() + 4, secret_key.data(), secret_key.size());
    std::memcpy(body.data() + 4 + secret_key.size(), randao_seed.data(), 32);

    auto key = params.derive(passphrase, salt);
    if (!key) return Err(key.error());
    // The ciphertext length must fit the u32 length prefix written below.
    if (body.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX ||
        body.size() + TAG_BYTES > 0xFFFFFFFFull) {
        return Err(IoError{IoKind::Other, "keystore sealing failed"});
    }
    ensure_sodium();
    Bytes ct(body.size() + TAG_BYTES);
    unsigned long long ct_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &ct_len, body.data(), body.size(), out.data(),
                                                   out.size(), nullptr, nonce, key->data()) != 0) {
        return Err(IoError{IoKind::Other, "keystore sealing failed"});
    }
    // ct is trimmed to the length the cipher reports before its length prefix is appended.
    ct.resize(ct_len);
    codec::put_bytes(out, ct);
    return out;
}

// A signing failure flushes stdout and ends the process, so no caller receives a result from a
// failed signature.
Bytes Keystore::sign(const Hash32& message) const {
    auto sig = pelun_crypto::crypto::sign(secret_key.view(), message);
    if (!sig) {
        std::fflush(stdout);
        std::fputs("FATAL: hybrid signing over a well-formed keystore key cannot fail\n", stderr);
        std::_Exit(1);
    }
    return std::move(sig).value();
}

Hash32 Keystore::randao_seed_for(const Hash32& context, std::uint32_t generation) const {
    // Generation 0 returns the stored seed unchanged. Later generations hash, with SHA3-256, a
    // domain string, the context, the generation as four least-significant-first bytes, the seed
    // and the secret key, so the result changes with both the context and the generation.
    if (generation == 0) return randao_seed;
    static constexpr std::string_view DOMAIN = "PELUN/PRIVATE-RANDAO-GENERATION/v1";
    std::uint8_t gen[4];
    for (int i = 0; i < 4; ++i) gen[i] = static_cast<std::uint8_t>(generation >> (8 * i));
    pelun_crypto::Sha3_256 h;
    h.update(DOMAIN.data(), DOMAIN.size());
    h.update(context.data(), context.size());
    h.update(gen, sizeof gen);
    h.update(randao_seed.data(), randao_seed.size());
    h.update(secret_key.data(), secret_key.size());
    return h.finish();
}

bool HybridVerifier::verify_with_key(ByteView public_key, const Hash32& message, ByteView signature) const {
    return pelun_crypto::crypto::verify(public_key, message, signature);
}

}  // namespace pelun_pos::keys
