// Slashing protection: the two file formats laid out by hand, corruption and binding refusals, the
// refusal order of the guards, the durable commit before any signature, and crashes.
#include <gtest/gtest.h>

#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/store/slashprot.hpp"
#include "store_test_util.hpp"

using namespace testutil;
using namespace pelun_pos::slashprot;
using pelun::Hash32;
using pelun_pos_committee::attestation::AttestationData;

namespace {

// All bits set: the record holds this value for a watermark that is unset, as the observer test
// shows, where an empty attestation slot is written as NONE.
constexpr std::uint64_t NONE = ~0ull;

// Every byte is v except the first four, which are v, v+1, v+2, v+3; the expected messages show
// h32(0x11) as 11121314, so the printed prefix differs from a plain fill.
Hash32 h32(std::uint8_t v) {
    Hash32 h;
    h.fill(v);
    h[0] = v;
    h[1] = static_cast<std::uint8_t>(v + 1);
    h[2] = static_cast<std::uint8_t>(v + 2);
    h[3] = static_cast<std::uint8_t>(v + 3);
    return h;
}
// The binding a validator node opens with in most tests; h32(0x55) and h32(0x66) stand for the
// other key and network.
const Binding kMine{h32(0x11), h32(0x22)};

// A record exactly as the file layout table has it.
Bytes record(std::optional<Binding> b, std::uint64_t prop, std::uint64_t att, std::uint64_t src, std::uint64_t tgt) {
    // Layout: eight-byte magic, u32 version, the proposal, attestation, source and target marks as
    // u64, then for the bound form the key hash and network, then a 32-byte SHAKE256 checksum over
    // all before it. Unbound this is 8+4+32+32 = 76 bytes; bound, 76+64 = 140.
    Bytes r = pelun::to_bytes(b ? "PNSKSLP2" : "PNSKSLP1");
    pelun::put_u32(r, b ? 2 : 1);
    for (auto v : {prop, att, src, tgt}) pelun::put_u64(r, v);
    if (b) {
        r.insert(r.end(), b->key_hash.begin(), b->key_hash.end());
        r.insert(r.end(), b->network.begin(), b->network.end());
    }
    Bytes c = pelun_crypto::shake256(r, 32);
    r.insert(r.end(), c.begin(), c.end());
    return r;
}

// A signer that signs nothing: it returns the secret key's bytes followed by the message, so a
// test can check what was signed. It counts its calls and runs on_sign first, so a test can see
// the state at signing time.
struct Signing {
    int calls = 0;
    std::function<void()> on_sign;
    Signer signer() {
        return [this](ByteView sk, const Hash32& m) -> Result<Bytes, std::string> {
            ++calls;
            if (on_sign) on_sign();
            Bytes sig(sk.begin(), sk.end());
            sig.insert(sig.end(), m.begin(), m.end());
            return sig;
        };
    }
};

// A key for the fake signer only; the real scheme never sees it.
const Bytes kKey = {0x7E, 0x3A, 0x01, 0x00, 0x99};

// Head root and validator index are fixed, so two votes differ only in slot, source and target.
AttestationData vote(std::uint64_t slot, std::uint64_t source, std::uint64_t target) {
    AttestationData d;
    d.slot = slot;
    d.source_epoch = source;
    d.target_epoch = target;
    d.head_root = h32(0x33);
    d.validator_index = 4;
    return d;
}

// The exact message the store gives for any file it cannot read as a record, whatever the expected
// binding.
std::string corrupt_text(const std::string& path) {
    return path + " is corrupt. This node cannot prove which duties it has already signed, so it will not sign. "
                  "Restore the file from the box's backup (deleting it re-arms double-signing).";
}

}  // namespace

