/*
 * Builds the engine record and its default seams. Wall time is read in milliseconds, the standard
 * output hooks write whole lines, and the constructor seeds the canonical index with genesis
 * alone. The wall slot is derived from the genesis time and the slot length.
 */
#include "pelun-pos-node/src/engine/engine.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/src/io.hpp"
#include "pelun-pos-node/src/store/env.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"

namespace pelun_pos::engine {

std::uint64_t now_ms(const Clock& clock) {
    const auto since = clock.wall().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A wall clock set before the Unix epoch gives a negative count, which is clamped to 0 instead
    // of wrapping to a huge unsigned value.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Output Output::standard() {
    Output o;
    o.out = [](std::string_view line) { pelun::write_line(1, line); };
    o.err = [](std::string_view line) { pelun::write_line(2, line); };
    o.fatal = [](std::string_view line) {
        // _exit skips the usual stdio flush, so any buffered standard output is flushed here to
        // land before the fatal line.
        std::fflush(stdout);
        pelun::write_line(2, line);
        ::_exit(1);
    };
    return o;
}

Engine::Engine(genesis::Manifest manifest_, CommittedState genesis_state, std::optional<keys::Keystore> keystore_,
               store::Store store_, slashprot::SlashingProtection protection_, Net net_,
               net::HeadSlot head_slot_, Clock clock_, Output output_)
    : manifest(std::move(manifest_)),
      state(std::move(genesis_state)),
      keystore(std::move(keystore_)),
      store(std::move(store_)),
      protection(std::move(protection_)),
      net(std::move(net_)),
      head_slot(std::move(head_slot_)),
      clock(std::move(clock_)),
      output(std::move(output_)) {
    metrics::install_store_hook();
    const Hash32 genesis_id = manifest.genesis_id();
    // Genesis sits at height 0 with slot 0, so head_index_slot reads 0 until a block is appended.
    canonical.emplace_back(0, genesis_id);
    canonical_ids.insert(genesis_id);
    genesis_validator_count = static_cast<std::uint32_t>(manifest.validators.size());
    started_at = last_head_change = now_ms();
    rewind_allowed = env::switch_set("PELUN_ALLOW_FINALITY_REWIND");
}

std::uint64_t Engine::wall_slot() const {
    const std::uint64_t elapsed = pelun::sat_sub(now_ms(), manifest.genesis_time_ms);
    // Example: genesis at 1,000 ms, now 13,500 ms and a 6,000 ms slot give 12,500 / 6,000 = slot
    // 2. A clock before genesis floors to slot 0, and a zero slot length divides by 1.
    return elapsed / std::max<std::uint64_t>(1, manifest.slot_ms);
}

void Engine::fatal(std::string_view line) const {
    output.fatal(line);
    std::abort();  // a fatal hook that returns is a broken seam
}

}  // namespace pelun_pos::engine
