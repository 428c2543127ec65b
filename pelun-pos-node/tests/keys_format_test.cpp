// The two keystore formats, checked against an independent sealer/opener built from the layout.
#include <gtest/gtest.h>

#include <functional>

#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/keys.hpp"
#include "pelun-pos-node/tests/keys_test_util.hpp"

namespace {

using namespace pelun_pos::keys;
using keys_test::Bytes;

// m_cost 8 with one lane is the floor the invalid-parameter cases probe (m_cost 7 is refused), and
// it keeps each derivation in these tests cheap.
constexpr KdfParams kFast{8, 1, 1};  // the smallest costs the format allows

// The sizes 3749 and 6341 and the index-derived byte patterns make any shift, swap or cut of a
// field show up. The index 0x01020304 has four distinct bytes, so its little-endian order is
// visible in the plaintext layout.
Keystore sample_keystore() {
    Keystore ks;
    ks.index = 0x01020304;
    ks.pubkey = Bytes(3749);
    for (std::size_t i = 0; i < ks.pubkey.size(); ++i) ks.pubkey[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes sk(6341);
    for (std::size_t i = 0; i < sk.size(); ++i) sk[i] = static_cast<std::uint8_t>(i * 13 + 5);
    ks.secret_key = SecretBytes(sk.data(), sk.size());
    for (int i = 0; i < 32; ++i) ks.randao_seed[i] = static_cast<std::uint8_t>(0xA0 + i);
    return ks;
}

// Rebuilds the plaintext sealed inside PNSKKEY2: a little-endian 32-bit secret-key length, the
// secret key, then the 32-byte seed. For the sample that is 4 + 6341 + 32 = 6377 bytes.
Bytes body_of(const Keystore& ks) {
    Bytes body;
    keys_test::le32(body, static_cast<std::uint32_t>(ks.secret_key.size()));
    body.insert(body.end(), ks.secret_key.data(), ks.secret_key.data() + ks.secret_key.size());
    body.insert(body.end(), ks.randao_seed.begin(), ks.randao_seed.end());
    return body;
}

void expect_same(const Keystore& a, const Keystore& b) {
    EXPECT_EQ(a.index, b.index);
    EXPECT_EQ(a.pubkey, b.pubkey);
    // The sizes are asserted first so memcmp never reads past the shorter key.
    ASSERT_EQ(a.secret_key.size(), b.secret_key.size());
    EXPECT_EQ(0, std::memcmp(a.secret_key.data(), b.secret_key.data(), a.secret_key.size()));
    EXPECT_EQ(a.randao_seed, b.randao_seed);
}

// Builds a passphrase unlock carrying the cheap kFast costs.
Unlock pass(const std::string& p) { return Unlock::with_passphrase(SecretBytes(pelun::view(p)), kFast); }

TEST(KeystoreSealed, IndependentOpenerDecryptsSeal) {
    const Keystore ks = sample_keystore();
    auto sealed = ks.seal(pelun::view("correct horse"), kFast);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message;
    // The opener calls libargon2 and libsodium directly, so success shows that seal follows the
    // byte layout itself rather than merely agreeing with decode.
    auto opened = keys_test::independent_open(*sealed, "correct horse");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->index, ks.index);
    EXPECT_EQ(opened->pubkey, ks.pubkey);
    EXPECT_EQ(opened->body, body_of(ks));
    // The stored costs are the ones given.
    EXPECT_EQ(keys_test::rd32(*sealed, 9), 8u);
    EXPECT_EQ(keys_test::rd32(*sealed, 13), 1u);
    EXPECT_EQ(keys_test::rd32(*sealed, 17), 1u);
    EXPECT_FALSE(keys_test::independent_open(*sealed, "wrong horse").has_value());
}

TEST(KeystoreSealed, LoadOpensIndependentlySealedFile) {
    const Keystore ks = sample_keystore();
    keys_test::SealedFields f;
    // These costs differ from kFast, so load must take them from the header. The salt and nonce
    // are fixed bytes.
    f.m = 16, f.t = 2, f.p = 2;
    f.salt.fill(0x11);
    f.nonce.fill(0x22);
    f.index = ks.index;
    f.pubkey = ks.pubkey;
    const Bytes file = keys_test::independent_seal(f, body_of(ks), "from the opener");

    keys_test::TempDir dir;
    keys_test::write_file(dir.file("validator.key"), file, 0600);
    // With the file variable unset, the passphrase variable becomes the unlock source. The warning
    // it prints to stderr is captured and discarded.
    keys_test::EnvGuard g1("PELUN_KEYSTORE_PASSPHRASE_FILE", std::nullopt);
    keys_test::EnvGuard g2("PELUN_KEYSTORE_PASSPHRASE", "from the opener");
    testing::internal::CaptureStderr();
    auto loaded = Keystore::load(dir.path);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    expect_same(*loaded, ks);
}

TEST(KeystoreSealed, RoundTripAndFreshSaltNonce) {
    const Keystore ks = sample_keystore();
    auto a = ks.seal(pelun::view("pw"), kFast);
    auto b = ks.seal(pelun::view("pw"), kFast);
    ASSERT_TRUE(a.ok() && b.ok());
    // The salt is bytes 21..52 and the nonce 53..76, and the last 64 bytes end in the 16-byte tag.
    // Two seals of the same keystore under the same passphrase differ in all three, so each seal
    // draws a fresh salt and nonce.
    EXPECT_NE(Bytes(a->begin() + 21, a->begin() + 53), Bytes(b->begin() + 21, b->begin() + 53));  // salt
    EXPECT_NE(Bytes(a->begin() + 53, a->begin() + 77), Bytes(b->begin() + 53, b->begin() + 77));  // nonce
    EXPECT_NE(Bytes(a->end() - 64, a->end()), Bytes(b->end() - 64, b->end()));                    // ciphertext
    auto back = Keystore::decode(*a, pass("pw"));
    ASSERT_TRUE(back.ok()) << back.error().message;
    expect_same(*back, ks);
}

// Every header field altered on its own, with the text each alteration must give.
TEST(KeystoreSealed, SealPassesDerivationErrorsThrough) {
    const Keystore ks = sample_keystore();
    // With 4 lanes, a memory cost of 16 is below the eight per lane Argon2id needs, so seal fails
    // with InvalidData. 1048577 is one over the memory cap.
    auto r = ks.seal(pelun::view("pw"), KdfParams{16, 1, 4});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, pelun::IoKind::InvalidData);
    EXPECT_EQ(r.error().message, "keystore KDF parameters are invalid");
    r = ks.seal(pelun::view("pw"), KdfParams{1048577, 1, 1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "keystore KDF memory cost is over this node's cap");
    // An empty passphrase is the key commands' business, not the seal's.
    auto empty = ks.seal({}, kFast);
    ASSERT_TRUE(empty.ok());
    auto back = Keystore::decode(*empty, Unlock::with_passphrase(SecretBytes(), kFast));
    ASSERT_TRUE(back.ok()) << back.error().message;
    expect_same(*back, ks);
}

TEST(KeystoreSealed, AlteredHeaderFields) {
    const Keystore ks = sample_keystore();
    auto sealed_r = ks.seal(pelun::view("pw"), kFast);
    ASSERT_TRUE(sealed_r.ok());
    const Bytes sealed = *sealed_r;
    const std::size_t P = ks.pubkey.size();
    // Every authentication failure gives this one message, so a wrong passphrase cannot be told
    // apart from an altered header or ciphertext.
    const std::string wrong = "cannot open validator.key: wrong passphrase, or the keystore has been modified";
    // Writes v little-endian into b[at..at+3], the inverse of rd32.
    auto set32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> alter;
        std::string text;
    };
    // The offsets follow the layout: magic 0..7, KDF id 8, m/t/p at 9/13/17, salt 21, nonce 53,
    // index 77, public-key length 81, public key from 85, ciphertext length at 85+P, ciphertext
    // from 89+P with the tag last. Out-of-range costs get their own texts, while other valid costs
    // just derive another key. The header through the public key is authenticated, so flipping any
    // of its bytes reads as a wrong passphrase. Lengths over the cap or past the end, and cuts to
    // 7, 8, 9 or 80 bytes, all read as truncated.
    const std::vector<Case> cases = {
        {"magic", [](Bytes& b) { b[7] = '3'; }, "not a pelun-pos keystore"},
        {"kdf id 2", [](Bytes& b) { b[8] = 2; }, "keystore uses a KDF this binary does not implement"},
        {"m_cost over cap", [&](Bytes& b) { set32(b, 9, 2000000); }, "keystore KDF memory cost is over this node's cap"},
        {"t_cost over cap", [&](Bytes& b) { set32(b, 13, 65); }, "keystore KDF time cost is over this node's cap"},
        {"p_cost over cap", [&](Bytes& b) { set32(b, 17, 17); }, "keystore KDF parallelism is over this node's cap"},
        {"p_cost 4, m_cost 16", [&](Bytes& b) { set32(b, 9, 16); set32(b, 17, 4); }, "keystore KDF parameters are invalid"},
        {"t_cost 0", [&](Bytes& b) { set32(b, 13, 0); }, "keystore KDF parameters are invalid"},
        {"p_cost 0", [&](Bytes& b) { set32(b, 17, 0); }, "keystore KDF parameters are invalid"},
        {"m_cost 7", [&](Bytes& b) { set32(b, 9, 7); }, "keystore KDF parameters are invalid"},
        {"m_cost other valid", [&](Bytes& b) { set32(b, 9, 16); }, wrong},
        {"t_cost other valid", [&](Bytes& b) { set32(b, 13, 2); }, wrong},
        {"m_cost and p_cost other valid", [&](Bytes& b) { set32(b, 9, 16); set32(b, 17, 2); }, wrong},
        {"salt", [](Bytes& b) { b[21 + 5] ^= 1; }, wrong},
        {"nonce", [](Bytes& b) { b[53 + 23] ^= 1; }, wrong},
        {"index", [](Bytes& b) { b[77] ^= 1; }, wrong},
        {"public key byte", [](Bytes& b) { b[85 + 100] ^= 1; }, wrong},
        {"ciphertext byte", [&](Bytes& b) { b[89 + P + 3] ^= 1; }, wrong},
        {"tag byte", [](Bytes& b) { b.back() ^= 1; }, wrong},
        {"public key length over cap", [&](Bytes& b) { set32(b, 81, 8388609); }, "truncated keystore"},
        {"public key past the end", [&](Bytes& b) { set32(b, 81, static_cast<std::uint32_t>(b.size())); }, "truncated keystore"},
        {"ciphertext length past the end", [&](Bytes& b) { set32(b, 85 + P, keys_test::rd32(b, 85 + P) + 1); }, "truncated keystore"},
        {"ciphertext length over cap", [&](Bytes& b) { set32(b, 85 + P, 8388609); }, "truncated keystore"},
        {"cut inside the index", [](Bytes& b) { b.resize(80); }, "truncated keystore"},
        {"magic only", [](Bytes& b) { b.resize(8); }, "truncated keystore"},
        {"magic and KDF id only", [](Bytes& b) { b.resize(9); }, "truncated keystore"},
        {"seven bytes", [](Bytes& b) { b.resize(7); }, "truncated keystore"},
        {"trailing byte", [](Bytes& b) { b.push_back(0); }, "trailing bytes in keystore"},
    };
    for (const Case& c : cases) {
        // Each case alters its own copy, so no alteration carries into the next case.
        Bytes b = sealed;
        c.alter(b);
        auto r = Keystore::decode(b, pass("pw"));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message, c.text) << c.name;
        EXPECT_EQ(r.error().kind, pelun::IoKind::InvalidData) << c.name;
    }
    // The passphrase is compared byte for byte: "pW" fails like any other wrong passphrase.
    auto r = Keystore::decode(sealed, pass("pW"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, wrong);
}

