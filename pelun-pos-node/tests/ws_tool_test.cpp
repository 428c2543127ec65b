// The ceremony commands' shared helpers as tables: option lookup, hex files, suite envelopes, output
// files, JSON fields, the duplicate-key text, the counters and every refusal explanation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "pelun-pos-node/src/ws_tool/ws_tool.hpp"

namespace {

namespace wt = pelun_pos::ws_tool;
namespace ws = pelun_pos_committee::ws;
using pelun_pos::rpc::Json;
using pelun_pos::ws_boot::CombineReject;
using Args = std::vector<std::string>;

// A fresh directory under the system temp path, made by mkdtemp (the X's become a unique suffix)
// and removed with its contents when the object goes out of scope; the test aborts if the
// directory cannot be made.
struct TempDir {
    std::string path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "pelun-ws-tool-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) std::abort();
        path = t;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    // Writes the content and then applies the mode with chmod, so the final mode does not depend
    // on the process umask; returns the full path.
    std::string file(const std::string& name, const std::string& content, mode_t mode = 0644) const {
        const std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }
};

// Reads the whole file as raw bytes, giving empty if it cannot be opened.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A success maps to "<ok>", so a test expecting an error text fails with a visible marker instead
// of an empty string.
template <class T>
std::string failure(const wt::Res<T>& r) {
    return r ? std::string("<ok>") : r.error();
}

TEST(WsToolOptions, LookupRules) {
    // The first --sig takes "a"; the second --sig takes the third --sig as its value, and that
    // consumed token is not read again as a flag, so "b" is never collected; the final --key has
    // nothing after it.
    const Args args{"--sig", "a", "--sig", "--sig", "b", "--out", "x", "--out", "y", "--key"};
    EXPECT_EQ(wt::all_values(args, "--sig"), (std::vector<std::string>{"a", "--sig"}));
    EXPECT_EQ(wt::all_values(args, "--key"), std::vector<std::string>{});
    // req returns the first --out value, x, and ignores the later y.
    EXPECT_EQ(*wt::req(args, "--out"), "x");
    // A flag with no value after it counts as absent.
    EXPECT_EQ(failure(wt::req(args, "--key")), "--key is required");
    EXPECT_EQ(failure(wt::req(args, "--pubkey")), "--pubkey is required");
    // Names match whole, so --ou does not find --out.
    EXPECT_EQ(failure(wt::req(args, "--ou")), "--ou is required");  // no abbreviation
}

TEST(WsToolFiles, HexFiles) {
    TempDir t;
    // Leading and trailing spaces, tabs and newlines are dropped, a lowercase 0x prefix is taken,
    // and digits may be either case.
    const std::string spaced = t.file("spaced", "  0xAbCd01\n \n\t");
    const std::string odd = t.file("odd", "abc\n");
    const std::string upper_x = t.file("upper", "0XAB");
    EXPECT_EQ(*wt::read_hex_file(spaced), (pelun::Bytes{0xAB, 0xCD, 0x01}));
    // The digit count left after trimming is reported: 3.
    EXPECT_EQ(failure(wt::read_hex_file(odd)), odd + ": odd-length hex (3 digits)");
    // An uppercase 0X prefix is not recognised: the 0 is read as a digit and the X is reported as
    // the bad one.
    EXPECT_EQ(failure(wt::read_hex_file(upper_x)), upper_x + ": bad hex digit 'X'");
    // A missing file reports the system error text after the path.
    EXPECT_EQ(failure(wt::read_hex_file(t.path + "/none")), t.path + "/none: No such file or directory");
    // Whitespace alone yields empty bytes, not an error.
    EXPECT_EQ(*wt::read_hex_file(t.file("empty", " \n")), pelun::Bytes{});
}

TEST(WsToolFiles, SuiteEnvelopes) {
    struct Case {
        pelun::Bytes in;
        std::string want;  // failure text, or empty for success
    };
    // The header is 0x7E 0x3A followed by a little-endian suite number: bytes 02 00 read as 0x0002
    // and 00 01 as 0x0100, and only 01 00 is accepted. Fewer than 4 bytes, or a different second
    // marker byte, is not an envelope at all.
    const std::vector<Case> cases = {
        {{0x7E, 0x3A, 0x02, 0x00}, "lbl: suite 0x0002 is not the hybrid ML-DSA-65 \u2016 Falcon-1024 suite"},
        {{0x7E, 0x3A, 0x00, 0x01, 9}, "lbl: suite 0x0100 is not the hybrid ML-DSA-65 \u2016 Falcon-1024 suite"},
        {{0x7E, 0x3A, 0x01}, "lbl: not a suite-enveloped value"},
        {{0x7E, 0x3B, 0x01, 0x00, 1}, "lbl: not a suite-enveloped value"},
        {{}, "lbl: not a suite-enveloped value"},
        {{0x7E, 0x3A, 0x01, 0x00}, ""},
        {{0x7E, 0x3A, 0x01, 0x00, 5, 6}, ""},
    };
    for (const auto& c : cases) {
        // On success the 4-byte header is stripped and the rest, possibly empty, is returned.
        auto r = wt::strip_suite(c.in, "lbl");
        if (c.want.empty()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, pelun::Bytes(c.in.begin() + 4, c.in.end()));
        } else {
            EXPECT_EQ(failure(r), c.want);
        }
    }
}

