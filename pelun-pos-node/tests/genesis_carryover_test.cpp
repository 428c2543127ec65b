// Carryover ingestion against snapshots whose derived values come from an independent script
// (genesis_carryover_fixtures.py), and every refusal with its tag and text.
#include <gtest/gtest.h>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/chain/genesis.hpp"
#include "pelun-pos-node/tests/genesis_carryover_fixtures.hpp"
#include "pelun-pos-node/tests/genesis_test_util.hpp"

namespace {

using namespace pelun_pos::genesis;
using carryover_fixtures::Fixture;
using genesis_test::Bytes;
using genesis_test::unhex32;
using Tag = CarryoverError::Tag;

// Converts a fixture's hex digest, hex set root, count and decimal total into a commitment. The
// parsed u128 is dereferenced directly, so a fixture total must be a valid u128 decimal.
CarryoverCommitment commitment_of(const Fixture& f) {
    return CarryoverCommitment{unhex32(f.digest), unhex32(f.set_root), f.count, *pelun::parse_u128(f.total)};
}

// A bound manifest with a nonzero slot length that commits to c; the tests rely on nothing else in
// it.
Manifest manifest_committing(const CarryoverCommitment& c) {
    Manifest m;
    m.slot_ms = 6000;
    m.bound = true;
    m.carryover = c;
    return m;
}

// The manifest is kept beside the result because ingest_carryover fills m.carryover_entries on
// success, and the tests check those entries, or check that none were kept after a refusal.
struct Ingested {
    Manifest m;
    Result<CarryoverReport, CarryoverError> r;
};

// Writes the data to snapshot.tsv in a temporary directory and ingests it under a manifest
// committing to c. The file is read during the call, so the directory only needs to outlive that
// call.
Ingested ingest(const std::string& data, const CarryoverCommitment& c) {
    genesis_test::TempDir dir;
    genesis_test::write(dir.file("snapshot.tsv"), data);
    Manifest m = manifest_committing(c);
    auto r = m.ingest_carryover(dir.file("snapshot.tsv"));
    return Ingested{std::move(m), std::move(r)};
}

// Compares the report's count, totals, pre-split sum, remainder and set root with the fixture,
// then each stored entry. The script hash is the fixture's 20-byte script placed at the front of
// 32 zero bytes.
void expect_matches(const Fixture& f) {
    auto [m, r] = ingest(f.file, commitment_of(f));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->entry_count, f.count);
    EXPECT_EQ(pelun::u128_to_string(r->carried_total_sat), f.total);
    EXPECT_EQ(pelun::u128_to_string(r->pre_split_sum_sat), f.pre_split_sum);
    EXPECT_EQ(pelun::u128_to_string(r->remainder_sat), f.remainder);
    EXPECT_EQ(r->set_root, unhex32(f.set_root));
    ASSERT_EQ(m.carryover_entries.size(), f.outputs.size());
    for (std::size_t i = 0; i < f.outputs.size(); ++i) {
        const EutxoEntry& e = m.carryover_entries[i];
        const auto& o = f.outputs[i];
        EXPECT_EQ(e.txid, unhex32(o.txid));
        EXPECT_EQ(e.vout, o.vout);
        EXPECT_EQ(e.value_sat, o.value_after_split);
        Hash32 script{};
        auto b = pelun::from_hex(o.script20);
        std::copy(b->begin(), b->end(), script.begin());  // 20 bytes, then 12 zero bytes
        EXPECT_EQ(e.script_hash, script);
    }
}

// Each fixture is ingested under its own commitment and must load, including kEmpty.
TEST(Carryover, FixturesFromTheScript) {
    expect_matches(carryover_fixtures::kMain);
    expect_matches(carryover_fixtures::kMainNoFinalLf);
    expect_matches(carryover_fixtures::kWorked);
    expect_matches(carryover_fixtures::kEmpty);
    // Without the last LF: the same set root, another file digest.
    EXPECT_STREQ(carryover_fixtures::kMain.set_root, carryover_fixtures::kMainNoFinalLf.set_root);
    EXPECT_STRNE(carryover_fixtures::kMain.digest, carryover_fixtures::kMainNoFinalLf.digest);
}