TEST(KeystoreSealed, CorruptBodyBehindAValidSeal) {
    const Keystore ks = sample_keystore();
    // The default fields (costs 8/1/1, zero salt and nonce, index 0) give a valid seal, so only
    // the parsing of the decrypted body can fail.
    keys_test::SealedFields f;
    f.pubkey = ks.pubkey;
    const Bytes good = body_of(ks);
    Bytes extra = good;
    extra.push_back(0);
    Bytes short_seed(good.begin(), good.end() - 1);
    Bytes bad_len = good;
    bad_len[0] ^= 0x01;
    Bytes over_cap = good;
    over_cap[3] = 0x01;  // 16 MiB + …
    // The bodies are: one extra byte, the seed one byte short, the length 6341 flipped to 6340, a
    // length with 0x01 in its top byte, and a body too short for its four-byte length. Inside a
    // valid seal all five report "corrupt keystore body", even the extra byte that the outer
    // layout would call trailing.
    for (const Bytes& body : {extra, short_seed, bad_len, over_cap, Bytes{1, 0, 0}}) {
        auto r = Keystore::decode(keys_test::independent_seal(f, body, "pw"), pass("pw"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "corrupt keystore body");
    }
    auto ok = Keystore::decode(keys_test::independent_seal(f, good, "pw"), pass("pw"));
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    // SealedFields leaves the index at 0, so the expected keystore is the sample with index 0.
    expect_same(*ok, [&] {
        Keystore k = sample_keystore();
        k.index = 0;
        return k;
    }());
}

TEST(KeystorePlaintext, LayoutRoundTripAndErrors) {
    const Keystore ks = sample_keystore();
    SecretBytes enc = ks.encode_plaintext();
    // PNSKKEY1 layout with no encryption: magic, index little-endian (0x01020304 as 04 03 02 01),
    // public-key length and key, secret-key length and key, then the 32-byte seed.
    Bytes expect = {'P', 'N', 'S', 'K', 'K', 'E', 'Y', '1', 0x04, 0x03, 0x02, 0x01};
    keys_test::le32(expect, 3749);
    expect.insert(expect.end(), ks.pubkey.begin(), ks.pubkey.end());
    keys_test::le32(expect, 6341);
    expect.insert(expect.end(), ks.secret_key.data(), ks.secret_key.data() + 6341);
    expect.insert(expect.end(), ks.randao_seed.begin(), ks.randao_seed.end());
    ASSERT_EQ(Bytes(enc.data(), enc.data() + enc.size()), expect);

    auto back = Keystore::decode(enc.view(), Unlock::plaintext());
    ASSERT_TRUE(back.ok()) << back.error().message;
    expect_same(*back, ks);

    Bytes trailing = expect;
    trailing.push_back(9);
    Bytes cut(expect.begin(), expect.end() - 1);
    Bytes over = expect;
    // A public-key length over the cap is reported as truncated, just like a file cut short.
    over[12 + 3] = 0x00, over[12 + 2] = 0x80, over[12 + 1] = 0x00, over[12] = 0x01;  // 8,388,609
    // Ten bytes stop inside the index and four stop inside the magic; both report truncation
    // rather than a bad magic.
    Bytes no_index(expect.begin(), expect.begin() + 10);
    const std::vector<std::pair<Bytes, std::string>> bad = {
        {trailing, "trailing bytes in keystore"},
        {cut, "truncated keystore"},
        {over, "truncated keystore"},
        {no_index, "truncated keystore"},
        {Bytes{'P', 'N', 'S', 'K'}, "truncated keystore"},
        {Bytes{'P', 'N', 'S', 'K', 'K', 'E', 'Y', '9', 0, 0, 0, 0}, "not a pelun-pos keystore"},
    };
    for (const auto& [b, text] : bad) {
        auto r = Keystore::decode(b, Unlock::plaintext());
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message, text);
        EXPECT_EQ(r.error().kind, pelun::IoKind::InvalidData);
    }
}

