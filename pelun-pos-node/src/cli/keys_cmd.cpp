// The key commands: keygen (a throwaway development keystore), keygen-public (a keystore's public
// halves as one cohort row), keys inspect (the public header, read without opening the keystore)
// and keys seal (a plaintext keystore re-sealed in place under a passphrase).
//
// The work that touches secrets runs in functions that return before anything ends the process,
// so every buffer holding key material, a passphrase or file contents is wiped on every path.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/src/io.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/cli/cli_util.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/store/env.hpp"
#include "pelun-pos-node/src/keys.hpp"
#include "pelun-pos-node/src/store/store.hpp"

namespace pelun_pos {

namespace {

using keys::KdfParams;
using keys::Keystore;
using keys::Unlock;
using pelun::Bytes;
using pelun::ByteView;
using pelun::Err;
using pelun::Hash32;
using pelun::IoError;
using pelun::IoKind;
using pelun::Result;
using pelun::SecretBytes;
using pelun::Unit;
using pelun_pos_committee::beacon::RandaoChain;

// The file is created inside the data dir and renamed over `validator.key`, so the rename stays
// within one directory. It is unlinked when the sealed bytes fail to decode back to the same key.
constexpr std::string_view SEALED_TMP_FILE = "validator.key.sealed.tmp";
// Counted in characters by `utf8_chars` and not in bytes, so twelve two-byte characters pass,
// while eleven such characters (22 bytes) do not.
constexpr std::size_t MIN_PASSPHRASE_CHARS = 12;

Hash32 sha3(ByteView b) { return pelun_crypto::sha3_256(b); }

// The commitment of the RANDAO chain grown from a seed; the chain is wiped when it goes.
Hash32 randao_commitment(const Hash32& seed) { return RandaoChain::generate(seed).commitment(); }

// The passphrase bytes moved into a wiping buffer, the source zeroed.
SecretBytes take_secret(Bytes& b) {
    // The source is zeroed before `clear` because clearing alone would leave the old bytes in the
    // vector's allocation.
    SecretBytes s(b.data(), b.size());
    if (!b.empty()) sodium_memzero(b.data(), b.size());
    b.clear();
    return s;
}

// Retries only on EINTR. Any other failure returns with errno still set, which callers pass to
// `IoError::from_errno`.
int fsync_retrying(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Closes a descriptor when it goes out of scope, unless released.
struct Fd {
    // A value of -1 means no descriptor is owned and the destructor closes nothing.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Callers release the descriptor to close it themselves and check the result of `close`, which
    // the destructor discards.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// ---------------------------------------------------------------- keygen

Result<Unit, IoError> read_urandom_seed(Hash32& seed) {
    Fd f{::open("/dev/urandom", O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return Err(IoError::from_errno(errno, "/dev/urandom"));
    // The seed is filled with `seed.size()` bytes, and the temporary buffer that held them is
    // zeroed after the copy.
    auto got = pelun::read_exact(f.fd, seed.size());
    if (!got) return Err(IoError{got.error().kind, "/dev/urandom: " + got.error().message});
    std::memcpy(seed.data(), got->data(), seed.size());
    sodium_memzero(got->data(), got->size());
    return Unit{};
}

struct NewKeystore {
    Hash32 pubkey_sha3{};
    Hash32 commitment{};
};

// The unlock mode comes from the environment. A passphrase mode seals the keystore, and otherwise
// the keystore is encoded as plaintext. The encoded bytes are installed with mode 0600, and only
// public values are returned.
Result<NewKeystore, IoError> write_new_keystore(const std::string& dir, std::uint32_t index) {
    // Read first, so a bad unlock setting fails before any key is generated or any directory is
    // created.
    auto unlock = Unlock::from_env();
    if (!unlock) return Err(std::move(unlock).error());

    Keystore ks;
    {
        auto [pk, sk] = pelun_crypto::crypto::generate_keypair();
        ks.pubkey = std::move(pk);
        ks.secret_key = std::move(sk);
    }
    ks.index = index;
    if (auto r = read_urandom_seed(ks.randao_seed); !r) return Err(std::move(r).error());

    // An empty dir creates no directory.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return Err(IoError{pelun::io_kind_of(ec.value()), fmt::format("{}: {}", dir, ec.message())});
    }

    SecretBytes encoded;
    if (unlock->kind == Unlock::Kind::Passphrase) {
        auto sealed = ks.seal(unlock->passphrase.view(), unlock->params);
        if (!sealed) return Err(std::move(sealed).error());
        encoded = take_secret(*sealed);
    } else {
        encoded = ks.encode_plaintext();
    }
    // The passphrase is wiped once encoding is done, before the file is written.
    unlock->wipe();

    // A fresh 0600 file renamed over any earlier keystore: the old file is never opened for
    // writing, so a wider mode on it never exposes the new secret.
    const std::string path = env::join(dir, std::string(keys::KEYSTORE_FILE));
    if (auto w = pelun::durable_replace(path, encoded.view(), 0600); !w) return Err(std::move(w).error());
    encoded.wipe();

    // Returns only the pubkey's SHA3 and the RANDAO commitment. The seed never leaves this
    // function.
    return NewKeystore{sha3(ks.pubkey), randao_commitment(ks.randao_seed)};
}

std::optional<std::uint32_t> parse_index(std::string_view text) {
    // "auto" maps to `UNKNOWN_INDEX`. Any other text that fails to parse gives nullopt, which
    // `keygen` refuses.
    if (text == "auto") return keys::UNKNOWN_INDEX;
    return parse_plus_decimal<std::uint32_t>(text);
}

// ---------------------------------------------------------------- keys inspect

struct PublicHeader {
    keys::KeystoreFormat format = keys::KeystoreFormat::Plaintext;
    std::uint32_t index = 0;
    // A view into the file buffer the header was parsed from. It is valid only while that buffer
    // lives, and `keys_inspect` uses it before wiping the buffer.
    ByteView pubkey;
    std::uint32_t m_cost = 0, t_cost = 0, p_cost = 0;  // sealed only
};

// The readable header of a keystore file, in the order the two formats lay it out.
Result<PublicHeader, std::string> parse_public_header(ByteView file) {
    const std::string truncated = "truncated keystore";
    if (file.size() < 8) return Err(truncated);
    PublicHeader h;
    std::size_t at = 0;
    if (std::memcmp(file.data(), "PNSKKEY2", 8) == 0) {
        // This guards the read of `file[8]`, which the first size check allowed to be out of
        // range.
        if (file.size() == 8) return Err(truncated);
        if (file[8] != keys::KDF_ARGON2ID)
            return Err(std::string("keystore uses a KDF this binary does not implement"));
        // The costs are read only once the fixed 77-byte sealed prefix is known to be present.
        if (file.size() < 77) return Err(truncated);
        h.format = keys::KeystoreFormat::Sealed;
        h.m_cost = pelun::le32(file.data() + 9);
        h.t_cost = pelun::le32(file.data() + 13);
        h.p_cost = pelun::le32(file.data() + 17);
        at = 77;
    } else if (std::memcmp(file.data(), "PNSKKEY1", 8) == 0) {
        at = 8;
    } else {
        return Err(std::string("not a pelun-pos keystore"));
    }
    if (file.size() < at + 8) return Err(truncated);
    h.index = pelun::le32(file.data() + at);
    const std::uint32_t n = pelun::le32(file.data() + at + 4);
    at += 8;
    // The comparison `file.size() - at < n` cannot underflow, since `at + 8 <= size` was checked.
    // It also avoids computing `at + n`, which could overflow for a large n.
    if (n > keys::MAX_FIELD_BYTES || file.size() - at < n) return Err(truncated);
    h.pubkey = file.subspan(at, n);
    return h;
}

struct FileSnapshot {
    unsigned mode = 0;
    std::uint64_t length = 0;
    // Held in wiping storage because a plaintext keystore's whole content includes its secret key.
    SecretBytes content;
};

// Metadata and whole content of one opened file; the mode is reported, not enforced.
Result<FileSnapshot, std::string> read_for_inspection(const std::string& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) return Err(std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return Err(std::string(std::strerror(errno)));
    FileSnapshot s;
    // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so `{:04o}`
    // can print all four digits.
    s.mode = static_cast<unsigned>(st.st_mode) & 07777u;
    // The length comes from `fstat` at open time. It is printed as it is and can differ from the
    // bytes actually read if the file changes while it is being read.
    s.length = static_cast<std::uint64_t>(st.st_size);
    // Each read passes through this buffer, so it is also wiping storage. The read loop ends at
    // EOF and restarts after EINTR.
    SecretBytes chunk(65536);
    for (;;) {
        ssize_t n = ::read(f.fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(std::string(std::strerror(errno)));
        }
        if (n == 0) break;
        s.content.append(chunk.view().first(static_cast<std::size_t>(n)));
    }
    return s;
}

// The read and parse happen in an inner scope that records any failure instead of exiting. The
// file content is wiped, and the parsed lines are gathered before anything is printed or the
// process ends.
void keys_inspect(std::span<const std::string> rest) {
    const auto dir = arg_value(rest, "--dir");
    if (!dir) exit_with(2, "keys inspect: --dir <datadir> is required");
    const std::string path = env::join(*dir, std::string(keys::KEYSTORE_FILE));

    std::vector<std::string> lines;
    std::optional<std::string> failure;
    {
        auto file = read_for_inspection(path);
        if (!file) {
            failure = file.error();
        } else {
            auto h = parse_public_header(file->content.view());
            if (!h) {
                failure = h.error();
            } else {
                const Hash32 digest = sha3(h->pubkey);
                lines.push_back("file      : " + path);
                lines.push_back("format    : " + std::string(keys::display(h->format)));
                lines.push_back(fmt::format("index     : {}", h->index));
                lines.push_back(
                    fmt::format("pubkey    : sha3-256 {} ({} bytes)", codec::hex8(digest), h->pubkey.size()));
                if (h->format == keys::KeystoreFormat::Sealed) {
                    lines.push_back(
                        fmt::format("kdf       : Argon2id m={} KiB t={} p={}", h->m_cost, h->t_cost, h->p_cost));
                } else {
                    lines.push_back("kdf       : none (PLAINTEXT \xE2\x80\x94 run `pelun-pos keys seal`)");
                }
                std::string mode = fmt::format("mode      : {:04o}", file->mode);
                // Any group or other bit raises the warning. For example, 0640 and 0604 are
                // flagged, while 0600 and 0400 are not.
                if ((file->mode & 077u) != 0) mode += "  <-- readable by group/others: the loader will refuse it";
                lines.push_back(std::move(mode));
                lines.push_back(fmt::format("length    : {} bytes", file->length));
            }
            file->content.wipe();
        }
    }
    if (failure) exit_with(1, fmt::format("keys inspect: cannot read {}: {}", path, *failure));
    for (const auto& l : lines) print_line(stdout, l);

    // Runs after the keystore lines are printed and only adds one more line. AddrInUse is reported
    // as a running node, and any other failure is printed with its message.
    auto lock = store::DirLock::acquire(*dir);
    if (lock) {
        print_line(stdout, fmt::format("data dir  : lock free ({})", lock->path()));
    } else if (lock.error().kind == IoKind::AddrInUse) {
        print_line(stdout, "data dir  : IN USE by a running node \xE2\x80\x94 `keys seal` will refuse until it stops");
    } else {
        print_line(stdout, fmt::format("data dir  : lock check failed ({})", lock.error().message));
    }
}

// ---------------------------------------------------------------- keys seal

// Unicode scalar values of valid UTF-8: every byte that does not continue a character.
std::size_t utf8_chars(ByteView b) {
    // A byte of the form 10xxxxxx continues a character, and every other byte starts one. For
    // example, "é" (C3 A9) counts as 1 and "ab" counts as 2.
    std::size_t n = 0;
    for (std::uint8_t c : b) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// The passphrase from the first source that applies, or the whole failure line.
Result<SecretBytes, std::string> seal_passphrase(std::span<const std::string> rest) {
    if (auto file = arg_value(rest, "--passphrase-file")) {
        auto p = keys::read_passphrase_file(*file);
        if (!p) return Err("keys seal: " + p.error().message);
        return std::move(p).value();
    }
    if (const char* env_file = std::getenv("PELUN_KEYSTORE_PASSPHRASE_FILE")) {
        auto p = keys::read_passphrase_file(env_file);
        if (!p) return Err("keys seal: PELUN_KEYSTORE_PASSPHRASE_FILE: " + p.error().message);
        return std::move(p).value();
    }
    auto first = keys::read_passphrase_from_tty("New keystore passphrase: ");
    if (!first) return Err("keys seal: " + first.error().message);
    auto second = keys::read_passphrase_from_tty("Repeat passphrase: ");
    if (!second) return Err("keys seal: " + second.error().message);
    // The sizes are compared first because `sodium_memcmp` compares a fixed length. The second
    // copy is wiped whether or not it matches.
    const bool same =
        first->size() == second->size() && sodium_memcmp(first->data(), second->data(), first->size()) == 0;
    second->wipe();
    if (!same) return Err(std::string("keys seal: passphrases do not match; nothing was written"));
    return std::move(first).value();
}

// Equal secret keys, judged over their whole length with one test at the end.
bool same_secret(const SecretBytes& a, const SecretBytes& b) {
    // A size mismatch sets the accumulator without stopping the loop, so the loop still covers the
    // shorter length with no early exit.
    std::uint8_t acc = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) acc |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return acc == 0;
}

// Writes the sealed bytes to the temporary file: mode 0600 set on the descriptor before anything
// is written, so a stale temporary file with wider bits cannot carry them into place.
Result<Unit, IoError> write_sealed_tmp(const std::string& tmp, ByteView sealed) {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600)};
    if (f.fd < 0) return Err(IoError::from_errno(errno, tmp));
    // The mode given to `open` applies only when the file is created and is narrowed by umask, so
    // `fchmod` also covers a file that already exists.
    if (::fchmod(f.fd, 0600) != 0) return Err(IoError::from_errno(errno, tmp));
    if (auto w = pelun::write_all(f.fd, sealed); !w)
        return Err(IoError{w.error().kind, tmp + ": " + w.error().message});
    // The sync happens before the rename, so the sealed bytes reach disk before the name points at
    // them.
    if (fsync_retrying(f.fd) != 0) return Err(IoError::from_errno(errno, tmp));
    if (::close(f.release()) != 0) return Err(IoError::from_errno(errno, tmp));
    return Unit{};
}

Result<Unit, IoError> fsync_directory(const std::string& dir) {
    // An empty dir means the current directory, matching what a bare file name refers to.
    const std::string d = dir.empty() ? std::string(".") : dir;
    // Syncing the directory makes the rename that installed the sealed keystore durable.
    Fd f{::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (f.fd < 0) return Err(IoError::from_errno(errno, d));
    if (fsync_retrying(f.fd) != 0) return Err(IoError::from_errno(errno, d));
    return Unit{};
}

// Overwrites the first len bytes reachable through fd with zeros and syncs them.
Result<Unit, IoError> zero_fill(Fd& f, std::uint64_t len, const std::string& path) {
    // Zeroing starts at offset 0 and writes `len` bytes in 64 KiB pieces. For example, 150000
    // bytes are written as 65536, 65536 and 18928.
    if (::lseek(f.fd, 0, SEEK_SET) != 0) return Err(IoError::from_errno(errno, path));
    static const std::uint8_t ZEROS[65536] = {};
    while (len > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, sizeof ZEROS));
        if (auto w = pelun::write_all(f.fd, ByteView(ZEROS, n)); !w) {
            return Err(IoError{w.error().kind, path + ": " + w.error().message});
        }
        len -= n;
    }
    if (fsync_retrying(f.fd) != 0) return Err(IoError::from_errno(errno, path));
    if (::close(f.release()) != 0) return Err(IoError::from_errno(errno, path));
    return Unit{};
}

struct SealReport {
    std::uint32_t index = 0;
    Hash32 pubkey_sha3{};
    std::uint64_t old_length = 0;
    KdfParams params;
};

// The order is: check the passphrase length, take the data-dir lock, read and refuse an
// already-sealed file, decode the plaintext and seal it, write and verify the temporary file,
// rename it into place, sync the directory, zero the old bytes, and check the installed file.
// Returning early at any step drops the lock.
Result<SealReport, IoError> seal_in_place(const std::string& dir, SecretBytes passphrase) {
    // This check runs before the lock or any KDF work, so a short passphrase fails without
    // touching the data dir.
    if (utf8_chars(passphrase.view()) < MIN_PASSPHRASE_CHARS) {
        return Err(IoError{
            IoKind::InvalidInput,
            fmt::format("refusing to seal under a passphrase shorter than {} characters", MIN_PASSPHRASE_CHARS)});
    }
    const Unlock unlock = Unlock::with_passphrase(std::move(passphrase), KdfParams::for_new_seals());

    // The lock is held from here until the installed file has been checked, and every early return
    // releases it.
    std::optional<store::DirLock> held;
    if (auto lock = store::DirLock::acquire(dir); lock) {
        held.emplace(std::move(lock).value());
    } else {
        return Err(IoError{lock.error().kind,
                           fmt::format("keys seal: cannot take the data-dir lock ({}). If a node is running over this "
                                       "data dir, stop it first; sealing the keystore underneath a live validator is "
                                       "refused",
                                       lock.error().message)});
    }

    const std::string path = env::join(dir, std::string(keys::KEYSTORE_FILE));
    auto content = keys::read_keystore_file(path);
    if (!content) return Err(std::move(content).error());
    const std::uint64_t old_length = content->size();
    if (content->size() >= 8 && std::memcmp(content->data(), "PNSKKEY2", 8) == 0) {
        return Err(IoError{IoKind::AlreadyExists,
                           fmt::format("{} is already sealed (PNSKKEY2); nothing to do. Passphrase rotation is not "
                                       "what this command does",
                                       path)});
    }
    // Decoding with the plaintext unlock yields the full key material that is to be sealed.
    auto plain = Keystore::decode(content->view(), Unlock::plaintext());
    if (!plain) return Err(std::move(plain).error());
    content->wipe();

    SecretBytes sealed;
    {
        auto s = plain->seal(unlock.passphrase.view(), unlock.params);
        if (!s) return Err(std::move(s).error());
        sealed = take_secret(*s);
    }

    const std::string tmp = env::join(dir, std::string(SEALED_TMP_FILE));
    if (auto w = write_sealed_tmp(tmp, sealed.view()); !w) return Err(std::move(w).error());

    {
        // This decodes the in-memory sealed bytes under the new passphrase, not the temporary
        // file, and compares index, pubkey, the 32-byte RANDAO seed and the secret key.
        auto check = Keystore::decode(sealed.view(), unlock);
        if (!check) {
            ::unlink(tmp.c_str());
            return Err(std::move(check).error());
        }
        const bool same = check->index == plain->index && check->pubkey == plain->pubkey &&
                          sodium_memcmp(check->randao_seed.data(), plain->randao_seed.data(), 32) == 0 &&
                          same_secret(check->secret_key, plain->secret_key);
        if (!same) {
            ::unlink(tmp.c_str());
            return Err(IoError{IoKind::Other, "sealed keystore did not round-trip to the same key; not installing it"});
        }
    }
    sealed.wipe();

    // Kept open across the rename: afterwards it still reaches the old plaintext bytes.
    Fd old_file{::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)};
    if (old_file.fd < 0) return Err(IoError::from_errno(errno, path));
    // The rename replaces the keystore path in one step, so the path names either the old file or
    // the sealed one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Err(IoError::from_errno(errno, path));
    if (auto s = fsync_directory(dir); !s) return Err(std::move(s).error());
    // Writes `old_length` zeros through the descriptor opened before the rename, which reaches the
    // old plaintext file that no longer has a name.
    if (auto z = zero_fill(old_file, old_length, path); !z) return Err(std::move(z).error());

