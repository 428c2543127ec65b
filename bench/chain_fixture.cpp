// The chain of the process-level benchmarks (bench/node_replay_sync.py): the block road's four
// validators with real keys, every vote, N blocks, over a manifest whose genesis lies N slot
// lengths before now, so that the weak-subjectivity gate lets a node start on it and the wall slot
// is about the last block's slot.
//   chain_fixture write DIR [BLOCKS] [SLOT_MS]   DIR/genesis.bin and DIR/blocks.log
//   chain_fixture replay DIR                     the in-process replay of DIR/blocks.log through
//                                                the block road (what a node's start-up does
//                                                after reading the log), timed
//   chain_fixture reorg DIR N [ROUNDS]           a live engine over a data directory holding the
//                                                first N blocks of DIR/blocks.log (replayed as at
//                                                start-up) switches back and forth between the
//                                                last two of them and the two-block side branch
//                                                DIR/side-N.log from the block before them:
//                                                do_reorg timed
// `write` also writes side-N.log for N = 1,000, 1,024 and 20,000 (when the chain is that long):
// blocks at slots N + 1 and N + 2 on block N − 2 (the keys live only in the writing process). At
// 1,024 and 20,000 the tip opens an epoch, so each switch runs an epoch close; at 1,000 it does not.
// `replay` prints one line "replay: N blocks, S s, R blocks/s (decode D s)"; `reorg` one line per
// switch and "reorg: N blocks, depth 2, median M ms over K switches".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/reorg.hpp"
#include "pelun-pos-node/tests/engine_chain_builder.hpp"