// One Refusal reused for each kind with asked 7 and last 9. For NotDurable, the text ends with the
// I/O error's message.
TEST(SlashProt, RefusalTexts) {
    Refusal r;
    struct Case {
        Refusal::Kind kind;
        const char* text;
    } cases[] = {
        {Refusal::Kind::Proposal, "slashing protection: refusing to propose for slot 7; slot 9 is already signed (a second block here is a proposer offence)"},
        {Refusal::Kind::AttestSlot, "slashing protection: refusing to attest at slot 7; slot 9 is already signed"},
        {Refusal::Kind::TargetEpoch, "slashing protection: refusing to attest to target epoch 7; target epoch 9 is already signed (double vote)"},
        {Refusal::Kind::SourceEpoch, "slashing protection: refusing to attest from source epoch 7; source epoch 9 is already signed (surround vote)"},
    };
    for (const auto& c : cases) {
        r.kind = c.kind;
        r.asked = 7;
        r.last = 9;
        EXPECT_EQ(r.to_string(), c.text);
    }
    r.kind = Refusal::Kind::NotDurable;
    r.io = pelun::IoError{pelun::IoKind::Other, "disk gone"};
    EXPECT_EQ(r.to_string(), "slashing protection: refusing to sign because the watermark could not be made durable: disk gone");
}

TEST(SlashProt, FreshValidatorWritesABoundRecordOnFirstVote) {
    TempDir d;
    // A directory two levels under the temp dir that does not exist yet.
    const std::string dir = d.file("a/b");  // created with its parents
    Signing s;
    auto p = SlashingProtection::open_with(dir, kMine, pelun_pos::env::posix_env(), s.signer());
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(p->watermarks(), SlashingWatermarks{});
    EXPECT_FALSE(exists(dir + "/slashing_protection.bin"));  // nothing written at open
    // The first guarded vote commits a record bound to kMine before signing. No proposal has been
    // signed, so that mark is written as NONE.
    auto sig = p->guard_attestation(vote(10, 3, 4), kKey);
    ASSERT_TRUE(sig.ok());
    const Hash32 root = vote(10, 3, 4).signing_root();
    Bytes want_sig = kKey;
    want_sig.insert(want_sig.end(), root.begin(), root.end());
    EXPECT_EQ(*sig, want_sig);
    EXPECT_EQ(read_bytes(dir + "/slashing_protection.bin"), record(kMine, NONE, 10, 3, 4));
    EXPECT_FALSE(exists(dir + "/slashing_protection.bin.tmp"));
}

// Opened with no binding, as an observer, and the default env and signer.
TEST(SlashProt, ObserverNeverWritesAndKeepsRecordsUnbound) {
    TempDir d;
    auto p = SlashingProtection::open_with(d.path, std::nullopt);
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p->binding().has_value());
    EXPECT_FALSE(exists(d.file("slashing_protection.bin")));
    // A commit without a binding writes the unbound form.
    ASSERT_TRUE(p->commit(SlashingWatermarks{5, std::nullopt, 1, 2}).ok());
    EXPECT_EQ(read_bytes(d.file("slashing_protection.bin")), record(std::nullopt, 5, NONE, 1, 2));
}

