// The carryover snapshot: read once, front to back, re-deriving its digest, set root, count and
// total on the fly and refusing the first thing that is not exactly as the format says.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <unistd.h>

#include "common/src/quote.hpp"
#include "common/src/utf8.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/chain/genesis.hpp"

namespace pelun_pos::genesis {

using pelun::Err;

namespace {

// Upper bound on data rows: the 16,000,001st non-empty line is refused before it is parsed, and
// the error reports its number as MAX_LINES + 1.
constexpr std::uint64_t MAX_LINES = 16'000'000;
// A line may hold 4095 characters plus its LF. LineReader hands back at most one byte more than
// this, which is how an over-long line is recognised without buffering all of it.
constexpr std::size_t MAX_LINE_BYTES = 4096;  // with the LF
// One read() fills at most this many bytes; a line that straddles two fills is gathered in
// LineReader::long_.
constexpr std::size_t BUFFER_BYTES = 1 << 20;
// The largest value whose split (x100/21) still fits 64 bits.
constexpr std::uint64_t MAX_SPLITTABLE = 3'873'816'255'479'005'839ull;

std::string u128s(u128 v) { return pelun::u128_to_string(v); }

// Canonical decimal: digits only, no leading zero (but "0" itself), at most max.
std::optional<std::uint64_t> canonical_decimal(std::string_view s, std::uint64_t max) {
    // Twenty digits is the length of 2^64 - 1, so a longer string overflows any max. Leading zeros
    // are refused so that each value has exactly one spelling.
    if (s.empty() || s.size() > 20) return std::nullopt;
    if (s.size() > 1 && s[0] == '0') return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Overflow check before multiplying: v*10 + d fits under max exactly when v <= (max -
        // d)/10. With max = 4294967295 and v = 429496729, digit 5 passes (limit 429496729) and
        // digit 6 fails (limit 429496728).
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Upper-case hex is refused, so a row has a single accepted spelling.
int lower_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Exactly 2 × n lower-case hex digits into out.
bool lower_hex(std::string_view s, std::uint8_t* out, std::size_t n) {
    if (s.size() != 2 * n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        int hi = lower_hex_digit(s[2 * i]), lo = lower_hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

CarryoverError line_error(std::uint64_t line, std::string message) {
    CarryoverError e;
    e.tag = CarryoverError::Tag::Line;
    e.line = line;
    e.message = std::move(message);
    return e;
}

// Line-by-line reader over a 1 MiB buffer; a line is at most MAX_LINE_BYTES + 1 bytes long.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buf_(BUFFER_BYTES) {}

    // The next line (with its LF when it has one), empty at the end of the file.
    Result<std::string_view, IoError> next() {
        // The returned view points into buf_ or long_, so it is valid only until the next call.
        long_.clear();
        for (;;) {
            if (pos_ == len_) {
                auto r = refill();
                if (!r) return Err(r.error());
                // A read of zero bytes is the end of the file: this returns any partial last line
                // gathered without an LF, or an empty view when nothing is left.
                if (len_ == 0) return std::string_view(long_);
            }
            // room is how many more bytes this line may take before it reaches MAX_LINE_BYTES + 1,
            // so memchr never scans past the cap.
            const std::size_t room = MAX_LINE_BYTES + 1 - long_.size();
            const std::size_t avail = std::min(room, len_ - pos_);
            const char* start = reinterpret_cast<const char*>(buf_.data()) + pos_;
            const void* lf = std::memchr(start, '\n', avail);
            const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
            pos_ += take;
            // Fast path: a line that starts in the current buffer and ends there, or fills the
            // whole cap there, is returned without copying.
            if (long_.empty() && (lf || take == room)) return std::string_view(start, take);
            long_.append(start, take);
            // Otherwise the line runs past the buffer end: its bytes are kept and the loop
            // refills, stopping at the LF or at the cap. A capped chunk is then refused by
            // ingest_carryover.
            if (lf || long_.size() == MAX_LINE_BYTES + 1) return std::string_view(long_);
        }
    }

private:
    Result<pelun::Unit, IoError> refill() {
        pos_ = len_ = 0;
        for (;;) {
            // Each refill overwrites the buffer from the start; by then the bytes of an unfinished
            // line have already been copied into long_.
            ssize_t n = ::read(fd_, buf_.data(), buf_.size());
            if (n < 0) {
                // A read interrupted by a signal is retried rather than reported.
                if (errno == EINTR) continue;
                return Err(IoError::from_errno(errno, "carryover snapshot"));
            }
            len_ = static_cast<std::size_t>(n);
            return pelun::Unit{};
        }
    }

    int fd_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, len_ = 0;
    std::string long_;  // a line that spans two buffer fills
};

// Closes the descriptor when ingest_carryover returns by any path, including each early error.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string CarryoverError::text() const {
    switch (tag) {
        case Tag::Io: return io.message;
        case Tag::Line: return fmt::format("carryover snapshot line {}: {}", line, message);
        case Tag::FileDigest:
            return fmt::format(
                "carryover FILE-DIGEST mismatch: the file's bytes hash (SHA3-256) to {}, the manifest commits to {} — "
                "these are not the committed bytes; if the set root below still matches, suspect the transfer, not "
                "the snapshot",
                codec::hex32(computed), codec::hex32(committed));
        case Tag::SetRoot:
            return fmt::format(
                "carryover SET-ROOT mismatch: the outputs in this file root (SHAKE-256) to {}, the manifest commits to "
                "{} — this is a different balance set, not a damaged copy of the committed one",
                codec::hex32(computed), codec::hex32(committed));
        // The difference is printed as a magnitude with its direction: a file of 10 rows against a
        // commitment of 12 reads "(2 missing)".
        case Tag::EntryCount: {
            const bool more = file_count > committed_count;
            return fmt::format(
                "carryover ENTRY-COUNT mismatch: the file carries {} outputs, the manifest commits to {} ({} {})",
                file_count, committed_count, more ? file_count - committed_count : committed_count - file_count,
                more ? "too many" : "missing");
        }
        case Tag::Total: {
            const bool richer = file_total > committed_total;
            return fmt::format(
                "carryover TOTAL mismatch: the file carries {} sat after the x100/21 split, the manifest commits to {} "
                "(difference {} sat, the file is {})",
                u128s(file_total), u128s(committed_total),
                u128s(richer ? file_total - committed_total : committed_total - file_total),
                richer ? "richer" : "poorer");
        }
        case Tag::NotCommitted:
            return "this manifest commits to no carryover — refusing to open a chain with balances the network digest "
                   "says nothing about";
    }
    return {};
}

// Needs a carryover commitment in the manifest. Each line feeds the file digest, is validated,
// feeds the set-root sponge and becomes an entry with a split value. Only after the end are the
// four derived values compared with the commitment, in the order digest, set root, count, total,
// and the first mismatch is the one reported.
Result<CarryoverReport, CarryoverError> Manifest::ingest_carryover(const std::string& path) {
    if (!carryover) {
        CarryoverError e;
        e.tag = CarryoverError::Tag::NotCommitted;
        return Err(std::move(e));
    }
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        CarryoverError e;
        e.io = IoError::from_errno(errno, path);
        return Err(std::move(e));
    }
    LineReader reader(file.fd);
    pelun_crypto::Sha3_256 digest;
    pelun_crypto::Shake256 rows;
    std::vector<EutxoEntry> entries;
    std::uint64_t lines = 0;
    u128 sum = 0, split_sum = 0;
    std::size_t largest = 0;
    static constexpr std::uint8_t LF = '\n';

    for (;;) {
        auto got = reader.next();
        if (!got) {
            CarryoverError e;
            e.io = std::move(got).error();
            return Err(std::move(e));
        }
        const std::string_view raw = *got;
        // An empty view from the reader means the end of the file; a blank line still carries its
        // LF, so it is never empty here.
        if (raw.empty()) break;
        // The digest takes each chunk exactly as read, LF included and before any check, so it
        // covers the file's raw bytes.
        digest.update(raw.data(), raw.size());
        if (lines == MAX_LINES) {
            return Err(line_error(MAX_LINES + 1, fmt::format("snapshot exceeds the {}-entry cap — refusing to read further",
                                                             MAX_LINES)));
        }
        const std::uint64_t n = ++lines;
        // Only a chunk cut at the cap can be this long, so the reported line number is where the
        // over-long line begins.
        if (raw.size() > MAX_LINE_BYTES) {
            return Err(line_error(n, fmt::format("line is {} bytes, over the {} cap", raw.size(), MAX_LINE_BYTES)));
        }
        std::string_view line = raw;
        // The final line may lack its LF and is still accepted. The set root below absorbs an LF
        // for it anyway, so only the file digest tells the two files apart.
        if (line.back() == '\n') line.remove_suffix(1);
        if (!pelun::is_valid_utf8(line)) return Err(line_error(n, "not UTF-8"));
        if (line.empty()) {
            return Err(line_error(n, "empty line — the snapshot has no blank lines and no trailing separator"));
        }
        if (line.back() == '\r') {
            return Err(line_error(n, "CRLF line ending — the snapshot is written with bare LF, and a CRLF copy is not "
                                     "the bytes that were hashed"));
        }
        // Every tab starts a new field, so a trailing tab yields an empty fifth field and the
        // count check refuses it; only the first four fields are kept.
        std::string_view fields[4];
        std::size_t count = 0, start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            const std::string_view f = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
            if (count < 4) fields[count] = f;
            ++count;
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        if (count != 4) {
            return Err(line_error(n, fmt::format("expected 4 tab-separated columns "
                                                 "(txid<TAB>vout<TAB>value_sat<TAB>script_hex), got {}",
                                                 count)));
        }
        EutxoEntry e;
        if (!lower_hex(fields[0], e.txid.data(), 32)) {
            return Err(line_error(n, "txid must be 64 lowercase-hex characters, got " + pelun::debug_quote(fields[0])));
        }
        const auto vout = canonical_decimal(fields[1], std::numeric_limits<std::uint32_t>::max());
        if (!vout) {
            return Err(line_error(n, "vout must be a canonical u32 decimal, got " + pelun::debug_quote(fields[1])));
        }
        const auto value = canonical_decimal(fields[2], std::numeric_limits<std::uint64_t>::max());
        if (!value) {
            return Err(line_error(n, "value must be a canonical u64 decimal of satoshis, got " +
                                         pelun::debug_quote(fields[2])));
        }
        if (!lower_hex(fields[3], e.script_hash.data(), 20)) {
            return Err(line_error(n, fmt::format("address must be exactly {} lowercase-hex characters (a Genesis-3 "
                                                 "hash160), got {} — there is no decided rule for carrying anything "
                                                 "else across",
                                                 40, pelun::debug_quote(fields[3]))));
        }
        // The set root absorbs each well-formed row as its text plus one LF, whatever the file's
        // own ending. Any row that fails a later check returns before the sponge is finished.
        rows.absorb(line.data(), line.size());
        rows.absorb(&LF, 1);
        e.vout = static_cast<std::uint32_t>(*vout);
        if (!entries.empty()) {
            const EutxoEntry& prev = entries.back();
            // memcmp orders the raw 32 txid bytes, which is the same order as their lowercase hex
            // text. Equal outpoints are refused, so entries stays strictly ascending.
            const int c = std::memcmp(prev.txid.data(), e.txid.data(), 32);
            if (c > 0 || (c == 0 && prev.vout >= e.vout)) {
                return Err(line_error(n, "outpoints must be strictly ascending by (txid, vout) — this row repeats or "
                                         "precedes the one before it"));
            }
        }
        // Computed in 128 bits, where value*100 cannot overflow, so the error can show the
        // oversized result. Each row is floored: 1 sat becomes 100/21 = 4 sat.
        const u128 split = u128(*value) * 100 / 21;
        if (*value > MAX_SPLITTABLE) {
            return Err(line_error(n, fmt::format("{} sat becomes {} sat under the split, past u64", *value, u128s(split))));
        }
        sum += *value;
        split_sum += split;
        e.value_sat = static_cast<std::uint64_t>(split);
        // largest indexes the first entry with the highest split value, and ties keep the earlier
        // one. For the first row it stays 0, which is where that row lands.
        if (!entries.empty() && e.value_sat > entries[largest].value_sat) largest = entries.size();
        entries.push_back(e);
    }

    const Hash32 file_digest = digest.finish();
    rows.finalize();
    Hash32 set_root;
    rows.squeeze(set_root.data(), set_root.size());
    // The total splits the pre-split sum once, so it is at least the sum of the floored rows and
    // exceeds it by less than the row count. Two rows of 1 sat: each becomes 4, split_sum is 8,
    // total is 200/21 = 9, and the remainder is 1.
    const u128 total = sum * 100 / 21;
    const u128 remainder = total - split_sum;
    // With no rows both sums are zero, so entries[largest] is only touched when an entry exists.
    if (remainder != 0) {
        if (remainder > std::numeric_limits<std::uint64_t>::max()) {
            return Err(line_error(lines, fmt::format("split remainder {} sat does not fit u64", u128s(remainder))));
        }
        EutxoEntry& big = entries[largest];
        if (u128(big.value_sat) + remainder > std::numeric_limits<std::uint64_t>::max()) {
            return Err(line_error(lines, fmt::format("largest output {} sat overflows u64 absorbing {} sat of split "
                                                     "remainder",
                                                     big.value_sat, u128s(remainder))));
        }
        // The whole remainder goes to the largest output, so afterwards the entries add up to
        // exactly total.
        big.value_sat += static_cast<std::uint64_t>(remainder);
    }

    const CarryoverCommitment& c = *carryover;
    CarryoverError e;
    if (file_digest != c.file_digest) {
        e.tag = CarryoverError::Tag::FileDigest, e.computed = file_digest, e.committed = c.file_digest;
        return Err(std::move(e));
    }
    if (set_root != c.set_root) {
        e.tag = CarryoverError::Tag::SetRoot, e.computed = set_root, e.committed = c.set_root;
        return Err(std::move(e));
    }
    if (lines != c.entry_count) {
        e.tag = CarryoverError::Tag::EntryCount, e.file_count = lines, e.committed_count = c.entry_count;
        return Err(std::move(e));
    }
    if (total != c.total_sat) {
        e.tag = CarryoverError::Tag::Total, e.file_total = total, e.committed_total = c.total_sat;
        return Err(std::move(e));
    }

    // The entries replace earlier ones only after all four checks pass, and the cached root is
    // dropped so that a root computed before this call is not reused.
    carryover_entries = std::move(entries);
    cached_root.reset();
    CarryoverReport report;
    report.entry_count = lines;
    report.carried_total_sat = total;
    report.pre_split_sum_sat = sum;
    report.remainder_sat = remainder;
    report.set_root = set_root;
    return report;
}

}  // namespace pelun_pos::genesis