namespace {

using namespace engine_test;

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

void write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// The chain lengths for which `write` writes a side branch.
constexpr std::uint64_t SIDE_AT[] = {1000, 1024, 20000};

int write(const std::string& dir, std::uint64_t blocks, std::uint64_t slot_ms) {
    pelun_pos::genesis::Manifest m = chain_manifest();
    m.slot_ms = slot_ms;
    m.genesis_time_ms = now_ms() - blocks * slot_ms;
    ChainBuilder b(m);
    const auto t0 = std::chrono::steady_clock::now();
    std::ofstream log(dir + "/blocks.log", std::ios::binary | std::ios::trunc);
    Hash32 parent = b.genesis_id;
    std::deque<Hash32> recent;  // the votes' targets lie at most an epoch back
    for (std::uint64_t s = 1; s <= blocks; ++s) {
        const BlockEnvelope e = b.build(parent, s);
        const Bytes f = log_frame(e);
        log.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
        for (const std::uint64_t n : SIDE_AT) {
            if (s + 2 != n || n > blocks) continue;
            const Hash32 fork = ChainBuilder::id_of(e);
            const BlockEnvelope one = b.build(fork, n + 1);
            const BlockEnvelope two = b.build(ChainBuilder::id_of(one), n + 2);
            write_file(dir + "/side-" + std::to_string(n) + ".log", log_of({one, two}));
            b.states.erase(ChainBuilder::id_of(one));
            b.states.erase(ChainBuilder::id_of(two));
        }
        // Only the parent's post state and the last two epochs' blocks are needed from here on.
        if (s > 1) b.states.erase(parent);
        parent = ChainBuilder::id_of(e);
        recent.push_back(parent);
        if (recent.size() > 64) {
            b.blocks.erase(recent.front());
            recent.pop_front();
        }
        if (s % 2000 == 0) std::fprintf(stderr, "built %llu blocks\n", static_cast<unsigned long long>(s));
    }
    log.close();
    if (!log) return 1;
    write_file(dir + "/genesis.bin", b.manifest.encode());
    std::printf("wrote %llu blocks in %.0f s, genesis %llu ms, slot %llu ms\n", static_cast<unsigned long long>(blocks),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                static_cast<unsigned long long>(m.genesis_time_ms), static_cast<unsigned long long>(slot_ms));
    return 0;
}

std::optional<pelun_pos::genesis::Manifest> load_manifest(const std::string& dir) {
    auto loaded = pelun_pos::genesis::Manifest::load(dir + "/genesis.bin");
    if (!loaded) {
        std::fprintf(stderr, "manifest: %s\n", loaded.error().message.c_str());
        return std::nullopt;
    }
    return loaded.value().first;
}

// The whole frames of the log at `path`, at most `limit` of them: the bytes of those frames and
// their envelopes.
bool read_chain(const std::string& path, std::size_t limit, Bytes& frames, std::vector<BlockEnvelope>& chain) {
    std::ifstream in(path, std::ios::binary);
    const Bytes log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at + 4 <= log.size() && chain.size() < limit) {
        const std::uint32_t n = static_cast<std::uint32_t>(log[at]) | static_cast<std::uint32_t>(log[at + 1]) << 8 |
                                static_cast<std::uint32_t>(log[at + 2]) << 16 |
                                static_cast<std::uint32_t>(log[at + 3]) << 24;
        auto e = pelun_pos::codec::decode_envelope(ByteView(log.data() + at + 4, n));
        if (!e) return false;
        chain.push_back(std::move(e).value());
        at += 4 + n;
    }
    frames.assign(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

int replay(const std::string& dir) {
    const auto manifest = load_manifest(dir);
    if (!manifest) return 1;
    const auto t0 = std::chrono::steady_clock::now();
    Bytes frames;
    std::vector<BlockEnvelope> chain;
    if (!read_chain(dir + "/blocks.log", SIZE_MAX, frames, chain)) return 1;
    const double decode_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EngineHarness h(false, std::nullopt, *manifest);
    h.wall_ms = static_cast<std::int64_t>(now_ms());
    const Hash32 last = ChainBuilder::id_of(chain.back());
    const auto t1 = std::chrono::steady_clock::now();
    for (auto& b : chain) eng::ingest_from_judged(*h.engine, std::move(b), eng::IngestSource::Replay);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    if (eng::head_id(*h.engine) != last) {
        std::fprintf(stderr, "the replay fell short\n");
        return 1;
    }
    std::printf("replay: %zu blocks, %.3f s, %.1f blocks/s (decode %.3f s)\n", chain.size(), s,
                static_cast<double>(chain.size()) / s, decode_s);
    return 0;
}

int reorg(const std::string& dir, std::size_t n, std::size_t rounds) {
    const auto manifest = load_manifest(dir);
    if (!manifest) return 1;
    Bytes frames;
    std::vector<BlockEnvelope> chain;
    if (!read_chain(dir + "/blocks.log", n, frames, chain) || chain.size() != n || n < 3) {
        std::fprintf(stderr, "the log holds fewer than %zu blocks\n", n);
        return 1;
    }
    Bytes side_frames;
    std::vector<BlockEnvelope> side_chain;
    const std::string side_path = dir + "/side-" + std::to_string(n) + ".log";
    if (!read_chain(side_path, 2, side_frames, side_chain) || side_chain.size() != 2) {
        std::fprintf(stderr, "no side branch in %s (written with the fixture for N = 1000, 1024 and 20000)\n",
                     side_path.c_str());
        return 1;
    }
    // The engine's data directory holds the n blocks, as a node's does when it starts.
    EngineHarness h(false, std::nullopt, *manifest, nullptr,
                    [&](const std::string& data) { write_file(data + "/blocks.log", frames); });
    eng::Engine& e = *h.engine;
    const std::uint64_t top = chain.back().header.slot;
    h.wall_ms = static_cast<std::int64_t>(manifest->genesis_time_ms + (top + 8) * manifest->slot_ms);
    const Hash32 fork = ChainBuilder::id_of(chain[n - 3]);
    const std::vector<BlockEnvelope>& side = side_chain;
    if (side[0].header.parent != fork) {
        std::fprintf(stderr, "%s does not grow from block %zu\n", side_path.c_str(), n - 2);
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) eng::ingest_from_judged(e, chain[i], eng::IngestSource::Replay);
    e.live = true;
    const Hash32 tip = ChainBuilder::id_of(chain.back());
    if (eng::head_id(e) != tip) {
        std::fprintf(stderr, "the replay fell short\n");
        return 1;
    }
    std::printf("replayed %zu blocks in %.1f s\n", n,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    const std::vector<BlockEnvelope> old(chain.end() - 2, chain.end());
    for (const auto& blk : side) eng::known_insert(e, ChainBuilder::id_of(blk), blk);

    std::vector<double> ms;
    for (std::size_t r = 0; r < rounds; ++r) {
        for (const std::vector<BlockEnvelope>* branch : {&side, &old}) {
            const auto s0 = std::chrono::steady_clock::now();
            eng::do_reorg(e, fork, *branch);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count());
            if (eng::head_id(e) != ChainBuilder::id_of(branch->back())) {
                std::fprintf(stderr, "no switch\n");
                for (const auto& line : h.err) std::fprintf(stderr, "%s\n", line.c_str());
                return 1;
            }
            std::printf("switch %zu: %.1f ms\n", ms.size(), ms.back());
            std::fflush(stdout);
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("reorg: %zu blocks, depth 2, median %.1f ms over %zu switches\n", n, ms[ms.size() / 2], ms.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "write" && argc >= 3) {
        const std::uint64_t blocks = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20000;
        const std::uint64_t slot_ms = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
        return write(argv[2], blocks, slot_ms);
    }
    if (cmd == "replay" && argc == 3) return replay(argv[2]);
    if (cmd == "reorg" && (argc == 4 || argc == 5)) {
        return reorg(argv[2], std::strtoull(argv[3], nullptr, 10), argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 3);
    }
    std::fprintf(stderr,
                 "usage: chain_fixture write DIR [BLOCKS] [SLOT_MS] | chain_fixture replay DIR | chain_fixture reorg "
                 "DIR N [ROUNDS]\n");
    return 2;
}
