// The genesis commands: genesis (a development manifest from local keystores) and genesis-mainnet
// (the launch manifest from the key ceremony's cohort file and the built-in main-network
// parameters), and the genesis time both stamp.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/src/arith.hpp"
#include "common/src/io.hpp"
#include "common/src/utf8.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/src/staking.hpp"
#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/cli/cli_util.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/chain/genesis.hpp"
#include "pelun-pos-node/src/keys.hpp"

namespace pelun_pos {

namespace {

using genesis::CarryoverCommitment;
using genesis::GenesisAllocation;
using genesis::Manifest;
using genesis::ManifestValidator;
using pelun::Bytes;
using pelun::Hash32;
using pelun::u128;

// Default for --slot-ms when the option is absent or its value does not parse.
constexpr std::uint64_t DEV_DEFAULT_SLOT_MS = 30'000;
// Default for --start-in, in seconds; genesis_time_from_now adds it to the current time, so a
// development network starts five seconds after the manifest is written.
constexpr std::uint64_t DEV_DEFAULT_START_IN_S = 5;
// Development stakes by a validator's position in --keys, cycling.
constexpr u128 DEV_STAKES_SAT[3] = {20'000'000'000'000ull, 40'000'000'000'000ull, 60'000'000'000'000ull};

// Main-network parameters.
constexpr std::uint64_t MAINNET_SLOT_MS = 30'000;
// Default --start-in for genesis-mainnet: 900 seconds, so genesis is stamped fifteen minutes after
// the command runs.
constexpr std::uint64_t MAINNET_DEFAULT_START_IN_S = 900;
// This and the next three constants go into the manifest's carryover commitment unchanged; the two
// hex digests pass through hash_of_hex.
constexpr std::string_view CARRYOVER_FILE_DIGEST = "3d67246e94881a17d302b464f79fee55886d8068794e76fed43081117fbe308d";
constexpr std::string_view CARRYOVER_SET_ROOT = "7c756ee8ffff9529b40c124b36bd3e1a9934a15f063affe5596913fb858efbdf";
// Printed as 18,146,400,000 PELUN, since 1,814,640,000,000,000,000 / 100,000,000 = 18,146,400,000.
constexpr u128 CARRYOVER_TOTAL_SAT = 1'814'640'000'000'000'000ull;
constexpr std::uint64_t CARRYOVER_ENTRY_COUNT = 452'726;
// Script hash of every allocation bucket: a 20-byte hash followed by 12 zero bytes.
constexpr std::string_view ALLOCATION_LOCK = "e986db5149cff7499b282a048272a09aff0af4ff000000000000000000000000";
// Buckets of kinds 1 to 5, in that order.
constexpr u128 ALLOCATION_BUCKETS_SAT[5] = {1'000'000'000'000'000'000ull, 1'000'000'000'000'000'000ull,
                                            1'000'000'000'000'000'000ull, 400'000'000'000'000'000ull,
                                            500'000'000'000'000'000ull};
// Validator stake that no coins back, as recorded for the Viroviv-4 launch cohort.
constexpr u128 GENESIS_UNFUNDED_BONDED_CEILING_SAT = 160'000'000'000'000ull;
// Used only to print whole PELUN; integer division drops any fraction of a PELUN.
constexpr u128 SAT_PER_PELUN = 100'000'000;

// Carryover plus the five buckets is 1,814,640,000,000,000,000 + 3,900,000,000,000,000,000 =
// 5,714,640,000,000,000,000 sat, and that must equal genesis::ISSUED_SUPPLY_SAT, so changing any
// bucket or the carryover total without the other stops the build.
static_assert(CARRYOVER_TOTAL_SAT + ALLOCATION_BUCKETS_SAT[0] + ALLOCATION_BUCKETS_SAT[1] + ALLOCATION_BUCKETS_SAT[2] +
                  ALLOCATION_BUCKETS_SAT[3] + ALLOCATION_BUCKETS_SAT[4] ==
              genesis::ISSUED_SUPPLY_SAT);

std::string dec(u128 v) { return pelun::u128_to_string(v); }

// Decodes the hex and copies its first 32 bytes; it is called only with the 64-digit constants
// above.
Hash32 hash_of_hex(std::string_view hex) {
    Hash32 h{};
    auto b = pelun::from_hex(hex);
    std::memcpy(h.data(), b->data(), h.size());
    return h;
}

// A numeric option's value, or its default when absent or malformed.
std::uint64_t u64_option(std::span<const std::string> args, std::string_view flag, std::uint64_t fallback) {
    // A value that does not parse falls back silently: "--slot-ms abc" gives the default, and
    // "--slot-ms +500" gives 500.
    auto text = arg_value(args, flag);
    if (!text) return fallback;
    return parse_plus_decimal<std::uint64_t>(*text).value_or(fallback);
}

// An exact match anywhere in the arguments counts, including the position of another option's
// value.
bool has_flag(std::span<const std::string> args, std::string_view flag) {
    for (const auto& a : args) {
        if (a == flag) return true;
    }
    return false;
}

// Writes the manifest in one piece: created or truncated, no temporary file, no sync.
std::optional<std::string> write_manifest(const std::string& path, const Bytes& bytes) {
    // O_TRUNC replaces an existing file in place. The 0666 mode is narrowed by the process umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return std::string(std::strerror(errno));
    auto w = pelun::write_all(fd, bytes);
    // The descriptor is closed whether or not the write succeeded. A write error is reported in
    // preference to a close error.
    const int close_rc = ::close(fd);
    if (!w) return w.error().message;
    if (close_rc != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

// ---------------------------------------------------------------- cohort file

// Unicode White_Space.
bool is_white_space(char32_t c) {
    // Covers the C0 controls TAB through CR, space, NEL, NBSP, OGHAM SPACE MARK, U+2000 to U+200A,
    // the line and paragraph separators, NNBSP, MMSP and the ideographic space.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the valid UTF-8 character of len bytes at p.
char32_t decode_char(const std::uint8_t* p, std::size_t len) {
    // ASCII is returned as is.
    if (len == 1) return p[0];
    // Keeps the lead byte's payload bits: for len 2 the mask is 0x1F, for 3 it is 0x0F, for 4 it
    // is 0x07. For "é" (C3 A9): 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = p[0] & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
    // Relies on valid UTF-8, which read_text_file has already checked for the whole cohort text.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        const std::size_t len = pelun::utf8_char_len(p + begin, end - begin);
        if (!is_white_space(decode_char(p + begin, len))) break;
        begin += len;
    }
    while (end > begin) {
        // Steps back over continuation bytes (10xxxxxx) to reach the lead byte of the last
        // character. For a trailing NBSP (C2 A0), start moves from A0 to C2, 0xA0 decodes as white
        // space, and end moves back two bytes.
        std::size_t start = end - 1;
        while (start > begin && (p[start] & 0xC0) == 0x80) --start;
        if (!is_white_space(decode_char(p + start, end - start))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Hex digits of either case, an even count, no prefix; an empty field is no bytes.
std::optional<Bytes> cohort_hex(std::string_view field) { return pelun::from_hex(field); }

struct Cohort {
    std::vector<ManifestValidator> validators;
};

// Ends the process with status 1. The row number is the one parse_cohort counts, header included.
[[noreturn]] void row_failure(std::size_t row, std::string_view what) {
    exit_with(1, fmt::format("genesis-mainnet: row {}: {}", row, what));
}

// Splits on tabs and trims each field, so a row with n tabs has n + 1 fields. Fewer than six is
// refused; fields after the sixth are not read.
ManifestValidator parse_row(std::size_t row, std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(
            trim(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start)));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (fields.size() < 6) row_failure(row, fmt::format("expected 6 columns, found {}", fields.size()));

    ManifestValidator v;
    // Accepts an optional leading "+" and any value up to the u32 maximum; the index is not
    // compared with other rows here.
    auto index = parse_plus_decimal<std::uint32_t>(fields[0]);
    if (!index) row_failure(row, "index is not a number");
    v.index = *index;

    // The pubkey has no length requirement here, and an empty field gives an empty key.
    auto pubkey = cohort_hex(fields[1]);
    if (!pubkey) row_failure(row, "pubkey is not hex");
    v.pubkey = std::move(*pubkey);

    auto commitment = cohort_hex(fields[2]);
    if (!commitment) row_failure(row, "randao_commitment is not hex");
    // The size check comes before the fixed 32-byte copy into the array.
    if (commitment->size() != 32) row_failure(row, "randao_commitment is not 32 bytes");
    std::memcpy(v.randao_commitment.data(), commitment->data(), 32);

    // An empty field fails to parse, so a stake the ceremony left blank ends the run instead of
    // defaulting.
    auto stake = parse_plus_u128(fields[3]);
    if (!stake) {
        row_failure(row,
                    "stake_sat is empty or not a number \xE2\x80\x94 it is a decision, and the ceremony leaves it "
                    "blank on purpose");
    }
    // Below the staking minimum the row is refused; there is no upper bound per row, and the total
    // is checked in genesis_mainnet.
    if (*stake < pelun_pos_committee::staking::MIN_DEPOSIT_STAKE_SAT) {
        row_failure(row, "stake_sat is below the 25,000 PELUN minimum deposit");
    }
    v.stake_sat = *stake;

    auto credentials = cohort_hex(fields[4]);
    if (!credentials) row_failure(row, "withdrawal_credentials is not hex");
    if (credentials->size() != 32) row_failure(row, "withdrawal_credentials is not 32 bytes");
    v.withdrawal_credentials = std::move(*credentials);

    // Parsed as u128 and stored without a range check here.
    auto commission = parse_plus_u128(fields[5]);
    if (!commission) row_failure(row, "commission_bps is empty or not a number");
    v.commission_bps = *commission;
    return v;
}

// Every row of the cohort text in file order. Row numbers count every line from the header on.
std::vector<ManifestValidator> parse_cohort(std::string_view text) {
    // Row 0 is the header and is never parsed. Blank or white-space-only lines are skipped but
    // still counted, so for "hdr\nA\n\nB" the row B is reported as row 3.
    std::vector<ManifestValidator> out;
    std::size_t row = 0;
    // Running while start equals the size lets a last line without a newline be read. After a
    // trailing newline the empty final line is skipped.
    for (std::size_t start = 0; start <= text.size(); ++row) {
        const std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        // A CR is stripped only from lines that end in LF, so a CR on an unterminated last line
        // stays and is then trimmed as white space.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (row != 0 && !trim(line).empty()) out.push_back(parse_row(row, line));
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return out;
}

std::optional<std::string> read_text_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::string(std::strerror(errno));
    struct stat st {};
    // The size only presizes the buffer; if fstat fails, reading goes on without it.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read cut short by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::string(std::strerror(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Validation covers the whole text before parsing, which trim and decode_char rely on.
    if (!pelun::is_valid_utf8(out)) return std::string("stream did not contain valid UTF-8");
    return std::nullopt;
}

}  // namespace

std::uint64_t genesis_time_from_now(std::uint64_t delay_s) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A negative tv_sec would wrap when cast to u64, so it is refused with status 2.
    if (now.tv_sec < 0)
        exit_with(2, "genesis: the system clock is before the Unix epoch; refusing to stamp a genesis time");
    // Milliseconds are tv_sec * 1000 plus whole milliseconds of tv_nsec, truncated. For tv_sec 100
    // and tv_nsec 250,999,999 that gives 100,250, and --start-in 5 then yields 105,250.
    const auto now_ms = pelun::checked_add<std::uint64_t>(
        pelun::checked_mul<std::uint64_t>(static_cast<std::uint64_t>(now.tv_sec), 1000).value_or(UINT64_MAX),
        static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000);
    const auto delay_ms = pelun::checked_mul<std::uint64_t>(delay_s, 1000);
    const auto at = now_ms && delay_ms ? pelun::checked_add(*delay_ms, *now_ms) : std::nullopt;
    // Either overflow, from the delay times 1000 or from the final sum, ends the process with
    // status 2.
    if (!at) exit_with(2, fmt::format("genesis: --start-in {} puts genesis_time_ms past u64", delay_s));
    return *at;
}

void genesis_cmd(std::span<const std::string> rest) {
    const auto keys_arg = arg_value(rest, "--keys");
    // Both required options end the process with status 2 (usage) when missing; the numeric
    // options fall back to defaults.
    if (!keys_arg) exit_with(2, "genesis: --keys <dir1,dir2,...> is required");
    const auto out = arg_value(rest, "--out");
    if (!out) exit_with(2, "genesis: --out <file> is required");
    const std::uint64_t slot_ms = u64_option(rest, "--slot-ms", DEV_DEFAULT_SLOT_MS);
    const std::uint64_t start_in = u64_option(rest, "--start-in", DEV_DEFAULT_START_IN_S);

    Manifest m;
    std::size_t position = 0;
    // Splits --keys on commas. Each item, including an empty one from "a,,b" or a trailing comma,
    // goes to Keystore::load as a path.
    for (std::size_t start = 0;; ++position) {
        const std::size_t comma = keys_arg->find(',', start);
        const std::string item =
            keys_arg->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::optional<std::string> failure;
        {
            auto ks = keys::Keystore::load(item);
            // The failure is only recorded inside the block. exit_with calls std::exit, which does
            // not run destructors of locals, so leaving the block first is what wipes the
            // keystore.
            if (!ks) {
                failure = fmt::format("genesis: cannot load keystore {}: {}", item, ks.error().message);
            } else if (ks->index != position) {
                failure = fmt::format(
                    "genesis: keystore {} carries index {} but sits at position {}; indexes must be "
                    "dense from 0 in --keys order",
                    item, ks->index, position);
            } else {
                ManifestValidator v;
                v.index = ks->index;
                // Stakes cycle by position: 0 gets 20,000,000,000,000 sat (200,000 PELUN), 1 gets
                // 40,000,000,000,000, 2 gets 60,000,000,000,000, and 3 starts again at
                // 20,000,000,000,000.
                v.stake_sat = DEV_STAKES_SAT[position % 3];
                // Only the commitment of the chain built from the secret seed goes into the
                // manifest, not the seed.
                v.randao_commitment = pelun_pos_committee::beacon::RandaoChain::generate(ks->randao_seed).commitment();
                v.pubkey = ks->pubkey;
                m.validators.push_back(std::move(v));
            }
        }  // the keystore's secrets are wiped here, before anything ends the process
        if (failure) exit_with(1, *failure);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }

    // The time is stamped only after every keystore has loaded.
    m.genesis_time_ms = genesis_time_from_now(start_in);
    m.slot_ms = slot_ms;
    m.bound = has_flag(rest, "--bind-genesis");
    // A non-empty refusal from check_supply ends the run before anything is written.
    if (auto refusal = m.check_supply()) exit_with(1, "genesis: " + *refusal);

    const Bytes bytes = m.encode();
    if (auto e = write_manifest(*out, bytes)) exit_with(1, fmt::format("genesis: cannot write {}: {}", *out, *e));
    // The digest covers exactly the bytes written, so an operator can compare it against the file.
    const Hash32 digest = pelun_crypto::sha3_256(bytes);
    const Hash32 id = m.genesis_id();
    print_line(stdout, fmt::format("wrote {}: {} validators, slot {} ms, genesis block {}, digest {}", *out,
                                   m.validators.size(), m.slot_ms, codec::hex8(id), codec::hex32(digest)));
}

// Reads the cohort, adds the fixed buckets and carryover, checks supply and then the unfunded
// stake ceiling, and only then writes.
void genesis_mainnet(std::span<const std::string> rest) {
    const auto cohort_path = arg_value(rest, "--cohort");
    if (!cohort_path) exit_with(2, "genesis-mainnet: --cohort <cohort.tsv> is required");
    const auto out = arg_value(rest, "--out");
    if (!out) exit_with(2, "genesis-mainnet: --out <file> is required");
    const std::uint64_t start_in = u64_option(rest, "--start-in", MAINNET_DEFAULT_START_IN_S);

    std::string text;
    if (auto e = read_text_file(*cohort_path, text)) {
        exit_with(1, fmt::format("genesis-mainnet: cannot read {}: {}", *cohort_path, *e));
    }
    Manifest m;
    m.validators = parse_cohort(text);
    // An empty cohort, whether header-only or blank lines only, is refused.
    if (m.validators.empty()) exit_with(1, "genesis-mainnet: cohort has no validators");

    // Every bucket gets the same lock; kinds run 1 to 5 in ALLOCATION_BUCKETS_SAT order, each with
    // 0 as its final field.
    const Hash32 lock = hash_of_hex(ALLOCATION_LOCK);
    for (std::size_t i = 0; i < std::size(ALLOCATION_BUCKETS_SAT); ++i) {
        m.allocations.push_back(
            GenesisAllocation{static_cast<std::uint8_t>(i + 1), lock, ALLOCATION_BUCKETS_SAT[i], 0});
    }
    // The cohort lists the validator indexes in file order, with no sorting or deduplication here.
    for (const auto& v : m.validators) m.cohort.push_back(v.index);

    m.genesis_time_ms = genesis_time_from_now(start_in);
    m.bound = has_flag(rest, "--bind-genesis");
    m.slot_ms = MAINNET_SLOT_MS;
    m.carryover = CarryoverCommitment{hash_of_hex(CARRYOVER_FILE_DIGEST), hash_of_hex(CARRYOVER_SET_ROOT),
                                      CARRYOVER_ENTRY_COUNT, CARRYOVER_TOTAL_SAT};
    // check_supply runs first, so the overflow branch below is not expected to trigger.
    if (auto refusal = m.check_supply()) exit_with(1, "genesis-mainnet: " + *refusal);

    // Funded is carryover plus buckets, which by the static_assert is 5,714,640,000,000,000,000
    // sat, the issued supply.
    u128 funded = m.carryover->total_sat;
    for (const auto& a : m.allocations) funded = pelun::sat_add(funded, a.amount_sat);
    u128 bonded = 0;
    for (const auto& v : m.validators) {
        auto sum = pelun::checked_add(bonded, v.stake_sat);
        // check_supply has refused every cohort whose stakes pass 128 bits.
        if (!sum) exit_with(1, "genesis-mainnet: genesis validator stakes add up to more than 2^128 - 1 sat");
        bonded = *sum;
    }
    const u128 holds = pelun::sat_add(funded, bonded);
    // Validator stake up to 160,000,000,000,000 sat (1,600,000 PELUN) may exist without backing
    // coins. For example, two validators at 1,000,000 PELUN each bond 200,000,000,000,000 sat,
    // which is 40,000,000,000,000 past the ceiling, so the run is refused.
    if (bonded > GENESIS_UNFUNDED_BONDED_CEILING_SAT) {
        exit_with(1, fmt::format(
                         "genesis-mainnet: genesis holds {} sat at slot 0 (funded {} + bonded {}) but issues {}; {} "
                         "sat of validator stake is minted from nothing, which is {} sat past the {} sat recorded "
                         "Viroviv-4 cohort offset. That offset is committed history, not a budget: see "
                         "tokenomics_v4::GENESIS_UNFUNDED_BONDED_CEILING_SAT before raising it.",
                         dec(holds), dec(funded), dec(bonded), dec(genesis::ISSUED_SUPPLY_SAT), dec(bonded),
                         dec(bonded - GENESIS_UNFUNDED_BONDED_CEILING_SAT), dec(GENESIS_UNFUNDED_BONDED_CEILING_SAT)));
    }

    // Encoding and writing happen only after every check has passed, so a refused cohort leaves
    // any existing --out file untouched.
    const Bytes bytes = m.encode();
    if (auto e = write_manifest(*out, bytes))
        exit_with(1, fmt::format("genesis-mainnet: cannot write {}: {}", *out, *e));
    const Hash32 digest = pelun_crypto::sha3_256(bytes);

    print_line(stdout, "wrote " + *out);
    print_line(stdout, fmt::format("  validators : {}", m.validators.size()));
    // PELUN figures are integer quotients, so fractions of a PELUN are not shown.
    print_line(stdout, fmt::format("  carryover  : {} PELUN ({} outputs)", dec(m.carryover->total_sat / SAT_PER_PELUN),
                                   m.carryover->entry_count));
    print_line(stdout, fmt::format("  allocations: {} buckets", m.allocations.size()));
    print_line(stdout, fmt::format("  issues     : {} PELUN at genesis", dec(funded / SAT_PER_PELUN)));
    print_line(stdout,
               fmt::format("  bonds      : {} PELUN to the launch cohort (unfunded)", dec(bonded / SAT_PER_PELUN)));
    print_line(stdout, fmt::format("  holds      : {} PELUN at slot 0", dec(holds / SAT_PER_PELUN)));
    // The full 32-byte digest is printed as lower-case hex.
    print_line(stdout, "  digest     : " + hex_lower(digest));
}

}  // namespace pelun_pos
