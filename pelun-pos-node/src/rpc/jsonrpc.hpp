// The JSON-RPC 2.0 layer between the HTTP server and the backend: a request body becomes one
// parsed call (an id and an RpcRequest) or an error; the call goes to the backend; the outcome is
// wrapped in the response envelope. Every outcome travels with HTTP status 200.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/rpc/backend.hpp"
#include "pelun-pos-node/src/rpc/json.hpp"
#include "pelun-pos-node/src/rpc/request.hpp"

namespace pelun_pos::rpc {

// The response body: {"jsonrpc":"2.0","id":…,"result":…} or
// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…[,"data":…]}}, written compactly.
std::string envelope(const Json& id, const RpcOutcome& outcome);

// params: the call's params, nullptr when absent (or Null).
// Array params: the element at the position; Object params: the first member with the name.
const Json* pick(const Json* params, std::size_t position, std::string_view name);
// pick(params, 0, name) as 32 bytes of hex.
pelun::Result<Hash32, RpcError> want_hex32(const Json* params, std::string_view name);
// pick(params, 0, name) as a non-negative integer (a Number or a String of digits).
pelun::Result<std::uint64_t, RpcError> want_u64(const Json* params, std::string_view name);
// want_u64 with the name "index", below 2^32.
pelun::Result<std::uint32_t, RpcError> want_u32(const Json* params);
// Hex with an optional lower-case "0x" prefix, digits of either case, even length, empty allowed.
inline pelun::Result<pelun::Bytes, std::string> from_hex(std::string_view text) { return codec::unhex(text); }

// A body read as one call: its id and either the request for the backend or the error to answer.
struct ParsedCall {
    Json id;
    std::optional<RpcRequest> request;
    std::optional<RpcError> error;  // present exactly when request is not
};
ParsedCall parse_call(pelun::ByteView body);

// The whole handling of one body: parse_call, then the backend's call when the call is well
// formed; the envelope to send with status 200.
std::string handle_body(pelun::ByteView body, RpcBackend& backend);

}  // namespace pelun_pos::rpc
