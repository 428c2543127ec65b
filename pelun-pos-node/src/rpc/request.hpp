// A parsed JSON-RPC call as the RPC server hands it to the engine, and the error every call may
// answer with.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"
#include "pelun-pos-node/src/rpc/json.hpp"

namespace pelun_pos::rpc {

using pelun::Hash32;

struct RpcRequest {
    struct GetChainInfo {};
    struct GetBuildInfo {};
    struct GetBlockCount {};
    struct GetBlockBySlot {
        std::uint64_t slot = 0;
    };
    struct GetBlockById {
        Hash32 block_id{};
    };
    struct GetValidator {
        std::uint32_t index = 0;
    };
    struct GetValidatorCount {};
    struct GetValidatorByKey {
        Hash32 pubkey_hash{};
    };
    struct GetValidatorAdmission {};
    struct GetBalance {
        Hash32 script_hash{};
    };
    struct GetUtxos {
        Hash32 script_hash{};
        std::uint64_t limit = 0;  // 1 to 1,000
    };
    struct GetTxOut {
        Hash32 txid{};
        std::uint32_t vout = 0;
    };
    struct SendRawTransaction {
        pelun_pos_committee::transition::PosTransaction tx;
    };
    struct GetMempoolInfo {};
    struct GetValidators {};
    struct GetTxStatus {
        Hash32 txid{};
    };

    // The alternatives in their fixed order.
    std::variant<GetChainInfo, GetBuildInfo, GetBlockCount, GetBlockBySlot, GetBlockById, GetValidator,
                 GetValidatorCount, GetValidatorByKey, GetValidatorAdmission, GetBalance, GetUtxos, GetTxOut,
                 SendRawTransaction, GetMempoolInfo, GetValidators, GetTxStatus>
        v;
};

struct RpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<Json> data;  // written only when present

    // -32009 with data {"retryable": true, "until_slot": until_slot}: the transaction is barred
    // until that slot.
    static RpcError tx_refused_retryable(std::string message, std::uint64_t until_slot);
    // -32602 "invalid params: " and the complaint, no data.
    static RpcError invalid_params(std::string_view complaint);
    // -32005 with its fixed text: this node keeps no transaction index.
    static RpcError no_transaction_index();
    // -32006 with its fixed text: this node holds no wallet.
    static RpcError no_wallet();

    bool operator==(const RpcError&) const = default;
};

// What a call is answered with: its result or its error.
using RpcOutcome = pelun::Result<Json, RpcError>;

}  // namespace pelun_pos::rpc
