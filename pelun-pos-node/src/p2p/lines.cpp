/*
 * Builds the standard line sinks, which write each line to file descriptor 1 or 2.
 */
#include "pelun-pos-node/src/p2p/lines.hpp"

#include "common/src/io.hpp"

namespace pelun_pos::p2p {

Lines Lines::standard() {
    Lines l;
    l.out = [](std::string_view line) { pelun::write_line(1, line); };
    l.err = [](std::string_view line) { pelun::write_line(2, line); };
    return l;
}

}  // namespace pelun_pos::p2p
