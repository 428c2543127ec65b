// The output and balance views over unspent-output sets built with the consensus library: member
// order and text, the walk in outpoint order with its limit, inconsistent index entries, 128-bit
// sums and the per-thread visit counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "pelun-pos-committee/src/transition/eutxo.hpp"
#include "pelun-pos-node/src/rpc/views.hpp"

namespace {

namespace rpc = pelun_pos::rpc;
namespace tr = pelun_pos_committee::transition;
using pelun::Hash32;

// Checks the JSON views the RPC layer builds over unspent-output sets: the text of one output, a
// page of a script hash's outputs, and its balance. Sets come from the consensus library's
// EutxoSet, or from hand-built maps when the index must name outpoints that have no stored entry.
// Expected text is spelled out with hex_of and entry_text, so member order and quoting are
// compared byte for byte. Each view takes set.maps(), and the visit counter is reset to zero
// before each call whose lookups are counted.
Hash32 filled(std::uint8_t v) {
    Hash32 h{};
    h.fill(v);
    return h;
}
// Hex text of filled(v), a hash whose 32 bytes all equal v: 0x5c gives "5c" repeated 32 times, 64
// characters.
std::string hex_of(std::uint8_t v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) s += {d[v >> 4], d[v & 15]};
    return s;
}
tr::EutxoEntry entry(Hash32 txid, std::uint32_t vout, std::uint64_t value, Hash32 lock) {
    tr::EutxoEntry e;
    e.txid = txid;
    e.vout = vout;
    e.value_sat = value;
    e.script_hash = lock;
    return e;
}
// The exact text eutxo_json gives for one output: vout is a bare number while value_sat is a
// quoted decimal string.
std::string entry_text(const std::string& txid_hex, std::uint32_t vout, const std::string& value, const std::string& lock_hex) {
    return "{\"txid\":\"" + txid_hex + "\",\"vout\":" + std::to_string(vout) + ",\"value_sat\":\"" + value +
           "\",\"script_hash\":\"" + lock_hex + "\"}";
}

const Hash32 LOCK = filled(0x5c);
const Hash32 OTHER = filled(0x77);

// The largest vout and value show neither is narrowed; the last txid byte 0xfe shows bytes are
// written in stored order.
TEST(RpcViews, EutxoJsonMembers) {
    Hash32 txid = filled(0x01);
    txid[31] = 0xfe;
    EXPECT_EQ(rpc::eutxo_json(entry(txid, 4294967295u, 18446744073709551615ull, LOCK)).to_string(),
              entry_text(hex_of(0x01).substr(0, 62) + "fe", 4294967295u,
                         "18446744073709551615", hex_of(0x5c)));
}

// A lock with no outputs yields zero counts, truncated false and an empty list, not an error.
TEST(RpcViews, UnknownScriptHash) {
    tr::EutxoSet set;
    set.insert(entry(filled(1), 0, 10, OTHER));
    EXPECT_EQ(rpc::utxos_json(set.maps(), LOCK, 100).to_string(),
              "{\"script_hash\":\"" + hex_of(0x5c) + "\",\"total\":0,\"returned\":0,\"truncated\":false,\"utxos\":[]}");
    EXPECT_EQ(rpc::balance_json(set.maps(), LOCK).to_string(),
              "{\"script_hash\":\"" + hex_of(0x5c) + "\",\"balance_sat\":\"0\",\"utxo_count\":0}");
}

TEST(RpcViews, WalkOrderIsTxidBytesThenVout) {
    // Inserted newest-looking first, large values on the later txid: the order ignores both.
    tr::EutxoSet set;
    set.insert(entry(filled(0x80), 2, 1, LOCK));
    set.insert(entry(filled(0x80), 0, 2, LOCK));
    set.insert(entry(filled(0x7f), 1, 900, LOCK));
    set.insert(entry(filled(0x80), 1, 3, LOCK));
    set.insert(entry(filled(0x01), 0, 5, OTHER));
    const std::string l = hex_of(0x5c);
    EXPECT_EQ(rpc::utxos_json(set.maps(), LOCK, 100).to_string(),
              "{\"script_hash\":\"" + l + "\",\"total\":4,\"returned\":4,\"truncated\":false,\"utxos\":[" +
                  entry_text(hex_of(0x7f), 1, "900", l) + "," + entry_text(hex_of(0x80), 0, "2", l) + "," +
                  entry_text(hex_of(0x80), 1, "3", l) + "," + entry_text(hex_of(0x80), 2, "1", l) + "]}");
    // With limit 2 of 4, returned counts only the page while total still counts all four, and
    // truncated turns true.
    EXPECT_EQ(rpc::utxos_json(set.maps(), LOCK, 2).to_string(),
              "{\"script_hash\":\"" + l + "\",\"total\":4,\"returned\":2,\"truncated\":true,\"utxos\":[" +
                  entry_text(hex_of(0x7f), 1, "900", l) + "," + entry_text(hex_of(0x80), 0, "2", l) + "]}");
    // Limit 0 lists nothing yet still reports total 4 and truncated true.
    EXPECT_EQ(rpc::utxos_json(set.maps(), LOCK, 0).to_string(),
              "{\"script_hash\":\"" + l + "\",\"total\":4,\"returned\":0,\"truncated\":true,\"utxos\":[]}");
    // 900 + 2 + 3 + 1 = 906; the OTHER-locked 5 is left out.
    EXPECT_EQ(rpc::balance_json(set.maps(), LOCK).to_string(),
              "{\"script_hash\":\"" + l + "\",\"balance_sat\":\"906\",\"utxo_count\":4}");
}