TEST(WsToolFiles, WriteFile) {
    TempDir t;
    const std::string existing = t.file("existing", "keep me", 0600);
    const pelun::Bytes data{1, 2, 3};
    // With secret set, an existing file is refused with the create error and left unchanged.
    EXPECT_EQ(failure(wt::write_file(existing, data, true)), "cannot create " + existing + ": File exists");
    EXPECT_EQ(slurp(existing), "keep me");

    const std::string fresh = t.path + "/fresh";
    ASSERT_TRUE(wt::write_file(fresh, data, true));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // A freshly created secret file gets mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(fresh), std::string("\1\2\3"));

    // Not secret: created or truncated.
    ASSERT_TRUE(wt::write_file(existing, data, false));
    EXPECT_EQ(slurp(existing), std::string("\1\2\3"));
    const std::string nowhere = t.path + "/missing/x";
    // The two modes word their failures differently: cannot write versus cannot create.
    EXPECT_EQ(failure(wt::write_file(nowhere, data, false)), "cannot write " + nowhere + ": No such file or directory");
    EXPECT_EQ(failure(wt::write_file(nowhere, data, true)), "cannot create " + nowhere + ": No such file or directory");
    // Writes to /dev/full open but fail with ENOSPC, so this checks that a failed write, not only
    // a failed open, is reported; it is skipped where that device is not writable.
    if (::access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(failure(wt::write_file("/dev/full", data, false)), "cannot write /dev/full: No space left on device");
    }
}

TEST(WsToolJson, Fields) {
    const std::string hex64(64, 'a');
    // One object holds a field of each kind the readers must accept or refuse.
    const Json obj = Json::obj({{"root", Json::s(hex64)},
                                {"num", Json::u(7)},
                                {"text_num", Json::s("+12")},
                                {"short", Json::s("abcd")},
                                {"bad", Json::s(std::string(63, 'a') + "g")},
                                {"neg", Json::number("-1")},
                                {"big", Json::number("18446744073709551616")},
                                {"frac", Json::number("1.5")}});
    pelun::Hash32 all_aa;
    all_aa.fill(0xAA);
    EXPECT_EQ(*wt::field_hex32(obj, "root", "lbl"), all_aa);
    // A number where hex is expected, a missing key and a non-object all give the same missing
    // text.
    EXPECT_EQ(failure(wt::field_hex32(obj, "num", "lbl")), "lbl: missing `num`");
    EXPECT_EQ(failure(wt::field_hex32(obj, "absent", "lbl")), "lbl: missing `absent`");
    EXPECT_EQ(failure(wt::field_hex32(Json::s(hex64), "root", "lbl")), "lbl: missing `root`");
    // Four hex digits decode to 2 bytes; the byte count is reported, with the key appended to the
    // label.
    EXPECT_EQ(failure(wt::field_hex32(obj, "short", "lbl")), "lbl.short: 2 bytes, expected 32");
    // 63 good digits followed by g: the bad digit is named.
    EXPECT_EQ(failure(wt::field_hex32(obj, "bad", "lbl")), "lbl.bad: bad hex digit 'g'");
    EXPECT_EQ(*wt::field_u64(obj, "num", "lbl"), 7u);
    // A decimal string is also read as a u64, and a leading + is accepted.
    EXPECT_EQ(*wt::field_u64(obj, "text_num", "lbl"), 12u);
    // A negative number, 2^64 (one past the u64 range), a fraction, a hex string and an absent key
    // all get the same message.
    for (const char* key : {"neg", "big", "frac", "root", "absent"})
        EXPECT_EQ(failure(wt::field_u64(obj, key, "lbl")), std::string("lbl: missing or non-integer `") + key + "`");
    // 0x plus 66 zeros is 33 bytes, one too many.
    EXPECT_EQ(failure(wt::parse_hex32("0x" + std::string(66, '0'), "--v")), "--v: 33 bytes, expected 32");
}