// A 76-byte unbound record. A validator opening it keeps its marks, prints a notice once, and
// leaves the file as it is until the next commit writes the 140-byte bound form.
TEST(SlashProt, LegacyUnboundRecordIsBoundAtNextWrite) {
    TempDir d;
    write_bytes(d.file("slashing_protection.bin"), record(std::nullopt, 8, 20, 2, 3));
    Signing s;
    testing::internal::CaptureStdout();
    auto p = SlashingProtection::open_with(d.path, kMine, pelun_pos::env::posix_env(), s.signer());
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(out, "slashing protection: " + d.file("slashing_protection.bin") +
                       " is a legacy unbound record; it will be bound to validator key 11121314 / network "
                       "22232425 on its next write\n");
    EXPECT_EQ(p->watermarks(), (SlashingWatermarks{8, 20, 2, 3}));
    EXPECT_EQ(read_bytes(d.file("slashing_protection.bin")).size(), 76u);  // not rewritten at open
    // Slot 21 and target 4 pass the marks 20 and 3; source 2 equals the stored source. The
    // proposal mark 8 is carried over unchanged.
    ASSERT_TRUE(p->guard_attestation(vote(21, 2, 4), kKey).ok());
    EXPECT_EQ(read_bytes(d.file("slashing_protection.bin")), record(kMine, 8, 21, 2, 4));

    // An observer opening a legacy record prints nothing.
    TempDir o;
    write_bytes(o.file("slashing_protection.bin"), record(std::nullopt, 8, 20, 2, 3));
    testing::internal::CaptureStdout();
    auto q = SlashingProtection::open_with(o.path, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(q.ok());
    EXPECT_FALSE(q->binding().has_value());
}

// Every single-bit flip in both forms, a byte short, a byte long, empty and oversized files must
// each fail to open, both for a validator and for an observer.
TEST(SlashProt, AnyFlippedByteOrWrongShapeIsCorrupt) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (std::optional<Binding> b : {std::optional<Binding>(kMine), std::optional<Binding>()}) {
        const Bytes good = record(b, 1, 2, 3, 4);
        for (std::size_t i = 0; i < good.size(); ++i) {
            Bytes f = good;
            f[i] ^= 0x01;
            files.push_back({"flip " + std::to_string(i), f});
        }
        files.push_back({"short", Bytes(good.begin(), good.end() - 1)});
        Bytes longer = good;
        longer.push_back(0);
        files.push_back({"long", longer});
    }
    // Right checksum over a wrong version or a magic of the other length.
    auto resum = [](Bytes r) {
        r.resize(r.size() - 32);
        Bytes c = pelun_crypto::shake256(r, 32);
        r.insert(r.end(), c.begin(), c.end());
        return r;
    };
    Bytes v3 = record(kMine, 1, 2, 3, 4);
    // Byte 8 is the first byte of the version field, right after the eight-byte magic.
    v3[8] = 3;
    files.push_back({"version 3", resum(v3)});
    Bytes swapped = record(kMine, 1, 2, 3, 4);
    // Byte 7 is the magic's last character; the length stays that of the bound form.
    swapped[7] = '1';
    files.push_back({"bound length with magic 1", resum(swapped)});
    Bytes unb = record(std::nullopt, 1, 2, 3, 4);
    unb[7] = '2';
    unb[8] = 2;
    files.push_back({"unbound length with magic 2", resum(unb)});
    files.push_back({"empty", Bytes{}});
    files.push_back({"huge", Bytes(100000, 0)});
    for (const auto& [name, bytes] : files) {
        TempDir d;
        write_bytes(d.file("slashing_protection.bin"), bytes);
        for (std::optional<Binding> expected : {std::optional<Binding>(kMine), std::optional<Binding>()}) {
            auto p = SlashingProtection::open_with(d.path, expected);
            ASSERT_FALSE(p.ok()) << name;
            EXPECT_EQ(p.error().kind, pelun::IoKind::InvalidData);
            EXPECT_EQ(p.error().message, corrupt_text(d.file("slashing_protection.bin"))) << name;
        }
    }
}

