// validator-deposit: a funded deposit is prepared from the genesis manifest, the two public keys and
// the funding inputs; each role then signs it on the machine that holds that role's keystore, after
// checking the file against its own copy of the manifest. Every failure is returned as a text.
#include "pelun-pos-node/src/cli/validator_deposit.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "common/src/arith.hpp"
#include "common/src/io.hpp"
#include "common/src/utf8.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"
#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/cli/cli_util.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/chain/genesis.hpp"
#include "pelun-pos-node/src/keys.hpp"

namespace pelun_pos::validator_deposit {

namespace {

namespace funded = pelun_pos_committee::transition::funded;
using pelun::Bytes;
using pelun::ByteView;
using pelun::Err;
using pelun::Hash32;
using pelun::u128;
using pelun::Unit;
using pelun_pos_committee::transition::OutPoint;
using pelun_pos_committee::transition::PosTransaction;

// Printed whole by run when no subcommand is given or the first word is --help or help; the
// options named here must agree with the three option arrays below, since Args::parse refuses any
// other name.
constexpr std::string_view HELP = R"HELP(Funded PQ validator admission (offline; does not broadcast)

prepare --genesis FILE --funding-pubkey HEX_FILE --validator-pubkey HEX_FILE
        --randao HEX32 --withdrawal HEX32 --change HEX32 --stake SAT
        --input TXID:VOUT:SAT [--input ...] --max-base-fee MILLISAT_PER_GAS
        --tip MILLISAT_PER_GAS --expiry EPOCH --commission BPS --out FILE
inspect --tx FILE
sign --genesis TRUSTED_FILE --tx FILE --role funding|validator --dir KEYSTORE_DIR --out NEW_FILE

The prepare input values are estimates; consensus resolves the actual UTXOs.
Inspect the complete intent on each signing machine before signing. Key files
contain the hex of suite-enveloped public keys. Transaction files contain hex.
Use separate sealed keystores; each sign invocation unlocks only the selected
role. Never pass a secret or passphrase as a command-line argument.
The validator's index is assigned by consensus. Joining keystores use index
auto (4294967295); the running node resolves the public key after registration.
Query getvalidatoradmission before submission: an unarmed activation is null.)HELP";

// The only option prepare accepts more than once; it is also the key prepare reads back with
// Args::all.
constexpr std::string_view INPUT = "--input";
// Every name prepare accepts; any other name fails as "unknown option", and each of these except
// --input fails as "duplicate option" when given twice.
constexpr std::array<std::string_view, 13> PREPARE_OPTIONS = {
    "--genesis", "--funding-pubkey", "--validator-pubkey", "--randao", "--withdrawal", "--change", "--stake",
    "--input",   "--max-base-fee",   "--tip",              "--expiry", "--commission", "--out"};
// inspect and sign pass an empty repeatable name, so each of their options may appear at most
// once.
constexpr std::array<std::string_view, 1> INSPECT_OPTIONS = {"--tx"};
// sign needs its own --genesis so that it can check the transaction against the signer's copy of
// the manifest, not the copy used at prepare.
constexpr std::array<std::string_view, 5> SIGN_OPTIONS = {"--genesis", "--tx", "--role", "--dir", "--out"};

// A deposit is prepared with this change first, so that its shape can be checked before the
// budget is known; the change is a fixed-width field, so the declared bytes do not move.
constexpr std::uint64_t PROVISIONAL_CHANGE_SAT = 1'000;

std::string dec(u128 v) { return pelun::u128_to_string(v); }
std::string hex32(const Hash32& h) { return codec::hex32(h); }
Hash32 sha3(ByteView b) { return pelun_crypto::sha3_256(b); }

// SHA3-256 of the manifest's canonical encoding: the genesis-manifest id a deposit is bound to.
Res<Hash32> manifest_id(const std::string& path) {
    auto loaded = genesis::Manifest::load(path);
    if (!loaded) return Err(error(loaded.error()));
    return sha3(loaded->first.encode());
}

void out_line(std::string_view text) { print_line(stdout, text); }

// One TXID:VOUT:SAT value: the outpoint, and the amount added to sum.
Res<OutPoint> parse_input(std::string_view value, u128& sum) {
    std::vector<std::string_view> pieces;
    // Cuts at every colon, keeping empty pieces: "X:1:500" gives X, "1", "500", and "X:1:" gives
    // X, "1", "" (an invalid SAT). pieces always ends with at least one element, so pieces[0]
    // exists.
    for (std::size_t at = 0;;) {
        const std::size_t colon = value.find(':', at);
        pieces.push_back(value.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    OutPoint op;
    auto txid = codec::unhex(pieces[0]);
    if (!txid) return Err(txid.error());
    if (txid->size() != op.txid.size()) return Err(std::string("input TXID needs 32 bytes"));
    std::copy(txid->begin(), txid->end(), op.txid.begin());
    if (pieces.size() < 2) return Err(std::string("input needs VOUT"));
    auto vout = parse_plus_decimal<std::uint32_t>(pieces[1]);
    if (!vout) return Err(std::string("invalid VOUT"));
    op.vout = *vout;
    if (pieces.size() < 3) return Err(std::string("input needs SAT"));
    auto sat = parse_plus_decimal<std::uint64_t>(pieces[2]);
    if (!sat) return Err(std::string("invalid SAT"));
    if (pieces.size() > 3) return Err(std::string("input needs exactly TXID:VOUT:SAT"));
    // sum is u128 and each amount fits in u64, so overflow needs an extreme number of inputs; the
    // check still turns that case into a refusal instead of a wrapped total.
    auto next = pelun::checked_add(sum, u128(*sat));
    if (!next) return Err(std::string("input sum overflow"));
    sum = *next;
    return op;
}

// Builds the deposit intent with no signatures, prints it and writes it as a new hex file; any
// missing or malformed option returns its text before anything is written.
Res<Unit> prepare(const Args& a) {
    // 1. The manifest.
    auto manifest_path = a.get("--genesis");
    if (!manifest_path) return Err(manifest_path.error());
    auto loaded = genesis::Manifest::load(*manifest_path);
    if (!loaded) return Err(error(loaded.error()));

    // 2-3. The funding inputs, sorted by txid bytes, then index.
    const auto inputs = a.all(INPUT);
    // Checked before parsing, so "at least one --input" wins over any option error that is
    // reported later.
    if (inputs.empty()) return Err(std::string("at least one --input is required"));
    u128 funding_sum = 0;
    std::vector<OutPoint> outpoints;
    for (const std::string& value : inputs) {
        auto op = parse_input(value, funding_sum);
        if (!op) return Err(op.error());
        outpoints.push_back(*op);
    }
    // The command-line order of --input does not affect the encoded deposit; duplicate outpoints
    // are kept and not merged here.
    std::stable_sort(outpoints.begin(), outpoints.end());

    // 4-5. The intent's fields, in the order they are read.
    FundedDeposit d;
    // Must equal manifest_id's result for the same file, because sign compares the two.
    d.network_domain = sha3(loaded->first.encode());
    d.funding_inputs = std::move(outpoints);
    auto expiry = a.number_u64("--expiry");
    if (!expiry) return Err(expiry.error());
    d.expiry_epoch = *expiry;
    // Each pair names an option and the field it fills; both files are read with read_hex, so
    // white space around the hex is allowed.
    for (auto [name, key] : {std::pair{"--funding-pubkey", &d.funding_pubkey},
                             std::pair{"--validator-pubkey", &d.validator_pubkey}}) {
        auto path = a.get(name);
        if (!path) return Err(path.error());
        auto bytes = read_hex(*path);
        if (!bytes) return Err(bytes.error());
        *key = std::move(bytes).value();
    }
    auto stake = a.number_u128("--stake");
    if (!stake) return Err(stake.error());
    d.stake = *stake;
    auto randao = a.hash("--randao");
    if (!randao) return Err(randao.error());
    d.randao_commitment = *randao;
    auto withdrawal = a.hash("--withdrawal");
    if (!withdrawal) return Err(withdrawal.error());
    d.withdrawal_credentials = *withdrawal;
    auto commission = a.number_u128("--commission");
    if (!commission) return Err(commission.error());
    d.commission_bps = *commission;
    auto change_lock = a.hash("--change");
    if (!change_lock) return Err(change_lock.error());
    d.change_script_hash = *change_lock;
    auto max_base_fee = a.number_u128("--max-base-fee");
    if (!max_base_fee) return Err(max_base_fee.error());
    d.max_base_fee_rate = *max_base_fee;
    auto tip = a.number_u128("--tip");
    if (!tip) return Err(tip.error());
    d.tip_rate = *tip;

    // 6. The shape with a provisional change.
    d.change_value_sat = PROVISIONAL_CHANGE_SAT;
    // The fee charge below is computed from this byte count, which is why it must be fixed before
    // the change is known.
    d.declared_bytes = d.reserved_tx_bytes();
    if (auto s = d.validate_shape(); !s) return Err("invalid deposit: " + std::string(reject_name(s.error())));

    // 7. What is left of the inputs after the stake and the fee budget.
    const auto charge = FundedDeposit::charge(d.max_base_fee_rate, d.tip_rate, d.declared_bytes);
    std::optional<u128> change = pelun::checked_sub(funding_sum, d.stake);
    if (change) change = pelun::checked_sub(*change, charge.base);
    if (change) change = pelun::checked_sub(*change, charge.tip);
    if (!change) return Err(std::string("insufficient funding for stake and fee budget"));
    // A change output holds a u64 value, but the u128 total of many u64 inputs can exceed that
    // range.
    if (*change > std::numeric_limits<std::uint64_t>::max()) return Err(std::string("change exceeds a u64 UTXO"));

    // 8. The shape with the real change.
    d.change_value_sat = static_cast<std::uint64_t>(*change);
    // Checked again because the real change may be refused where the provisional 1,000 was not.
    if (auto s = d.validate_shape(); !s) {
        return Err("invalid change or deposit: " + std::string(reject_name(s.error())));
    }

    // 9-10.
    inspect(d);
    auto out = a.get("--out");
    if (!out) return Err(out.error());
    return write_tx(*out, d);
}

// Adds one role's signature to an existing deposit file. Manifest, role and existing signatures
// are checked before any keystore is read, so a mismatched file is refused without unlocking a
// key.
Res<Unit> sign(const Args& a) {
    // 1-3. The transaction, bound to the signer's own manifest, and the role.
    auto tx_path = a.get("--tx");
    if (!tx_path) return Err(tx_path.error());
    auto read = read_tx(*tx_path);
    if (!read) return Err(read.error());
    FundedDeposit d = std::move(read).value();
    auto manifest_path = a.get("--genesis");
    if (!manifest_path) return Err(manifest_path.error());
    auto id = manifest_id(*manifest_path);
    if (!id) return Err(id.error());
    // A deposit prepared against another manifest is refused here.
    if (*id != d.network_domain) {
        return Err(std::string("transaction does not match the signer's trusted genesis manifest"));
    }
    auto role = a.get("--role");
    if (!role) return Err(role.error());
    // Any other value is refused before the keystore directory is read.
    if (*role != "funding" && *role != "validator") return Err(std::string("role must be funding or validator"));
    const bool funding = *role == "funding";

    // 4. Signatures already present must be over this intent, before any keystore is opened.
    const Hash32 funding_root = d.role_root(funded::ROLE_FUNDING);
    const Hash32 possession_root = d.role_root(funded::ROLE_POSSESSION);
    const bool funding_ok =
        d.funding_signature.empty() || pelun_crypto::crypto::verify(d.funding_pubkey, funding_root, d.funding_signature);
    const bool possession_ok = d.possession_signature.empty() ||
                               pelun_crypto::crypto::verify(d.validator_pubkey, possession_root, d.possession_signature);
    // Signing a role that already has a valid signature replaces that signature at the assignment
    // below.
    if (!funding_ok || !possession_ok) return Err(std::string("existing authorization does not match the intent"));

    // 5-9. The keystore must own the role (a validator keystore must also open the commitment); the
    // intent as it stands is shown, then the role signs. The secret key is wiped when the block ends.
    auto dir = a.get("--dir");
    if (!dir) return Err(dir.error());
    {
        auto keystore = keys::Keystore::load(*dir);
        if (!keystore) return Err(error(keystore.error()));
        // The keystore's public key must be exactly the one embedded in the intent for the chosen
        // role.
        if (keystore->pubkey != (funding ? d.funding_pubkey : d.validator_pubkey)) {
            return Err(std::string("keystore does not own the selected role"));
        }
        if (!funding) {
            // Only the validator role regenerates the RANDAO chain from the keystore's seed; the
            // funding keystore is not asked for one.
            const auto chain = pelun_pos_committee::beacon::RandaoChain::generate(keystore->randao_seed);
            if (chain.commitment() != d.randao_commitment) {
                return Err(std::string("validator keystore does not open the signed RANDAO commitment"));
            }
        }
        // Shown again on the signing machine right before the signature is made, so the operator
        // sees what is being authorized.
        inspect(d);
        auto sig = role_signature(*keystore, funding ? funding_root : possession_root);
        if (!sig) return Err(sig.error());
        (funding ? d.funding_signature : d.possession_signature) = std::move(sig).value();
    }

    // 10. The full check once both signatures are present.
    if (!d.funding_signature.empty() && !d.possession_signature.empty()) {
        if (auto v = d.verify_authorizations(keys::HybridVerifier{}); !v) {
            return Err("authorization failed: " + std::string(reject_name(v.error())));
        }
    }

    // 11.
    auto out = a.get("--out");
    if (!out) return Err(out.error());
    return write_tx(*out, d);
}

// Reads and prints without any manifest, so it works on a machine that has no genesis file.
Res<Unit> inspect_cmd(const Args& a) {
    auto tx_path = a.get("--tx");
    if (!tx_path) return Err(tx_path.error());
    auto d = read_tx(*tx_path);
    if (!d) return Err(d.error());
    inspect(*d);
    return Unit{};
}

}  // namespace

std::string error(const pelun::IoError& e) { return e.message; }

// ---- Options ------------------------------------------------------------------------------------

Res<Args> Args::parse(std::span<const std::string> args, std::span<const std::string_view> allowed,
                      std::string_view repeatable) {
    Args a;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& name = args[i];
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            return Err("unknown option " + name);
        }
        if (i + 1 == args.size()) return Err("missing value for " + name);
        auto& values = a.values_[name];
        // A second value is refused unless this name is the repeatable one; an empty repeatable
        // refuses every repeat.
        if (!values.empty() && (repeatable.empty() || name != repeatable)) return Err("duplicate option " + name);
        values.push_back(args[i + 1]);
    }
    return a;
}