    {
        // This re-reads from disk and decodes with the passphrase, comparing only index and pubkey
        // to confirm what the path now holds.
        auto installed = keys::read_keystore_file(path);
        if (!installed) return Err(std::move(installed).error());
        auto reopened = Keystore::decode(installed->view(), unlock);
        if (!reopened) return Err(std::move(reopened).error());
        if (reopened->index != plain->index || reopened->pubkey != plain->pubkey) {
            return Err(IoError{IoKind::Other, "installed keystore does not report the identity that was sealed"});
        }
    }
    held.reset();

    return SealReport{plain->index, sha3(plain->pubkey), old_length, unlock.params};
}

void keys_seal(std::span<const std::string> rest) {
    const auto dir = arg_value(rest, "--dir");
    if (!dir) exit_with(2, "keys seal: --dir <datadir> is required");
    // Refused even when other sources are also given, so a passphrase never has to appear on the
    // command line.
    if (arg_value(rest, "--passphrase")) {
        exit_with(
            2,
            "keys seal: --passphrase <text> is not accepted (a command line is visible in `ps` and shell history). "
            "Use --passphrase-file <0600 file> or type it at the prompt.");
    }
    std::optional<std::string> failure;
    SealReport report;
    {
        auto passphrase = seal_passphrase(rest);
        if (!passphrase) {
            failure = passphrase.error();
        } else {
            auto sealed = seal_in_place(*dir, std::move(passphrase).value());
            if (!sealed)
                failure = "keys seal failed: " + sealed.error().message;
            else
                report = *sealed;
        }
    }
    if (failure) exit_with(1, *failure);
    print_line(stdout,
               fmt::format("sealed {}/validator.key: validator {}, pubkey sha3 {}, Argon2id m={} KiB t={} p={}, {} "
                           "plaintext bytes zero-filled (best effort). Set PELUN_KEYSTORE_PASSPHRASE_FILE in the unit "
                           "before the next start; the plaintext opt-in no longer opens this file.",
                           *dir, report.index, codec::hex8(report.pubkey_sha3), report.params.m_cost,
                           report.params.t_cost, report.params.p_cost, report.old_length));
}

}  // namespace

