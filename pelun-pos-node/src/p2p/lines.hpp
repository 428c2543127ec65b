// Where the lines of the peer-to-peer side go: progress lines to `out` (standard output), all
// other "p2p: " lines to `err` (standard error). Each call takes one line without its line end.
#pragma once
#include <functional>
#include <string_view>

namespace pelun_pos::p2p {

struct Lines {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
    // Standard output and standard error, one write per line.
    static Lines standard();
};

}  // namespace pelun_pos::p2p