// Used by every typed reader below, so each of them reports an absent option as "missing {name}".
Res<std::string> Args::get(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) return Err("missing " + std::string(name));
    return it->second.front();
}

// The span points into the map and stays valid only while this Args object lives.
std::span<const std::string> Args::all(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return {};
    return it->second;
}

Res<Hash32> Args::hash(std::string_view name) const {
    auto text = get(name);
    if (!text) return Err(text.error());
    auto bytes = codec::unhex(*text);
    if (!bytes) return Err(bytes.error());
    Hash32 h{};
    // Hex that decodes to any length other than 32 is refused with the option's name.
    if (bytes->size() != h.size()) return Err(std::string(name) + " needs 32 bytes");
    std::copy(bytes->begin(), bytes->end(), h.begin());
    return h;
}

Res<std::uint64_t> Args::number_u64(std::string_view name) const {
    auto text = get(name);
    if (!text) return Err(text.error());
    auto v = parse_plus_decimal<std::uint64_t>(*text);
    if (!v) return Err("invalid integer for " + std::string(name));
    return *v;
}

Res<u128> Args::number_u128(std::string_view name) const {
    auto text = get(name);
    if (!text) return Err(text.error());
    auto v = parse_plus_u128(*text);
    if (!v) return Err("invalid integer for " + std::string(name));
    return *v;
}

