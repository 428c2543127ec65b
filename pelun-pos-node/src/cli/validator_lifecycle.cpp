// validator-lifecycle: the two transactions that end a validator's service, written as hex files
// for later submission. An exit is signed by the validator's keystore for one inclusion epoch; a
// withdrawal names the validator by index and carries no signature.
#include <array>
#include <cstdio>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"
#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/cli/cli_util.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/keys.hpp"
#include "pelun-pos-node/src/cli/validator_deposit.hpp"

namespace pelun_pos::validator_lifecycle {

namespace {

namespace tr = pelun_pos_committee::transition;
using pelun::Err;
using pelun::Hash32;
using pelun::Unit;
using validator_deposit::Args;
using validator_deposit::Res;

constexpr std::string_view HELP = R"HELP(Validator lifecycle (offline; does not broadcast)

exit --dir KEYSTORE_DIR --epoch INCLUSION_EPOCH --out NEW_FILE
withdraw --validator INDEX --out NEW_FILE

Exit signs the exact inclusion epoch and the keystore's public-key hash.
Confirm the epoch with your node before signing; an expired exit must be
signed again. Use a distinct validator key per network: the ADR-041 exit
signature does not contain a network domain. No command changes your keys.
Withdrawal needs no signature and always pays the registered credential.
Transaction files contain hex. Submit using sendrawtransaction only after
reviewing getvalidatorbykey/getvalidator and the lifecycle activation epoch.)HELP";

constexpr std::array<std::string_view, 3> EXIT_OPTIONS = {"--dir", "--epoch", "--out"};
constexpr std::array<std::string_view, 2> WITHDRAW_OPTIONS = {"--validator", "--out"};

// The transaction as a new file under "--out", then its id.
Res<Unit> write(const Args& a, const tr::PosTransaction& tx) {
    // A missing "--out" is reported before anything is written, and the id is printed only after
    // the hex file has been written.
    auto out = a.get("--out");
    if (!out) return Err(out.error());
    // The file gets the canonical bytes; the id printed below is the 64-digit hex32 form.
    if (auto w = validator_deposit::write_hex_file(*out, tx.canonical_bytes()); !w) return w;
    print_line(stdout, "Transaction id: " + codec::hex32(tx.txid()));
    return Unit{};
}

// For example, "+7" gives index 7, while "4294967296" is above the u32 maximum and fails with
// "invalid validator index". The transaction holds only this Withdraw.
Res<Unit> withdraw(const Args& a) {
    auto text = a.get("--validator");
    if (!text) return Err(text.error());
    auto index = parse_plus_decimal<std::uint32_t>(*text);
    if (!index) return Err(std::string("invalid validator index"));
    return write(a, tr::PosTransaction{{tr::Withdraw{*index}}});
}

// The epoch is parsed before the keystore is loaded, so a bad "--epoch" such as "-1" fails without
// opening any keystore. "+12" gives 12.
Res<Unit> exit_cmd(const Args& a) {
    auto text = a.get("--epoch");
    if (!text) return Err(text.error());
    auto epoch = parse_plus_decimal<std::uint64_t>(*text);
    if (!epoch) return Err(std::string("invalid inclusion epoch"));
    auto dir = a.get("--dir");
    if (!dir) return Err(dir.error());

    // The keystore lives only in the inner block, so it goes out of scope before the file is
    // written.
    tr::ExitV2 x;
    {
        auto keystore = keys::Keystore::load(*dir);
        // The keystore's error is turned into this command's string error through
        // validator_deposit::error.
        if (!keystore) return Err(validator_deposit::error(keystore.error()));
        x.exit.pubkey_hash = pelun_crypto::sha3_256(keystore->pubkey);
        x.exit.epoch = *epoch;
        // Both values are printed before signing, so the operator sees exactly what the signature
        // covers.
        print_line(stdout, "Exit public-key hash: " + codec::hex32(x.exit.pubkey_hash));
        print_line(stdout, "Inclusion epoch: " + std::to_string(*epoch));
        // Signs only after pubkey_hash and epoch are set; the signature is over their signing
        // root.
        x.signature = keystore->sign(x.exit.signing_root());
    }  // the secret key is wiped here
    return write(a, tr::PosTransaction{{std::move(x)}});
}

}  // namespace

}  // namespace pelun_pos::validator_lifecycle

namespace pelun_pos {

// The first element picks the subcommand and the rest are that subcommand's options. No elements,
// "--help" or "help" prints HELP and succeeds; any other word is an error.
pelun::Result<pelun::Unit, std::string> validator_lifecycle::run(std::span<const std::string> rest) {
    using namespace validator_lifecycle;
    const std::string sub = rest.empty() ? std::string() : rest[0];
    if (rest.empty() || sub == "--help" || sub == "help") {
        print_line(stdout, HELP);
        return pelun::Unit{};
    }
    // This is reached only when rest has at least one element, so subspan(1) stays in range.
    const auto options = rest.subspan(1);
    if (sub == "exit") {
        auto a = Args::parse(options, EXIT_OPTIONS, {});
        if (!a) return Err(a.error());
        return exit_cmd(*a);
    }
    if (sub == "withdraw") {
        auto a = Args::parse(options, WITHDRAW_OPTIONS, {});
        if (!a) return Err(a.error());
        return withdraw(*a);
    }
    return Err(std::string("expected exit, withdraw or --help"));
}

}  // namespace pelun_pos
