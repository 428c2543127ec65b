// The start-up replay over a real chain whose stored log was damaged the ways a disk damages it
// (one flipped byte in a signature, in a vote of the body, in a header) or holds frames out of
// order: the replay stops at the first frame that does not become the new head, the log is cut
// there with the cut part saved byte for byte beside it, one line names what happened, and the
// node then takes the rest of the chain from the network into a log that is the builder's chain
// again, which a second replay accepts whole. Offsets and expected lines come from frames laid out
// here, the chain and its states from the block builder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <optional>

#include "engine_chain_builder.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/replay.hpp"
#include "store_test_util.hpp"

namespace engine_test {
namespace {

using eng::IngestSource;
using eng::IngestVerdict;
using pelun_pos::codec::hex8;

constexpr std::uint64_t SLOTS = 48;

// One chain of 48 slots (votes from epoch 1 on), built once for the whole file.
using Built = BuiltChain<SLOTS>;

// Where frame k of a log of these envelopes starts.
std::vector<std::uint64_t> offsets_of(const std::vector<BlockEnvelope>& chain) {
    std::vector<std::uint64_t> out;
    std::uint64_t at = 0;
    for (const auto& b : chain) {
        out.push_back(at);
        at += log_frame(b).size();
    }
    out.push_back(at);
    return out;
}

Bytes slice(const Bytes& b, std::uint64_t from, std::uint64_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// The harness's store reopened over this log (the harness opened it on an empty directory), through
// the file layer e (which must outlive the store).
void reopen_over(EngineHarness& h, const Bytes& log, pelun_pos::env::Env& e = pelun_pos::env::posix_env()) {
    { pelun_pos::store::Store gone = std::move(h.engine->store); }  // releases the directory lock
    testutil::write_bytes(h.dir.path + "/blocks.log", log);
    auto lock = pelun_pos::store::DirLock::acquire(h.dir.path, e);
    ASSERT_TRUE(lock.ok()) << lock.error().message;
    auto s = pelun_pos::store::Store::open(h.dir.path, std::move(lock).value(), e);
    ASSERT_TRUE(s.ok()) << s.error().message;
    h.engine->store = std::move(s).value();
}

// The files of the data directory whose names start with the set-aside prefix.
std::vector<std::string> set_aside_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        const std::string name = f.path().filename().string();
        if (name.rfind(pelun_pos::store::SET_ASIDE_PREFIX, 0) == 0) out.push_back(name);
    }
    return out;
}

struct Damage {
    const char* name;
    std::size_t at;  // the frame the replay must stop at
    // The stored log, made from the good one.
    std::function<Bytes(const Bytes& good, const std::vector<std::uint64_t>& off)> log;
    // The verdict part of the line, and the lines block ingestion prints before it.
    std::function<std::string()> verdict;
    std::function<std::vector<std::string>()> before;
    // The frame of the good log at whose place the bytes that are no whole frame begin (a damaged
    // length word, a torn frame); none: the stored log is whole frames to its end.
    std::optional<std::size_t> no_frame_from = std::nullopt;
};

TEST(EngineReplay, TheFirstFrameThatDoesNotReplayCutsTheLogAndTheNodeResyncsTheRest) {
    Built& x = Built::get();
    const Bytes good = log_of(x.chain);
    const auto off = offsets_of(x.chain);
    const auto id = [&](std::size_t k) { return ChainBuilder::id_of(x.chain[k]); };
    auto flip = [](Bytes log, std::uint64_t at) {
        log[at] ^= 0x01;
        return log;
    };
    // Byte positions inside frame k: the envelope starts 4 bytes in; the signature at 308; the first
    // vote right after the signature and the vote count, its head root 8 bytes into it.
    const auto sig_len = [&](std::size_t k) { return x.chain[k].signature.size(); };
    // A middle frame of epoch 1 that carries votes (a slot's committee may be empty).
    std::size_t voted = 33;
    while (voted + 1 < x.chain.size() && x.chain[voted].body.attestations.empty()) ++voted;
    ASSERT_LT(voted + 1, x.chain.size());
    BlockEnvelope refused = x.chain[30];
    refused.header.state_root[0] ^= 0x01;
    ChainBuilder::resign(refused);  // a valid signature over a header whose state root is wrong
    BlockEnvelope last_damaged = x.chain.back();
    last_damaged.header.state_root[5] ^= 0x01;

    const std::vector<Damage> cases = {
        {"a signature byte of a middle frame", 24,
         [&](const Bytes& g, const auto& o) { return flip(g, o[24] + 4 + 308 + 100); },
         [] { return std::string("rejected"); },
         [&] {
             return std::vector<std::string>{fmt::format("reject {}: proposer {} signature does not verify",
                                                         hex8(id(24)), x.chain[24].header.proposer_index)};
         }},
        {"a vote in the body of a middle frame", voted,
         [&](const Bytes& g, const auto& o) { return flip(g, o[voted] + 4 + 308 + sig_len(voted) + 4 + 8 + 3); },
         [] { return std::string("rejected"); },
         [&] {
             return std::vector<std::string>{
                 fmt::format("reject {}: body/attestation commitment mismatch", hex8(id(voted)))};
         }},
        {"a header byte of the last frame", SLOTS - 1,
         [&](const Bytes& g, const auto& o) { return flip(g, o[SLOTS - 1] + 4 + 36 + 5); },
         [] { return std::string("rejected"); },
         [&] {
             return std::vector<std::string>{fmt::format("reject {}: proposer {} signature does not verify",
                                                         hex8(ChainBuilder::id_of(last_damaged)),
                                                         last_damaged.header.proposer_index)};
         }},
        {"the same damage with a torn tail behind it", 24,
         [&](const Bytes& g, const auto& o) {
             Bytes l = flip(g, o[24] + 4 + 308 + 100);
             const Bytes extra = log_frame(x.chain[5]);
             l.insert(l.end(), extra.begin(), extra.begin() + 200);
             return l;
         },
         [] { return std::string("rejected"); },
         [&] {
             return std::vector<std::string>{fmt::format("reject {}: proposer {} signature does not verify",
                                                         hex8(id(24)), x.chain[24].header.proposer_index)};
         },
         SLOTS},
        // The whole frames behind the damaged length word cannot be found by length words; none of the
        // bytes from there on is counted as a frame.
        {"the same damage with a damaged length word six frames behind it", 24,
         [&](const Bytes& g, const auto& o) {
             Bytes l = flip(g, o[24] + 4 + 308 + 100);
             l[o[30] + 2] ^= 0x40;  // 4 MiB more than the frame holds: past the end of the log
             return l;
         },
         [] { return std::string("rejected"); },
         [&] {
             return std::vector<std::string>{fmt::format("reject {}: proposer {} signature does not verify",
                                                         hex8(id(24)), x.chain[24].header.proposer_index)};
         },
         30},
        {"damage in the last frame, with a length word torn after its second byte behind it", SLOTS - 1,
         [&](const Bytes& g, const auto& o) {
             Bytes l = flip(g, o[SLOTS - 1] + 4 + 36 + 5);
             l.push_back(0x10);
             l.push_back(0x00);
             return l;
         },
         [] { return std::string("rejected"); },
         [&] {
             return std::vector<std::string>{fmt::format("reject {}: proposer {} signature does not verify",
                                                         hex8(ChainBuilder::id_of(last_damaged)),
                                                         last_damaged.header.proposer_index)};
         },
         SLOTS},
        {"two frames swapped", 20,
         [&](const Bytes& g, const auto& o) {
             Bytes l = slice(g, 0, o[20]);
             const Bytes a = slice(g, o[20], o[21]), b = slice(g, o[21], o[22]);
             l.insert(l.end(), b.begin(), b.end());
             l.insert(l.end(), a.begin(), a.end());
             const Bytes rest = slice(g, o[22], g.size());
             l.insert(l.end(), rest.begin(), rest.end());
             return l;
         },
         [&] {
             return fmt::format("it does not extend the replayed head {} (its parent is {})", hex8(id(19)),
                                hex8(id(20)));
         },
         [] { return std::vector<std::string>{}; }},
        {"a frame stored twice", 11,
         [&](const Bytes& g, const auto& o) {
             Bytes l = slice(g, 0, o[11]);
             const Bytes again = slice(g, o[10], o[11]);
             l.insert(l.end(), again.begin(), again.end());
             const Bytes rest = slice(g, o[11], g.size());
             l.insert(l.end(), rest.begin(), rest.end());
             return l;
         },
         [&] {
             return fmt::format("it does not extend the replayed head {} (its parent is {})", hex8(id(10)),
                                hex8(id(9)));
         },
         [] { return std::vector<std::string>{}; }},
        {"a signed block the block pipeline refuses", 30,
         [&](const Bytes& g, const auto& o) {
             Bytes l = slice(g, 0, o[30]);
             const Bytes f = log_frame(refused);
             l.insert(l.end(), f.begin(), f.end());
             const Bytes rest = slice(g, o[31], g.size());
             l.insert(l.end(), rest.begin(), rest.end());
             return l;
         },
         [] { return std::string("refused by the block pipeline: StateRootMismatch"); },
         [] { return std::vector<std::string>{}; }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stored = c.log(good, off);
        const std::uint64_t cut = off[c.at];
        const Bytes tail = slice(stored, cut, stored.size());
        const std::uint64_t whole_frames = testutil::hand_scan(stored).size();
        const std::uint64_t tail_frames = (c.no_frame_from ? *c.no_frame_from : whole_frames) - c.at;
        const std::uint64_t no_frame = c.no_frame_from ? stored.size() - off[*c.no_frame_from] : 0;

        EngineHarness h(false, std::nullopt, x.b.manifest);
        reopen_over(h, stored);
        auto o = eng::replay_log(*h.engine);
        ASSERT_TRUE(o.ok()) << o.error().message;
        // Peers are served the frames of the blocks that applied, and no other.
        EXPECT_EQ(h.engine->store.known_frames()->size(), c.at);
        EXPECT_EQ(h.engine->store.known_frames()->end(), cut);
        EXPECT_EQ(o->frames, whole_frames);
        EXPECT_EQ(o->read, c.at + 1);
        EXPECT_EQ(o->applied, c.at);

        // The head is the last block before the cut, with the builder's state.
        const Hash32 head = c.at == 0 ? x.b.genesis_id : id(c.at - 1);
        EXPECT_EQ(h.engine->canonical.back().second, head);
        EXPECT_EQ(h.engine->state.current->compute_root(), x.b.state_of(head)->compute_root());

        // The log ends before the frame, its tail is saved byte for byte, and the index follows.
        const std::string copy = h.dir.path + "/blocks.log.cut-at-" + std::to_string(cut);
        ASSERT_TRUE(o->set_aside.has_value());
        EXPECT_EQ(o->set_aside->path, copy);
        EXPECT_EQ(o->set_aside->frames, tail_frames);
        EXPECT_EQ(o->set_aside->bytes, tail.size());
        EXPECT_EQ(o->set_aside->rest, no_frame);
        EXPECT_EQ(testutil::read_bytes(copy), tail);
        EXPECT_EQ(set_aside_files(h.dir.path), std::vector<std::string>{"blocks.log.cut-at-" + std::to_string(cut)});
        const Bytes kept = slice(good, 0, cut);
        EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.log"), kept);
        EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.idx"), testutil::hand_index(kept));
        EXPECT_EQ(h.engine->store.log_len(), cut);

        // The lines: ingestion's own, then the one that names the file, offset, slot, verdict, count and copy.
        // Bytes that are not all whole frames are given as bytes, the whole frames at their start apart.
        std::vector<std::string> err = c.before();
        const std::string moved =
            no_frame == 0 ? fmt::format("the {} frames from that offset on ({} bytes)", tail_frames, tail.size())
                          : fmt::format("the {} bytes from that offset on ({} whole frame{}, then {} bytes that are "
                                        "no whole frame)",
                                        tail.size(), tail_frames, tail_frames == 1 ? "" : "s", no_frame);
        err.push_back(fmt::format("store: {}/blocks.log: the block at offset {} (slot {}) does not replay: {}; the log "
                                  "is cut there, and {} are set aside in {}",
                                  h.dir.path, cut, pelun::le64(stored.data() + cut + 4 + 100), c.verdict(), moved,
                                  copy));
        EXPECT_EQ(h.err, err);
        EXPECT_EQ(h.out, std::vector<std::string>{fmt::format(
                             "replaying {} blocks from the log{} — the RPC stays silent until this finishes",
                             whole_frames,
                             no_frame == 0 ? std::string()
                                           : fmt::format(" (then {} bytes that are no whole frame)", no_frame))});

        // Live, the node takes the rest from the network; the log is the builder's chain again.
        h.engine->live = true;
        h.at_wall_slot(SLOTS);
        for (std::size_t k = c.at; k < x.chain.size(); ++k) {
            EXPECT_EQ(eng::ingest_from_judged(*h.engine, x.chain[k], IngestSource::Network), IngestVerdict::Accepted)
                << k;
        }
        EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.log"), good);
        EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.idx"), testutil::hand_index(good));

        // Which a second start replays whole, quietly.
        EngineHarness again(false, std::nullopt, x.b.manifest);
        reopen_over(again, good);
        auto whole = eng::replay_log(*again.engine);
        ASSERT_TRUE(whole.ok()) << whole.error().message;
        EXPECT_EQ(whole->applied, SLOTS);
        EXPECT_EQ(whole->read, SLOTS);
        EXPECT_FALSE(whole->set_aside.has_value());
        EXPECT_TRUE(again.err.empty()) << again.err.front();
        EXPECT_EQ(again.engine->state.current->compute_root(), x.chain.back().header.state_root);
    }
}

TEST(EngineReplay, AGoodLogReplaysWholeAndAnEmptyOneSaysNothing) {
    Built& x = Built::get();
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty log" : "good log");
        EngineHarness h(false, std::nullopt, x.b.manifest);
        reopen_over(h, empty ? Bytes{} : log_of(x.chain));
        auto o = eng::replay_log(*h.engine);
        ASSERT_TRUE(o.ok()) << o.error().message;
        // Peers are served every frame, each checked against the id of the block that applied.
        const auto& known = *h.engine->store.known_frames();
        EXPECT_EQ(known.size(), empty ? 0u : SLOTS);
        EXPECT_EQ(known.end(), empty ? 0u : log_of(x.chain).size());
        if (!empty) {
            const auto off = offsets_of(x.chain);
            for (std::size_t k = 0; k < SLOTS; ++k) {
                const auto held = known.at(off[k], known.generation());
                EXPECT_EQ(held.kind, pelun_pos::store::KnownFrames::Answer::Kind::Good) << k;
                EXPECT_EQ(held.id, ChainBuilder::id_of(x.chain[k])) << k;
            }
        }
        const std::uint64_t n = empty ? 0 : SLOTS;
        EXPECT_EQ(o->frames, n);
        EXPECT_EQ(o->read, n);
        EXPECT_EQ(o->applied, n);
        EXPECT_FALSE(o->set_aside.has_value());
        EXPECT_TRUE(h.err.empty()) << h.err.front();
        EXPECT_EQ(h.out.size(), empty ? 0u : 1u);
        EXPECT_TRUE(set_aside_files(h.dir.path).empty());
        EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.log"), empty ? Bytes{} : log_of(x.chain));
    }
}

// Without a single whole frame the log is still read: a torn first frame is cut, a damaged one refused.
TEST(EngineReplay, NoWholeFrameIsStillRead) {
    Built& x = Built::get();
    const Bytes first = log_frame(x.chain[0]);
    {
        SCOPED_TRACE("torn first frame");
        EngineHarness h(false, std::nullopt, x.b.manifest);
        reopen_over(h, Bytes(first.begin(), first.begin() + 300));
        testing::internal::CaptureStderr();
        auto o = eng::replay_log(*h.engine);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  fmt::format("store: {0}/blocks.log: at offset 0, a frame claims {1} bytes, but only 296 follow its "
                              "length word (a last frame torn by a crash, or a damaged length word); the log is cut "
                              "there, and the 300 bytes from that offset on are set aside in {0}/blocks.log.cut-at-0\n",
                              h.dir.path, first.size() - 4));
        ASSERT_TRUE(o.ok()) << o.error().message;
        EXPECT_EQ(o->frames, 0u);
        EXPECT_EQ(o->read, 0u);
        EXPECT_TRUE(h.out.empty());
        EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.log"), Bytes{});
        EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.log.cut-at-0"), slice(first, 0, 300));
        EXPECT_EQ(h.engine->store.log_len(), 0u);
    }
    {
        SCOPED_TRACE("first length over the cap");
        EngineHarness h(false, std::nullopt, x.b.manifest);
        Bytes over{0x01, 0x00, 0x80, 0x00};  // 8,388,609
        over.resize(400, 0);
        reopen_over(h, over);
        auto o = eng::replay_log(*h.engine);
        ASSERT_FALSE(o.ok());
        EXPECT_EQ(o.error().message, h.dir.path + "/blocks.log at offset 0: log frame over cap");
        EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.log"), over);
    }
}