// Each key is 3,745 bytes filled with slot + 1, so all slots differ, and flag 1 marks an external
// signer; adopted_epoch 100 and id 9 show up in the explanation texts.
ws::SignerSet arrangement(std::vector<int> flags, std::uint64_t threshold, std::uint64_t min_external) {
    ws::SignerSet s;
    for (std::size_t i = 0; i < flags.size(); ++i)
        s.members.push_back({flags[i] == 1, pelun::Bytes(3745, static_cast<std::uint8_t>(i + 1))});
    s.threshold = threshold;
    s.min_external = min_external;
    s.adopted_epoch = 100;
    s.id = 9;
    return s;
}

TEST(WsToolArrangement, DistinctKeysAndCounters) {
    auto set = arrangement({0, 1, 0}, 2, 1);
    // A set with distinct keys gives no message, and so does an empty set.
    EXPECT_FALSE(wt::distinct_signer_keys(set));
    EXPECT_FALSE(wt::distinct_signer_keys(arrangement({}, 0, 0)));
    // Copying slot 1's key into slot 2 makes the message name slots 1 and 2.
    set.members[2].public_key = set.members[1].public_key;
    EXPECT_EQ(wt::distinct_signer_keys(set).value_or(""),
              "slots 1 and 2 hold the SAME public key.\n  One key in two slots is a forgeable quorum: its holder "
              "signs once, the signature is listed at both indices, and because the INDICES differ, "
              "ws::verify_envelope's DuplicateSigner rule never fires \u2014 a 2-of-3 arrangement that one person "
              "alone can satisfy. If the two slots also differ in subset, the >=1 external minimum falls with it.\n"
              "  Every slot must hold a key generated on a DIFFERENT holder's machine. Compare the SHA3-256 of each "
              ".pk file before assembling.");

    // Slots 0 and 2 are the external ones here.
    const auto flags = arrangement({1, 0, 1}, 2, 1);
    ws::CheckpointEnvelope e;
    // Indices 0 and 2 and the repeated 2 are external, giving 3: a repeat is counted each time it
    // appears.
    for (std::uint8_t i : {0, 1, 2, 7, 2}) e.signatures.push_back({i, {}});
    EXPECT_EQ(wt::envelope_external_count(e, flags), 3u);  // index 7 has no slot
    // The third member of each partial is its signer index: 2, 1 and 0, of which 2 and 0 are
    // external.
    std::vector<pelun_pos::ws_boot::PartialSignature> partials{{{}, {}, 2}, {{}, {}, 1}, {{}, {}, 0}};
    EXPECT_EQ(wt::combine_external_count(partials, flags), 2u);
    // Of these five probes, three count as valid and two as both valid and external.
    const std::vector<wt::Probe> probes{{1, 0, 1}, {0, 1, 1}, {1, 2, 0}, {0, 9, 0}, {1, 3, 1}};
    EXPECT_EQ(wt::probe_valid_count(probes), 3u);
    EXPECT_EQ(wt::probe_valid_external_count(probes), 2u);
}

