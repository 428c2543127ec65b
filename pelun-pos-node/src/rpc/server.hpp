// The JSON-RPC HTTP server: one accept thread and one thread per connection, at most 64 live
// connections, exactly one POST request and one response per connection.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-node/src/rpc/backend.hpp"
#include "pelun-pos-node/src/rpc/http.hpp"
#include "pelun-pos-node/src/rpc/http_io.hpp"

namespace pelun_pos::rpc {

inline constexpr std::uint64_t MAX_RPC_CONNECTIONS = 64;
// The accept thread's answer to the 65th connection (not a JSON-RPC envelope).
inline constexpr std::string_view TOO_MANY_CONNECTIONS_BODY = R"({"error":"too many connections"})";

// Binds (bind host, port), builds the HostPolicy from the bind host and PELUN_RPC_HOST_ALLOWLIST,
// starts the detached accept thread and returns the bound address, or the system's error.
pelun::Result<http_io::SocketAddr, pelun::IoError> serve(const std::string& bind_host, std::uint16_t port,
                                                         std::shared_ptr<RpcBackend> backend);

// One connection from accept to the response (the caller drains and closes the socket).
void serve_connection(int fd, RpcBackend& backend, const HostPolicy& policy);

}  // namespace pelun_pos::rpc
