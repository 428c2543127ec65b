// The offline validator tools: validator-deposit (a funded deposit prepared, inspected and signed
// one role per machine, so that no machine holds both secret keys) and validator-lifecycle (a
// signed exit or an unsigned withdrawal). Both parse their options strictly and write their
// transactions as new hex files; neither contacts a node.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/transition/funded_deposit.hpp"
#include "pelun-pos-node/src/keys.hpp"

namespace pelun_pos::validator_deposit {

template <class T>
using Res = pelun::Result<T, std::string>;
using pelun_pos_committee::transition::funded::FundedDeposit;
using pelun_pos_committee::transition::funded::FundedDepositReject;

// Hex input files (keys, transactions) are read up to this many bytes.
inline constexpr std::size_t OFFLINE_INPUT_LIMIT = 100'000;

// The option map of a strict parser: each option's values in the order given.
class Args {
public:
    // Options and values in pairs. Every option must be one of `allowed`; each takes the next
    // argument as its value whatever it looks like; only `repeatable` (when not empty) may be given
    // more than once.
    static Res<Args> parse(std::span<const std::string> args, std::span<const std::string_view> allowed,
                           std::string_view repeatable);

    // The first value, or "missing {name}".
    Res<std::string> get(std::string_view name) const;
    // Every value (none when the option is absent).
    std::span<const std::string> all(std::string_view name) const;
    // The first value as 32 hex-decoded bytes: the decoder's text, or "{name} needs 32 bytes".
    Res<pelun::Hash32> hash(std::string_view name) const;
    // The first value as a decimal number (one optional "+", digits, within range), else
    // "invalid integer for {name}"; "missing {name}" when absent.
    Res<std::uint64_t> number_u64(std::string_view name) const;
    Res<pelun::u128> number_u128(std::string_view name) const;

private:
    std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// The text an I/O failure is reported with.
std::string error(const pelun::IoError& e);

// The name a refusal is shown by ("Shape", "Signature", ...).
std::string_view reject_name(FundedDepositReject r);

// A hex file: at most OFFLINE_INPUT_LIMIT bytes of UTF-8, white space around the text ignored,
// decoded with codec::unhex.
Res<pelun::Bytes> read_hex(const std::string& path);
// A transaction file that must hold a funded deposit.
Res<FundedDeposit> read_tx(const std::string& path);
// A new file (an existing path is refused and left alone), mode 0600, holding the lower-case hex of
// bytes and a newline, synced before it is closed. The lifecycle tool writes its files with it too.
Res<pelun::Unit> write_hex_file(const std::string& path, pelun::ByteView bytes);
// The deposit's canonical bytes as a transaction file.
Res<pelun::Unit> write_tx(const std::string& path, const FundedDeposit& deposit);
// The 22 lines of the deposit's intent on standard output.
void inspect(const FundedDeposit& deposit);

// How many signatures role_signature makes at most.
inline constexpr int ROLE_SIGNATURE_ATTEMPTS = 64;
// The keystore's signature of a role root, no longer than a deposit accepts (MAX_SIGNATURE_BYTES).
// A hybrid signature is randomized and its Falcon-1024 half varies in length, up to 182 bytes past
// that limit; one that came out too long is made again rather than written into a deposit that
// every decoder refuses. After ROLE_SIGNATURE_ATTEMPTS too long: the refusal's text.
Res<pelun::Bytes> role_signature(const keys::Keystore& keystore, const pelun::Hash32& role_root);

}  // namespace pelun_pos::validator_deposit
