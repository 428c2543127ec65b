// The stop for a consensus invariant that cannot hold (an arithmetic overflow that no state
// produced by blocks can reach): the node halts rather than diverging from its peers.
#pragma once

namespace pelun_pos_committee {

// Writes "CONSENSUS INVARIANT VIOLATED (this node is halting rather than diverging): <what>" to
// standard error and aborts.
[[noreturn]] void consensus_fault(const char* what);

}  // namespace pelun_pos_committee
