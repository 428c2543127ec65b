// Unlocking from the environment, secret-file permissions and passphrase input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <chrono>
#include <thread>

#include "pelun-pos-node/src/keys.hpp"
#include "pelun-pos-node/tests/keys_test_util.hpp"

namespace {

using namespace pelun_pos::keys;
using keys_test::Bytes;
using keys_test::EnvGuard;
using keys_test::TempDir;
using pelun::IoKind;

// The exact error returned when neither passphrase source nor any plaintext switch is set.
const std::string kNoPassphrase =
    "no keystore passphrase configured: set PELUN_KEYSTORE_PASSPHRASE_FILE (preferred) or "
    "PELUN_KEYSTORE_PASSPHRASE. To keep the key in PLAINTEXT on disk anyway — devnet only — pass "
    "--allow-plaintext-keystore or set PELUN_KEYSTORE_ALLOW_PLAINTEXT=1";

// The warning names this process's /proc entry, so the expected text is built from getpid.
std::string warning_text() {
    return "WARNING: the keystore passphrase is being read from the PELUN_KEYSTORE_PASSPHRASE environment variable. "
           "It is visible in /proc/" +
           std::to_string(::getpid()) +
           "/environ for the lifetime of this process and in the shell history that set it. Prefer "
           "PELUN_KEYSTORE_PASSPHRASE_FILE=<0600 file> (systemd: LoadCredential=) or `pelun-pos keys seal` with "
           "--passphrase-file / an interactive tty.\n";
}

// Wraps a file-variable failure in the text that says the node will not fall back to observer
// mode.
std::string cannot_read(const std::string& path, const std::string& why) {
    return "PELUN_KEYSTORE_PASSPHRASE_FILE=" + path + " cannot be read (" + why +
           "). This node has a keystore it cannot open; it will NOT fall back to observer mode";
}

// Views the secret's bytes as text so passphrases can be compared with string literals.
std::string as_text(const SecretBytes& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// The unlock decision over its four inputs, with the exact outcome of each row.
TEST(UnlockFromEnv, Matrix) {
    TempDir dir;
    const std::string good = dir.file("pass"), crlf = dir.file("crlf"), ends = dir.file("ends"),
                      loose = dir.file("loose"), bad_utf8 = dir.file("bad"), missing = dir.file("missing");
    keys_test::write_file(good, std::string("file secret\n"), 0600);
    keys_test::write_file(crlf, std::string("file secret\r\n"), 0400);
    keys_test::write_file(ends, std::string("\r\n\n\r"), 0600);
    keys_test::write_file(loose, std::string("file secret\n"), 0640);
    keys_test::write_file(bad_utf8, Bytes{'a', 0xff, '\n'}, 0600);
    using O = std::optional<std::string>;
    const O none;
    struct Row {
        O file, pass, allow;
        bool opt_in;
        // Outcome: a passphrase, plaintext, or an error kind and text.
        O expect_pass;
        bool expect_plain;
        IoKind err_kind;
        std::string err;
        bool warns;
    };
    // P, PL and E build the outcome half of a row. row then fills in the four inputs and whether a
    // warning is expected.
    const auto P = [](std::string p) { return Row{{}, {}, {}, false, p, false, IoKind::Other, "", false}; };
    const auto PL = Row{{}, {}, {}, false, {}, true, IoKind::Other, "", false};
    const auto E = [](IoKind k, std::string t) { return Row{{}, {}, {}, false, {}, false, k, t, false}; };
    auto row = [](Row r, O file, O pass, O allow, bool opt_in, bool warns) {
        r.file = file, r.pass = pass, r.allow = allow, r.opt_in = opt_in, r.warns = warns;
        return r;
    };
    // The file variable beats the passphrase variable, which beats the plaintext switches. An
    // empty passphrase variable counts as unset. ALLOW_PLAINTEXT accepts only "1", "yes" and
    // "true", case sensitive. A 0600 or 0400 file is used with its trailing CR/LF removed. A bad
    // file is an error and never falls through to the other sources.
    const std::vector<Row> rows = {
        // Nothing configured.
        row(E(IoKind::PermissionDenied, kNoPassphrase), none, none, none, false, false),
        row(E(IoKind::PermissionDenied, kNoPassphrase), none, "", none, false, false),
        // Plaintext switches.
        row(PL, none, none, none, true, false),
        row(PL, none, none, "1", false, false),
        row(PL, none, none, "yes", false, false),
        row(PL, none, none, "true", false, false),
        row(E(IoKind::PermissionDenied, kNoPassphrase), none, none, "TRUE", false, false),
        row(E(IoKind::PermissionDenied, kNoPassphrase), none, none, "0", false, false),
        row(E(IoKind::PermissionDenied, kNoPassphrase), none, none, "", false, false),
        row(PL, none, "", "1", false, false),
        // The passphrase variable wins over the plaintext switches and warns.
        row(P("env secret"), none, "env secret", none, false, true),
        row(P("env secret"), none, "env secret", "1", true, true),
        // The file variable wins over everything, and never warns.
        row(P("file secret"), good, "env secret", "1", true, false),
        row(P("file secret"), good, none, none, false, false),
        row(P("file secret"), crlf, none, none, false, false),
        row(E(IoKind::InvalidInput, "PELUN_KEYSTORE_PASSPHRASE_FILE is empty"), ends, none, none, false, false),
        row(E(IoKind::InvalidData, "PELUN_KEYSTORE_PASSPHRASE_FILE is not valid UTF-8"), bad_utf8, none, none, false,
            false),
        row(E(IoKind::PermissionDenied, cannot_read(missing, "No such file or directory")), missing, "env secret", "1",
            true, false),
        row(E(IoKind::PermissionDenied,
              cannot_read(loose, "passphrase file " + loose +
                                     " is mode 0640: readable by group or others; refusing (chmod 0600 it)")),
            loose, "env secret", "1", true, false),
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE("row " + std::to_string(i));
        // The guards live for one iteration, so each row starts from its own environment and the
        // outer one comes back afterwards.
        EnvGuard g1("PELUN_KEYSTORE_PASSPHRASE_FILE", r.file);
        EnvGuard g2("PELUN_KEYSTORE_PASSPHRASE", r.pass);
        EnvGuard g3("PELUN_KEYSTORE_ALLOW_PLAINTEXT", r.allow);
        // PLAINTEXT_OPT_IN is process-wide. It is cleared before any expectation runs, so a
        // failing row cannot leave it set for later rows or tests.
        PLAINTEXT_OPT_IN.store(r.opt_in);
        testing::internal::CaptureStderr();
        auto u = Unlock::from_env();
        const std::string err = testing::internal::GetCapturedStderr();
        PLAINTEXT_OPT_IN.store(false);
        EXPECT_EQ(err, r.warns ? warning_text() : "");
        if (r.expect_pass) {
            ASSERT_TRUE(u.ok()) << u.error().message;
            EXPECT_EQ(u->kind, Unlock::Kind::Passphrase);
            EXPECT_EQ(as_text(u->passphrase), *r.expect_pass);
            // A passphrase unlock carries the costs used for new seals.
            EXPECT_EQ(u->params, KdfParams::for_new_seals());
        } else if (r.expect_plain) {
            ASSERT_TRUE(u.ok()) << u.error().message;
            EXPECT_EQ(u->kind, Unlock::Kind::Plaintext);
        } else {
            ASSERT_FALSE(u.ok());
            EXPECT_EQ(u.error().kind, r.err_kind);
            EXPECT_EQ(u.error().message, r.err);
        }
    }
}

TEST(UnlockFromEnv, NonUtf8PassphraseVariableCountsAsUnset) {
    EnvGuard g1("PELUN_KEYSTORE_PASSPHRASE_FILE", std::nullopt);
    // Bytes that are not valid UTF-8 in the passphrase variable count as unset: no warning is
    // printed and the no-passphrase error is returned.
    EnvGuard g2("PELUN_KEYSTORE_PASSPHRASE", std::string("\xff\xfe"));
    EnvGuard g3("PELUN_KEYSTORE_ALLOW_PLAINTEXT", std::nullopt);
    testing::internal::CaptureStderr();
    auto u = Unlock::from_env();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message, kNoPassphrase);
}

TEST(UnlockFromEnv, UnreadablePathShownWithReplacementCharacters) {
    // Each invalid sequence in the path appears as a replacement character in the message, while
    // the path itself still fails as missing.
    EnvGuard g1("PELUN_KEYSTORE_PASSPHRASE_FILE", std::string("/nonexistent/\xff\xe2\x82-x"));
    auto u = Unlock::from_env();
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message,
              cannot_read("/nonexistent/\xEF\xBF\xBD\xEF\xBF\xBD-x", "No such file or directory"));
}

