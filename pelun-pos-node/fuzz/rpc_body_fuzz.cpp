// Fuzzes the mapping of a request body onto an RpcRequest: every body gives exactly one of a
// request or an error, and the envelope written for it (with the request answered by a backend
// that echoes nothing but null) reads back with parse_json, carrying the call's id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pelun-pos-node/src/rpc/jsonrpc.hpp"

namespace rpc = pelun_pos::rpc;

namespace {
class NullBackend final : public rpc::RpcBackend {
public:
    rpc::RpcOutcome call(rpc::RpcRequest) override { return rpc::Json::null(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pelun::ByteView body(data, size);
    rpc::ParsedCall call = rpc::parse_call(body);
    if (call.request.has_value() == call.error.has_value()) std::abort();
    const std::string text =
        call.error ? rpc::envelope(call.id, pelun::Err(*call.error)) : rpc::envelope(call.id, rpc::Json::null());
    auto back = rpc::parse_json(text);
    if (!back.ok()) std::abort();
    const rpc::Json* id = back->get("id");
    if (id == nullptr || !(*id == call.id)) std::abort();
    if (call.error) {
        const rpc::Json* e = back->get("error");
        if (e == nullptr || e->get("code") == nullptr || e->get("message") == nullptr) std::abort();
    }
    NullBackend backend;
    if (rpc::handle_body(body, backend) != text) std::abort();
    return 0;
}
