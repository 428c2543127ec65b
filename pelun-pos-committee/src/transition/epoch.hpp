// The epoch close and the report of boundary votes the close could not seat.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "pelun-pos-committee/src/transition/state.hpp"

namespace pelun_pos_committee::transition {

// Activation waits this many epochs after the deposit; at most this many validators per epoch.
inline constexpr std::uint64_t ACTIVATION_DELAY_EPOCHS = 8;
inline constexpr std::uint32_t ACTIVATIONS_PER_EPOCH = 4;
// The last epoch whose slot numbers stay within u64.
inline constexpr std::uint64_t MAX_CLOSABLE_EPOCH = (std::uint64_t(1) << 59) - 2;

// How many boundary-vote drops this process has reported.
inline std::atomic<std::uint64_t> BOUNDARY_VOTE_DROPS{0};

// Receives each divergence line (with its line feed). Standard error unless replaced.
using DivergenceSink = void (*)(std::string_view line);
// Installs `sink` (nullptr: standard error again) and returns the sink it replaces.
DivergenceSink set_divergence_sink(DivergenceSink sink);

// The divergence line of occurrence `n`.
std::string boundary_vote_drop_line(std::uint64_t epoch, std::uint64_t admitted, std::uint64_t tallied,
                                    std::uint64_t n);

// Counts a drop of boundary votes at the close of `epoch` (`admitted` votes, `tallied` kept) and
// writes the divergence line for the first eight occurrences and every power of two after.
void report_boundary_vote_drop(std::uint64_t epoch, std::uint64_t admitted, std::uint64_t tallied);

// The "epoch partition must seat every validator exactly once" halt text.
std::string partition_halt_text(std::size_t seats, std::size_t validators);

}  // namespace pelun_pos_committee::transition
