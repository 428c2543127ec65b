// The JSON-RPC layer through a recording backend: each body against the envelope expected byte for
// byte and the request the backend received (or that it received none).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelun-pos-node/src/rpc/jsonrpc.hpp"
#include "rpc_stub_engine.hpp"

namespace {

namespace rpc = pelun_pos::rpc;
namespace tr = pelun_pos_committee::transition;
using rpc::Json;
using rpc::RpcRequest;
using R = RpcRequest;

// Records each call as the text of rpc_stub::describe and returns answer every time. The default
// string ok is why success envelopes end in "result":"ok".
class Recording final : public rpc::RpcBackend {
public:
    rpc::RpcOutcome call(RpcRequest request) override {
        seen.push_back(rpc_stub::describe(request).to_string());
        return answer;
    }
    std::vector<std::string> seen;
    rpc::RpcOutcome answer = Json::s("ok");
};

const std::string H(64, 'a');  // 32 bytes 0xaa in hex
// HASH must equal the bytes that H decodes to, because the cases compare a request parsed from H
// with one built from HASH.
pelun::Hash32 HASH = rpc_stub::filled(0xaa);

// An empty params argument leaves the params member out of the body entirely.
std::string call(const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"" + (params.empty() ? "" : ",\"params\":" + params) + "}";
}
// ok and err build the expected envelope byte for byte, so the member order jsonrpc, id, then
// result or error is part of what is checked.
std::string ok(const std::string& id = "1") { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"ok"})"; }
std::string err(long code, const std::string& message, const std::string& id = "1") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           message + "\"}}";
}
// Every parameter complaint uses code -32602 and the prefix invalid params:.
std::string params_err(const std::string& complaint) { return err(-32602, "invalid params: " + complaint); }

// Requests are compared through their describe text rather than directly.
std::string want(RpcRequest r) { return rpc_stub::describe(r).to_string(); }

struct Case {
    std::string body;
    std::string envelope;
    std::optional<RpcRequest> request;  // none: the backend must not be called
};

// Builds the Exit that the hex cases decode to. 0305000000 is tag 03 followed by validator 5 as
// four little-endian bytes, and 03FF000000 gives 255.
tr::PosTransaction exit_tx(std::uint32_t validator) {
    tr::PosTransaction t;
    t.v = tr::Exit{validator};
    return t;
}

