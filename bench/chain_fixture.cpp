// The chain of the process-level benchmarks (bench/node_replay_sync.py): the block road's four
// validators with real keys, every vote, N blocks, over a manifest whose genesis lies N slot
// lengths before now, so that the weak-subjectivity gate lets a node start on it and the wall slot
// is about the last block's slot.
//   chain_fixture write DIR [BLOCKS] [SLOT_MS]   DIR/genesis.bin and DIR/blocks.log
//   chain_fixture replay DIR                     the in-process replay of DIR/blocks.log through
//                                                the block road (what a node's start-up does
//                                                after reading the log), timed
// `replay` prints one line "replay: N blocks, S s, R blocks/s (decode D s)".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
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

int replay(const std::string& dir) {
    auto loaded = pelun_pos::genesis::Manifest::load(dir + "/genesis.bin");
    if (!loaded) {
        std::fprintf(stderr, "manifest: %s\n", loaded.error().message.c_str());
        return 1;
    }
    std::ifstream in(dir + "/blocks.log", std::ios::binary);
    const Bytes log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<BlockEnvelope> chain;
    for (std::size_t at = 0; at + 4 <= log.size();) {
        const std::uint32_t n = static_cast<std::uint32_t>(log[at]) | static_cast<std::uint32_t>(log[at + 1]) << 8 |
                                static_cast<std::uint32_t>(log[at + 2]) << 16 |
                                static_cast<std::uint32_t>(log[at + 3]) << 24;
        auto e = pelun_pos::codec::decode_envelope(ByteView(log.data() + at + 4, n));
        if (!e) return 1;
        chain.push_back(std::move(e).value());
        at += 4 + n;
    }
    const double decode_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EngineHarness h(false, std::nullopt, loaded.value().first);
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

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "write" && argc >= 3) {
        const std::uint64_t blocks = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20000;
        const std::uint64_t slot_ms = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
        return write(argv[2], blocks, slot_ms);
    }
    if (cmd == "replay" && argc == 3) return replay(argv[2]);
    std::fprintf(stderr, "usage: chain_fixture write DIR [BLOCKS] [SLOT_MS] | chain_fixture replay DIR\n");
    return 2;
}