TEST(KeystoreDecode, UnlockKindMustMatchFormat) {
    const Keystore ks = sample_keystore();
    // A plaintext file under a passphrase unlock, or a sealed file under a plaintext unlock, is
    // refused as PermissionDenied rather than decoded.
    auto plain = Keystore::decode(ks.encode_plaintext().view(), pass("pw"));
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().kind, pelun::IoKind::PermissionDenied);
    EXPECT_EQ(plain.error().message,
              "validator.key is a PLAINTEXT (PNSKKEY1) keystore: the hybrid secret key and RANDAO seed are readable "
              "by anyone who can read the file. Re-seal it, or pass --allow-plaintext-keystore / "
              "PELUN_KEYSTORE_ALLOW_PLAINTEXT=1 to load it as-is");
    auto sealed = ks.seal(pelun::view("pw"), kFast);
    ASSERT_TRUE(sealed.ok());
    auto s = Keystore::decode(*sealed, Unlock::plaintext());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, pelun::IoKind::PermissionDenied);
    EXPECT_EQ(s.error().message,
              "validator.key is sealed and no passphrase is configured: set PELUN_KEYSTORE_PASSPHRASE_FILE or "
              "PELUN_KEYSTORE_PASSPHRASE");
}

TEST(KeystoreFormat, DisplayNames) {
    EXPECT_EQ(display(KeystoreFormat::Plaintext), "plaintext (PNSKKEY1)");
    EXPECT_EQ(display(KeystoreFormat::Sealed), "sealed (PNSKKEY2, Argon2id + XChaCha20-Poly1305)");
}