// Txid bytes drawn from 0..3 share long prefixes, so the order must compare past the first byte; a
// repeated (txid, vout) is redrawn because one outpoint names one output.
TEST(RpcViews, LimitTakesTheLowestOutpoints) {
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    tr::EutxoSet set;
    std::vector<std::tuple<Hash32, std::uint32_t, std::uint64_t>> all;
    while (all.size() < 150) {
        Hash32 txid{};
        for (auto& b : txid) b = static_cast<std::uint8_t>(rng() % 4);  // shared prefixes
        const auto vout = static_cast<std::uint32_t>(rng() % 5);
        if (std::any_of(all.begin(), all.end(), [&](const auto& t) { return std::get<0>(t) == txid && std::get<1>(t) == vout; })) continue;
        const std::uint64_t value = rng();
        all.emplace_back(txid, vout, value);
        set.insert(entry(txid, vout, value, LOCK));
    }
    // Tuples sort by txid bytes, then vout, the order the page must follow; value never decides
    // because outpoints are unique.
    std::sort(all.begin(), all.end());
    const rpc::Json page = rpc::utxos_json(set.maps(), LOCK, 100);
    // Members are read by position: 1 total, 2 returned, 3 truncated, 4 the list.
    const auto& members = *page.as_object();
    EXPECT_EQ(members[1].second, rpc::Json::u(150));
    EXPECT_EQ(members[2].second, rpc::Json::u(100));
    EXPECT_EQ(members[3].second, rpc::Json::boolean(true));
    const auto& list = *members[4].second.as_array();
    ASSERT_EQ(list.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) {
        const auto& [txid, vout, value] = all[i];
        EXPECT_EQ(list[i], rpc::eutxo_json(entry(txid, vout, value, LOCK))) << i;
    }
}

TEST(RpcViews, BalanceSumsPast64Bits) {
    tr::EutxoSet set;
    for (std::uint32_t v = 0; v < 3; ++v) set.insert(entry(filled(9), v, 9223372036854775808ull, LOCK));
    // 3 * 9223372036854775808 + 18446744073709551615 = 46116860184273879039, above 2^64, so the
    // sum cannot be kept in 64 bits.
    set.insert(entry(filled(8), 0, 18446744073709551615ull, LOCK));
    // 3 * 2^63 + 2^64 - 1
    EXPECT_EQ(rpc::balance_json(set.maps(), LOCK).to_string(),
              "{\"script_hash\":\"" + hex_of(0x5c) + "\",\"balance_sat\":\"46116860184273879039\",\"utxo_count\":4}");
}

// from_parts lets the index name outpoints a and c with no entry, a state that insert alone would
// not produce.
TEST(RpcViews, MissingEntriesAreSkippedButCountedAndVisitsAreCounted) {
    // An index that names three outpoints of which the first and the third have no entry.
    tr::EutxoMaps maps;
    const tr::OutPoint a{filled(1), 0}, b{filled(2), 0}, c{filled(3), 0};
    maps.entries.emplace(b, entry(filled(2), 0, 40, LOCK));
    maps.by_script_hash[LOCK] = {a, b, c};
    const tr::EutxoSet set = tr::EutxoSet::from_parts(pelun_pos_committee::state_root::Smt(pelun_pos_committee::state_root::default_hashes()), 40, maps);
    const std::string l = hex_of(0x5c);

    tr::EUTXO_ENTRY_VISITS = 0;
    // total counts the three index names though only b is found, so returned 1 < 3 makes truncated
    // true; each name is looked up once.
    EXPECT_EQ(rpc::utxos_json(set.maps(), LOCK, 3).to_string(),
              "{\"script_hash\":\"" + l + "\",\"total\":3,\"returned\":1,\"truncated\":true,\"utxos\":[" +
                  entry_text(hex_of(2), 0, "40", l) + "]}");
    EXPECT_EQ(tr::EUTXO_ENTRY_VISITS, 3u);

    tr::EUTXO_ENTRY_VISITS = 0;
    // Limit 1 visits a (missing), then b (found, page full), so c is never looked up: two visits.
    EXPECT_EQ(rpc::utxos_json(set.maps(), LOCK, 1).to_string(),
              "{\"script_hash\":\"" + l + "\",\"total\":3,\"returned\":1,\"truncated\":true,\"utxos\":[" +
                  entry_text(hex_of(2), 0, "40", l) + "]}");
    EXPECT_EQ(tr::EUTXO_ENTRY_VISITS, 2u);  // stops once the page is full

    tr::EUTXO_ENTRY_VISITS = 0;
    // utxo_count counts the three index names while balance_sat sums only the 40 that was found.
    EXPECT_EQ(rpc::balance_json(set.maps(), LOCK).to_string(),
              "{\"script_hash\":\"" + l + "\",\"balance_sat\":\"40\",\"utxo_count\":3}");
    EXPECT_EQ(tr::EUTXO_ENTRY_VISITS, 3u);

    // Limit 0 and a lock absent from the index look up no entries at all.
    tr::EUTXO_ENTRY_VISITS = 0;
    (void)rpc::utxos_json(set.maps(), LOCK, 0);
    (void)rpc::balance_json(set.maps(), OTHER);
    EXPECT_EQ(tr::EUTXO_ENTRY_VISITS, 0u);
}

}  // namespace