TEST(WsToolExplanations, CombineRejects) {
    // Slot 2 is the only external signer; threshold 2 of 3 members and id 9 appear in the texts.
    const auto set = arrangement({0, 0, 1}, 2, 1);
    using R = CombineReject;
    // The combine explanations put 14 spaces at each point where their text wraps, and the
    // expected strings rebuild that spacing.
    const std::string sp(14, ' ');
    // The texts take the arrangement id, member count, last valid index and the external flag of
    // the named index from set, and an index beyond it is called not in this arrangement; the
    // shortfall never drops below zero, so 5 partials against 2 needed asks for 0 more.
    const std::vector<std::pair<CombineReject, std::string>> cases = {
        {R{R::WrongVersion{3}}, "the checkpoint declares format version 3; this build speaks 1."},
        {R{R::WrongSignerSet{4, 9}}, "the checkpoint names arrangement 4; the signer-set file is arrangement" + sp +
                                         "9. Nothing here is fixed by collecting more signatures."},
        {R{R::ReservedSignerSet{}}, "signer-set id 0 is reserved for the genesis anchor."},
        {R{R::OutsideArrangementWindow{100, 41140}},
         "the checkpoint's epoch is outside arrangement 9's \u00a76.3 window" + sp + "[100, 41140]. Above the hard "
         "stop this is the" + sp + "dead-man's switch: envelopes from an arrangement nobody reviewed stop being" + sp +
         "accepted, and governance must adopt a new one. BELOW the adoption epoch it" + sp + "means the arrangement "
         "is dated after the checkpoint it is attesting \u2014 check" + sp + "--adopted-epoch, because a value in the "
         "future is exactly how the hard stop" + sp + "gets pushed past every epoch the chain will ever reach."},
        {R{R::UnknownSignerIndex{5}},
         "a partial claims signer index 5, but arrangement 9 has 3 signers" + sp + "(valid indices 0..2)."},
        {R{R::DuplicateSigner{2}}, "index 2 (the EXTERNAL signer) contributed twice. One key is one signature: "
                                   "counting it twice would make a" + sp + "2-of-3 out of 1 holder(s). Most likely "
                                   "the same signer's file was collected" + sp + "from two machines \u2014 collect a "
                                   "DIFFERENT signer's instead."},
        {R{R::DigestMismatch{1}}, "the partial from index 1 (an internal signer) was made over a DIFFERENT ws digest "
                                  "than this checkpoint's." + sp + "The signature may be perfectly valid; it attests "
                                  "another epoch, another root," + sp + "or another chain. Do not assemble it. Call "
                                  "that signer, send them the exact 154" + sp + "bytes, and have them confirm the "
                                  "digest out loud before signing again."},
        {R{R::DigestMismatch{200}}, "the partial from index 200 (not in this arrangement) was made over a DIFFERENT "
                                    "ws digest than this checkpoint's." + sp + "The signature may be perfectly valid; "
                                    "it attests another epoch, another root," + sp + "or another chain. Do not "
                                    "assemble it. Call that signer, send them the exact 154" + sp + "bytes, and have "
                                    "them confirm the digest out loud before signing again."},
        {R{R::QuorumNotReached{1, 2}}, "1 partial(s), but arrangement 9 needs 2. Collect 1 more."},
        {R{R::QuorumNotReached{5, 2}}, "5 partial(s), but arrangement 9 needs 2. Collect 0 more."},
        {R{R::ExternalQuorumNotReached{0, 1}},
         "0 of the partials come from externally-flagged signers; arrangement 9" + sp + "requires 1. A quorum of only "
         "founder-adjacent keys must not verify \u2014 that" + sp + "is the entire point of the external minimum "
         "(\u00a72.2 rule 4). The external signer" + sp + "has to sign; no combination of internal signatures "
         "substitutes."},
    };
    // Every reject is explained against the same arrangement; the check after the loop shows an
    // empty arrangement printing its index range as 0..0.
    for (const auto& [reject, text] : cases) EXPECT_EQ(wt::explain_combine_reject(reject, set), text);
    // An empty arrangement: no index is valid, and nobody holds anything.
    EXPECT_EQ(wt::explain_combine_reject(R{R::UnknownSignerIndex{0}}, arrangement({}, 0, 0)),
              "a partial claims signer index 0, but arrangement 9 has 0 signers" + sp + "(valid indices 0..0).");
}