// Both `--dir` and `--index` are required. An index that is missing or unparseable gives the same
// refusal, status 2.
void keygen(std::span<const std::string> rest) {
    const auto dir = arg_value(rest, "--dir");
    if (!dir) exit_with(2, "keygen: --dir is required");
    const auto index_text = arg_value(rest, "--index");
    const auto index = index_text ? parse_index(*index_text) : std::nullopt;
    if (!index) exit_with(2, "keygen: --index <u32|auto> is required");

    auto made = write_new_keystore(*dir, *index);
    if (!made) exit_with(1, "keygen failed: " + made.error().message);
    print_line(stdout, fmt::format("wrote {}/validator.key (devnet, throwaway): validator {}, pubkey sha3 {}, randao "
                                   "commitment {}",
                                   *dir, *index, codec::hex8(made->pubkey_sha3), codec::hex8(made->commitment)));
}

// Prints one tab-separated row: the index, the lowercase hex pubkey and the 32-byte hex RANDAO
// commitment, followed by three empty fields. Any load failure exits with status 1.
void keygen_public(std::span<const std::string> rest) {
    const auto dir = arg_value(rest, "--dir");
    if (!dir) exit_with(2, "keygen-public: --dir is required");
    std::string row;
    std::optional<std::string> failure;
    {
        auto ks = Keystore::load(*dir);
        if (!ks) {
            failure = fmt::format("keygen-public: cannot read {}: {}", *dir, ks.error().message);
        } else {
            row = fmt::format("{}\t{}\t{}\t\t\t", ks->index, hex_lower(ks->pubkey),
                              codec::hex32(randao_commitment(ks->randao_seed)));
        }
    }
    if (failure) exit_with(1, *failure);
    print_line(stdout, row);
}

// Dispatch uses only the first argument. The chosen command receives the remaining arguments
// without the subcommand name.
void keys_cmd(std::span<const std::string> rest) {
    if (!rest.empty() && rest[0] == "seal") return keys_seal(rest.subspan(1));
    if (!rest.empty() && rest[0] == "inspect") return keys_inspect(rest.subspan(1));
    exit_with(2, "keys: expected `seal` or `inspect` (see --help)");
}

}  // namespace pelun_pos