// A record bound to another key, another network or both is refused to a validator, and the
// message names which one differs.
TEST(SlashProt, RecordBoundElsewhereIsRefused) {
    struct Case {
        Binding stored;
        const char* what;
    } cases[] = {
        {{h32(0x55), kMine.network}, "a DIFFERENT VALIDATOR KEY"},
        {{kMine.key_hash, h32(0x66)}, "a DIFFERENT NETWORK"},
        {{h32(0x55), h32(0x66)}, "a different validator key AND a different network"},
    };
    for (const auto& c : cases) {
        TempDir d;
        const std::string path = d.file("slashing_protection.bin");
        write_bytes(path, record(c.stored, 1, 2, 3, 4));
        auto p = SlashingProtection::open_with(d.path, kMine);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().kind, pelun::IoKind::InvalidData);
        EXPECT_EQ(p.error().message,
                  path + " was written for " + c.what + ": file has validator key " + pelun_pos::codec::hex8(c.stored.key_hash) +
                      " on network " + pelun_pos::codec::hex8(c.stored.network) +
                      ", this node is validator key 11121314 on network 22232425. Refusing to sign: another "
                      "validator's watermarks say nothing about what THIS key has signed. If this data dir was "
                      "restored from another box's backup, restore this validator's own slashing_protection.bin "
                      "(or accept the double-signing risk explicitly by removing the file).");
        // Without an expected binding (an observer) the stored binding is kept and written back.
        auto q = SlashingProtection::open_with(d.path, std::nullopt);
        // An observer has no binding to compare, so it keeps the stored one and writes it back on
        // commit.
        ASSERT_TRUE(q.ok());
        EXPECT_EQ(q->binding(), c.stored);
        ASSERT_TRUE(q->commit(SlashingWatermarks{9, 2, 3, 4}).ok());
        EXPECT_EQ(read_bytes(path), record(c.stored, 9, 2, 3, 4));
    }
    // The same binding is accepted.
    TempDir d;
    write_bytes(d.file("slashing_protection.bin"), record(kMine, 1, 2, 3, 4));
    auto p = SlashingProtection::open_with(d.path, kMine);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->watermarks(), (SlashingWatermarks{1, 2, 3, 4}));
}

// One validator steps through proposals and votes in order; each step's outcome depends on the
// marks left by the steps before it.
TEST(SlashProt, GuardsRefuseInOrder) {
    TempDir d;
    Signing s;
    auto p = SlashingProtection::open_with(d.path, kMine, pelun_pos::env::posix_env(), s.signer());
    ASSERT_TRUE(p.ok());
    struct Step {
        const char* what;
        std::uint64_t a, b, c;  // proposal: slot; vote: slot, source, target
        std::optional<Refusal::Kind> refusal;
        std::uint64_t asked, last;
    } steps[] = {
        {"propose", 5, 0, 0, std::nullopt, 0, 0},
        {"propose", 5, 0, 0, Refusal::Kind::Proposal, 5, 5},
        {"propose", 4, 0, 0, Refusal::Kind::Proposal, 4, 5},
        {"propose", 6, 0, 0, std::nullopt, 0, 0},
        {"vote", 10, 3, 4, std::nullopt, 0, 0},
        {"vote", 11, 3, 5, std::nullopt, 0, 0},
        {"vote", 12, 2, 6, Refusal::Kind::SourceEpoch, 2, 3},
        {"vote", 12, 3, 5, Refusal::Kind::TargetEpoch, 5, 5},
        {"vote", 11, 2, 5, Refusal::Kind::AttestSlot, 11, 11},  // slot judged first
        {"vote", 10, 9, 9, Refusal::Kind::AttestSlot, 10, 11},
        {"vote", 12, 2, 5, Refusal::Kind::TargetEpoch, 5, 5},   // target judged before source
        {"vote", 12, 2, 4, Refusal::Kind::TargetEpoch, 4, 5},
        {"vote", 12, 3, 6, std::nullopt, 0, 0},                 // equal source allowed
        {"vote", 13, 7, 7, std::nullopt, 0, 0},
        {"propose", 6, 0, 0, Refusal::Kind::Proposal, 6, 6},    // votes do not move the proposal mark
    };
    for (const auto& st : steps) {
        const int before = s.calls;
        // Empty if no file exists yet, so the first refusal still finds nothing written.
        const Bytes file_before = exists(d.file("slashing_protection.bin")) ? read_bytes(d.file("slashing_protection.bin")) : Bytes{};
        const SlashingWatermarks marks_before = p->watermarks();
        // A refusal must leave the signer uncalled and the marks and file bytes unchanged. For
        // example, vote 11/2/5 after 11/3/5 is refused for its slot although its source 2 is also
        // below 3. Vote 12/2/5 is refused for its target, since 5 is not above 5.
        Result<Bytes, Refusal> r = st.what[0] == 'p' ? p->guard_proposal(st.a, kKey, h32(0x44))
                                                     : p->guard_attestation(vote(st.a, st.b, st.c), kKey);
        std::string label = std::string(st.what) + " " + std::to_string(st.a) + "/" + std::to_string(st.b) + "/" + std::to_string(st.c);
        if (st.refusal) {
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_EQ(r.error().kind, *st.refusal) << label;
            EXPECT_EQ(r.error().asked, st.asked) << label;
            EXPECT_EQ(r.error().last, st.last) << label;
            EXPECT_EQ(s.calls, before) << label;  // nothing signed
            EXPECT_EQ(p->watermarks(), marks_before) << label;
            EXPECT_EQ(read_bytes(d.file("slashing_protection.bin")), file_before) << label;
        } else {
            ASSERT_TRUE(r.ok()) << label;
            EXPECT_EQ(s.calls, before + 1) << label;
        }
    }
    // Worked through: the proposal mark stops at 6, and the last vote, 13/7/7, sets the other
    // three.
    EXPECT_EQ(p->watermarks(), (SlashingWatermarks{6, 13, 7, 7}));
    EXPECT_EQ(read_bytes(d.file("slashing_protection.bin")), record(kMine, 6, 13, 7, 7));
}

