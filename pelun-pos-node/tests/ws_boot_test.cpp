// The boot-time gate as a table of starts, each over its own data directory: the anchor chosen, the
// lines logged, the refusal or error returned and what ws_latest.bin holds afterwards. Signer keys
// and signatures are real; files are laid out by hand; the texts are the gate's own, byte for byte.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <set>

#include "pelun-pos-node/src/chain/ws_boot.hpp"
#include "store_test_util.hpp"
#include "ws_test_util.hpp"

using namespace wstest;
namespace wb = pelun_pos::ws_boot;
using testutil::TempDir;

namespace {

// The gate's texts ({} marks a value).
const std::string REQUIRE =
    "ERR_WS_REQUIRE_CHECKPOINT: refusing to sync — and this is the mechanism working, not a fault.\n"
    "\n"
    "This node has no finalized history of its own, and its only trust anchor ({}) is {} epochs old — at or beyond the weak-subjectivity window of {} epochs (≈ {} days at the mainnet slot cadence). Under proof of stake, validators who exited and withdrew long ago can sign a complete forged history at zero cost; beyond the window, nothing inside the protocol lets a syncing node tell that forgery from the chain the network actually lived. A recent checkpoint obtained OUT OF BAND is the only sound way in.\n"
    "\n"
    "{}";
// Passed the age, the window and the day count in that order, then the publication steps. The only
// start that expects it has its own finality exactly 2,016 epochs old, with no envelope.
const std::string STALE =
    "ERR_WS_STALE: this node's own finalized knowledge is {} epochs old — at or beyond the weak-subjectivity window of {} epochs (≈ {} days at the mainnet slot cadence). Every validator that signed this database's finality markers may already have withdrawn, and could sign a conflicting continuation for free; the local markers are no longer a defense, so no peer can be safely followed. This refusal is the mechanism working, not a fault. Recover by obtaining a recent signed checkpoint OUT OF BAND (see below) and restarting with --ws-checkpoint <file>.\n"
    "\n"
    "{}";
// Its two placeholders take hex block roots: the node's own finalized root, taken from
// root_of(own_epoch), then the checkpoint's block root.
const std::string HALTED =
    "ERR_WS_STALE recovery halted: the fresh checkpoint does not verifiably descend from this node's finalized head, and the node will NOT silently discard its database — whichever side is wrong, that is how evidence disappears.\n"
    "  local finalized root: {}\n"
    "  checkpoint root:      {}\n"
    "Either local history was forged while the node was away, or the published checkpoint is wrong (or, at this devnet stage, the checkpoint is simply beyond the local head and header-sync-forward is not implemented). Resuming requires an explicit operator decision: compare both roots against operators you trust, then move the data dir aside by hand. (--ws-accept-reorg is not implemented yet.)";
// Filled with the age of own finality, the window and the checkpoint epoch. Here that is 2,016,
// 2,016 and 3,000 for a node finalized at 1,000 and started at wall epoch 3,016.
const std::string DESCENDS =
    "own finality is {} epochs old (beyond the {}-epoch window) but a fresh checkpoint at epoch {} descends from local history: continuing forward under it.";
// The last placeholder is the freshness threshold, given as 1,008. An age of 1,007 logs nothing,
// while ages of 1,008 and 1,500 log this line.
const std::string WARNING_OLD =
    "WARNING: this node's finalized knowledge is {} epochs old — inside the weak-subjectivity window ({} epochs) but past the freshness threshold ({}). Resuming from own finality, but fetch a fresh checkpoint (--ws-checkpoint) before following any peer that offers a competing finalized branch.";
// Expected when the stored and incoming checkpoints share an epoch but their digests differ. The
// start in the table changes only issued_at to get this.
const std::string EQUIVOCAL =
    "WS_CONFLICT (equivocal checkpoint): the supplied checkpoint carries the same epoch {} as the stored ws_latest but a different digest.\n"
    "  stored digest:   {}\n"
    "  incoming digest: {}\n"
    "Two validly-signed checkpoints for one epoch mean a quietly-replaced publication or an equivocal quorum — never a silent overwrite. Refusing to start; verify the digest across independent publication channels before trusting either artifact.";
// First number is the incoming epoch, second the stored one. Equal epochs with an equal digest
// also take this path, not EQUIVOCAL.
const std::string NOT_NEWER =
    "ws checkpoint at epoch {} is not newer than stored ws_latest (epoch {}); logged and ignored (anti-rollback, §4.1)";
// Logged, not returned: the start still succeeds, the anchor stays genesis and ws_latest.bin keeps
// the genesis bytes.
const std::string CONFLICT_BLOCK =
    "########################################################\n"
    "WS_CONFLICT: the published checkpoint contradicts this node's OWN finality at epoch {}.\n"
    "  local finalized root: {}\n"
    "  published root:       {}\n"
    "A checkpoint can never override a running node's finality — NOT reorganizing, KEEPING this database. Alert the operator and the publication channels: either the signers published a false checkpoint or this node is on a forged branch.\n"
    "########################################################";
// Filled with the arrangement id only; the start that expects it still adopts its checkpoint.
const std::string REVIEW =
    "WARNING: signer arrangement {} is past its 12-month review deadline (inside grace). The review ADR is overdue — §6.3.";
// Placeholders are the envelope path, the checkpoint epoch, the arrangement id, the window bounds
// and the hex ws digest. With adopted epoch 3,000 the expected bounds are [3000, 44040], so epoch
// 2,990 falls below them.
const std::string WINDOW =
    "checkpoint envelope {} REFUSED: epoch {} is outside arrangement {}'s §6.3 validity window [{}, {}].\n"
    "  An arrangement may not attest an epoch from before it was adopted. If the checkpoint epoch looks right, the arrangement's adopted_epoch is wrong — and an adopted_epoch in the future is exactly how the dead-man's switch gets pushed past every epoch this chain will reach, silently and permanently.\n"
    "  ws digest {}";
// Returned as an InvalidData message with no placeholders, when an envelope is configured but no
// --ws-signer-set path is.
const std::string NO_ARRANGEMENT =
    "--ws-checkpoint given but no signer arrangement is known: this devnet build bakes no Phase A keys, so pass --ws-signer-set <file> (release builds will carry the arrangement of PELUN-WEAK-SUBJECTIVITY.md §6)";
// The only placeholder is the ws_latest.bin path. Both a different network_id and a different
// genesis_root produce this same text.
const std::string OTHER_NETWORK =
    "{} belongs to a different network; refusing (delete it yourself if that is really what you want)";
// Appended verbatim as the last placeholder of REQUIRE and STALE.
const std::string PUBLICATION =
    "To obtain a checkpoint (PELUN-WEAK-SUBJECTIVITY.md §2.3, §4.1):\n"
    "  1. Fetch the latest signed checkpoint envelope from a channel you trust: the project's web site, the release pages of its code-hosting services, the explorer front page, or the announcement channel.\n"
    "  2. Compare its 64-hex ws digest across AT LEAST TWO independent channels — agreement across independent operators is the evidence, not the artifact's say-so.\n"
    "  3. Restart with:  --ws-checkpoint <file>   (on devnet builds also --ws-signer-set <file>, since no signer arrangement is baked in).";
// Ten placeholders: the set path, then three numbers each for the given shape, Phase A and Phase
// B. Only the all-non-external Phase A case expects it.
const std::string SHAPE =
    "signer set {} REFUSED: its shape ({}-of-{}, >= {} external) is neither Phase A ({}-of-{}, >= {} external) nor Phase B ({}-of-{}, >= {} external); a weak-subjectivity root of trust with any other arrangement is not accepted by this node";

// The network every start boots under. Checkpoints built from ck carry it unless a case overrides
// it.
constexpr std::uint32_t NET = 0x0A0B0C0D;
// Passed to boot as the genesis root and used as the genesis anchor's block root, so the genesis
// anchor names it as both.
const H32 GEN = h32(0x10);

// The genesis anchor as its byte table lays it out.
Ckpt genesis() {
    // epoch 0 and signer_set_id 0 set this anchor apart from every ck checkpoint, which has a
    // positive epoch and set id. genesis().record() is what boot receives, and genesis().bytes()
    // is what the tests expect in ws_latest.bin.
    Ckpt g;
    g.network_id = NET;
    g.genesis_root = GEN;
    g.epoch = 0;
    g.block_root = GEN;
    g.state_root = h32(0x22);
    g.issued_at = 1'700'000'000;
    g.signer_set_id = 0;
    return g;
}


// The canonical block id of an epoch boundary on the local chain.
H32 root_of(std::uint64_t epoch) {
    // Each epoch gets a distinct root: the low eight bytes are overwritten with the epoch in
    // little-endian order. For 2,990 (0x0BAE), byte 0 becomes 0xAE, byte 1 becomes 0x0B and bytes
    // 2 to 7 become zero.
    H32 h = h32(0x80);
    for (int i = 0; i < 8; ++i) h[i] = static_cast<std::uint8_t>(epoch >> (8 * i));
    return h;
}

// block_root is root_of(epoch), so by default a checkpoint lies on the chain that list_upto
// reports as own finality. The default set_id 1 matches phase_a's arrangement id.
Ckpt ck(std::uint64_t epoch, std::uint32_t set_id = 1) {
    Ckpt c;
    c.network_id = NET;
    c.genesis_root = GEN;
    c.epoch = epoch;
    c.block_root = root_of(epoch);
    c.state_root = h32(0x30);
    c.validator_set_root = h32(0x50);
    c.issued_at = 1'800'000'000;
    c.signer_set_id = set_id;
    return c;
}

// One entry per listed signer index, in the given order, each signing the checkpoint's digest.
// Signer order {1, 0} is also accepted by boot.
Buf envelope(const Ckpt& c, std::vector<std::uint8_t> who) {
    std::vector<Entry> entries;
    for (auto i : who) entries.push_back({i, sign(i, c.digest())});
    return envelope_file(c.bytes(), entries);
}

// Phase A, id 1: slot 1 external.
Buf phase_a(std::uint64_t adopted = 0, std::vector<std::uint8_t> flags = {0, 1, 0}) {
    std::vector<Slot> slots;
    for (std::size_t i = 0; i < flags.size(); ++i) slots.push_back({flags[i], signer(i).key});
    return signer_set_file(1, 2, 1, adopted, slots);
}
// Phase B, id 2: slots 0, 2 and 4 external.
Buf phase_b() {
    std::vector<Slot> slots;
    for (std::uint8_t i = 0; i < 5; ++i) slots.push_back({static_cast<std::uint8_t>(i % 2 == 0), signer(i).key});
    return signer_set_file(2, 3, 2, 0, slots);
}

// One entry per epoch from 0 to finalized inclusive, each with root_of(e). finalized 1,000 yields
// 1,001 entries, and a checkpoint at epoch e agrees with it exactly when its block_root is
// root_of(e).
wb::CheckpointList list_upto(std::uint64_t finalized) {
    wb::CheckpointList l;
    for (std::uint64_t e = 0; e <= finalized; ++e) l.push_back({e, root_of(e)});
    return l;
}

// Paths of one start: the envelope and signer-set inputs live in a separate directory from data,
// and latest is ws_latest.bin inside data.
struct Paths {
    std::string env, set, latest;
};

// The first line logged whenever an arrangement file is loaded. It hashes the whole set file and
// names it by its path, so it depends on the per-start temp directory.
std::string fingerprint(const Paths& p, std::uint32_t id, const Buf& set_file) {
    return fmt::format("ws signer arrangement {} fingerprint (SHA3-256 of {}): {}", id, p.set,
                       hex(consensus_oracle::sha3(set_file)));
}
// The age is wall epoch minus anchor epoch, for example 3,000 − 2,990 = 10. The window of 2,016 is
// written into the text.
std::string fresh(const std::string& label, std::uint64_t age) {
    return fmt::format("fresh node: syncing under {} (age {} of 2016 epochs)", label, age);
}

// Ok expects a result; Refusal expects a WsRefusal; the other three expect an IoError of the
// matching IoKind, with OtherIo standing for IoKind::Other.
enum class Kind { Ok, Refusal, InvalidData, NotFound, OtherIo };

// One start of the gate. Designated initializers must name fields in this declaration order, so
// new fields must be placed with care.
struct Start {
    std::string name;
    std::optional<Buf> stored = std::nullopt;    // ws_latest.bin before the start; none: absent
    std::optional<Buf> envelope = std::nullopt;  // the --ws-checkpoint file
    std::optional<Buf> set = std::nullopt;       // the --ws-signer-set file
    // The current epoch handed to boot; every age in the expected texts is computed from it.
    std::uint64_t wall = 0;
    // Whether the node has finalized history. When false, own_epoch and canonical still reach
    // boot, but the list of own checkpoints is empty.
    bool own = false;
    std::uint64_t own_epoch = 0;
    // Block ids that boot's predicate reports as on the local chain; an absent id counts as
    // off-chain.
    std::set<H32> canonical = {};
    Kind kind = Kind::Ok;
    // Only called for Ok starts; it receives the paths because fingerprint lines embed them.
    std::function<std::vector<std::string>(const Paths&)> log = {};
    std::function<std::string(const Paths&)> text = {};  // refusal or error text
    // Compared with the file's bytes after boot. Since read_bytes of an absent file yields empty
    // bytes, an empty value means the file must not exist.
    Buf after = {};                                       // ws_latest.bin afterwards
    std::uint64_t anchor_epoch = 0;
    H32 anchor_root = {};
    // Turned off to keep the set file on disk but unconfigured, which reaches NO_ARRANGEMENT.
    bool give_set_path = true;  // pass --ws-signer-set when a set file is given
    // Configures the envelope path without writing the file, so boot meets a missing file.
    bool missing_envelope = false;
};

// Each start gets a fresh temp directory, so no ws_latest.bin leaks from one start into the next.
// After the outcome check, the stored file and the absence of a leftover .tmp are checked for
// every kind of start.
void run(const Start& s) {
    SCOPED_TRACE(s.name);
    TempDir t;
    // Inputs and data live in sibling directories, so boot's writes to data cannot touch the input
    // files.
    const std::string data = t.file("data"), in = t.file("in");
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(in);
    const Paths p{in + "/checkpoint.envelope", in + "/arrangement.bin", data + "/ws_latest.bin"};
    if (s.stored) testutil::write_bytes(p.latest, *s.stored);
    wb::WsConfig cfg;
    // The path is configured when a file is given and also when it is deliberately missing;
    // otherwise boot runs without --ws-checkpoint.
    if (s.envelope || s.missing_envelope) cfg.checkpoint = p.env;
    if (s.envelope) testutil::write_bytes(p.env, *s.envelope);
    if (s.set) {
        testutil::write_bytes(p.set, *s.set);
        if (s.give_set_path) cfg.signer_set = p.set;
    }
    // Built even when own is false; it is then epoch 0 with root_of(0), and boot is told by the
    // own flag whether to use it.
    const wb::OwnFinalized own{s.own_epoch, root_of(s.own_epoch)};
    const wb::CheckpointList list = s.own ? list_upto(s.own_epoch) : wb::CheckpointList{};
    // Copied so the predicate lambda, captured by reference, reads a local that outlives the call.
    const auto canonical = s.canonical;
    // The predicate answers whether a block id is canonical locally. It is the only way boot
    // learns about chain membership beyond the own checkpoint list.
    auto r = wb::boot(cfg, data, NET, GEN, genesis().record(), s.wall, s.own, own, list,
                      [&](const pelun::Hash32& id) { return canonical.count(id) > 0; });

    switch (s.kind) {
        case Kind::Ok:
            // On an unexpected failure, the message shows the refusal text or the IoError message,
            // whichever variant came back.
            ASSERT_TRUE(r.ok()) << (std::holds_alternative<wb::WsRefusal>(r.error())
                                        ? std::get<wb::WsRefusal>(r.error()).text
                                        : std::get<pelun::IoError>(r.error()).message);
            EXPECT_EQ(r->log, s.log(p));
            EXPECT_EQ(r->anchor_epoch, s.anchor_epoch);
            EXPECT_EQ(r->anchor_root, s.anchor_root);
            // Checked for Ok starts only: boot must flag a start without own finality exactly when
            // the table says the node has none.
            EXPECT_EQ(r->without_own_finality, !s.own);
            break;
        case Kind::Refusal:
            ASSERT_FALSE(r.ok());
            ASSERT_TRUE(std::holds_alternative<wb::WsRefusal>(r.error()));
            EXPECT_EQ(std::get<wb::WsRefusal>(r.error()).text, s.text(p));
            break;
        default: {
            ASSERT_FALSE(r.ok());
            ASSERT_TRUE(std::holds_alternative<pelun::IoError>(r.error()));
            const auto& e = std::get<pelun::IoError>(r.error());
            // Maps the table's Kind to the IoKind; any Kind not handled earlier that is neither
            // InvalidData nor NotFound maps to IoKind::Other.
            const auto kind = s.kind == Kind::InvalidData ? pelun::IoKind::InvalidData
                              : s.kind == Kind::NotFound  ? pelun::IoKind::NotFound
                                                          : pelun::IoKind::Other;
            EXPECT_EQ(e.kind, kind) << e.message;
            // Starts without text, such as the missing envelope, check only the kind, since the
            // message then carries OS wording.
            if (s.text) {
                EXPECT_EQ(e.message, s.text(p));
            }
        }
    }
    // Checked for every kind, so refusals and errors must leave the file exactly as the table
    // states, including cases where boot wrote genesis before refusing.
    EXPECT_EQ(testutil::read_bytes(p.latest), s.after);
    // Writes go through a .tmp sibling; none may be left behind, whether boot succeeded or failed.
    EXPECT_FALSE(testutil::exists(p.latest + ".tmp"));
}

using Lines = std::vector<std::string>;

}  // namespace

