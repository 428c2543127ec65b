// Secret files, passphrase input and the unlock decision.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "common/src/utf8.hpp"
#include "pelun-pos-node/src/store/env.hpp"
#include "pelun-pos-node/src/keys.hpp"

namespace pelun_pos::keys {

using pelun::Err;
using pelun::Unit;

namespace {

// Selects which refusal text loose_mode_text builds; it changes nothing else about how a file is
// read.
enum class SecretKind { Keystore, Passphrase };

// Turns an errno value into an IoError whose kind comes from pelun::io_kind_of and whose message
// is the bare strerror text, with no path; callers add the path themselves.
IoError os_error(int err) { return IoError{pelun::io_kind_of(err), std::strerror(err)}; }

// The refusal of a keystore or passphrase file that group or others may access.
std::string loose_mode_text(const std::string& path, SecretKind kind, unsigned mode) {
    // The mode prints as four octal digits, so a file at 0644 reads "is mode 0644". The keystore
    // text starts with the path itself and the passphrase text with "passphrase file ";
    // read_keystore_file and read_passphrase_file test for exactly these starts so they do not
    // prefix the path a second time.
    return kind == SecretKind::Keystore
               ? fmt::format("{} is mode {:04o}: readable by group or others. A keystore is loaded only at mode "
                             "0600 — run `chmod 0600 {}` after confirming who could have read it (audit round 3)",
                             path, mode, path)
               : fmt::format("passphrase file {} is mode {:04o}: readable by group or others; refusing (chmod "
                             "0600 it)",
                             path, mode);
}

Result<SecretBytes, IoError> read_secret(const std::string& path, SecretKind kind) {
    return read_private_file(path, [&](unsigned mode) { return loose_mode_text(path, kind, mode); });
}

// Drops every trailing CR and LF.
void trim_line_ends(SecretBytes& s) {
    // Scans back over any mix of CR and LF, so "pw\r\n\n" keeps two bytes; the secret is rebuilt
    // only when something was actually cut.
    std::size_t n = s.size();
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n')) --n;
    if (n != s.size()) {
        SecretBytes t(s.data(), n);
        s = std::move(t);
    }
}

bool is_utf8(const SecretBytes& s) {
    return pelun::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace

Result<SecretBytes, IoError> read_private_file(const std::string& path,
                                               const std::function<std::string(unsigned mode)>& refusal) {
    // The mode is read with fstat on the descriptor just opened, so the mode judged belongs to the
    // file that is then read; open follows symbolic links, so for a link the target's mode is
    // checked.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Err(os_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return Err(os_error(e));
    }
    // Only permission bits are kept, and any group or other bit refuses the file: 0640 & 077 = 040
    // is refused, while 0600 and 0400 pass. The callback supplies the message; the kind is always
    // PermissionDenied.
    const unsigned mode = static_cast<unsigned>(st.st_mode) & 07777u;
    if ((mode & 077u) != 0) {
        ::close(fd);
        return Err(IoError{IoKind::PermissionDenied, refusal(mode)});
    }
    SecretBytes out;
    std::uint8_t chunk[4096];
    for (;;) {
        // Reads to end of file in 4096-byte pieces, retrying reads cut short by a signal; the
        // stack buffer is wiped on both the error and the success path so no piece of the secret
        // stays on the stack.
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            pelun::wipe_object(chunk);
            return Err(os_error(e));
        }
        if (n == 0) break;
        out.append(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    pelun::wipe_object(chunk);
    return out;
}

Result<SecretBytes, IoError> read_keystore_file(const std::string& path) {
    auto r = read_secret(path, SecretKind::Keystore);
    if (r) return r;
    IoError e = std::move(r).error();
    // A NotFound caused by a dangling symbolic link becomes an Other error, so a caller that
    // treats NotFound as "no keystore" does not mistake a broken link for an absent keystore.
    if (e.kind == IoKind::NotFound) {
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            return Err(IoError{IoKind::Other,
                               fmt::format("{} is a symbolic link to a missing file; refusing to treat the keystore "
                                           "as absent",
                                           path)});
        }
    }
    // Prefixes "path: " to every message except the loose-mode refusal, which already begins with
    // the path; a missing file thus reads "<path>: " followed by the strerror text.
    if (e.kind != IoKind::PermissionDenied || e.message.find(path) != 0) e.message = path + ": " + e.message;
    return Err(std::move(e));
}

Result<SecretBytes, IoError> read_passphrase_file(const std::string& path) {
    auto r = read_secret(path, SecretKind::Passphrase);
    if (!r) {
        IoError e = std::move(r).error();
        if (e.message.rfind("passphrase file ", 0) != 0) e.message = path + ": " + e.message;
        return Err(std::move(e));
    }
    SecretBytes s = std::move(r).value();
    // UTF-8 is checked on the raw bytes before trimming; a file holding only line ends, such as
    // "\n", trims to empty and is refused.
    if (!is_utf8(s)) return Err(IoError{IoKind::InvalidData, "passphrase file is not valid UTF-8"});
    trim_line_ends(s);
    if (s.empty()) return Err(IoError{IoKind::InvalidInput, "passphrase file is empty"});
    return s;
}

namespace {

// Puts the saved terminal settings back (with a flush) and ends the prompt's line.
struct EchoRestorer {
    struct termios saved;
    ~EchoRestorer() {
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        (void)!::write(STDERR_FILENO, "\n", 1);
    }
};

}  // namespace

Result<SecretBytes, IoError> read_passphrase_from_tty(std::string_view prompt) {
    if (!::isatty(STDIN_FILENO)) {
        return Err(IoError{IoKind::Unsupported,
                           "stdin is not a terminal; supply the passphrase with --passphrase-file <0600 file>"});
    }
    std::fputs(std::string(prompt).c_str(), stderr);
    std::fflush(stderr);

    struct termios saved {};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return Err(IoError::from_errno(errno, ""));
    struct termios quiet = saved;
    // Only ECHO is cleared and every other local flag keeps its saved value; TCSAFLUSH also
    // discards input typed before the change. Failures up to here return before EchoRestorer
    // exists, so no restore or newline follows them.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return Err(IoError::from_errno(errno, ""));

    SecretBytes line;
    std::optional<IoError> failure;
    {
        // The restorer's scope ends before the checks below, so settings come back and the newline
        // is written even when a read fails.
        EchoRestorer restore{saved};
        // One byte at a time, so nothing past the line feed is taken from the terminal and no
        // library buffer keeps a copy of the passphrase.
        SecretBytes buf(4096);
        std::size_t n = 0;
        for (;;) {
            std::uint8_t c = 0;
            ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if (got < 0) {
                if (errno == EINTR) continue;
                failure = IoError::from_errno(errno, "");
                break;
            }
            // End of input also ends the line; with nothing typed this gives an empty line and the
            // "empty passphrase" error.
            if (got == 0) break;
            if (n == buf.size()) {
                SecretBytes bigger(buf.size() * 2);
                std::memcpy(bigger.data(), buf.data(), n);
                buf = std::move(bigger);
            }
            buf[n++] = c;
            c = 0;
            if (buf[n - 1] == '\n') break;
        }
        line = SecretBytes(buf.data(), n);
    }
    if (failure) return Err(std::move(*failure));
    if (!is_utf8(line)) return Err(IoError{IoKind::InvalidData, "stream did not contain valid UTF-8"});
    trim_line_ends(line);
    if (line.empty()) return Err(IoError{IoKind::InvalidInput, "empty passphrase"});
    return line;
}

Result<Unit, IoError> write_secret_file(const std::string& path, ByteView data) {
    // O_EXCL refuses an existing file and O_NOFOLLOW a symbolic link at path, so the secret lands
    // only in a file this call created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Err(IoError::from_errno(errno, path));
    // Every failure after creation closes and unlinks the new file, so a later O_EXCL attempt is
    // not blocked by a half-written one.
    auto fail = [&](int e) -> Result<Unit, IoError> {
        ::close(fd);
        ::unlink(path.c_str());
        return Err(IoError::from_errno(e, path));
    };
    // fchmod sets exactly 0600 regardless of how the umask reduced the creation mode.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    if (auto w = pelun::write_all(fd, data); !w) {
        ::close(fd);
        ::unlink(path.c_str());
        return Err(IoError{w.error().kind, path + ": " + w.error().message});
    }
    // fsync is retried while interrupted; afterwards the parent directory is synced so the new
    // entry is durable, and that result is what the caller gets.
    int synced;
    do {
        synced = ::fsync(fd);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) return fail(errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        return Err(IoError::from_errno(e, path));
    }
    return pelun::fsync_dir(pelun::parent_dir(path));
}

Result<Unlock, IoError> Unlock::from_env() {
    // Precedence: the file variable, when set at all (even to an empty string), is the only
    // source; otherwise a non-empty passphrase variable; otherwise plaintext if opted in;
    // otherwise an error.
    const char* file_var = std::getenv("PELUN_KEYSTORE_PASSPHRASE_FILE");
    const char* pass_raw = std::getenv("PELUN_KEYSTORE_PASSPHRASE");
    std::optional<std::string_view> pass_var;
    // A passphrase variable that is not valid UTF-8 is treated as unset without any message, and
    // an empty one counts as not given.
    if (pass_raw != nullptr && pelun::is_valid_utf8(pass_raw)) pass_var = std::string_view(pass_raw);
    const bool pass_given = pass_var && !pass_var->empty();

    if (file_var == nullptr && pass_given) {
        std::string warning = fmt::format(
            "WARNING: the keystore passphrase is being read from the PELUN_KEYSTORE_PASSPHRASE environment "
            "variable. It is visible in /proc/{}/environ for the lifetime of this process and in the shell history "
            "that set it. Prefer PELUN_KEYSTORE_PASSPHRASE_FILE=<0600 file> (systemd: LoadCredential=) or "
            "`pelun-pos keys seal` with --passphrase-file / an interactive tty.\n",
            ::getpid());
        std::fputs(warning.c_str(), stderr);
    }
    const bool plaintext_allowed = PLAINTEXT_OPT_IN.load() ||
                                   env::switch_set("PELUN_KEYSTORE_ALLOW_PLAINTEXT", {"1", "yes", "true"});

    if (file_var == nullptr) {
        if (pass_given) {
            return Unlock::with_passphrase(SecretBytes(pelun::view(*pass_var)), KdfParams::for_new_seals());
        }
        if (plaintext_allowed) return Unlock::plaintext();
        return Err(IoError{IoKind::PermissionDenied,
                           "no keystore passphrase configured: set PELUN_KEYSTORE_PASSPHRASE_FILE (preferred) or "
                           "PELUN_KEYSTORE_PASSPHRASE. To keep the key in PLAINTEXT on disk anyway — devnet only — "
                           "pass --allow-plaintext-keystore or set PELUN_KEYSTORE_ALLOW_PLAINTEXT=1"});
    }

    // The file variable wins over everything else; an unreadable file never falls back.
    const std::string path(file_var);
    auto r = read_secret(path, SecretKind::Passphrase);
    if (!r) {
        // Any read failure, whatever its kind, is reported as PermissionDenied with the underlying
        // message embedded.
        return Err(IoError{IoKind::PermissionDenied,
                           fmt::format("PELUN_KEYSTORE_PASSPHRASE_FILE={} cannot be read ({}). This node has a "
                                       "keystore it cannot open; it will NOT fall back to observer mode",
                                       pelun::lossy_utf8(path), r.error().message)});
    }
    SecretBytes s = std::move(r).value();
    if (!is_utf8(s)) return Err(IoError{IoKind::InvalidData, "PELUN_KEYSTORE_PASSPHRASE_FILE is not valid UTF-8"});
    trim_line_ends(s);
    if (s.empty()) return Err(IoError{IoKind::InvalidInput, "PELUN_KEYSTORE_PASSPHRASE_FILE is empty"});
    return Unlock::with_passphrase(std::move(s), KdfParams::for_new_seals());
}

Result<Keystore, IoError> Keystore::load(const std::string& dir) {
    std::string path = dir;
    // A slash is added only when dir is non-empty and lacks one: "data" and "data/" both give
    // "data/" plus KEYSTORE_FILE, and an empty dir gives KEYSTORE_FILE alone.
    if (!path.empty() && path.back() != '/') path += '/';
    path += KEYSTORE_FILE;
    // The keystore is read before the environment is consulted, so a missing or refused keystore
    // fails without printing the passphrase warning.
    auto file = read_keystore_file(path);
    if (!file) return Err(std::move(file).error());
    auto unlock = Unlock::from_env();
    if (!unlock) return Err(std::move(unlock).error());
    auto ks = decode(file->view(), *unlock);
    // Both the unlock secret and the file bytes are wiped after decode, whether it succeeded or
    // not.
    unlock->wipe();
    file->wipe();
    return ks;
}

}  // namespace pelun_pos::keys