// FaultEnv records each file-system step. The hook captures that list when the signer runs, so
// equal lists mean the signature came after the directory fsync.
TEST(SlashProt, CommitIsDurableBeforeTheSignature) {
    TempDir d;
    FaultEnv e;
    Signing s;
    std::vector<std::string> ops_at_signing;
    s.on_sign = [&] { ops_at_signing = e.ops; };
    auto p = SlashingProtection::open_with(d.path, kMine, e, s.signer());
    ASSERT_TRUE(p.ok());
    // Drops what the open did, so only the commit's steps are compared.
    e.ops.clear();
    ASSERT_TRUE(p->guard_proposal(3, kKey, h32(1)).ok());
    // 140 is the bound record length: the new record goes to a temporary file, is synced and
    // closed, renamed over the old one, and the directory is synced.
    const std::vector<std::string> want = {
        "open slashing_protection.bin.tmp", "write slashing_protection.bin.tmp 140", "fsync slashing_protection.bin.tmp",
        "close slashing_protection.bin.tmp", "rename slashing_protection.bin.tmp slashing_protection.bin",
        "fsync-dir " + base_name(d.path)};
    EXPECT_EQ(e.ops, want);
    EXPECT_EQ(ops_at_signing, want);  // every step had happened when the signer ran
}

// The first store signs proposal and vote at slot 41, then crashes. A fresh store on the real file
// system must still refuse both.
TEST(SlashProt, CrashRightAfterCommitKeepsTheSlotRefused) {
    TempDir d;
    {
        FaultEnv e;
        Signing s;
        auto p = SlashingProtection::open_with(d.path, kMine, e, s.signer());
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p->guard_proposal(41, kKey, h32(1)).ok());
        ASSERT_TRUE(p->guard_attestation(vote(41, 5, 6), kKey).ok());
        // Drops everything FaultEnv holds unsynced; only the committed record should remain.
        e.crash();  // power cut: whatever was not synced is gone
    }
    auto p = SlashingProtection::open_with(d.path, kMine);
    ASSERT_TRUE(p.ok()) << p.error().message;
    auto again = p->guard_proposal(41, kKey, h32(1));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, Refusal::Kind::Proposal);
    auto vote_again = p->guard_attestation(vote(41, 5, 6), kKey);
    ASSERT_FALSE(vote_again.ok());
    EXPECT_EQ(vote_again.error().kind, Refusal::Kind::AttestSlot);
}

