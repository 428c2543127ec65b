#include "pelun-pos-committee/src/committees.hpp"

#include <algorithm>

#include "pelun-crypto/src/keccak.hpp"

namespace pelun_pos_committee::committees {

thread_local std::optional<PartitionCacheEntry> PARTITION_CACHE;

namespace {

// The partition of the epoch, from this thread's cache or computed and cached.
const EpochCommittees& partition(const Hash32& seed, std::uint64_t epoch, const interfaces::Roster& roster) {
    // 1. The cache key; a hit is the cached partition. The same roster as the entry's needs no
    //    digest to be known equal.
    const bool same_draw = PARTITION_CACHE && PARTITION_CACHE->epoch == epoch && PARTITION_CACHE->seed == seed;
    if (same_draw && PARTITION_CACHE->roster == roster) return PARTITION_CACHE->committees;
    const Hash32 digest = roster_digest(roster);
    if (same_draw && PARTITION_CACHE->roster_digest == digest) return PARTITION_CACHE->committees;
    // 2. Every validator of the roster once, ascending.
    std::vector<std::uint32_t> ids;
    ids.reserve(roster.size());
    for (const auto& e : roster) ids.push_back(e.validator);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // 3–5. Shuffle with the epoch's stream (not read for fewer than two ids).
    sample::SortitionStream stream(seed, epoch, sample::STREAM_COMMITTEES);
    shuffle(ids, stream);
    // 6–7. Split and keep.
    PARTITION_CACHE = PartitionCacheEntry{seed, epoch, digest, split(ids), roster};
    return PARTITION_CACHE->committees;
}

}  // namespace

Hash32 roster_digest(const interfaces::Roster& roster) {
    pelun_crypto::Sha3_256 h;
    std::uint8_t buf[12 * 256];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(roster.size()) >> (8 * i));
    h.update(buf, 8);
    std::size_t fill = 0;
    for (const auto& e : roster) {
        std::uint8_t* p = buf + fill;
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(e.validator >> (8 * i));
        for (int i = 0; i < 8; ++i) p[4 + i] = static_cast<std::uint8_t>(e.weight >> (8 * i));
        fill += 12;
        if (fill == sizeof buf) {
            h.update(buf, fill);
            fill = 0;
        }
    }
    h.update(buf, fill);
    return h.finish();
}

EpochCommittees split(const std::vector<std::uint32_t>& shuffled) {
    const std::size_t n = shuffled.size();
    const std::size_t base = n / COMMITTEES_PER_EPOCH;
    const std::size_t extra = n % COMMITTEES_PER_EPOCH;
    EpochCommittees out(COMMITTEES_PER_EPOCH);
    std::size_t pos = 0;
    for (std::size_t c = 0; c < COMMITTEES_PER_EPOCH; ++c) {
        const std::size_t size = base + (c < extra ? 1 : 0);
        out[c].assign(shuffled.begin() + static_cast<std::ptrdiff_t>(pos),
                      shuffled.begin() + static_cast<std::ptrdiff_t>(pos + size));
        std::sort(out[c].begin(), out[c].end());
        pos += size;
    }
    return out;
}

EpochCommittees epoch_committees(const Hash32& seed, std::uint64_t epoch, const interfaces::Roster& roster) {
    return partition(seed, epoch, roster);
}

Committee committee_for_slot(const Hash32& seed, std::uint64_t slot, const interfaces::Roster& roster) {
    return partition(seed, slot / SLOTS_PER_EPOCH, roster)[slot % SLOTS_PER_EPOCH];
}

}  // namespace pelun_pos_committee::committees
