// The trace switch of the peer-to-peer layer: on when PELUN_P2P_TRACE is present in the
// environment, whatever its value. Read once, by whichever thread asks first.
#pragma once

namespace pelun_pos::p2p::trace {

bool ON();

}  // namespace pelun_pos::p2p::trace