// Builds every fixture once, then runs each start through run in order; each start is independent
// of the others.
TEST(WsBoot, Starts) {
    const Buf G = genesis().bytes();
    const Buf A = phase_a();
    const Ckpt c2990 = ck(2'990);
    // Signed by signers 0 and 1 of phase_a; used again wherever a valid, unremarkable envelope is
    // needed.
    const Buf e2990 = envelope(c2990, {0, 1});
    // A copy that differs only in issued_at, giving the same epoch with a different digest, which
    // is the EQUIVOCAL case.
    Ckpt c2990b = c2990;
    c2990b.issued_at += 1;
    const Ckpt c3000 = ck(3'000), c500 = ck(500), c33000 = ck(33'000);
    // Same epoch as c500 but a root that differs from root_of(500), so it contradicts own finality
    // at epoch 500.
    Ckpt c500x = c500;
    c500x.block_root = h32(0xEE);
    Ckpt stale1000 = ck(1'000);
    Ckpt other_net = c2990;
    other_net.network_id = NET + 1;
    Ckpt other_genesis = c2990;
    other_genesis.genesis_root = h32(0x11);
    Buf flipped = e2990;
    // Flips one bit inside the signature bytes of one entry, so decoding still works but
    // verification must fail at index 1.
    flipped[flipped.size() - 700] ^= 0x01;  // inside signer 1's Falcon-1024 half
    const std::string g_label = "the genesis anchor";

    std::vector<Start> starts;
    // No stored file and wall epoch 100: the genesis anchor is written and used at age 100.
    starts.push_back({.name = "first start of a fresh node stores the genesis anchor",
                      .wall = 100,
                      .log = [&](const Paths&) { return Lines{fresh(g_label, 100)}; },
                      .after = G,
                      .anchor_epoch = 0,
                      .anchor_root = GEN});
    // Age 2,015, one below the window of 2,016, still passes.
    starts.push_back({.name = "fresh node one epoch inside the window",
                      .stored = G,
                      .wall = 2'015,
                      .log = [&](const Paths&) { return Lines{fresh(g_label, 2'015)}; },
                      .after = G,
                      .anchor_root = GEN});
    // Age 2,016 is refused. after is G because the genesis anchor is stored before the refusal.
    starts.push_back({.name = "fresh node 2,016 epochs after genesis without a checkpoint",
                      .wall = 2'016,
                      .kind = Kind::Refusal,
                      .text = [&](const Paths&) {
                          return fmt::format(fmt::runtime(REQUIRE), g_label, 2'016, 2'016, 22, PUBLICATION);
                      },
                      .after = G});
    // Age 3,000 − 2,990 = 10. The fingerprint is logged before the fresh-node line, and the
    // checkpoint replaces the stored genesis.
    starts.push_back({.name = "valid checkpoint of age 10",
                      .stored = G,
                      .envelope = e2990,
                      .set = A,
                      .wall = 3'000,
                      .log = [&](const Paths& p) { return Lines{fingerprint(p, 1, A), fresh("checkpoint epoch 2990", 10)}; },
                      .after = c2990.bytes(),
                      .anchor_epoch = 2'990,
                      .anchor_root = c2990.block_root});
    // Wall epoch 5,006 is exactly 2,016 past the stored checkpoint, so the label names that
    // checkpoint instead of genesis.
    starts.push_back({.name = "a fresh node refused beyond the window names the stored checkpoint",
                      .stored = c2990.bytes(),
                      .wall = 2'990 + 2'016,
                      .kind = Kind::Refusal,
                      .text = [&](const Paths&) {
                          return fmt::format(fmt::runtime(REQUIRE), "a checkpoint at epoch 2990", 2'016, 2'016, 22,
                                             PUBLICATION);
                      },
                      .after = c2990.bytes()});
    // Equal epoch and equal digest: NOT_NEWER is logged, the stored checkpoint stays the anchor,
    // and the file is unchanged.
    starts.push_back({.name = "the same envelope again",
                      .stored = c2990.bytes(),
                      .envelope = e2990,
                      .set = A,
                      .wall = 3'000,
                      .log =
                          [&](const Paths& p) {
                              return Lines{fingerprint(p, 1, A), fmt::format(fmt::runtime(NOT_NEWER), 2'990, 2'990),
                                           fresh("checkpoint epoch 2990", 10)};
                          },
                      .after = c2990.bytes(),
                      .anchor_epoch = 2'990,
                      .anchor_root = c2990.block_root});
    // An older epoch signed by signers 1 and 2 is ignored the same way; the anchor stays at epoch
    // 2,990.
    starts.push_back({.name = "an older checkpoint",
                      .stored = c2990.bytes(),
                      .envelope = envelope(ck(2'980), {1, 2}),
                      .set = A,
                      .wall = 3'000,
                      .log =
                          [&](const Paths& p) {
                              return Lines{fingerprint(p, 1, A), fmt::format(fmt::runtime(NOT_NEWER), 2'980, 2'990),
                                           fresh("checkpoint epoch 2990", 10)};
                          },
                      .after = c2990.bytes(),
                      .anchor_epoch = 2'990,
                      .anchor_root = c2990.block_root});
    // A refusal leaves the stored checkpoint in place instead of overwriting it.
    starts.push_back({.name = "the same epoch with another issued_at",
                      .stored = c2990.bytes(),
                      .envelope = envelope(c2990b, {0, 1}),
                      .set = A,
                      .wall = 3'000,
                      .kind = Kind::Refusal,
                      .text =
                          [&](const Paths&) {
                              return fmt::format(fmt::runtime(EQUIVOCAL), 2'990, hex(c2990.digest()),
                                                 hex(c2990b.digest()));
                          },
                      .after = c2990.bytes()});
    // Age 33,005 − 33,000 = 5. The REVIEW line comes between the fingerprint and the fresh-node
    // line, and the checkpoint is still adopted.
    starts.push_back({.name = "a checkpoint past the arrangement's review-due epoch",
                      .stored = G,
                      .envelope = envelope(c33000, {1, 0}),
                      .set = A,
                      .wall = 33'005,
                      .log =
                          [&](const Paths& p) {
                              return Lines{fingerprint(p, 1, A), fmt::format(fmt::runtime(REVIEW), 1),
                                           fresh("checkpoint epoch 33000", 5)};
                          },
                      .after = c33000.bytes(),
                      .anchor_epoch = 33'000,
                      .anchor_root = c33000.block_root});
    // Own finality at age 1,007 logs nothing and keeps the genesis anchor.
    starts.push_back({.name = "own finality 1,007 epochs old",
                      .stored = G,
                      .wall = 2'007,
                      .own = true,
                      .own_epoch = 1'000,
                      .log = [&](const Paths&) { return Lines{}; },
                      .after = G,
                      .anchor_root = GEN});
    // Age 1,008 is the first that logs WARNING_OLD; the anchor is still genesis.
    starts.push_back({.name = "own finality 1,008 epochs old",
                      .stored = G,
                      .wall = 2'008,
                      .own = true,
                      .own_epoch = 1'000,
                      .log =
                          [&](const Paths&) {
                              return Lines{fmt::format(fmt::runtime(WARNING_OLD), 1'008, 2'016, 1'008)};
                          },
                      .after = G,
                      .anchor_root = GEN});
    // Age 1,500 is still inside the window, so only the warning is logged.
    starts.push_back({.name = "own finality 1,500 epochs old",
                      .stored = G,
                      .wall = 2'500,
                      .own = true,
                      .own_epoch = 1'000,
                      .log =
                          [&](const Paths&) {
                              return Lines{fmt::format(fmt::runtime(WARNING_OLD), 1'500, 2'016, 1'008)};
                          },
                      .after = G,
                      .anchor_root = GEN});
    // Age 3,016 − 1,000 = 2,016. The stored checkpoint is canonical but no newer envelope is
    // given, so the start is refused with STALE.
    starts.push_back({.name = "own finality 2,016 epochs old with only a stale anchor",
                      .stored = stale1000.bytes(),
                      .wall = 3'016,
                      .own = true,
                      .own_epoch = 1'000,
                      .canonical = {stale1000.block_root},
                      .kind = Kind::Refusal,
                      .text = [&](const Paths&) {
                          return fmt::format(fmt::runtime(STALE), 2'016, 2'016, 22, PUBLICATION);
                      },
                      .after = stale1000.bytes()});
    // Checkpoint 3,000's root is reported canonical, so the node continues under it. Both this
    // case and the next report root_of(999) too, so the checkpoint root is the only difference
    // between them.
    starts.push_back({.name = "own finality 2,016 epochs old, a fresh checkpoint on the local chain",
                      .stored = G,
                      .envelope = envelope(c3000, {0, 1}),
                      .set = A,
                      .wall = 3'016,
                      .own = true,
                      .own_epoch = 1'000,
                      .canonical = {root_of(999), c3000.block_root},
                      .log =
                          [&](const Paths& p) {
                              return Lines{fingerprint(p, 1, A),
                                           fmt::format(fmt::runtime(DESCENDS), 2'016, 2'016, 3'000)};
                          },
                      .after = c3000.bytes(),
                      .anchor_epoch = 3'000,
                      .anchor_root = c3000.block_root});
    // The root of checkpoint 3,000 is not canonical, so the start halts. The file still holds
    // c3000, since it was stored before the descent check.
    starts.push_back({.name = "own finality 2,016 epochs old, a fresh checkpoint off the local chain",
                      .stored = G,
                      .envelope = envelope(c3000, {0, 1}),
                      .set = A,
                      .wall = 3'016,
                      .own = true,
                      .own_epoch = 1'000,
                      .canonical = {root_of(999)},
                      .kind = Kind::Refusal,
                      .text =
                          [&](const Paths&) {
                              return fmt::format(fmt::runtime(HALTED), hex(root_of(1'000)), hex(c3000.block_root));
                          },
                      .after = c3000.bytes()});  // adopted earlier in the same run
    // own_epoch 500 and a checkpoint at 500 with root_of(500) match the own list, so boot logs
    // agreement and anchors at 500.
    starts.push_back({.name = "a checkpoint that agrees with own finality",
                      .stored = G,
                      .envelope = envelope(c500, {0, 1}),
                      .set = A,
                      .wall = 600,
                      .own = true,
                      .own_epoch = 500,
                      .log =
                          [&](const Paths& p) {
                              return Lines{fingerprint(p, 1, A),
                                           "ws checkpoint at epoch 500 is consistent with own finality"};
                          },
                      .after = c500.bytes(),
                      .anchor_epoch = 500,
                      .anchor_root = c500.block_root});
    // Own finality at 800 includes epoch 500 with root_of(500), which differs from c500x's root.
    // The conflict is logged, nothing is stored, and genesis stays the anchor.
    starts.push_back({.name = "a checkpoint that contradicts own finality",
                      .stored = G,
                      .envelope = envelope(c500x, {0, 1}),
                      .set = A,
                      .wall = 600,
                      .own = true,
                      .own_epoch = 800,
                      .log =
                          [&](const Paths& p) {
                              return Lines{fingerprint(p, 1, A),
                                           fmt::format(fmt::runtime(CONFLICT_BLOCK), 500, hex(root_of(500)),
                                                       hex(c500x.block_root))};
                          },
                      .after = G,
                      .anchor_epoch = 0,
                      .anchor_root = GEN});
    // No stored file and no configured set path: genesis is still written before the InvalidData
    // error.
    starts.push_back({.name = "a checkpoint without an arrangement",
                      .envelope = e2990,
                      .set = A,
                      .wall = 3'000,
                      .kind = Kind::InvalidData,
                      .text = [&](const Paths&) { return NO_ARRANGEMENT; },
                      .after = G,
                      .give_set_path = false});
    // Adopted epoch 3,000 is above the checkpoint epoch 2,990, so the envelope is refused with the
    // WINDOW text.
    starts.push_back({.name = "an arrangement adopted after the checkpoint epoch",
                      .stored = G,
                      .envelope = e2990,
                      .set = phase_a(3'000),
                      .wall = 3'000,
                      .kind = Kind::InvalidData,
                      .text =
                          [&](const Paths& p) {
                              return fmt::format(fmt::runtime(WINDOW), p.env, 2'990, 1, 3'000, 44'040,
                                                 hex(c2990.digest()));
                          },
                      .after = G});
    // Three slots, none flagged external, produce the SHAPE refusal instead of acceptance as Phase
    // A.
    starts.push_back({.name = "a 2-of-3 arrangement without an external slot",
                      .stored = G,
                      .envelope = e2990,
                      .set = phase_a(0, {0, 0, 0}),
                      .wall = 3'000,
                      .kind = Kind::InvalidData,
                      .text = [&](const Paths& p) { return fmt::format(fmt::runtime(SHAPE), p.set, 2, 3, 1, 2, 3, 1, 3, 5, 2); },
                      .after = G});
    // The expected message names the failing entry index and the digest, which still decodes
    // correctly.
    starts.push_back({.name = "a signature flipped",
                      .stored = G,
                      .envelope = flipped,
                      .set = A,
                      .wall = 3'000,
                      .kind = Kind::InvalidData,
                      .text =
                          [&](const Paths& p) {
                              return "checkpoint envelope " + p.env + " REFUSED: BadSignature { index: 1 } (ws digest " +
                                     hex(c2990.digest()) + ")";
                          },
                      .after = G});
    // The expected text shows the two ids in decimal: NET + 1 = 168496142 against NET = 168496141.
    starts.push_back({.name = "an envelope of another network",
                      .stored = G,
                      .envelope = envelope(other_net, {0, 1}),
                      .set = A,
                      .wall = 3'000,
                      .kind = Kind::InvalidData,
                      .text =
                          [&](const Paths& p) {
                              return "checkpoint envelope " + p.env + " REFUSED: WrongNetwork { got: 168496142, expected: "
                                     "168496141 } (ws digest " + hex(other_net.digest()) + ")";
                          },
                      .after = G});
    // G is 154 bytes, since dropping one byte gives this 153-byte case and adding one gives the
    // 155-byte case. The decode error occurs even at wall epoch 100 and leaves the file untouched.
    starts.push_back({.name = "a ws_latest.bin of 153 bytes",
                      .stored = Buf(G.begin(), G.end() - 1),
                      .wall = 100,
                      .kind = Kind::InvalidData,
                      .text = [&](const Paths& p) { return p.latest + ": decode error: checkpoint: wrong length"; },
                      .after = Buf(G.begin(), G.end() - 1)});
    {
        // One trailing byte is enough to be refused, even with a valid envelope supplied.
        Buf longer = G;
        longer.push_back(0);
        starts.push_back({.name = "a ws_latest.bin of 155 bytes",
                          .stored = longer,
                          .envelope = e2990,
                          .set = A,
                          .wall = 3'000,
                          .kind = Kind::InvalidData,
                          .text = [&](const Paths& p) { return p.latest + ": decode error: checkpoint: wrong length"; },
                          .after = longer});
    }
    // A different network id and a different genesis root both fail with the same text, and the
    // file is kept.
    for (const Ckpt* other : {&other_net, &other_genesis}) {
        starts.push_back({.name = "a ws_latest.bin of another network",
                          .stored = other->bytes(),
                          .wall = 3'000,
                          .kind = Kind::InvalidData,
                          .text = [&](const Paths& p) { return fmt::format(fmt::runtime(OTHER_NETWORK), p.latest); },
                          .after = other->bytes()});
    }
    // The envelope uses set id 2, and all five Phase B signers sign. Its block root equals c2990's
    // because both come from root_of(2990).
    starts.push_back({.name = "a Phase B envelope with five signatures",
                      .stored = G,
                      .envelope = envelope(ck(2'990, 2), {0, 1, 2, 3, 4}),
                      .set = phase_b(),
                      .wall = 3'000,
                      .log =
                          [&](const Paths& p) {
                              return Lines{fingerprint(p, 2, phase_b()), fresh("checkpoint epoch 2990", 10)};
                          },
                      .after = ck(2'990, 2).bytes(),
                      .anchor_epoch = 2'990,
                      .anchor_root = c2990.block_root});
    // Cut to 170 bytes, so the file fails to decode before any signature is checked.
    starts.push_back({.name = "an envelope that does not decode",
                      .stored = G,
                      .envelope = Buf(e2990.begin(), e2990.begin() + 170),
                      .set = A,
                      .wall = 3'000,
                      .kind = Kind::InvalidData,
                      .text = [&](const Paths& p) { return p.env + ": decode error: truncated"; },
                      .after = G});
    // An arrangement with no slots fails while decoding the set, before the envelope is verified.
    starts.push_back({.name = "an arrangement that does not decode",
                      .stored = G,
                      .envelope = e2990,
                      .set = signer_set_file(1, 2, 1, 0, {}),
                      .wall = 3'000,
                      .kind = Kind::InvalidData,
                      .text = [&](const Paths& p) { return p.set + ": decode error: signer set: incoherent quorum shape"; },
                      .after = G});
    // With no text given, only the NotFound kind and the unchanged file are checked.
    starts.push_back({.name = "a missing envelope file",
                      .stored = G,
                      .set = A,
                      .wall = 3'000,
                      .kind = Kind::NotFound,
                      .after = G,
                      .missing_envelope = true});

    for (const Start& s : starts) run(s);
}

// Read and write failures come back as they are.
TEST(WsBoot, FileFailures) {
    // Every id is reported off-chain; these starts have no own finality.
    const auto none = [](const pelun::Hash32&) { return false; };
    {
        TempDir t;
        // A directory at the stored path makes reading fail with IoKind::Other instead of being
        // treated as absent.
        std::filesystem::create_directories(t.file("ws_latest.bin"));  // a directory: reading it fails
        auto r = wb::boot({}, t.path, NET, GEN, genesis().record(), 10, false, {}, {}, none);
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(std::holds_alternative<pelun::IoError>(r.error()));
        EXPECT_EQ(std::get<pelun::IoError>(r.error()).kind, pelun::IoKind::Other);
    }
    {
        TempDir t;
        testutil::FaultEnv env;
        // A failed rename of the .tmp file into place surfaces as PermissionDenied and leaves no
        // ws_latest.bin, showing the genesis anchor is written through a .tmp and a rename.
        env.fail("rename ws_latest.bin.tmp", EACCES);
        auto r = wb::boot({}, t.path, NET, GEN, genesis().record(), 10, false, {}, {}, none, env);
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(std::holds_alternative<pelun::IoError>(r.error()));
        EXPECT_EQ(std::get<pelun::IoError>(r.error()).kind, pelun::IoKind::PermissionDenied);
        EXPECT_FALSE(testutil::exists(t.file("ws_latest.bin")));
    }
    {
        // An adopted checkpoint that cannot be saved fails the start; the stored anchor stays.
        TempDir t;
        const std::string env_path = t.file("e.bin"), set_path = t.file("s.bin");
        testutil::write_bytes(t.file("ws_latest.bin"), genesis().bytes());
        testutil::write_bytes(env_path, envelope(ck(2'990), {0, 1}));
        testutil::write_bytes(set_path, phase_a());
        testutil::FaultEnv env;
        // The fsync of the .tmp fails with EIO; the error comes back as IoKind::Other and the
        // previous genesis bytes remain in ws_latest.bin.
        env.fail("fsync ws_latest.bin.tmp", EIO);
        auto r = wb::boot({env_path, set_path}, t.path, NET, GEN, genesis().record(), 3'000, false, {}, {}, none, env);
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(std::holds_alternative<pelun::IoError>(r.error()));
        EXPECT_EQ(std::get<pelun::IoError>(r.error()).kind, pelun::IoKind::Other);
        EXPECT_EQ(testutil::read_bytes(t.file("ws_latest.bin")), genesis().bytes());
    }
}