// No room for the copy of what the replay cuts: the start ends with a text that says what was being
// saved, from where, why and with what error; the log, the index and the directory are as they were.
TEST(EngineReplay, NoRoomToSetTheTailAsideLeavesTheLogAsItWas) {
    Built& x = Built::get();
    const auto off = offsets_of(x.chain);
    Bytes stored = log_of(x.chain);
    stored[off[24] + 4 + 308 + 100] ^= 0x01;  // a signature byte of frame 24
    const std::string name = "blocks.log.cut-at-" + std::to_string(off[24]);
    testutil::FaultEnv fault;
    EngineHarness h(false, std::nullopt, x.b.manifest);
    reopen_over(h, stored, fault);
    const Bytes idx = testutil::read_bytes(h.dir.path + "/blocks.idx");
    fault.short_write("write " + name + ".tmp", 4096, ENOSPC);
    auto o = eng::replay_log(*h.engine);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message,
              fmt::format("could not set aside the {1} bytes of {0}/blocks.log from offset {2} on (the block there "
                          "(slot {3}) does not replay: rejected) in {0}/{4}: {0}/{4}.tmp: No space left on device; "
                          "the log was left as it was (mend that, then start again)",
                          h.dir.path, stored.size() - off[24], off[24], x.chain[24].header.slot, name));
    EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.log"), stored);
    EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.idx"), idx);
    EXPECT_TRUE(set_aside_files(h.dir.path).empty());  // no copy, and no temporary file
}

TEST(EngineReplay, AnUndecodableFrameStopsTheStartNamingTheLogAndOffset) {
    Built& x = Built::get();
    const Bytes good = log_of(x.chain);
    const auto off = offsets_of(x.chain);
    Bytes stored = good;
    // Frame 7's signature length now runs past the frame: the envelope ends too early.
    stored[off[7] + 4 + 304 + 2] ^= 0x01;
    EngineHarness h(false, std::nullopt, x.b.manifest);
    reopen_over(h, stored);
    auto o = eng::replay_log(*h.engine);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message,
              fmt::format("{}/blocks.log at offset {}: decode error: truncated", h.dir.path, off[7]));
    EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.log"), stored);  // nothing is cut
    EXPECT_TRUE(set_aside_files(h.dir.path).empty());
}

}  // namespace
}  // namespace engine_test