// The manifest is encoded and loaded back from disk, so genesis_state runs on a manifest as a node
// would load it. It refuses until the snapshot is ingested, then holds the 3 outputs totalling 957
// sat. Its network domain is the digest returned by load.
TEST(Carryover, ManifestCommittingToTheSnapshotLoadsAndBuilds) {
    const Fixture& f = carryover_fixtures::kWorked;
    genesis_test::TempDir dir;
    Manifest m = manifest_committing(commitment_of(f));
    m.bound = true;
    genesis_test::write(dir.file("genesis.bin"), m.encode());
    genesis_test::write(dir.file("snapshot.tsv"), f.file);
    auto loaded = Manifest::load(dir.file("genesis.bin"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    Manifest lm = std::move(loaded->first);
    // Before ingestion the genesis state refuses to build.
    auto early = lm.genesis_state();
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().text,
              "manifest commits to a carryover of 3 outputs (957 sat) but none were ingested — call "
              "Manifest::ingest_carryover before building genesis, or this chain opens with a zero balance for every "
              "holder");
    auto r = lm.ingest_carryover(dir.file("snapshot.tsv"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto state = lm.genesis_state();
    ASSERT_TRUE(state.ok()) << state.error().text;
    EXPECT_EQ(state->utxos.total_sat(), u128(957));
    EXPECT_EQ(state->utxos.maps().entries.size(), 3u);
    EXPECT_EQ(state->network_domain, loaded->second);
}

// The checks run in the order digest, set root, entry count, total. Each case breaks the targeted
// field and also fields checked later, to show that the earliest failing check is the one
// reported. In "count low" the total is broken too, yet the count mismatch wins.
TEST(Carryover, CommitmentMismatchesInOrder) {
    const Fixture& f = carryover_fixtures::kMain;
    const CarryoverCommitment good = commitment_of(f);
    const std::string d = f.digest, s = f.set_root;
    const std::string zeros(64, '0');
    struct Case {
        std::string name;
        CarryoverCommitment c;
        Tag tag;
        std::string text;
    };
    // Copies the good commitment and applies one change to it.
    auto with = [&](auto change) {
        CarryoverCommitment c = good;
        change(c);
        return c;
    };
    const std::vector<Case> cases = {
        {"digest", with([](auto& c) { c.file_digest = {}; c.set_root = {}; c.entry_count = 0; }), Tag::FileDigest,
         "carryover FILE-DIGEST mismatch: the file's bytes hash (SHA3-256) to " + d + ", the manifest commits to " +
             zeros +
             " — these are not the committed bytes; if the set root below still matches, suspect the transfer, not "
             "the snapshot"},
        {"set root", with([](auto& c) { c.set_root = {}; c.entry_count = 0; }), Tag::SetRoot,
         "carryover SET-ROOT mismatch: the outputs in this file root (SHAKE-256) to " + s +
             ", the manifest commits to " + zeros +
             " — this is a different balance set, not a damaged copy of the committed one"},
        {"count low", with([](auto& c) { c.entry_count = 5; c.total_sat = 0; }), Tag::EntryCount,
         "carryover ENTRY-COUNT mismatch: the file carries 7 outputs, the manifest commits to 5 (2 too many)"},
        {"count high", with([](auto& c) { c.entry_count = 10; }), Tag::EntryCount,
         "carryover ENTRY-COUNT mismatch: the file carries 7 outputs, the manifest commits to 10 (3 missing)"},
        {"total low", with([](auto& c) { c.total_sat -= 11; }), Tag::Total,
         std::string("carryover TOTAL mismatch: the file carries ") + f.total +
             " sat after the x100/21 split, the manifest commits to 18446744074297414250 (difference 11 sat, the "
             "file is richer)"},
        {"total high", with([](auto& c) { c.total_sat += 1; }), Tag::Total,
         std::string("carryover TOTAL mismatch: the file carries ") + f.total +
             " sat after the x100/21 split, the manifest commits to 18446744074297414262 (difference 1 sat, the "
             "file is poorer)"},
    };
    for (const Case& c : cases) {
        auto [m, r] = ingest(f.file, c.c);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().tag, c.tag) << c.name;
        EXPECT_EQ(r.error().text(), c.text) << c.name;
        // A refused ingestion keeps no entries, whichever check failed.
        EXPECT_TRUE(m.carryover_entries.empty()) << c.name;
    }
}

// A manifest without a carryover commitment refuses with NotCommitted before touching the path:
// the path does not exist, yet the error is not Io. A committing manifest with a missing file
// reports Io NotFound, and its text is the I/O message alone.
TEST(Carryover, NotCommittedAndMissingFile) {
    Manifest m;
    m.slot_ms = 1;
    auto r = m.ingest_carryover("/nonexistent");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().tag, Tag::NotCommitted);
    EXPECT_EQ(r.error().text(),
              "this manifest commits to no carryover — refusing to open a chain with balances the network digest says "
              "nothing about");
    Manifest c = manifest_committing({});
    auto io = c.ingest_carryover("/nonexistent/snapshot.tsv");
    ASSERT_FALSE(io.ok());
    EXPECT_EQ(io.error().tag, Tag::Io);
    EXPECT_EQ(io.error().io.kind, pelun::IoKind::NotFound);
    EXPECT_EQ(io.error().text(), io.error().io.message);
}

// One snapshot row: four tab-separated fields ending in a bare LF.
std::string row(std::string_view txid, std::string_view vout, std::string_view value, std::string_view script) {
    return std::string(txid) + "\t" + std::string(vout) + "\t" + std::string(value) + "\t" + std::string(script) + "\n";
}

// T1 sorts before T2 byte for byte, so T1 then T2 is ascending. S is a 40-character lowercase-hex
// script.
const std::string T1(64, 'a'), T2(64, 'b'), S(40, 'c');

// Each malformed line refused at its number with its own message.
TEST(Carryover, LineRefusals) {
    const std::string ok1 = row(T1, "0", "100", S);
    const std::string ok2 = row(T2, "0", "100", S);
    struct Case {
        std::string file;
        std::uint64_t line;
        std::string message;
    };
    // 64 txid characters, 5 for "\t0\t1\t", 4027 script characters and the LF make 4097 bytes, one
    // past the cap.
    const std::string long_line = T1 + "\t0\t1\t" + std::string(4096 - 69, 'c') + "\n";
    const std::vector<Case> cases = {
        {ok1 + "\n", 2, "empty line — the snapshot has no blank lines and no trailing separator"},
        {ok1 + ok2 + "\n", 3, "empty line — the snapshot has no blank lines and no trailing separator"},
        {T1 + "\t0\t1\t" + S + "\r\n", 1,
         "CRLF line ending — the snapshot is written with bare LF, and a CRLF copy is not the bytes that were hashed"},
        {ok1 + "\xff\xfe\n", 2, "not UTF-8"},
        {T1 + "\t0\t1\n", 1,
         "expected 4 tab-separated columns (txid<TAB>vout<TAB>value_sat<TAB>script_hex), got 3"},
        {T1 + "\t0\t1\t" + S + "\t\n", 1,
         "expected 4 tab-separated columns (txid<TAB>vout<TAB>value_sat<TAB>script_hex), got 5"},
        {row(std::string(63, 'a'), "0", "1", S), 1,
         "txid must be 64 lowercase-hex characters, got \"" + std::string(63, 'a') + "\""},
        {row(std::string(63, 'a') + "A", "0", "1", S), 1,
         "txid must be 64 lowercase-hex characters, got \"" + std::string(63, 'a') + "A\""},
        {row(std::string(63, 'a') + "\"", "0", "1", S), 1,
         "txid must be 64 lowercase-hex characters, got \"" + std::string(63, 'a') + "\\\"\""},
        {row(T1, "00", "1", S), 1, "vout must be a canonical u32 decimal, got \"00\""},
        {row(T1, "01", "1", S), 1, "vout must be a canonical u32 decimal, got \"01\""},
        {row(T1, "+1", "1", S), 1, "vout must be a canonical u32 decimal, got \"+1\""},
        {row(T1, "-1", "1", S), 1, "vout must be a canonical u32 decimal, got \"-1\""},
        {row(T1, "", "1", S), 1, "vout must be a canonical u32 decimal, got \"\""},
        {row(T1, "4294967296", "1", S), 1, "vout must be a canonical u32 decimal, got \"4294967296\""},
        {row(T1, "0", "01", S), 1, "value must be a canonical u64 decimal of satoshis, got \"01\""},
        {row(T1, "0", "18446744073709551616", S), 1,
         "value must be a canonical u64 decimal of satoshis, got \"18446744073709551616\""},
        {row(T1, "0", " 1", S), 1, "value must be a canonical u64 decimal of satoshis, got \" 1\""},
        {row(T1, "0", "1", std::string(39, 'c') + "C"), 1,
         "address must be exactly 40 lowercase-hex characters (a Genesis-3 hash160), got \"" + std::string(39, 'c') +
             "C\" — there is no decided rule for carrying anything else across"},
        {row(T1, "0", "1", std::string(64, 'c')), 1,
         "address must be exactly 40 lowercase-hex characters (a Genesis-3 hash160), got \"" + std::string(64, 'c') +
             "\" — there is no decided rule for carrying anything else across"},
        {row(T1, "1", "1", S) + row(T1, "0", "1", S), 2,
         "outpoints must be strictly ascending by (txid, vout) — this row repeats or precedes the one before it"},
        {ok1 + ok1, 2,
         "outpoints must be strictly ascending by (txid, vout) — this row repeats or precedes the one before it"},
        {ok2 + ok1, 2,
         "outpoints must be strictly ascending by (txid, vout) — this row repeats or precedes the one before it"},
        {row(T1, "0", "3873816255479005840", S), 1,
         "3873816255479005840 sat becomes 18446744073709551619 sat under the split, past u64"},
        {ok1 + long_line, 2, "line is 4097 bytes, over the 4096 cap"},
        // An early error hides later ones.
        {row(T1, "01", "1", S) + "\n", 1, "vout must be a canonical u32 decimal, got \"01\""},
        // The remainder cannot be absorbed by a largest output already at the top of u64.
        // (x100 leaves 6/21 of a sat for the first, 20/21 for each 17-sat output: 2 sat of remainder.)
        {row(T1, "0", "3873816255479005839", S) + row(T2, "0", "17", S) + row(std::string(64, 'd'), "0", "17", S), 3,
         "largest output 18446744073709551614 sat overflows u64 absorbing 2 sat of split remainder"},
    };
    for (const Case& c : cases) {
        // Every case fails a line check, which comes before any commitment comparison, so the
        // commitment passed here plays no part.
        auto [m, r] = ingest(c.file, {});
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().tag, Tag::Line) << c.message;
        EXPECT_EQ(r.error().line, c.line) << c.message;
        EXPECT_EQ(r.error().message, c.message);
        // text() prefixes the message with "carryover snapshot line N: ".
        EXPECT_EQ(r.error().text(), "carryover snapshot line " + std::to_string(c.line) + ": " + c.message);
        EXPECT_TRUE(m.carryover_entries.empty());
    }
}