// A failure at each step of the commit, with EIO injected, gives NotDurable. The signer is not
// called and the in-memory marks keep their old values.
TEST(SlashProt, FailedStepOfTheCommitSignsNothing) {
    for (const char* op : {"open slashing_protection.bin.tmp", "write slashing_protection.bin.tmp",
                           "fsync slashing_protection.bin.tmp", "close slashing_protection.bin.tmp", "rename",
                           "fsync-dir"}) {
        TempDir d;
        write_bytes(d.file("slashing_protection.bin"), record(kMine, 5, 7, 1, 2));
        FaultEnv e;
        Signing s;
        auto p = SlashingProtection::open_with(d.path, kMine, e, s.signer());
        ASSERT_TRUE(p.ok());
        e.fail(op, EIO);
        auto r = p->guard_proposal(6, kKey, h32(1));
        ASSERT_FALSE(r.ok()) << op;
        EXPECT_EQ(r.error().kind, Refusal::Kind::NotDurable) << op;
        const std::string text = r.error().to_string();
        // The injected EIO reaches the message as its system text.
        const std::string tail = ": Input/output error";
        EXPECT_EQ(text.rfind("slashing protection: refusing to sign because the watermark could not be made durable: ", 0), 0u) << op;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << op;
        EXPECT_EQ(s.calls, 0) << op;
        EXPECT_EQ(p->watermarks(), (SlashingWatermarks{5, 7, 1, 2})) << op;
        // Directory fsync is the last step, after the rename, so the file may already hold the new
        // record then.
        if (std::string(op) != "fsync-dir") {
            EXPECT_EQ(read_bytes(d.file("slashing_protection.bin")), record(kMine, 5, 7, 1, 2)) << op;
        }
        // The next try, with the fault gone, goes through.
        EXPECT_TRUE(p->guard_proposal(6, kKey, h32(1)).ok()) << op;
    }
}

// A signer error over a key is not a refusal. The process exits with code 1 and the FATAL line.
TEST(SlashProtDeathTest, KeyTheSchemeRefusesStopsTheProcess) {
    TempDir d;
    Signer refusing = [](ByteView, const Hash32&) -> Result<Bytes, std::string> {
        return pelun::Err(std::string("InvalidKey(\"bad falcon secret key\")"));
    };
    auto p = SlashingProtection::open_with(d.path, kMine, pelun_pos::env::posix_env(), refusing);
    ASSERT_TRUE(p.ok());
    EXPECT_EXIT((void)p->guard_proposal(1, kKey, h32(1)), testing::ExitedWithCode(1),
                "FATAL: hybrid signing over a well-formed keystore key cannot fail");
}

// With no signer given, the store signs with the crypto library's scheme, and both signatures
// verify under the generated public key.
TEST(SlashProt, DefaultSignerMakesAHybridSignature) {
    TempDir d;
    auto [pk, sk] = pelun_crypto::crypto::generate_keypair();
    auto p = SlashingProtection::open_with(d.path, kMine);
    ASSERT_TRUE(p.ok());
    const Hash32 root = h32(0x5C);
    auto sig = p->guard_proposal(12, sk.view(), root);
    ASSERT_TRUE(sig.ok()) << sig.error().to_string();
    EXPECT_TRUE(pelun_crypto::crypto::verify(pk, root, *sig));
    auto vote_sig = p->guard_attestation(vote(12, 1, 2), sk.view());
    ASSERT_TRUE(vote_sig.ok());
    EXPECT_TRUE(pelun_crypto::crypto::verify(pk, vote(12, 1, 2).signing_root(), *vote_sig));
}

// The anchored pattern requires that line to be the whole of stderr, and the exit comes before any
// signature is returned.
TEST(SlashProtDeathTest, MalformedKeyStopsTheProcessWithoutSigning) {
    TempDir d;
    auto p = SlashingProtection::open_with(d.path, kMine);
    ASSERT_TRUE(p.ok());
    EXPECT_EXIT((void)p->guard_proposal(1, Bytes{0x7E, 0x3B, 0x01, 0x00}, h32(1)), testing::ExitedWithCode(1),
                "^FATAL: hybrid signing over a well-formed keystore key cannot fail\n$");
}
