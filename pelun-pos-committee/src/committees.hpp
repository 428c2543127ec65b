// Attestation committees: an epoch's roster shuffled by the epoch's seed and split into 32
// committees, one per slot of the epoch; with a one-entry cache per thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/sample.hpp"

namespace pelun_pos_committee::committees {

using pelun::Hash32;

inline constexpr std::size_t COMMITTEES_PER_EPOCH = 32;
inline constexpr std::uint64_t SLOTS_PER_EPOCH = 32;

// Validator indices in ascending order.
using Committee = std::vector<std::uint32_t>;
// Exactly 32 committees; committee c serves the slots s of the epoch with s mod 32 = c.
using EpochCommittees = std::vector<Committee>;

// SHA3-256 of the entry count (u64 LE) and every entry's index (u32 LE) and weight (u64 LE), in
// roster order, without a domain tag.
Hash32 roster_digest(const interfaces::Roster& roster);

// Fisher–Yates from the end: for b = n … 2, j := a uniform number below b, swap ids[b − 1] and
// ids[j]. One id leaves the stream unread.
template <class Stream>
void shuffle(std::vector<std::uint32_t>& ids, Stream& stream) {
    for (std::size_t b = ids.size(); b >= 2; --b) {
        const auto j = static_cast<std::size_t>(sample::uniform_below(b, stream));
        std::swap(ids[b - 1], ids[j]);
    }
}

// Splits shuffled ids into 32 committees: the first n mod 32 take ⌊n ÷ 32⌋ + 1 ids, the others
// ⌊n ÷ 32⌋, in order from position 0; each committee is then sorted.
EpochCommittees split(const std::vector<std::uint32_t>& shuffled);

// The 32 committees of epoch `epoch` drawn from `seed` (the epoch's seed) over every validator of
// the roster, whatever its weight.
EpochCommittees epoch_committees(const Hash32& seed, std::uint64_t epoch, const interfaces::Roster& roster);

// Committee slot mod 32 of epoch slot ÷ 32; `seed` must be the seed of that epoch.
Committee committee_for_slot(const Hash32& seed, std::uint64_t slot, const interfaces::Roster& roster);

// The last partition this thread computed, under its key (seed, epoch, roster digest). The roster
// itself is kept too: an identical roster has the same digest, so it is a hit without hashing.
struct PartitionCacheEntry {
    Hash32 seed{};
    std::uint64_t epoch = 0;
    Hash32 roster_digest{};
    EpochCommittees committees;
    interfaces::Roster roster;
};

// Per thread: empty when the thread starts, replaced by every partition computed on a miss.
extern thread_local std::optional<PartitionCacheEntry> PARTITION_CACHE;

}  // namespace pelun_pos_committee::committees
