/*
 * Turns the EUTXO maps into RPC answer objects. utxos_json pages through the outpoints indexed
 * under one script hash and formats each entry it finds with eutxo_json, while balance_json walks
 * the same index and sums the values it finds. Both only read the maps, and both add one to
 * EUTXO_ENTRY_VISITS for each outpoint they look up.
 */
#include "pelun-pos-node/src/rpc/views.hpp"

#include "pelun-pos-node/src/codec.hpp"

namespace pelun_pos::rpc {

namespace tr = pelun_pos_committee::transition;

Json eutxo_json(const pelun_pos_committee::state_root::EutxoEntry& entry) {
    // vout goes out as a Number, but value_sat is rendered with std::to_string into a String
    // member.
    return Json::obj({{"txid", Json::s(codec::hex32(entry.txid))},
                      {"vout", Json::u(entry.vout)},
                      {"value_sat", Json::s(std::to_string(entry.value_sat))},
                      {"script_hash", Json::s(codec::hex32(entry.script_hash))}});
}

Json utxos_json(const tr::EutxoMaps& maps, const pelun::Hash32& script_hash, std::uint64_t limit) {
    // total stays 0 when the script hash has no index entry, so an unknown hash gives an empty
    // page with truncated false.
    std::uint64_t total = 0;
    Json::Array list;
    const auto set = maps.by_script_hash.find(script_hash);
    if (set != maps.by_script_hash.end()) {
        total = set->second.size();
        for (const tr::OutPoint& op : set->second) {
            // The limit check runs before the visit is counted. With limit 0 the loop stops at
            // once: no visits, returned 0, and truncated is true whenever total is above 0.
            if (list.size() >= limit) break;
            ++tr::EUTXO_ENTRY_VISITS;
            const auto entry = maps.entries.find(op);
            if (entry != maps.entries.end()) list.push_back(eutxo_json(entry->second));
        }
    }
    const std::uint64_t returned = list.size();
    return Json::obj({{"script_hash", Json::s(codec::hex32(script_hash))},
                      {"total", Json::u(total)},
                      {"returned", Json::u(returned)},
                      {"truncated", Json::boolean(returned < total)},
                      {"utxos", Json::array(std::move(list))}});
}

Json balance_json(const tr::EutxoMaps& maps, const pelun::Hash32& script_hash) {
    pelun::u128 sum = 0;
    std::uint64_t count = 0;
    const auto set = maps.by_script_hash.find(script_hash);
    if (set != maps.by_script_hash.end()) {
        // utxo_count is the size of the index, so it can exceed the number of entries actually
        // summed.
        count = set->second.size();
        for (const tr::OutPoint& op : set->second) {
            ++tr::EUTXO_ENTRY_VISITS;
            const auto entry = maps.entries.find(op);
            if (entry != maps.entries.end()) sum += entry->second.value_sat;
        }
    }
    return Json::obj({{"script_hash", Json::s(codec::hex32(script_hash))},
                      {"balance_sat", Json::s(pelun::u128_to_string(sum))},
                      {"utxo_count", Json::u(count)}});
}

}  // namespace pelun_pos::rpc
