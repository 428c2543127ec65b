#include "pelun-pos-node/src/rpc/request.hpp"

namespace pelun_pos::rpc {

RpcError RpcError::tx_refused_retryable(std::string message, std::uint64_t until_slot) {
    return RpcError{-32009, std::move(message),
                    Json::obj({{"retryable", Json::boolean(true)}, {"until_slot", Json::u(until_slot)}})};
}

}  // namespace pelun_pos::rpc
