/*
 * Turns one request body into a backend call and its reply. parse_call checks the bytes as UTF-8,
 * parses the JSON, checks the call's shape and passes method and params to map_method.
 * map_method's want_ helpers read each parameter through pick, by position from an Array or by
 * name from an Object. handle_body sends a well-formed call to the backend and wraps the backend's
 * outcome, or the parse error, with envelope. The id is read only after the top-level value is
 * known to be an Object, so earlier failures answer with a Null id.
 */
#include "pelun-pos-node/src/rpc/jsonrpc.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "common/src/utf8.hpp"
#include "pelun-pos-committee/src/transition/tx_decode.hpp"

namespace pelun_pos::rpc {

namespace {

using pelun::Err;
using pelun_pos_committee::transition::PosTransaction;

template <class T>
using Res = pelun::Result<T, RpcError>;

std::string backquoted(std::string_view name) { return "`" + std::string(name) + "`"; }

// Code -32600, the complaint after a fixed prefix, and no data.
RpcError invalid_request(std::string_view text) {
    return RpcError{-32600, "invalid request: " + std::string(text), std::nullopt};
}

// limit of getutxos and listunspent: 100 when absent or Null, 0 read as 1, at most 1,000.
Res<std::uint64_t> want_limit(const Json* params) {
    const Json* v = pick(params, 1, "limit");
    if (v == nullptr || v->is_null()) return std::uint64_t{100};
    const auto n = v->as_u64();
    if (!n) return Err(RpcError::invalid_params("`limit` must be a non-negative integer"));
    return std::clamp<std::uint64_t>(*n, 1, 1000);
}

// vout of gettxout: 0 when absent or Null, below 2^32.
Res<std::uint32_t> want_vout(const Json* params) {
    const Json* v = pick(params, 1, "vout");
    if (v == nullptr || v->is_null()) return std::uint32_t{0};
    const auto n = v->as_u64();
    if (!n) return Err(RpcError::invalid_params("`vout` must be a non-negative integer"));
    // Checked on the 64-bit value before narrowing, so 4294967296 is refused instead of wrapping
    // to 0.
    if (*n > std::numeric_limits<std::uint32_t>::max()) {
        return Err(RpcError::invalid_params("`vout` does not fit in 32 bits"));
    }
    return static_cast<std::uint32_t>(*n);
}

// Takes the first array element or the "hex" member, decodes the hex and reads the bytes as a
// canonical transaction; a decoder failure becomes code -32002 carrying the decoder's own error
// text.
Res<PosTransaction> want_transaction(const Json* params) {
    const Json* v = pick(params, 0, "hex");
    if (v == nullptr) return Err(RpcError::invalid_params("missing `hex`"));
    const std::string* text = v->as_string();
    if (text == nullptr) return Err(RpcError::invalid_params("`hex` must be a hex string of the canonical bytes"));
    auto bytes = from_hex(*text);
    if (!bytes.ok()) return Err(RpcError::invalid_params("`hex` is not valid hexadecimal"));
    // from_hex can return zero bytes, so an empty result is refused here, before the transaction
    // decoder sees it.
    if (bytes->empty()) return Err(RpcError::invalid_params("`hex` decoded to zero bytes"));
    auto tx = PosTransaction::from_canonical_bytes(*bytes);
    if (!tx.ok()) {
        return Err(RpcError{-32002, "not a canonical Viroviv-4 transaction: " + tx.error().to_string(), std::nullopt});
    }
    return std::move(tx).value();
}

// The method table: the request of a known name, or its error.
Res<RpcRequest> map_method(std::string_view method, const Json* params) {
    using R = RpcRequest;
    // Wraps one alternative in a successful request; methods without parameters never look at
    // params, so any params are accepted for them.
    const auto make = [](auto alt) { return Res<RpcRequest>(RpcRequest{std::move(alt)}); };
    if (method == "getchaininfo") return make(R::GetChainInfo{});
    if (method == "getbuildinfo") return make(R::GetBuildInfo{});
    if (method == "getblockcount") return make(R::GetBlockCount{});
    if (method == "getblockbyslot") {
        auto slot = want_u64(params, "slot");
        if (!slot.ok()) return Err(std::move(slot).error());
        return make(R::GetBlockBySlot{*slot});
    }
    if (method == "getblockbyid") {
        auto id = want_hex32(params, "block_id");
        if (!id.ok()) return Err(std::move(id).error());
        return make(R::GetBlockById{*id});
    }
    if (method == "getvalidator") {
        auto index = want_u32(params);
        if (!index.ok()) return Err(std::move(index).error());
        return make(R::GetValidator{*index});
    }
    if (method == "getvalidatorcount") return make(R::GetValidatorCount{});
    if (method == "getvalidatorbykey") {
        auto key = want_hex32(params, "pubkey_hash");
        if (!key.ok()) return Err(std::move(key).error());
        return make(R::GetValidatorByKey{*key});
    }
    if (method == "getvalidatoradmission") return make(R::GetValidatorAdmission{});
    if (method == "getbalance") {
        auto hash = want_hex32(params, "script_hash");
        if (!hash.ok()) return Err(std::move(hash).error());
        return make(R::GetBalance{*hash});
    }
    // Both names give the same request; script_hash is read before limit, so a call with both
    // wrong reports the hash.
    if (method == "getutxos" || method == "listunspent") {
        auto hash = want_hex32(params, "script_hash");
        if (!hash.ok()) return Err(std::move(hash).error());
        auto limit = want_limit(params);
        if (!limit.ok()) return Err(std::move(limit).error());
        return make(R::GetUtxos{*hash, *limit});
    }
    if (method == "gettxout") {
        auto txid = want_hex32(params, "txid");
        if (!txid.ok()) return Err(std::move(txid).error());
        auto vout = want_vout(params);
        if (!vout.ok()) return Err(std::move(vout).error());
        return make(R::GetTxOut{*txid, *vout});
    }
    if (method == "sendrawtransaction") {
        auto tx = want_transaction(params);
        if (!tx.ok()) return Err(std::move(tx).error());
        return make(R::SendRawTransaction{std::move(tx).value()});
    }
    if (method == "getmempoolinfo") return make(R::GetMempoolInfo{});
    if (method == "getvalidators") return make(R::GetValidators{});
    if (method == "gettxstatus") {
        auto txid = want_hex32(params, "txid");
        if (!txid.ok()) return Err(std::move(txid).error());
        return make(R::GetTxStatus{*txid});
    }
    // These two names are known but always answered with their fixed errors, whatever the params.
    if (method == "gettransaction") return Err(RpcError::no_transaction_index());
    if (method == "getnewaddress") return Err(RpcError::no_wallet());
    // Any other name, the empty one included, is -32601 with the name echoed in the message.
    return Err(RpcError{-32601, "method not found: " + std::string(method), std::nullopt});
}

}  // namespace

std::string envelope(const Json& id, const RpcOutcome& outcome) {
    // Members are written in this order; id is echoed as stored, which stays Null when parse_call
    // never read one.
    Json::Object members{{"jsonrpc", Json::s("2.0")}, {"id", id}};
    if (outcome.ok()) {
        members.emplace_back("result", *outcome);
    } else {
        const RpcError& e = outcome.error();
        // The code goes through Json::number as its decimal text, so -32600 is written as -32600.
        Json::Object error{{"code", Json::number(std::to_string(e.code))}, {"message", Json::s(e.message)}};
        if (e.data) error.emplace_back("data", *e.data);
        members.emplace_back("error", Json::obj(std::move(error)));
    }
    return Json::obj(std::move(members)).to_string();
}

const Json* pick(const Json* params, std::size_t position, std::string_view name) {
    if (params == nullptr) return nullptr;
    // Params of any other kind, such as a bare number or string, find nothing and so read as a
    // missing parameter.
    if (const Json::Array* a = params->as_array()) return position < a->size() ? &(*a)[position] : nullptr;
    if (params->as_object() != nullptr) return params->get(name);
    return nullptr;
}

pelun::Result<Hash32, RpcError> want_hex32(const Json* params, std::string_view name) {
    const Json* v = pick(params, 0, name);
    if (v == nullptr) return Err(RpcError::invalid_params("missing " + backquoted(name)));
    const std::string* text = v->as_string();
    if (text == nullptr) return Err(RpcError::invalid_params(backquoted(name) + " must be a hex string"));
    auto bytes = from_hex(*text);
    // Only exactly 32 decoded bytes pass; hex that is valid but of another length gets the same
    // message as invalid hex.
    if (!bytes.ok() || bytes->size() != 32) {
        return Err(RpcError::invalid_params(backquoted(name) + " must be 32 bytes of hex (64 characters)"));
    }
    Hash32 h{};
    std::copy(bytes->begin(), bytes->end(), h.begin());
    return h;
}

pelun::Result<std::uint64_t, RpcError> want_u64(const Json* params, std::string_view name) {
    const Json* v = pick(params, 0, name);
    if (v == nullptr) return Err(RpcError::invalid_params("missing " + backquoted(name)));
    const auto n = v->as_u64();
    if (!n) return Err(RpcError::invalid_params(backquoted(name) + " must be a non-negative integer"));
    return *n;
}

pelun::Result<std::uint32_t, RpcError> want_u32(const Json* params) {
    auto n = want_u64(params, "index");
    if (!n.ok()) return Err(std::move(n).error());
    // The value out of range is quoted back, for example "got 4294967296".
    if (*n > std::numeric_limits<std::uint32_t>::max()) {
        return Err(RpcError::invalid_params("`index` must fit in 32 bits (got " + std::to_string(*n) + ")"));
    }
    return static_cast<std::uint32_t>(*n);
}

ParsedCall parse_call(pelun::ByteView body) {
    ParsedCall out;
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // The whole body is checked before parsing, so invalid UTF-8 anywhere gives this -32700 text
    // rather than one of the reader's texts.
    if (!pelun::is_valid_utf8(text)) {
        out.error = RpcError{-32700, "parse error: body is not UTF-8", std::nullopt};
        return out;
    }
    auto parsed = parse_json(text);
    if (!parsed.ok()) {
        out.error = RpcError{-32700, "parse error: " + std::string(parsed.error()), std::nullopt};
        return out;
    }
    const Json& call = *parsed;
    // A top-level Array counts as a batch and is refused before the Object check, so the two cases
    // get different messages.
    if (call.as_array() != nullptr) {
        out.error = invalid_request("batch requests are not supported; send one call per request");
        return out;
    }
    if (call.as_object() == nullptr) {
        out.error = invalid_request("a request must be a JSON object");
        return out;
    }
    // Only the first id member counts; with no id the default Null stays.
    if (const Json* id = call.get("id")) out.id = *id;
    // jsonrpc may be absent; when it is present it must be exactly the String "2.0", so the number
    // 2.0 is refused.
    if (const Json* version = call.get("jsonrpc")) {
        const std::string* s = version->as_string();
        if (s == nullptr || *s != "2.0") {
            out.error = invalid_request("`jsonrpc` must be \"2.0\"");
            return out;
        }
    }
    const Json* method = call.get("method");
    if (method == nullptr || method->as_string() == nullptr) {
        out.error = invalid_request("`method` must be a string");
        return out;
    }
    const Json* params = call.get("params");
    // An explicit Null params acts as absent, so the helpers return their defaults or their
    // missing-parameter errors.
    if (params != nullptr && params->is_null()) params = nullptr;
    auto request = map_method(*method->as_string(), params);
    if (request.ok()) {
        out.request = std::move(request).value();
    } else {
        out.error = std::move(request).error();
    }
    return out;
}

std::string handle_body(pelun::ByteView body, RpcBackend& backend) {
    ParsedCall call = parse_call(body);
    // parse_call sets exactly one of error and request, so the dereference below only runs when a
    // request is present.
    if (call.error) return envelope(call.id, pelun::Err(std::move(*call.error)));
    return envelope(call.id, backend.call(std::move(*call.request)));
}

}  // namespace pelun_pos::rpc
