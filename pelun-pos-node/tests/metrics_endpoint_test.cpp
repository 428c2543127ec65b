// The metrics endpoint without sockets: the health verdict as a function of the slots and the
// time, the answer to each request line, the head limit, lossy UTF-8 and the page's layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelun-pos-node/src/metrics/metrics.hpp"
#include "pelun-pos-node/src/metrics/health.hpp"
#include "pelun-pos-node/src/metrics/server.hpp"

namespace {

namespace m = pelun_pos::metrics;

struct Slots {
    std::uint64_t heartbeat = 0, genesis = 0, slot_secs = 0, head = 0, last_applied = 0, syncing = 0;
};

// Writes every field of s into its matching metric slot, zeros included, so each case fully
// defines the six inputs of a fresh NodeMetrics.
void load(m::NodeMetrics& t, const Slots& s) {
    m::store(t.heartbeat_unix, s.heartbeat);
    m::store(t.genesis_unix, s.genesis);
    m::store(t.slot_secs, s.slot_secs);
    m::store(t.head_slot, s.head);
    m::store(t.last_applied_unix, s.last_applied);
    m::store(t.is_syncing, s.syncing);
}

TEST(MetricsHealth, Verdicts) {
    const std::uint64_t now = 1'000'000;
    struct Case {
        const char* name;
        Slots s;
        std::string_view status;
        std::uint16_t http;
    };
    // The rows encode these rules. A heartbeat of 0 means starting with 503. With genesis unknown,
    // the heartbeat may be at most 30 s old. With genesis known, lag is wall-clock slots minus
    // head: (now − (now − 60)) / 12 = 5 against head 0 gives lag 5, and that stalls unless
    // something was applied within 30 s. An is_syncing of exactly 1 turns ok into syncing, still
    // 200, but leaves stalled as stalled.
    const std::vector<Case> cases = {
        {"no heartbeat yet", {0, now - 60, 12, 0, 0, 1}, "starting", 503},
        {"genesis unknown, heartbeat 30 s old", {now - 30, 0, 0, 0, 0, 0}, "ok", 200},
        {"genesis unknown, heartbeat 30 s old, syncing", {now - 30, 0, 0, 0, 0, 1}, "syncing", 200},
        {"genesis unknown, heartbeat 31 s old", {now - 31, 0, 0, 0, 0, 0}, "stalled", 503},
        {"lag 5, nothing applied", {now, now - 60, 12, 0, 0, 0}, "stalled", 503},
        {"lag 4", {now, now - 60, 12, 1, 0, 0}, "ok", 200},
        {"lag 4, syncing", {now, now - 60, 12, 1, 0, 1}, "syncing", 200},
        {"lag 100, applied 30 s ago", {now, now - 1200, 12, 0, now - 30, 0}, "ok", 200},
        {"lag 100, applied 30 s ago, syncing", {now, now - 1200, 12, 0, now - 30, 1}, "syncing", 200},
        {"lag 100, applied 31 s ago", {now, now - 1200, 12, 0, now - 31, 1}, "stalled", 503},
        {"slot_secs 0 read as 1, lag 5", {now, now - 5, 0, 0, 0, 0}, "stalled", 503},
        {"slot_secs 0 read as 1, lag 4", {now, now - 5, 0, 1, 0, 0}, "ok", 200},
        {"genesis known: the heartbeat's age plays no part", {now - 5000, now - 60, 12, 5, 0, 0}, "ok", 200},
        {"genesis in the future", {now, now + 100, 12, 0, 0, 0}, "ok", 200},
        {"head beyond the wall", {now, now - 60, 12, 50, 0, 0}, "ok", 200},
        {"is_syncing 2 is not syncing", {now, now - 60, 12, 5, 0, 2}, "ok", 200},
    };
    // Each case gets its own NodeMetrics, so nothing carries over from the previous row, and the
    // name is streamed so a failure points at its row.
    for (const Case& c : cases) {
        m::NodeMetrics t;
        load(t, c.s);
        const m::Health h = m::health(t, now);
        EXPECT_EQ(h.status, c.status) << c.name;
        EXPECT_EQ(h.http_status, c.http) << c.name;
    }
}

TEST(MetricsHealth, Body) {
    m::NodeMetrics t;
    // Heartbeat 1000 read at time 1000 gives heartbeat_age_secs 0, and with genesis 0 the
    // heartbeat alone decides, so the verdict is ok.
    load(t, {1000, 0, 0, 120, 0, 0});
    m::store(t.behind_by_slots, 0);
    m::store(t.finalized_epoch, 2);
    m::store(t.peer_count, 3);
    m::store(t.validator_active, 1);
    EXPECT_EQ(m::health(t, 1000).body,
              R"({"status":"ok","head_slot":120,"behind_by_slots":0,"finalized_epoch":2,"peer_count":3,"is_syncing":false,"validator_active":true,"heartbeat_age_secs":0})");

    // behind_by_slots as the engine wrote it; a heartbeat ahead of the clock gives age 0; only 1 is true.
    m::NodeMetrics u;
    // The head is the largest u64, checked below to print in full as an unsigned number.
    load(u, {2000, 0, 0, 18446744073709551615ull, 0, 1});
    m::store(u.behind_by_slots, 77);
    m::store(u.validator_active, 2);
    EXPECT_EQ(m::health(u, 1000).body,
              R"({"status":"syncing","head_slot":18446744073709551615,"behind_by_slots":77,"finalized_epoch":0,"peer_count":0,"is_syncing":true,"validator_active":false,"heartbeat_age_secs":0})");

    // A never-written NodeMetrics reads 0 everywhere: the verdict is starting and the age is the
    // whole clock value, 1797000000 − 0.
    m::NodeMetrics z;
    EXPECT_EQ(m::health(z, 1797000000).body,
              R"({"status":"starting","head_slot":0,"behind_by_slots":0,"finalized_epoch":0,"peer_count":0,"is_syncing":false,"validator_active":false,"heartbeat_age_secs":1797000000})");
}

TEST(MetricsRoute, RequestLines) {
    m::NodeMetrics t;
    m::store(t.heartbeat_unix, 5);
    // Both expected bodies come from the same t and the same now of 10 that route is given below,
    // so routing must serve exactly these renderings.
    const std::string page = t.render();
    const std::string health = m::health(t, 10).body;
    struct Case {
        std::string head;
        std::uint16_t status;
        std::string_view type;
        std::string body;
    };
    const std::string_view text = "text/plain", prom = "text/plain; version=0.0.4; charset=utf-8", json = "application/json";
    // The accepted rows show the method matched without regard to case, a query string and one
    // trailing slash stripped, everything after the path ignored, and / serving the page. The
    // refused rows show that any method other than GET gives 405, an empty path (as with a lone
    // GET or two spaces) gives 404, and the path is compared byte for byte in its own case.
    const std::vector<Case> cases = {
        {"GET /metrics?x=1 HTTP/1.1", 200, prom, page},
        {"get /metrics/ HTTP/1.0", 200, prom, page},
        {"GeT / HTTP/1.1\r\nHost: x", 200, prom, page},
        {"GET /metrics", 200, prom, page},
        {"HEAD /metrics HTTP/1.1", 405, text, "GET only"},
        {"GETS /metrics HTTP/1.1", 405, text, "GET only"},
        {"\xC7\xB5T /metrics HTTP/1.1", 405, text, "GET only"},
        {"\xFF\xFE\xFD /metrics", 405, text, "GET only"},
        {"", 405, text, "GET only"},
        {" /metrics", 405, text, "GET only"},
        {"GET /health?probe HTTP/1.1", 200, json, health},
        {"GET /health/ a b c", 200, json, health},
        {"GET /healthz HTTP/1.1", 404, text, "try /health or /metrics"},
        {"GET", 404, text, "try /health or /metrics"},
        {"GET  /metrics HTTP/1.1", 404, text, "try /health or /metrics"},
        {"GET /METRICS HTTP/1.1", 404, text, "try /health or /metrics"},
        {"GET /metrics/x HTTP/1.1", 404, text, "try /health or /metrics"},
        {"GET ?/metrics HTTP/1.1", 404, text, "try /health or /metrics"},
        {"GET /health\xFF HTTP/1.1", 404, text, "try /health or /metrics"},
    };
    for (const Case& c : cases) {
        // pelun::view turns the string into the byte view route takes, and now is 10 to match the
        // health body computed above.
        const m::Response r = m::route(pelun::view(c.head), t, 10);
        EXPECT_EQ(r.status, c.status) << c.head;
        EXPECT_EQ(r.content_type, c.type) << c.head;
        EXPECT_EQ(r.body, c.body) << c.head;
    }
    // The answer for an oversized head, compared as a whole Response with its 431 status,
    // plain-text type and fixed message.
    EXPECT_EQ(m::too_large(), (m::Response{431, text, "request header too large"}));
}

TEST(MetricsRoute, HeadLimit) {
    // 8,192 bytes without a blank line are still within the limit, so the scanner asks for more.
    std::string s(8192, 'a');
    EXPECT_EQ(m::scan_head(pelun::view(s)).kind, m::HeadScan::NeedMore);
    s += 'a';
    // One byte more, still without a blank line, is over the limit.
    EXPECT_EQ(m::scan_head(pelun::view(s)).kind, m::HeadScan::TooLarge);
    std::string late = std::string(8192, 'a') + "\r\n\r\n";  // the blank line came with the read past 8,192
    // The limit only counts while no terminator has been found, so a head that ends inside a
    // longer buffer is accepted.
    EXPECT_EQ(m::scan_head(pelun::view(late)).kind, m::HeadScan::Complete);
    // head_len counts the bytes before the blank line, the 8,192 'a's, and leaves out the four
    // terminator bytes.
    EXPECT_EQ(m::scan_head(pelun::view(late)).head_len, 8192u);
}

TEST(MetricsRoute, LossyUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    // A lone invalid byte becomes one U+FFFD, written as its three UTF-8 bytes, and the bytes
    // around it are kept.
    EXPECT_EQ(m::lossy_utf8(pelun::view("a\xFF" "b")), "a" + fffd + "b");
    EXPECT_EQ(m::lossy_utf8(pelun::view("\xE2\x82" "x")), fffd + "x");           // a cut-off character: one
    EXPECT_EQ(m::lossy_utf8(pelun::view("\xF0\x9F\x98")), fffd);                  // at the end: one
    EXPECT_EQ(m::lossy_utf8(pelun::view("\xED\xA0\x80")), fffd + fffd + fffd);    // a surrogate: each byte
    EXPECT_EQ(m::lossy_utf8(pelun::view("\xC0\xAF")), fffd + fffd);               // overlong: each byte
    // A valid three-byte character passes through unchanged.
    EXPECT_EQ(m::lossy_utf8(pelun::view("\xE2\x80\x94")), "\xE2\x80\x94");
}

TEST(MetricsPage, Layout) {
    m::NodeMetrics t;
    const auto slots = t.slots();
    for (std::size_t i = 0; i < m::NodeMetrics::SLOTS; ++i) {
        // slots() yields const pointers in page order, and the const_cast lets slot i hold 1000 +
        // i so each printed number tells which slot it is.
        m::store(const_cast<m::Slot&>(*slots[i]), 1000 + i);
    }
    // These two slots get values that appear nowhere else, so the find checks below show they are
    // left off the page.
    m::store(t.genesis_unix, 424242);
    m::store(t.slot_secs, 434343);
    m::store(t.net_shed_transactions_total, 18446744073709551615ull);
    const std::string page = t.render();
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.back(), '\n');
    // Pins the page's total line count, so adding or removing an exported metric changes this
    // number.
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 93);
    EXPECT_EQ(page.find("424242"), std::string::npos);
    EXPECT_EQ(page.find("434343"), std::string::npos);
    EXPECT_EQ(page.find("genesis_unix"), std::string::npos);
    // The nested finds cut the page after its third line break, showing the first slot (value
    // 1000) is process_starts_total with its HELP and TYPE lines.
    EXPECT_EQ(page.substr(0, page.find('\n', page.find('\n', page.find('\n') + 1) + 1) + 1),
              "# HELP pelun_pos_process_starts_total Process boots; resets to 1 on every restart, so Prometheus "
              "resets() is the restart/OOM-loop alarm\n# TYPE pelun_pos_process_starts_total counter\n"
              "pelun_pos_process_starts_total 1000\n");
    const std::string tail = "# TYPE pelun_pos_net_shed_transactions_total counter\npelun_pos_net_shed_transactions_total 18446744073709551615\n";
    // The last slot on the page is net_shed_transactions_total, printed as the full u64 maximum.
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
    // Slot 23 (value 1023) is last_applied_unix, directly followed by keystore_sealed's HELP line,
    // which pins the order in the middle of the page.
    EXPECT_NE(page.find("\npelun_pos_last_applied_unix 1023\n# HELP pelun_pos_keystore_sealed "), std::string::npos);
}

}  // namespace