// Lines that pass every line check reach the commitment comparison (which the all-zero commitment
// then fails on the digest).
TEST(Carryover, LinesAcceptedAtTheLimits) {
    // Line checks accept a value of 0, the largest u32 vout, the largest value that fits after the
    // split, and two rows of one txid with vouts ascending.
    const std::vector<std::string> files = {
        row(T1, "0", "0", S),
        row(T1, "4294967295", "3873816255479005839", S),
        row(T1, "0", "1", S) + row(T1, "1", "1", S),
        row(T1, "0", "1", S),
    };
    for (const std::string& f : files) {
        auto [m, r] = ingest(f, {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().tag, Tag::FileDigest) << f;
    }
    // A 4,096-byte line (with its LF) passes the length check and fails only on its last column.
    const std::string line4096 = T1 + "\t0\t1\t" + std::string(4096 - 64 - 5 - 1, 'c') + "\n";
    ASSERT_EQ(line4096.size(), 4096u);
    auto [m, r] = ingest(line4096, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().tag, Tag::Line);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message.rfind("address must be exactly 40", 0), 0u);
}

// The loop writes 20,000 rows. Txids are i written as 64 hex digits, so rows ascend by txid
// whatever the vout (i % 3). The values 1000 + 7i sum to 1,419,930,000, and after the split that
// is 141,993,000,000 / 21 = 6,761,571,428 sat.
TEST(Carryover, LinesSpanningBufferFills) {
    // Enough lines to cross the reader's 1 MiB buffer several times; values from a simple rule.
    std::string file;
    std::string rows_text;
    u128 sum = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        char txid[65];
        std::snprintf(txid, sizeof txid, "%064x", i);
        const std::uint64_t value = 1000 + std::uint64_t(i) * 7;
        file += row(txid, std::to_string(i % 3), std::to_string(value), S);
        sum += value;
    }
    // For this file the commitment's set root is the 32-byte SHAKE-256 output over the file bytes,
    // computed the same way the reader does.
    Hash32 root;
    {
        pelun_crypto::Shake256 sh;
        sh.absorb(file.data(), file.size());
        sh.finalize();
        sh.squeeze(root.data(), 32);
    }
    CarryoverCommitment c{pelun_crypto::sha3_256(pelun::view(file)), root, std::uint64_t(n), sum * 100 / 21};
    auto [m, r] = ingest(file, c);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(m.carryover_entries.size(), std::size_t(n));
    // The stored entries add up exactly to the floored split total, so none of the split remainder
    // is lost or added.
    u128 total = 0;
    for (const auto& e : m.carryover_entries) total += e.value_sat;
    EXPECT_EQ(total, sum * 100 / 21);
}

}  // namespace
