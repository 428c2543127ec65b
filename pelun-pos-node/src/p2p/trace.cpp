/*
 * Checks once, under call_once, whether PELUN_P2P_TRACE is set; every later call returns that
 * cached answer.
 */
#include "pelun-pos-node/src/p2p/trace.hpp"

#include <cstdlib>
#include <mutex>

namespace pelun_pos::p2p::trace {

bool ON() {
    static std::once_flag once;
    static bool on = false;
    std::call_once(once, [] { on = std::getenv("PELUN_P2P_TRACE") != nullptr; });
    return on;
}

}  // namespace pelun_pos::p2p::trace