// ---- Files and the intent -----------------------------------------------------------------------

std::string_view reject_name(FundedDepositReject r) {
    // Looks names up by the enum's numeric value, so this order must follow FundedDepositReject's
    // values; any value at 14 or beyond prints as "Unknown".
    static constexpr std::array<std::string_view, 14> NAMES = {
        "NotActive", "Network",      "Expired",     "Shape",        "Signature",     "Stake",      "AlreadyRegistered",
        "MissingInput", "Ownership", "FeeCap",      "Conservation", "OutputCollision", "RegistryFull", "Arithmetic"};
    const auto i = static_cast<std::size_t>(r);
    return i < NAMES.size() ? NAMES[i] : std::string_view("Unknown");
}

Res<Bytes> read_hex(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(error(pelun::IoError::from_errno(errno, path)));
    std::string text;
    // Reads one byte past the limit so that an oversized file can be detected: a file of exactly
    // 100,000 bytes passes, while one of 100,001 bytes is refused.
    text.resize(OFFLINE_INPUT_LIMIT + 1);
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0) {
            // An interrupted read is retried; any other read error closes the descriptor and is
            // reported with its errno and path.
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return Err(error(pelun::IoError::from_errno(e, path)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    if (!pelun::is_valid_utf8(text)) return Err(path + ": stream did not contain valid UTF-8");
    if (got > OFFLINE_INPUT_LIMIT) return Err(std::string("file exceeds the offline input limit"));
    // Only leading and trailing white space is removed, so white space inside the hex still
    // reaches unhex; a file holding only white space becomes an empty view.
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(SPACE);
    const std::string_view trimmed =
        first == std::string::npos ? std::string_view()
                                   : std::string_view(text).substr(first, text.find_last_not_of(SPACE) - first + 1);
    return codec::unhex(trimmed);
}

Res<FundedDeposit> read_tx(const std::string& path) {
    auto bytes = read_hex(path);
    if (!bytes) return Err(bytes.error());
    // The whole transaction encoding is decoded first; only then is the kind checked, so a valid
    // transaction of another kind gets its own refusal text.
    auto tx = PosTransaction::from_canonical_bytes(*bytes);
    if (!tx) return Err(tx.error().to_string());
    auto* d = std::get_if<FundedDeposit>(&tx->v);
    if (d == nullptr) return Err(std::string("expected a funded deposit (wire 0x0b)"));
    return std::move(*d);
}

Res<Unit> write_hex_file(const std::string& path, ByteView bytes) {
    const std::string text = codec::hex(bytes) + "\n";
    // Goes through the keystore's secret-file writer, which gives the create-new, mode 0600 and
    // sync behavior described in the header.
    if (auto w = keys::write_secret_file(path, pelun::view(text)); !w) return Err(error(w.error()));
    return Unit{};
}

Res<Unit> write_tx(const std::string& path, const FundedDeposit& deposit) {
    return write_hex_file(path, deposit.canonical_bytes());
}

Res<Bytes> role_signature(const keys::Keystore& keystore, const Hash32& role_root) {
    // Each attempt signs the same root again; because the signature is randomized, its length can
    // differ from one attempt to the next.
    for (int i = 0; i < ROLE_SIGNATURE_ATTEMPTS; ++i) {
        Bytes sig = keystore.sign(role_root);
        if (sig.size() <= funded::MAX_SIGNATURE_BYTES) return sig;
    }
    return Err("no signature of at most " + std::to_string(funded::MAX_SIGNATURE_BYTES) + " bytes in " +
               std::to_string(ROLE_SIGNATURE_ATTEMPTS) + " attempts");
}

void inspect(const FundedDeposit& d) {
    // The charge is computed from the declared bytes stored in the deposit, so inspect shows the
    // same budget prepare subtracted.
    const auto charge = FundedDeposit::charge(d.max_base_fee_rate, d.tip_rate, d.declared_bytes);
    const auto required = d.required_funding_sat();
    out_line("Network domain: " + hex32(d.network_domain));
    out_line("Funding authority: " + hex32(sha3(d.funding_pubkey)));
    out_line("Validator public-key hash: " + hex32(sha3(d.validator_pubkey)));
    out_line("Stake (sat): " + dec(d.stake));
    out_line("Commission (bps): " + dec(d.commission_bps));
    out_line("Expiry (inclusive epoch): " + std::to_string(d.expiry_epoch));
    out_line("RANDAO commitment: " + hex32(d.randao_commitment));
    out_line("Withdrawal script: " + hex32(d.withdrawal_credentials));
    // One line per funding input, in the sorted order the deposit stores.
    for (const OutPoint& op : d.funding_inputs) out_line("Input: " + hex32(op.txid) + ":" + std::to_string(op.vout));
    out_line("Minimum change (sat): " + std::to_string(d.change_value_sat));
    out_line("Change/refund script: " + hex32(d.change_script_hash));
    out_line("Maximum base fee (millisat/gas): " + dec(d.max_base_fee_rate));
    out_line("Tip (millisat/gas): " + dec(d.tip_rate));
    out_line("Reserved bytes: " + std::to_string(d.declared_bytes));
    out_line("Base-fee budget (sat): " + dec(charge.base));
    out_line("Priority fee (sat): " + dec(charge.tip));
    // required_funding_sat can be empty, in which case the line prints None rather than a number.
    out_line("Required inputs (sat): " + (required ? "Some(" + dec(*required) + ")" : std::string("None")));
    out_line("Funding signing root: " + hex32(d.role_root(funded::ROLE_FUNDING)));
    out_line("Possession signing root: " + hex32(d.role_root(funded::ROLE_POSSESSION)));
    // The transaction id is computed over a copy of the deposit wrapped as a transaction,
    // including any signatures already present.
    out_line("Transaction id: " + hex32(PosTransaction{{d}}.txid()));
    out_line(std::string("Funding signature present: ") + (d.funding_signature.empty() ? "false" : "true"));
    out_line(std::string("Possession signature present: ") + (d.possession_signature.empty() ? "false" : "true"));
}

}  // namespace pelun_pos::validator_deposit

namespace pelun_pos {

pelun::Result<pelun::Unit, std::string> validator_deposit::run(std::span<const std::string> rest) {
    using namespace validator_deposit;
    // The subcommand is the first argument, and all later arguments go to that subcommand's strict
    // parser.
    const std::string sub = rest.empty() ? std::string() : rest[0];
    if (rest.empty() || sub == "--help" || sub == "help") {
        print_line(stdout, HELP);
        return pelun::Unit{};
    }
    // Safe here because the empty case returned above.
    const auto options = rest.subspan(1);
    if (sub == "prepare") {
        auto a = Args::parse(options, PREPARE_OPTIONS, INPUT);
        if (!a) return Err(a.error());
        return prepare(*a);
    }
    if (sub == "inspect") {
        auto a = Args::parse(options, INSPECT_OPTIONS, {});
        if (!a) return Err(a.error());
        return inspect_cmd(*a);
    }
    if (sub == "sign") {
        auto a = Args::parse(options, SIGN_OPTIONS, {});
        if (!a) return Err(a.error());
        return sign(*a);
    }
    // Unknown subcommands, including option-looking first words other than --help, end here.
    return Err(std::string("expected prepare, inspect, sign or --help"));
}

}  // namespace pelun_pos