TEST(KdfParams, DefaultsAndDerivationMatchArgon2id) {
    // New seals use a memory cost of 65536, a time cost of 3 and one lane.
    EXPECT_EQ(KdfParams::for_new_seals(), (KdfParams{65536, 3, 1}));
    std::array<std::uint8_t, 32> salt{};
    salt.fill(0x5a);
    Hash32 s;
    std::copy(salt.begin(), salt.end(), s.begin());
    // derive must equal raw argon2id over the same passphrase, costs and 32-byte salt, which also
    // checks that m, t and p reach the right argument slots.
    auto k = KdfParams{16, 2, 2}.derive(pelun::view("passphrase"), s);
    ASSERT_TRUE(k.ok());
    auto expect = keys_test::argon2_key("passphrase", 16, 2, 2, salt.data());
    EXPECT_EQ(Bytes(k->data(), k->data() + 32), Bytes(expect.begin(), expect.end()));
    // The caps are checked in order before anything is derived.
    auto r = KdfParams{2000000, 100, 100}.derive(pelun::view("x"), s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "keystore KDF memory cost is over this node's cap");
    r = KdfParams{1048576, 65, 100}.derive(pelun::view("x"), s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "keystore KDF time cost is over this node's cap");
}

TEST(KeystoreRandao, SeedGenerations) {
    const Keystore ks = sample_keystore();
    Hash32 ctx_a{}, ctx_b{};
    ctx_b[0] = 1;
    // Generation 0 returns the stored seed unchanged, whatever the context.
    EXPECT_EQ(ks.randao_seed_for(ctx_a, 0), ks.randao_seed);
    EXPECT_EQ(ks.randao_seed_for(ctx_b, 0), ks.randao_seed);
    // Generation 1 from its preimage, assembled here byte by byte.
    Bytes pre;
    const std::string domain = "PELUN/PRIVATE-RANDAO-GENERATION/v1";
    // The preimage has no length prefix for the domain, so its exact 34 bytes matter.
    ASSERT_EQ(domain.size(), 34u);
    pre.insert(pre.end(), domain.begin(), domain.end());
    pre.insert(pre.end(), ctx_b.begin(), ctx_b.end());
    keys_test::le32(pre, 1);
    pre.insert(pre.end(), ks.randao_seed.begin(), ks.randao_seed.end());
    pre.insert(pre.end(), ks.secret_key.data(), ks.secret_key.data() + ks.secret_key.size());
    // Generation g is SHA3-256 over domain, context, g as little-endian 32 bits, the stored seed
    // and the secret key, in that order.
    EXPECT_EQ(ks.randao_seed_for(ctx_b, 1), pelun_crypto::sha3_256(pre));
    // A change of generation or of context alone gives a different seed.
    EXPECT_NE(ks.randao_seed_for(ctx_a, 1), ks.randao_seed_for(ctx_a, 2));
    EXPECT_NE(ks.randao_seed_for(ctx_a, 1), ks.randao_seed_for(ctx_b, 1));
}

