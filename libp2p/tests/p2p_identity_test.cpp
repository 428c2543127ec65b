// The identity file: creation, reading back, the tolerant protobuf reader and its refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "libp2p/src/identity_file.hpp"
#include "libp2p/src/peer_id.hpp"

using namespace libp2p;
using pelun::Bytes;
using pelun::from_hex;

namespace {

// The private key of the peer-id specification's test vectors, as hex pieces.
constexpr const char* kSeed = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
constexpr const char* kPub = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// The base58 peer id that every encoding accepted in TolerantReader must yield.
constexpr const char* kPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// Each instance makes a fresh directory and removes it with all its contents when it goes out of
// scope; mkdtemp rewrites the X's in place, so t has to be a writable array rather than a string
// literal.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/p2p-identity-XXXXXX";
        path = ::mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file() const { return path + "/p2p_identity.bin"; }
    // The permission bits are set after writing, so they never depend on the process umask; the
    // warning and unreadable-file tests rely on getting exactly 0644 and 0000.
    void write(const Bytes& b, mode_t mode = 0600) const {
        std::ofstream(file(), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        ::chmod(file().c_str(), mode);
    }
};

TEST(IdentityFile, CreatedWith0600AndReadBack) {
    TempDir d;
    ::umask(022);
    auto a = load_or_create_identity(d.path);
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_TRUE(a->created);
    struct stat st{};
    ASSERT_EQ(::stat(d.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 68 bytes is a four-byte prefix followed by 64 bytes of key data; the last 32 of those, from
    // offset 36, are the public key, as the comparison below checks.
    EXPECT_EQ(st.st_size, 68);
    std::ifstream f(d.file(), std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(pelun::to_hex(Bytes(b.begin(), b.begin() + 4)), "08011240");
    EXPECT_EQ(Bytes(b.begin() + 36, b.end()), Bytes(a->key.public_bytes().begin(), a->key.public_bytes().end()));
    // The second call finds the file: created is false, the 0600 mode draws no warning, and the
    // key gives the same peer id.
    auto again = load_or_create_identity(d.path);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->created);
    EXPECT_FALSE(again->warning.has_value());
    EXPECT_EQ(PeerId::from_public_key(again->key.public_key()), PeerId::from_public_key(a->key.public_key()));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path), {}), 1);
}

TEST(IdentityFile, TolerantReader) {
    // Each encoding departs from the written layout in a way the reader must accept; all of them
    // must give the same peer id, kPeer.
    struct Case { const char* name; std::string hex; } cases[] = {
        {"as written", std::string("08011240") + kSeed + kPub},
        {"fields swapped", std::string("1240") + kSeed + kPub + "0801"},
        {"repeated type, last wins", std::string("0800") + "0801" + "1240" + kSeed + kPub},
        {"repeated data, last wins", std::string("08011203000102") + "1240" + kSeed + kPub},
        {"unknown field skipped", std::string("08011240") + kSeed + kPub + "1a03616263" + "2001"},
        {"type as a padded varint", std::string("088100") + "1240" + kSeed + kPub},
    };
    // A fresh directory per case, so a file left by an earlier case is never read.
    for (const auto& c : cases) {
        TempDir d;
        d.write(*from_hex(c.hex));
        auto r = load_or_create_identity(d.path);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        EXPECT_EQ(PeerId::from_public_key(r->key.public_key()).to_base58(), kPeer) << c.name;
    }
}

TEST(IdentityFile, Refusals) {
    // A valid public key from another seed, so this case fails on the mismatch and not on point
    // decoding.
    auto other = Ed25519Keypair::from_seed(Bytes(32, 1)).public_bytes();
    std::string bad_pub = pelun::to_hex(pelun::ByteView(other.data(), other.size()));
    // reason only has to appear somewhere in the error message; every message must also start with
    // "p2p identity: " and have kind InvalidData.
    struct Case { const char* name; std::string hex; const char* reason; } cases[] = {
        {"empty file (type absent reads as RSA)", "", "unsupported key type RSA"},
        {"RSA", std::string("08001240") + kSeed + kPub, "unsupported key type RSA"},
        {"Secp256k1", "08021220" + std::string(kSeed), "unsupported key type Secp256k1"},
        {"ECDSA", "08031220" + std::string(kSeed), "unsupported key type ECDSA"},
        {"type 4 reads as RSA", std::string("08041240") + kSeed + kPub, "unsupported key type RSA"},
        {"32-byte key data", "08011220" + std::string(kSeed), "must be 64 bytes"},
        {"no key data", "0801", "must be 64 bytes"},
        {"public half of another key", std::string("08011240") + kSeed + bad_pub, "does not match"},
        {"public half not a point", std::string("08011240") + kSeed + std::string(64, 'f'), "not a valid point"},
        {"truncated protobuf", std::string("08011240") + kSeed, "malformed"},
    };
    for (const auto& c : cases) {
        TempDir d;
        // Kept so the file can be compared afterwards, which shows a refusal neither rewrites it
        // nor replaces it with a new key.
        Bytes b = *from_hex(c.hex);
        d.write(b);
        auto r = load_or_create_identity(d.path);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, pelun::IoKind::InvalidData) << c.name;
        // rfind starting at position 0 can only match at the very start, so this is a prefix test.
        EXPECT_EQ(r.error().message.rfind("p2p identity: ", 0), 0u) << c.name;
        EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << c.name << ": " << r.error().message;
        // The refused file is left as it was.
        std::ifstream f(d.file(), std::ios::binary);
        EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(f)), {}), b) << c.name;
    }
}

TEST(IdentityFile, ReadableByOthersDrawsAWarning) {
    TempDir d;
    // A file readable by others still loads; the warning must name the mode it found.
    d.write(*from_hex(std::string("08011240") + kSeed + kPub), 0644);
    auto r = load_or_create_identity(d.path);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->warning.has_value());
    EXPECT_NE(r->warning->find("0644"), std::string::npos);
}

TEST(IdentityFile, UnreadableFileIsAnError) {
    // Root ignores permission bits, so the 0000 file would be read and the expectation below would
    // not hold.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempDir d;
    d.write(*from_hex(std::string("08011240") + kSeed + kPub), 0000);
    auto r = load_or_create_identity(d.path);
    // A file that exists but cannot be read makes the call fail with PermissionDenied instead of
    // producing a key.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, pelun::IoKind::PermissionDenied);
}

}  // namespace
