// `keys seal` run as a separate process over a keystore that `keygen` wrote; the sealed file is
// opened by the keystore tests' independent opener (libargon2 and libsodium called directly from
// the file layout), never by the code under test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "pelun-pos-node/tests/keys_test_util.hpp"

namespace {

using keys_test::Bytes;

const std::string BIN = std::string(PELUN_BIN_DIR) + "/pelun-pos";

Bytes read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs the binary with the arguments (paths from mkdtemp need no quoting); its exit status.
int run(const std::string& args) {
    int rc = std::system((BIN + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct Plain {
    std::uint32_t index = 0;
    Bytes pubkey, secret, seed;
};

// The "PNSKKEY1" layout, field by field.
Plain parse_plaintext(const Bytes& f) {
    Plain p;
    EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "PNSKKEY1");
    p.index = keys_test::rd32(f, 8);
    const std::uint32_t n = keys_test::rd32(f, 12);
    p.pubkey.assign(f.begin() + 16, f.begin() + 16 + n);
    const std::uint32_t s = keys_test::rd32(f, 16 + n);
    p.secret.assign(f.begin() + 20 + n, f.begin() + 20 + n + s);
    p.seed.assign(f.begin() + 20 + n + s, f.end());
    return p;
}

TEST(KeysSealProcess, SealedFileOpensIndependentlyToTheSameKey) {
    ASSERT_EQ(::access(BIN.c_str(), X_OK), 0) << BIN << " is not built";
    keys_test::TempDir dir;
    keys_test::EnvGuard g1("PELUN_KEYSTORE_PASSPHRASE_FILE", std::nullopt);
    keys_test::EnvGuard g2("PELUN_KEYSTORE_PASSPHRASE", std::nullopt);
    keys_test::EnvGuard g3("PELUN_KEYSTORE_ALLOW_PLAINTEXT", "1");

    const std::string data = dir.file("data");
    ASSERT_EQ(run("keygen --dir " + data + " --index 77"), 0);
    const Plain plain = parse_plaintext(read_all(data + "/validator.key"));
    ASSERT_EQ(plain.seed.size(), 32u);

    const std::string passphrase = "seal me with twelve or more";
    keys_test::write_file(dir.file("pass"), passphrase + "\n", 0600);
    ASSERT_EQ(run("keys seal --dir " + data + " --passphrase-file " + dir.file("pass")), 0);

    const Bytes sealed = read_all(data + "/validator.key");
    auto opened = keys_test::independent_open(sealed, passphrase);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->index, 77u);
    EXPECT_EQ(opened->pubkey, plain.pubkey);
    // Sealed body: S, the secret key, the seed.
    ASSERT_EQ(opened->body.size(), 4 + plain.secret.size() + 32);
    EXPECT_EQ(keys_test::rd32(opened->body, 0), plain.secret.size());
    EXPECT_EQ(Bytes(opened->body.begin() + 4, opened->body.end() - 32), plain.secret);
    EXPECT_EQ(Bytes(opened->body.end() - 32, opened->body.end()), plain.seed);
    // The costs every new seal carries.
    EXPECT_EQ(keys_test::rd32(sealed, 9), 65536u);
    EXPECT_EQ(keys_test::rd32(sealed, 13), 3u);
    EXPECT_EQ(keys_test::rd32(sealed, 17), 1u);
    EXPECT_FALSE(keys_test::independent_open(sealed, passphrase + "x").has_value());
}

}  // namespace