TEST(KeystoreSign, SignsWithTheHybridKeyAndVerifiersAnswer) {
    // A freshly generated keypair signs a message that the hybrid verifier accepts only for that
    // exact message.
    auto [pk, sk] = pelun_crypto::crypto::generate_keypair();
    Keystore ks;
    ks.pubkey = pk;
    ks.secret_key = std::move(sk);
    Hash32 msg{};
    msg[31] = 7;
    const Bytes sig = ks.sign(msg);
    HybridVerifier hv;
    ProbeVerifier pv;
    EXPECT_TRUE(hv.verify_with_key(pk, msg, sig));
    Hash32 other = msg;
    other[0] ^= 1;
    EXPECT_FALSE(hv.verify_with_key(pk, other, sig));
    // ProbeVerifier returns true here, both for the altered message and for an empty key and
    // signature.
    EXPECT_TRUE(pv.verify_with_key(pk, other, sig));
    EXPECT_TRUE(pv.verify_with_key({}, other, {}));
}

TEST(KeystoreSignDeathTest, RefusedKeyStopsTheProcess) {
    Keystore ks;
    // The hybrid signer refuses a 3-byte secret key, and sign then ends the process with exit code
    // 1 and this text on stderr rather than returning.
    ks.secret_key = SecretBytes(3);
    EXPECT_EXIT(ks.sign(Hash32{}), testing::ExitedWithCode(1),
                "FATAL: hybrid signing over a well-formed keystore key cannot fail");
}

}  // namespace
