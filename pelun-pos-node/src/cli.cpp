/*
 * A main that only reports the node unavailable and returns 1.
 */
#include "pelun-pos-node/src/cli.hpp"

#include <cstdio>

namespace pelun_pos {

int main(int, char**) {
    std::fputs("pelun-pos-node: not available in this build\n", stderr);
    return 1;
}

}  // namespace pelun_pos