// Parameters may be positional or named, numbers may arrive as decimal strings, and methods
// without parameters ignore whatever is sent. getutxos and its alias listunspent default the limit
// to 100 and clamp it into 1..1000, so 0 becomes 1 and 5000 becomes 1000. gettxout defaults vout
// to 0. Hashes accept a lowercase 0x prefix and hex digits of either case. gettransaction and
// getnewaddress answer with fixed errors and never reach the backend.
TEST(JsonRpc, MethodTable) {
    const std::string q = "\\\"";  // an escaped quotation mark inside a message
    // The id is echoed in its original text: 1.50 stays 1.50, a structured id is kept, and a
    // missing id becomes null. With duplicate keys the first wins, so method nope is ignored. Only
    // the string 2.0 is accepted for jsonrpc, though a missing jsonrpc passes. Method names are
    // case-sensitive. Batches, non-objects, parse errors and non-UTF-8 bodies answer with id null.
    const std::vector<Case> cases = {
        // The 16 request kinds under their 19 names (two answer at once).
        {call("getchaininfo", ""), ok(), R{R::GetChainInfo{}}},
        {call("getbuildinfo", R"("ignored")"), ok(), R{R::GetBuildInfo{}}},
        {call("getblockcount", R"([1,2])"), ok(), R{R::GetBlockCount{}}},
        {call("getblockbyslot", "[12]"), ok(), R{R::GetBlockBySlot{12}}},
        {call("getblockbyslot", R"({"slot":"12"})"), ok(), R{R::GetBlockBySlot{12}}},
        {call("getblockbyid", "[\"" + H + "\"]"), ok(), R{R::GetBlockById{HASH}}},
        {call("getvalidator", "[3]"), ok(), R{R::GetValidator{3}}},
        {call("getvalidator", R"({"index":4294967295})"), ok(), R{R::GetValidator{4294967295u}}},
        {call("getvalidatorcount", ""), ok(), R{R::GetValidatorCount{}}},
        {call("getvalidatorbykey", R"({"pubkey_hash":")" + H + "\"}"), ok(), R{R::GetValidatorByKey{HASH}}},
        {call("getvalidatoradmission", ""), ok(), R{R::GetValidatorAdmission{}}},
        {call("getbalance", "[\"" + H + "\"]"), ok(), R{R::GetBalance{HASH}}},
        {call("getbalance", R"({"script_hash":")" + H + "\"}"), ok(), R{R::GetBalance{HASH}}},
        {call("getbalance", "[\"0x" + H + "\"]"), ok(), R{R::GetBalance{HASH}}},
        {call("getbalance", "[\"" + std::string(64, 'A') + "\"]"), ok(), R{R::GetBalance{HASH}}},
        {call("getutxos", "[\"" + H + "\"]"), ok(), R{R::GetUtxos{HASH, 100}}},
        {call("getutxos", "[\"" + H + "\",null]"), ok(), R{R::GetUtxos{HASH, 100}}},
        {call("getutxos", "[\"" + H + "\",0]"), ok(), R{R::GetUtxos{HASH, 1}}},
        {call("getutxos", "[\"" + H + "\",5000]"), ok(), R{R::GetUtxos{HASH, 1000}}},
        {call("getutxos", "[\"" + H + "\",1000]"), ok(), R{R::GetUtxos{HASH, 1000}}},
        {call("getutxos", R"({"limit":"7","script_hash":")" + H + "\"}"), ok(), R{R::GetUtxos{HASH, 7}}},
        {call("listunspent", "[\"" + H + "\",3]"), ok(), R{R::GetUtxos{HASH, 3}}},
        {call("gettxout", "[\"" + H + "\"]"), ok(), R{R::GetTxOut{HASH, 0}}},
        {call("gettxout", "[\"" + H + "\",\"3\"]"), ok(), R{R::GetTxOut{HASH, 3}}},
        {call("gettxout", R"({"txid":")" + H + R"(","vout":4294967295})"), ok(), R{R::GetTxOut{HASH, 4294967295u}}},
        {call("sendrawtransaction", R"(["0305000000"])"), ok(), R{R::SendRawTransaction{exit_tx(5)}}},
        {call("sendrawtransaction", R"({"hex":"0x03FF000000"})"), ok(), R{R::SendRawTransaction{exit_tx(255)}}},
        {call("getmempoolinfo", ""), ok(), R{R::GetMempoolInfo{}}},
        {call("getvalidators", ""), ok(), R{R::GetValidators{}}},
        {call("gettxstatus", "[\"" + H + "\"]"), ok(), R{R::GetTxStatus{HASH}}},
        {call("gettransaction", R"({"txid":5})"), rpc::envelope(Json::u(1), pelun::Err(rpc::RpcError::no_transaction_index())), std::nullopt},
        {call("getnewaddress", "42"), rpc::envelope(Json::u(1), pelun::Err(rpc::RpcError::no_wallet())), std::nullopt},

        // Envelope and id.
        {R"({"jsonrpc":"2.0","id":"7","method":"getblockcount"})", ok("\"7\""), R{R::GetBlockCount{}}},
        {R"({"id":1.50,"method":"getblockcount"})", ok("1.50"), R{R::GetBlockCount{}}},
        {R"({"method":"getblockcount","id":[1,{"a":null}]})", ok("[1,{\"a\":null}]"), R{R::GetBlockCount{}}},
        {R"({"method":"getblockcount"})", ok("null"), R{R::GetBlockCount{}}},
        {R"({"id":3,"id":4,"method":"getblockcount","method":"nope"})", ok("3"), R{R::GetBlockCount{}}},
        {R"({"jsonrpc":2.0,"id":1,"method":"getblockcount"})", err(-32600, "invalid request: `jsonrpc` must be " + q + "2.0" + q), std::nullopt},
        {R"({"jsonrpc":"1.0","id":1,"method":"getblockcount"})", err(-32600, "invalid request: `jsonrpc` must be " + q + "2.0" + q), std::nullopt},
        {R"({"jsonrpc":null,"id":1,"method":"getblockcount"})", err(-32600, "invalid request: `jsonrpc` must be " + q + "2.0" + q), std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"method":5})", err(-32600, "invalid request: `method` must be a string"), std::nullopt},
        {R"({"jsonrpc":"2.0","id":1})", err(-32600, "invalid request: `method` must be a string"), std::nullopt},
        {call("GetBalance", "[\"" + H + "\"]"), err(-32601, "method not found: GetBalance"), std::nullopt},
        {R"([{"jsonrpc":"2.0","id":1,"method":"getblockcount"}])", err(-32600, "invalid request: batch requests are not supported; send one call per request", "null"), std::nullopt},
        {"42", err(-32600, "invalid request: a request must be a JSON object", "null"), std::nullopt},
        {"", err(-32700, "parse error: unexpected end of input", "null"), std::nullopt},
        {R"({"id":)", err(-32700, "parse error: unexpected end of input", "null"), std::nullopt},
        {"{\"id\":1,\"method\":\"getblockcount\"}\xff", err(-32700, "parse error: body is not UTF-8", "null"), std::nullopt},

        // Parameters.
        {call("getbalance", "[]"), params_err("missing `script_hash`"), std::nullopt},
        {call("getbalance", "\"" + H + "\""), params_err("missing `script_hash`"), std::nullopt},
        {call("getbalance", R"({"hash":")" + H + "\"}"), params_err("missing `script_hash`"), std::nullopt},
        {call("getbalance", ""), params_err("missing `script_hash`"), std::nullopt},
        {call("getbalance", "null"), params_err("missing `script_hash`"), std::nullopt},
        {call("getbalance", R"({"script_hash":null})"), params_err("`script_hash` must be a hex string"), std::nullopt},
        {call("getbalance", "[7]"), params_err("`script_hash` must be a hex string"), std::nullopt},
        {call("getbalance", "[\"" + std::string(63, 'a') + "\"]"), params_err("`script_hash` must be 32 bytes of hex (64 characters)"), std::nullopt},
        {call("getbalance", "[\"" + std::string(66, 'a') + "\"]"), params_err("`script_hash` must be 32 bytes of hex (64 characters)"), std::nullopt},
        {call("getbalance", "[\"0X" + H + "\"]"), params_err("`script_hash` must be 32 bytes of hex (64 characters)"), std::nullopt},
        {call("getbalance", "[\"" + std::string(62, 'a') + "zz\"]"), params_err("`script_hash` must be 32 bytes of hex (64 characters)"), std::nullopt},
        {call("getutxos", "[\"" + H + "\",-1]"), params_err("`limit` must be a non-negative integer"), std::nullopt},
        {call("getutxos", "[\"" + H + "\",1.5]"), params_err("`limit` must be a non-negative integer"), std::nullopt},
        {call("getutxos", "[\"zz\",-1]"), params_err("`script_hash` must be 32 bytes of hex (64 characters)"), std::nullopt},
        {call("gettxout", "[\"" + H + "\",4294967296]"), params_err("`vout` does not fit in 32 bits"), std::nullopt},
        {call("gettxout", "[\"" + H + "\",true]"), params_err("`vout` must be a non-negative integer"), std::nullopt},
        {call("gettxout", "[4294967296,4294967296]"), params_err("`txid` must be a hex string"), std::nullopt},
        {call("getvalidator", "[4294967296]"), params_err("`index` must fit in 32 bits (got 4294967296)"), std::nullopt},
        {call("getvalidator", "[-3]"), params_err("`index` must be a non-negative integer"), std::nullopt},
        {call("getvalidator", "{}"), params_err("missing `index`"), std::nullopt},
        {call("getblockbyslot", "[\"18446744073709551616\"]"), params_err("`slot` must be a non-negative integer"), std::nullopt},
        {call("getblockbyid", "[]"), params_err("missing `block_id`"), std::nullopt},
        {call("getvalidatorbykey", "[\"\"]"), params_err("`pubkey_hash` must be 32 bytes of hex (64 characters)"), std::nullopt},
        {call("gettxstatus", "{}"), params_err("missing `txid`"), std::nullopt},
        {call("sendrawtransaction", R"([""])"), params_err("`hex` decoded to zero bytes"), std::nullopt},
        {call("sendrawtransaction", R"(["0x"])"), params_err("`hex` decoded to zero bytes"), std::nullopt},
        {call("sendrawtransaction", R"(["030"])"), params_err("`hex` is not valid hexadecimal"), std::nullopt},
        {call("sendrawtransaction", R"(["0X0305000000"])"), params_err("`hex` is not valid hexadecimal"), std::nullopt},
        {call("sendrawtransaction", "[]"), params_err("missing `hex`"), std::nullopt},
        {call("sendrawtransaction", "[null]"), params_err("`hex` must be a hex string of the canonical bytes"), std::nullopt},
        {call("sendrawtransaction", R"(["07"])"), err(-32002, "not a canonical Viroviv-4 transaction: unknown transaction tag 0x07"), std::nullopt},
        {call("sendrawtransaction", R"(["03050000"])"), err(-32002, "not a canonical Viroviv-4 transaction: transaction truncated"), std::nullopt},
        {call("sendrawtransaction", R"(["030500000000"])"), err(-32002, "not a canonical Viroviv-4 transaction: trailing bytes after transaction"), std::nullopt},
    };
    // An absent, null or scalar params, or a key under the wrong name, counts as a missing
    // parameter, while a present null is a type error. Parameters are checked in order, so a bad
    // script_hash is reported before a bad limit. A decimal string beyond 64 bits is not an
    // integer. sendrawtransaction rejects empty and odd-length hex itself and reports decode
    // failures as -32002.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Recording backend;
        EXPECT_EQ(rpc::handle_body(pelun::view(c.body), backend), c.envelope);
        // When a request is expected, the backend must have been called exactly once with it.
        // Otherwise the body must be rejected before the backend is reached.
        if (c.request) {
            ASSERT_EQ(backend.seen.size(), 1u);
            EXPECT_EQ(backend.seen[0], want(*c.request));
        } else {
            EXPECT_TRUE(backend.seen.empty());
        }
    }
}