TEST(SecretFiles, KeystoreModeChecks) {
    TempDir dir;
    const std::string path = dir.file("validator.key");
    // Owner-only modes 0600 and 0400 are both accepted.
    for (mode_t mode : {0600, 0400}) {
        keys_test::write_file(path, std::string("abc"), mode);
        auto r = read_keystore_file(path);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(as_text(*r), "abc");
    }
    // Any permission bit for group or others is refused, execute included (0610, 0601), and the
    // mode is shown as four octal digits.
    for (auto [mode, shown] : {std::pair{0640, "0640"}, {0604, "0604"}, {0610, "0610"}, {0601, "0601"}}) {
        keys_test::write_file(path, std::string("abc"), static_cast<mode_t>(mode));
        auto r = read_keystore_file(path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, IoKind::PermissionDenied);
        EXPECT_EQ(r.error().message, path + " is mode " + shown +
                                         ": readable by group or others. A keystore is loaded only at mode 0600 — "
                                         "run `chmod 0600 " +
                                         path + "` after confirming who could have read it (audit round 3)");
    }
}

TEST(SecretFiles, MissingFileAndDanglingLinkDiffer) {
    TempDir dir;
    auto missing = read_keystore_file(dir.file("validator.key"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, IoKind::NotFound);

    // A link whose target does not exist yet.
    ASSERT_EQ(0, ::symlink(dir.file("gone").c_str(), dir.file("validator.key").c_str()));
    auto dangling = read_keystore_file(dir.file("validator.key"));
    ASSERT_FALSE(dangling.ok());
    // A dangling link must not give NotFound, which would make the keystore look absent.
    EXPECT_NE(dangling.error().kind, IoKind::NotFound);
    EXPECT_EQ(dangling.error().message, dir.file("validator.key") +
                                            " is a symbolic link to a missing file; refusing to treat the keystore "
                                            "as absent");

    // A link to a 0600 file is followed; the target's mode is what counts.
    keys_test::write_file(dir.file("gone"), std::string("k"), 0600);
    // Once the target exists at 0600, the link is followed and the read succeeds; loosening only
    // the target to 0644 makes it fail again.
    EXPECT_TRUE(read_keystore_file(dir.file("validator.key")).ok());
    ::chmod(dir.file("gone").c_str(), 0644);
    EXPECT_FALSE(read_keystore_file(dir.file("validator.key")).ok());
}

TEST(SecretFiles, PassphraseFile) {
    TempDir dir;
    const std::string path = dir.file("pass");
    // All trailing CR and LF bytes are stripped, not just a single line ending.
    keys_test::write_file(path, std::string("hunter2\r\n\r\n"), 0600);
    auto r = read_passphrase_file(path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(as_text(*r), "hunter2");
    // A file holding only a newline is empty after stripping, which is InvalidInput.
    keys_test::write_file(path, std::string("\n"), 0600);
    r = read_passphrase_file(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(r.error().message, "passphrase file is empty");
    keys_test::write_file(path, Bytes{0xc3, 0x28}, 0600);
    r = read_passphrase_file(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoKind::InvalidData);
    EXPECT_EQ(r.error().message, "passphrase file is not valid UTF-8");
    // 0620 grants group write only and is still refused.
    keys_test::write_file(path, std::string("x"), 0620);
    r = read_passphrase_file(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoKind::PermissionDenied);
    EXPECT_EQ(r.error().message,
              "passphrase file " + path + " is mode 0620: readable by group or others; refusing (chmod 0600 it)");
}

TEST(SecretFiles, WriteCreatesPrivateFileOnce) {
    TempDir dir;
    const std::string path = dir.file("validator.key");
    ::umask(0);
    auto w = write_secret_file(path, pelun::view("secret"));
    ::umask(022);
    ASSERT_TRUE(w.ok()) << w.error().message;
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A second write to the same path fails with AlreadyExists and leaves the first content in
    // place.
    auto again = write_secret_file(path, pelun::view("other"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, IoKind::AlreadyExists);
    EXPECT_EQ(as_text(*read_keystore_file(path)), "secret");
}

TEST(KeystoreLoad, UnlockDecidesAndErrorsPassThrough) {
    TempDir dir;
    Keystore ks;
    ks.index = 3;
    // Arbitrary sizes and zeroed key bytes decode, since the plaintext layout is only
    // length-prefixed.
    ks.pubkey = Bytes(10, 1);
    ks.secret_key = SecretBytes(12);
    SecretBytes plain = ks.encode_plaintext();
    // write_secret_file leaves the file at 0600, so load reaches the unlock decision.
    ASSERT_TRUE(write_secret_file(dir.file("validator.key"), plain.view()).ok());
    EnvGuard g1("PELUN_KEYSTORE_PASSPHRASE_FILE", std::nullopt);
    EnvGuard g2("PELUN_KEYSTORE_PASSPHRASE", std::nullopt);
    {
        EnvGuard g3("PELUN_KEYSTORE_ALLOW_PLAINTEXT", std::nullopt);
        // With no unlock source configured, load fails with the no-passphrase error even though
        // the file is plaintext.
        auto r = Keystore::load(dir.path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, kNoPassphrase);
    }
    // "yes" is one of the accepted plaintext switches, so the plaintext file now loads.
    EnvGuard g3("PELUN_KEYSTORE_ALLOW_PLAINTEXT", "yes");
    auto r = Keystore::load(dir.path);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->index, 3u);
    ::chmod(dir.file("validator.key").c_str(), 0640);
    // Loosening the mode makes load fail even though plaintext is allowed.
    r = Keystore::load(dir.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoKind::PermissionDenied);
    // load takes a directory; a nonexistent one gives NotFound.
    auto none = Keystore::load(dir.file("nothing-here"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, IoKind::NotFound);
}

// Runs f with standard input replaced by fd.
template <class F>
auto with_stdin(int fd, F f) {
    // The real stdin is saved with dup and put back after f returns, so only f's reads see fd.
    int saved = ::dup(STDIN_FILENO);
    ::dup2(fd, STDIN_FILENO);
    auto r = f();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    return r;
}

TEST(PassphraseTty, RefusedWithoutTerminal) {
    // /dev/null is not a terminal, so the reader refuses before prompting.
    int devnull = ::open("/dev/null", O_RDONLY);
    auto r = with_stdin(devnull, [] { return read_passphrase_from_tty("Passphrase: "); });
    ::close(devnull);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoKind::Unsupported);
    EXPECT_EQ(r.error().message, "stdin is not a terminal; supply the passphrase with --passphrase-file <0600 file>");
}

// A pseudo-terminal stands in for the operator: input is typed once echo is off, and the
// settings must be back afterwards, on success and on failure alike.
TEST(PassphraseTty, EchoOffWhileReadingAndRestoredAfter) {
    struct Case {
        std::string typed;
        bool ok;
        std::string result;
    };
    // The cases are: a CRLF line stripped to the passphrase, a bare newline giving an empty
    // passphrase, and a byte that is not valid UTF-8.
    for (const Case& c : {Case{"tty secret\r\n", true, "tty secret"}, Case{"\n", false, "empty passphrase"},
                          Case{"\xff\n", false, "stream did not contain valid UTF-8"}}) {
        int master = -1, slave = -1;
        // The master end is the typist's keyboard; the slave end is the terminal the reader gets
        // as stdin.
        ASSERT_EQ(0, ::openpty(&master, &slave, nullptr, nullptr, nullptr));
        struct termios before {};
        ASSERT_EQ(0, ::tcgetattr(slave, &before));
        // Echo starts on, so seeing it off later proves the reader turned it off.
        ASSERT_TRUE(before.c_lflag & ECHO);
        // The typist waits for echo to go off however long that takes on a loaded machine; the
        // deadline only stops a broken reader from hanging the test (it then sees the echo).
        std::thread typist([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < give_up) {
                struct termios now {};
                ::tcgetattr(slave, &now);
                if (!(now.c_lflag & ECHO)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            (void)!::write(master, c.typed.data(), c.typed.size());
        });
        testing::internal::CaptureStderr();
        // The reader blocks on the slave until the typist writes its line.
        auto r = with_stdin(slave, [] { return read_passphrase_from_tty("Passphrase: "); });
        const std::string err = testing::internal::GetCapturedStderr();
        // The join comes before the checks so the typist's write has finished and its thread is
        // gone.
        typist.join();
        // The prompt and a closing newline go to stderr.
        EXPECT_EQ(err, "Passphrase: \n");
        struct termios after {};
        ASSERT_EQ(0, ::tcgetattr(slave, &after));
        // Echo must be restored in all three cases, the failing ones included.
        EXPECT_TRUE(after.c_lflag & ECHO);
        // Nothing typed was echoed back to the terminal.
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        char echo[64];
        // With O_NONBLOCK and nothing echoed, read returns -1 at once, so n <= 0 means no typed
        // byte came back to the terminal.
        ssize_t n = ::read(master, echo, sizeof echo);
        EXPECT_LE(n, 0);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(as_text(*r), c.result);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, c.result);
        }
        ::close(master);
        ::close(slave);
    }
}

}  // namespace
