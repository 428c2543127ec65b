// submit-tx: one transfer built from the command line. Without a signature it prints the spend
// signing root and sends nothing; with one it sends the signed transfer to a node as one mesh
// transaction frame and waits for no answer. The tool never holds a spending key.
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/src/arith.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"
#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/cli/cli_util.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/net/frames.hpp"
#include "pelun-pos-node/src/net/socket.hpp"

namespace pelun_pos {

namespace {

namespace tr = pelun_pos_committee::transition;
using pelun::Bytes;
using pelun::u128;

// Default declared bytes: per input the key plus this much, then the fixed part.
constexpr std::uint64_t PER_INPUT_BYTES_BESIDES_KEY = 4'653;
constexpr std::uint64_t FIXED_BYTES = 1'024;
constexpr u128 DEFAULT_TIP_RATE = 1'000;

constexpr std::string_view UNSIGNED_NOTE =
    "submit-tx: no --signature given; the line above is the signing root.\n"
    "Sign it with the key whose SHA3-256 the spent outputs commit to, then\n"
    "re-run with the SAME flags plus --signature <hex>. Changing any flag\n"
    "(including --tx-bytes and --tip) changes the root and voids the\n"
    "signature. Nothing was sent.\n";

[[noreturn]] void usage_error(std::string_view text) { exit_with(2, "submit-tx: " + std::string(text)); }

// The value after every occurrence of flag, in order; an occurrence that stands last fails with
// missing_text.
std::vector<std::string> every_value(std::span<const std::string> args, std::string_view flag,
                                     std::string_view missing_text) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != flag) continue;
        if (i + 1 == args.size()) usage_error(missing_text);
        values.push_back(args[i + 1]);
    }
    return values;
}

// HEX:NUMBER split at the last colon: the 32 hex-decoded bytes before it and the text after it.
struct Pair {
    pelun::Hash32 hash{};
    std::string number;
};
Pair split_pair(const std::string& value, std::string_view flag, std::string_view expected, std::string_view what) {
    const std::size_t colon = value.rfind(':');
    if (colon == std::string::npos) usage_error(std::string(flag) + " " + value + ": expected " + std::string(expected));
    auto bytes = codec::unhex(std::string_view(value).substr(0, colon));
    if (!bytes) usage_error(std::string(flag) + ": " + bytes.error());
    Pair p;
    if (bytes->size() != p.hash.size()) {
        usage_error(std::string(flag) + ": " + std::string(what) + " is " + std::to_string(bytes->size()) +
                    " bytes, expected 32");
    }
    std::copy(bytes->begin(), bytes->end(), p.hash.begin());
    p.number = value.substr(colon + 1);
    return p;
}

}  // namespace

void submit_tx(std::span<const std::string> args) {
    // 1-2. The node and the spending key.
    const auto to = arg_value(args, "--to");
    if (!to) usage_error("--to <host:port> is required");
    const auto pubkey_hex = arg_value(args, "--pubkey");
    if (!pubkey_hex) usage_error("--pubkey <hex> is required");
    auto pubkey = codec::unhex(*pubkey_hex);
    if (!pubkey) usage_error("--pubkey: " + pubkey.error());

    // 3-5. Inputs and outputs, in command-line order.
    tr::Transfer t;
    for (const std::string& value : every_value(args, "--spend", "--spend needs <txid-hex>:<vout>")) {
        Pair p = split_pair(value, "--spend", "<txid-hex>:<vout>", "txid");
        auto vout = parse_plus_decimal<std::uint32_t>(p.number);
        if (!vout) usage_error("--spend: bad vout " + p.number);
        t.inputs.push_back(tr::TransferInput{p.hash, *vout, *pubkey, {}});
    }
    if (t.inputs.empty()) usage_error("at least one --spend <txid-hex>:<vout> is required");
    for (const std::string& value : every_value(args, "--pay", "--pay needs <script-hash-hex>:<sat>")) {
        Pair p = split_pair(value, "--pay", "<script-hash-hex>:<sat>", "script hash");
        auto sat = parse_plus_decimal<std::uint64_t>(p.number);
        if (!sat) usage_error("--pay: bad value " + p.number);
        t.outputs.push_back(tr::TxOutput{*sat, p.hash});
    }

    // 6-8. Declared bytes and tip rate; malformed values keep the defaults.
    constexpr std::uint64_t MAX_BEFORE_FIXED = std::numeric_limits<std::uint64_t>::max() - FIXED_BYTES;
    const auto per_input = pelun::checked_add<std::uint64_t>(pubkey->size(), PER_INPUT_BYTES_BESIDES_KEY);
    const auto inputs_bytes =
        per_input ? pelun::checked_mul<std::uint64_t>(*per_input, t.inputs.size()) : std::nullopt;
    if (!inputs_bytes || *inputs_bytes > MAX_BEFORE_FIXED) {
        usage_error("too many --spend inputs: the default --tx-bytes does not fit in u64");
    }
    t.declared_bytes = *inputs_bytes + FIXED_BYTES;
    if (auto text = arg_value(args, "--tx-bytes")) {
        if (auto v = parse_plus_decimal<std::uint64_t>(*text)) t.declared_bytes = *v;
    }
    t.tip_rate = DEFAULT_TIP_RATE;
    if (auto text = arg_value(args, "--tip")) {
        if (auto v = parse_plus_u128(*text)) t.tip_rate = *v;
    }

    // 9. Without a signature: the root to sign, and nothing sent.
    const auto signature_hex = arg_value(args, "--signature");
    if (!signature_hex) {
        const tr::PosTransaction unsigned_tx{{t}};
        print_line(stdout, codec::hex32(unsigned_tx.spend_signing_root()));
        std::fflush(stdout);
        std::fwrite(UNSIGNED_NOTE.data(), 1, UNSIGNED_NOTE.size(), stderr);
        return;
    }

    // 10-11. The signature on every input; a node refuses an encoding beyond the declared size.
    auto signature = codec::unhex(*signature_hex);
    if (!signature) usage_error("--signature: " + signature.error());
    for (auto& in : t.inputs) in.signature = *signature;
    const std::uint64_t declared = t.declared_bytes;
    const Bytes canonical = tr::PosTransaction{{std::move(t)}}.canonical_bytes();
    if (canonical.size() > declared) {
        const std::string len = std::to_string(canonical.size());
        usage_error("--tx-bytes " + std::to_string(declared) + " is below this transaction's " + len +
                    "-byte encoding; a node would refuse it. Re-run the unsigned step with --tx-bytes " + len +
                    " (or more) and sign that root instead.");
    }

    // 12-14. One frame, then the connection closes; no reply is read.
    auto conn = net::connect_tcp(*to);
    if (!conn) exit_with(1, "submit-tx: " + conn.error().message);
    if (auto sent = net::send_all(conn->get(), net::length_prefixed(net::tx_frame(canonical))); !sent) {
        exit_with(1, "submit-tx: " + sent.error().message);
    }
    conn->reset();
    print_line(stdout, "submitted " + std::to_string(canonical.size()) + " bytes to " + *to +
                           " — it lands in a block or it does not; this transport does not acknowledge");
}

}  // namespace pelun_pos