TEST(JsonRpc, FixedErrorsByteForByte) {
    // The two permanent answers, with their em dashes, and no data member.
    const std::string index =
        "this node keeps no transaction index: a transaction does have an id (`PosTransaction::txid`, the same id the "
        "eUTXO set is keyed by and that `listunspent` and `gettxout` use), but the block store is an append-only log "
        "with no txid-to-block mapping, so it cannot be looked up by id here. Track deposits by scanning blocks via "
        "`getblockbyslot` and reading the eUTXO set via `getbalance` / `listunspent`, both of which are exact and "
        "both of which return the txid. This is a permanent answer for this build, not a transient failure \xE2\x80\x94 "
        "do not retry.";
    const std::string wallet =
        "this node holds no wallet and does not generate addresses. Two reasons, both permanent for this build: a "
        "node RPC must never mint key material (production keys are generated by a human on an air-gapped machine, "
        "per PELUN-GENESIS-KEYS.md), and Viroviv-4 has not frozen an address format yet \xE2\x80\x94 "
        "`withdrawal_credentials` is opaque bytes by declaration, so any address returned here could not be "
        "honoured later. Generate deposit addresses in your own wallet and watch them with `getbalance` / "
        "`listunspent`, which take a 32-byte script hash.";
    // These sizes are byte counts, so each em dash adds three bytes rather than one.
    EXPECT_EQ(index.size(), 544u);
    EXPECT_EQ(wallet.size(), 538u);
    Recording backend;
    // Both methods ignore their params entirely, here an array and then an object, and use codes
    // -32005 and -32006.
    EXPECT_EQ(rpc::handle_body(pelun::view(call("gettransaction", "[1,2,3]")), backend), err(-32005, index));
    // The adjacent raw and ordinary literals join into the params {"x":""}.
    EXPECT_EQ(rpc::handle_body(pelun::view(call("getnewaddress", R"({"x":)" "\"\"}")), backend), err(-32006, wallet));
    EXPECT_TRUE(backend.seen.empty());
}

