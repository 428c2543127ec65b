// Validator keystore: the `validator.key` file in its plaintext ("PNSKKEY1") and sealed
// ("PNSKKEY2", Argon2id + XChaCha20-Poly1305) forms, how a keystore is unlocked, passphrase
// input, signing with the keystore's key, RANDAO seed generations, and the node's two
// signature verifiers.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "common/src/secret.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"

namespace pelun_pos::keys {

using pelun::ByteView;
using pelun::Bytes;
using pelun::Hash32;
using pelun::IoError;
using pelun::IoKind;
using pelun::Result;
using pelun::SecretBytes;

// Set once by the command line, before any command runs, when "--allow-plaintext-keystore"
// stands among the arguments; never cleared. Read with an atomic load.
inline std::atomic<bool> PLAINTEXT_OPT_IN{false};

inline constexpr std::string_view KEYSTORE_FILE = "validator.key";
inline constexpr std::uint32_t UNKNOWN_INDEX = 0xFFFFFFFFu;
// Largest length field either keystore format accepts.
inline constexpr std::uint32_t MAX_FIELD_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t SALT_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 24;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::uint8_t KDF_ARGON2ID = 1;

// Argon2id costs: memory in KiB, passes, lanes.
struct KdfParams {
    std::uint32_t m_cost = 65536;
    std::uint32_t t_cost = 3;
    std::uint32_t p_cost = 1;

    // Caps on what a stored keystore may demand.
    static constexpr std::uint32_t MAX_M_COST = 1048576;
    static constexpr std::uint32_t MAX_T_COST = 64;
    static constexpr std::uint32_t MAX_P_COST = 16;

    // The parameters of new seals.
    static KdfParams for_new_seals() { return {}; }
    // The 32-byte sealing key of a passphrase and salt; the caps and validity are checked first.
    Result<SecretBytes, IoError> derive(ByteView passphrase, const Hash32& salt) const;

    bool operator==(const KdfParams&) const = default;
};

// How a keystore is opened.
struct Unlock {
    enum class Kind { Passphrase, Plaintext };
    Kind kind = Kind::Plaintext;
    SecretBytes passphrase;  // Passphrase only
    KdfParams params;        // Passphrase only: for new seals

    static Unlock plaintext() { return {}; }
    static Unlock with_passphrase(SecretBytes passphrase, KdfParams params = KdfParams::for_new_seals()) {
        Unlock u;
        u.kind = Kind::Passphrase;
        u.passphrase = std::move(passphrase);
        u.params = params;
        return u;
    }
    // Decides from PELUN_KEYSTORE_PASSPHRASE_FILE, PELUN_KEYSTORE_PASSPHRASE,
    // PELUN_KEYSTORE_ALLOW_PLAINTEXT and PLAINTEXT_OPT_IN.
    static Result<Unlock, IoError> from_env();
    void wipe() { passphrase.wipe(); }
};

enum class KeystoreFormat { Plaintext, Sealed };
// "plaintext (PNSKKEY1)" or "sealed (PNSKKEY2, Argon2id + XChaCha20-Poly1305)".
std::string_view display(KeystoreFormat f);

struct Keystore {
    Bytes pubkey;           // enveloped suite-1 hybrid public key
    SecretBytes secret_key; // enveloped hybrid secret key
    Hash32 randao_seed{};
    std::uint32_t index = UNKNOWN_INDEX;

    Keystore() = default;
    Keystore(const Keystore&) = default;
    Keystore(Keystore&&) = default;
    Keystore& operator=(const Keystore&) = default;
    Keystore& operator=(Keystore&&) = default;
    ~Keystore() { pelun::wipe_object(randao_seed); }

    // Opens either format as the unlock allows; every failure is an I/O-style error.
    static Result<Keystore, IoError> decode(ByteView file, const Unlock& unlock);
    // The "PNSKKEY1" bytes.
    SecretBytes encode_plaintext() const;
    // The "PNSKKEY2" bytes: fresh salt and nonce from /dev/urandom.
    Result<Bytes, IoError> seal(ByteView passphrase, const KdfParams& params) const;
    // The keystore of dir/validator.key, unlocked as Unlock::from_env decides.
    static Result<Keystore, IoError> load(const std::string& dir);

    // The enveloped hybrid signature of a 32-byte message. A key the scheme refuses stops the
    // process: no signature ever comes from it.
    Bytes sign(const Hash32& message) const;
    // The seed of a RANDAO commitment generation (generation 0: the stored seed).
    Hash32 randao_seed_for(const Hash32& context, std::uint32_t generation) const;
};

// A secret file opened once (following links) and read whole into a wiping buffer; refused unread,
// with the text `refusal` makes of its permission bits, when group or others have any of them. Other
// failures carry the operating system's text without the path.
Result<SecretBytes, IoError> read_private_file(const std::string& path,
                                               const std::function<std::string(unsigned mode)>& refusal);
// The whole keystore file; refused unread when group or others have any permission bit. A
// symbolic link whose target is missing is reported as such, not as a missing file.
Result<SecretBytes, IoError> read_keystore_file(const std::string& path);
// The passphrase of a file (mode checked as for keystores), trailing CR/LF removed.
Result<SecretBytes, IoError> read_passphrase_file(const std::string& path);
// The passphrase typed on the terminal behind standard input, echo off; the terminal's settings
// are restored whatever happens.
Result<SecretBytes, IoError> read_passphrase_from_tty(std::string_view prompt);
// Creates a new secret file (O_EXCL, mode 0600) holding data, synced to disk.
Result<pelun::Unit, IoError> write_secret_file(const std::string& path, ByteView data);

// The running node's verifier: the hybrid scheme's verdict.
class HybridVerifier final : public pelun_pos_committee::attestation::SignatureVerifier {
public:
    bool verify_with_key(ByteView public_key, const Hash32& message, ByteView signature) const override;
};

// Accepts every signature: only for the dry run of the node's own proposal and the re-check of
// lifecycle transactions whose signatures were checked on admission.
class ProbeVerifier final : public pelun_pos_committee::attestation::SignatureVerifier {
public:
    bool verify_with_key(ByteView, const Hash32&, ByteView) const override { return true; }
};

}  // namespace pelun_pos::keys