TEST(WsToolExplanations, EnvelopeRejects) {
    // Five slots, two of them external (1 and 3), with threshold 3 and a minimum of 2 external, so
    // the texts read 3 needed and valid indices 0..4.
    const auto set = arrangement({0, 1, 0, 1, 0}, 3, 2);
    using E = ws::EnvelopeReject;
    // A quorum of 1 against 3 asks for 2 more; the expiry text takes adopted epoch 100 from the
    // set and the hard stop from the reject; network ids print as 8 lowercase hex digits.
    const std::vector<std::pair<E, std::string>> cases = {
        {E{E::WrongVersion{2}}, "the checkpoint declares format version 2; this build speaks 1."},
        {E{E::WrongNetwork{0x01020304, 0xdeadbeef}},
         "network id mismatch: the checkpoint carries 0x01020304, you expected 0xdeadbeef. A checkpoint for one "
         "network must never verify on another. Check --genesis."},
        {E{E::WrongGenesisRoot{}}, "genesis root mismatch: this checkpoint belongs to a different chain than the "
                                   "manifest you named. Cross-chain replay refused."},
        {E{E::WrongSignerSet{4, 9}}, "the checkpoint names arrangement 4; the signer-set file is arrangement 9. "
                                     "Re-mint the checkpoint with --signer-set-id 9, or verify against arrangement "
                                     "4's file. Nothing here can be fixed by signing more."},
        {E{E::ReservedSignerSet{}}, "signer-set id 0 is reserved for the genesis anchor and no envelope may claim it."},
        {E{E::ArrangementExpired{41140}},
         "arrangement 9 is past review + grace (adopted at epoch 100, hard stop at 41140). This is the \u00a76.3 "
         "dead-man's switch: envelopes from an arrangement nobody reviewed stop being accepted. Governance must adopt "
         "a new arrangement \u2014 more signatures will not help."},
        {E{E::UnknownSignerIndex{7}}, "a signature claims signer index 7, but arrangement 9 has 5 signers (valid "
                                      "indices 0..4). Check the --sig <index>:<file> pairing."},
        {E{E::DuplicateSigner{3}}, "signer index 3 appears twice. One key must not count twice toward the quorum "
                                   "\u2014 most likely the same signer's file was collected from two machines."},
        {E{E::QuorumNotReached{1, 3}}, "1 signature(s), but arrangement 9 needs 3. Collect 2 more."},
        {E{E::ExternalQuorumNotReached{1, 2}},
         "1 of the listed signatures come from externally-flagged signers; arrangement 9 requires 2. A quorum of only "
         "founder-adjacent keys must not verify \u2014 that is the entire point of the external minimum (\u00a72.2 "
         "rule 4). The external signer has to sign."},
        {E{E::BadSignature{4}}, "the signature at index 4 does not verify over this checkpoint's ws digest under that "
                                "signer's key. Either it was made over DIFFERENT bytes (the signer was shown another "
                                "checkpoint), or it came from a key that is not the one at index 4 of the "
                                "arrangement, or the file is corrupt."},
        {E{E::SignerSetShapeMismatch{3, 5, 2}},
         "the arrangement's shape does not match the release policy it was checked against (3-of-5, at least 2 "
         "external). The quorum rule travels in the arrangement file over an unauthenticated channel, so a node only "
         "accepts the \u00a76 shapes \u2014 Phase A 2-of-3 with one external signer, Phase B 3-of-5 with two. Rebuild "
         "the arrangement with \u00a72's flags; more signatures cannot fix its shape."},
    };
    // Unlike the combine texts, these run on without the 14-space wraps.
    for (const auto& [reject, text] : cases) EXPECT_EQ(wt::explain_reject(reject, set), text);
}

}  // namespace
