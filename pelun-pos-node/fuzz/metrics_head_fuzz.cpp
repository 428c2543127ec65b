// Fuzzes the metrics endpoint's head handling over a byte stream read 1,024 bytes at a time: the
// answer is 431, or one of the page, the health verdict, 404 and 405 with their content types.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pelun-pos-node/src/metrics/server.hpp"

namespace m = pelun_pos::metrics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static m::NodeMetrics table;
    const pelun::ByteView all(data, size);
    std::size_t have = 0;
    while (have < size) {
        have = std::min(size, have + m::READ_BYTES);
        const m::HeadScan scan = m::scan_head(all.first(have));
        if (scan.kind == m::HeadScan::NeedMore) continue;
        if (scan.kind == m::HeadScan::TooLarge) {
            if (have <= m::MAX_HEAD_BYTES) std::abort();
            return 0;
        }
        const m::Response r = m::route(all.first(scan.head_len), table, 1000);
        const bool ok = (r.status == 200 && (r.content_type == m::PAGE_TYPE || r.content_type == m::JSON_TYPE)) ||
                        (r.status == 503 && r.content_type == m::JSON_TYPE) ||
                        (r.status == 404 && r.content_type == m::TEXT_PLAIN && r.body == "try /health or /metrics") ||
                        (r.status == 405 && r.content_type == m::TEXT_PLAIN && r.body == "GET only");
        if (!ok) std::abort();
        return 0;
    }
    return 0;
}