// The backend's result or error goes into the envelope as is. data appears only when the error
// carries it, and an explicit null data is written as null. A 64-bit maximum until_slot is printed
// exactly. Object members keep their insertion order, b then a, and non-ASCII text is written
// unescaped.
TEST(JsonRpc, BackendOutcomesAreWrappedUnchanged) {
    Recording backend;
    const std::string body = R"({"jsonrpc":"2.0","id":"x","method":"getvalidator","params":[9]})";
    // tx_refused_retryable supplies code -32009 and a data object holding retryable true and the
    // given until_slot.
    backend.answer = pelun::Err(rpc::RpcError::tx_refused_retryable("barred", 18446744073709551615ull));
    EXPECT_EQ(rpc::handle_body(pelun::view(body), backend),
              R"({"jsonrpc":"2.0","id":"x","error":{"code":-32009,"message":"barred","data":{"retryable":true,"until_slot":18446744073709551615}}})");
    backend.answer = pelun::Err(rpc::RpcError{-32001, "validator 9 is not in the committed registry (4 registered)", std::nullopt});
    EXPECT_EQ(rpc::handle_body(pelun::view(body), backend),
              R"x({"jsonrpc":"2.0","id":"x","error":{"code":-32001,"message":"validator 9 is not in the committed registry (4 registered)"}})x");
    backend.answer = pelun::Err(rpc::RpcError{7, "positive", Json::null()});
    EXPECT_EQ(rpc::handle_body(pelun::view(body), backend),
              R"({"jsonrpc":"2.0","id":"x","error":{"code":7,"message":"positive","data":null}})");
    backend.answer = Json::obj({{"b", Json::u(2)}, {"a", Json::s("\xE2\x80\x94")}});
    EXPECT_EQ(rpc::handle_body(pelun::view(body), backend), "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":{\"b\":2,\"a\":\"\xE2\x80\x94\"}}");
}

// pick reads an array by position and an object by key, ignoring the position, and takes the first
// of duplicate keys. It returns nullptr for a missing entry, for a scalar params value or for a
// null container. For a member that is present with a null value it returns a pointer to that
// null.
TEST(JsonRpc, PickAndFromHex) {
    auto arr = rpc::parse_json(R"([1,"two"])").value();
    auto obj = rpc::parse_json(R"({"n":1,"n":2,"m":null})").value();
    auto str = rpc::parse_json(R"("n")").value();
    EXPECT_EQ(*rpc::pick(&arr, 1, "n"), Json::s("two"));
    EXPECT_EQ(rpc::pick(&arr, 2, "n"), nullptr);
    EXPECT_EQ(*rpc::pick(&obj, 5, "n"), Json::number("1"));
    EXPECT_TRUE(rpc::pick(&obj, 0, "m")->is_null());
    EXPECT_EQ(rpc::pick(&obj, 0, "x"), nullptr);
    EXPECT_EQ(rpc::pick(&str, 0, "n"), nullptr);
    EXPECT_EQ(rpc::pick(nullptr, 0, "n"), nullptr);

    // from_hex accepts only a lowercase 0x prefix, with digits of either case. Empty input and a
    // bare 0x decode to zero bytes, which sendrawtransaction then rejects itself. Odd length or a
    // non-hex digit fails.
    EXPECT_EQ(rpc::from_hex("").value(), pelun::Bytes{});
    EXPECT_EQ(rpc::from_hex("0x").value(), pelun::Bytes{});
    EXPECT_EQ(rpc::from_hex("0xAbcD").value(), (pelun::Bytes{0xab, 0xcd}));
    EXPECT_FALSE(rpc::from_hex("0XAB").ok());
    EXPECT_FALSE(rpc::from_hex("abc").ok());
    EXPECT_FALSE(rpc::from_hex("0x0g").ok());
}

}  // namespace
