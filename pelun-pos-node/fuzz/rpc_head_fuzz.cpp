// Fuzzes the RPC server's request reading over a whole byte stream (as if the client then closed):
// every input gives a request with a body of its Content-Length, or exactly one row of the failure
// table, with the envelope that row answers with.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pelun-pos-node/src/rpc/http.hpp"
#include "pelun-pos-node/src/rpc/json.hpp"

namespace rpc = pelun_pos::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const rpc::HostPolicy policy = rpc::HostPolicy::build("node.example", "a, [b]");
    const pelun::ByteView all(data, size);
    // The server reads at most MAX_HEAD_BYTES before it decides.
    const pelun::ByteView seen = all.first(std::min(size, rpc::MAX_HEAD_BYTES));
    std::optional<rpc::HttpFailure> failure;
    const rpc::HeadScan scan = rpc::scan_head(seen);
    if (scan.kind == rpc::HeadScan::NeedMore) {
        failure = rpc::http_failure::HEAD_CLOSED;
    } else if (scan.kind == rpc::HeadScan::TooLarge) {
        failure = rpc::http_failure::HEAD_TOO_LARGE;
    } else {
        if (scan.head_len + 4 > seen.size()) std::abort();
        auto length = rpc::check_head(all.first(scan.head_len), policy);
        if (!length.ok()) {
            failure = length.error();
        } else {
            if (*length > rpc::MAX_BODY_BYTES) std::abort();
            const std::size_t have = size - scan.head_len - 4;
            if (have < *length) failure = rpc::http_failure::BODY_CLOSED;
        }
    }
    if (failure) {
        if (std::count(rpc::http_failure::ALL.begin(), rpc::http_failure::ALL.end(), *failure) != 1) std::abort();
        auto body = rpc::parse_json(rpc::failure_body(*failure));
        if (!body.ok() || body->get("error") == nullptr) std::abort();
    }
    return 0;
}
