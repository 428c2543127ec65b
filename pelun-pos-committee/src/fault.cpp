/*
 * Reports a broken consensus invariant on standard error, flushing before the abort so the message
 * is written out.
 */
#include "pelun-pos-committee/src/fault.hpp"

#include <cstdio>
#include <cstdlib>

namespace pelun_pos_committee {

void consensus_fault(const char* what) {
    std::fprintf(stderr, "CONSENSUS INVARIANT VIOLATED (this node is halting rather than diverging): %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace pelun_pos_committee
