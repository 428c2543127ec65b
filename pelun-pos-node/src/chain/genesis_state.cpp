// The opening state of a chain, built from its manifest and anchored at a block id.
#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <limits>
#include <thread>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/state_root.hpp"
#include "pelun-pos-committee/src/transition/supply.hpp"
#include "pelun-pos-node/src/chain/genesis.hpp"

namespace pelun_pos::genesis {

using pelun::Err;
using pelun_pos_committee::transition::EutxoMaps;
using pelun_pos_committee::transition::EutxoSet;
using pelun_pos_committee::transition::OutPoint;
namespace state_root = pelun_pos_committee::state_root;

namespace {

// The recorded Viroviv-4 cohort offset: genesis stake that may stand bonded without coins.
constexpr u128 GENESIS_UNFUNDED_BONDED_CEILING_SAT = 160'000'000'000'000ull;

// Below this many leaves a subtree is built on the calling thread.
constexpr std::size_t PARALLEL_MIN_LEAVES = 1 << 14;

// The tree over sorted, distinct leaves, exactly as state_root::build_subtree builds it, with the
// two halves of large ranges built on separate threads: each leaf's hash climbs every empty level
// above it, which makes a large opening set the slowest part of start-up.
state_root::Node build_tree(const state_root::DefaultTable& defaults, std::span<const state_root::LeafPair> leaves,
                            std::uint64_t depth, unsigned workers) {
    if (workers <= 1 || leaves.size() < PARALLEL_MIN_LEAVES || depth >= state_root::TREE_DEPTH) {
        return state_root::build_subtree(defaults, leaves, depth);
    }
    // Two or more leaves: this position is a split node, whatever the halves hold.
    const auto first_one = std::partition_point(leaves.begin(), leaves.end(), [depth](const state_root::LeafPair& l) {
        return state_root::key_bit(l.first, depth) == 0;
    });
    const auto at = static_cast<std::size_t>(first_one - leaves.begin());
    const unsigned left_workers = workers / 2;
    std::future<state_root::Node> left;
    try {
        left = std::async(std::launch::async, build_tree, std::cref(defaults), leaves.first(at), depth + 1, left_workers);
    } catch (const std::system_error&) {
        return state_root::build_subtree(defaults, leaves, depth);
    }
    state_root::Node right = build_tree(defaults, leaves.subspan(at), depth + 1, workers - left_workers);
    return state_root::new_split(defaults, left.get(), std::move(right), depth);
}

}  // namespace

Hash32 allocation_output_id(const GenesisAllocation& a) {
    std::uint8_t pre[77] = {};
    static constexpr std::string_view DOMAIN = "PLUN4:genesis-alloc";  // padded to 20 bytes
    std::memcpy(pre, DOMAIN.data(), DOMAIN.size());
    pre[20] = a.kind;
    std::memcpy(pre + 21, a.script_hash.data(), 32);
    for (int i = 0; i < 16; ++i) pre[53 + i] = static_cast<std::uint8_t>(a.amount_sat >> (8 * i));
    for (int i = 0; i < 8; ++i) pre[69 + i] = static_cast<std::uint8_t>(a.txid_nonce >> (8 * i));
    return pelun_crypto::sha3_256(pelun::ByteView(pre, sizeof pre));
}

Result<CommittedState, GenesisError> Manifest::state_anchored_at(const Hash32& anchor) const {
    // 1-2. Manifest id and mix.
    const Hash32 manifest_id = pelun_crypto::sha3_256(encode());
    const Hash32 mix = genesis_mix();

    // 3. A committed carryover must have been ingested. (A commitment to an empty snapshot has no
    //    entries to wait for.)
    if (carryover && carryover->entry_count != 0 && carryover_entries.empty()) {
        return Err(GenesisError{fmt::format(
            "manifest commits to a carryover of {} outputs ({} sat) but none were ingested — call "
            "Manifest::ingest_carryover before building genesis, or this chain opens with a zero balance for every "
            "holder",
            carryover->entry_count, pelun::u128_to_string(carryover->total_sat))});
    }

    // 4. The allocation outputs.
    std::vector<EutxoEntry> alloc_outputs;
    alloc_outputs.reserve(allocations.size());
    for (const GenesisAllocation& a : allocations) {
        if (a.amount_sat > std::numeric_limits<std::uint64_t>::max()) {
            return Err(GenesisError{"allocation exceeds u64 satoshis — see Manifest::decode"});
        }
        EutxoEntry e;
        e.txid = allocation_output_id(a);
        e.vout = 0;
        e.value_sat = static_cast<std::uint64_t>(a.amount_sat);
        e.script_hash = a.script_hash;
        alloc_outputs.push_back(e);
    }

    // 5. Every opening output, referenced rather than copied, sorted by outpoint; neighbours that
    //    are equal are a duplicate.
    const std::size_t n_alloc = alloc_outputs.size();
    const std::size_t n_total = n_alloc + carryover_entries.size();
    auto entry_at = [&](std::size_t i) -> const EutxoEntry& {
        return i < n_alloc ? alloc_outputs[i] : carryover_entries[i - n_alloc];
    };
    std::vector<std::pair<const EutxoEntry*, std::uint32_t>> order;  // (entry, vout)
    order.reserve(n_total);
    for (std::size_t i = 0; i < n_total; ++i) order.emplace_back(&entry_at(i), entry_at(i).vout);
    const auto less = [](const std::pair<const EutxoEntry*, std::uint32_t>& a,
                         const std::pair<const EutxoEntry*, std::uint32_t>& b) {
        int c = std::memcmp(a.first->txid.data(), b.first->txid.data(), 32);
        return c != 0 ? c < 0 : a.second < b.second;
    };
    // The carryover arrives sorted and the allocations are few: sort those and merge them in.
    const auto mid = order.begin() + static_cast<std::ptrdiff_t>(n_alloc);
    std::sort(order.begin(), mid, less);
    if (std::is_sorted(mid, order.end(), less)) {
        std::inplace_merge(order.begin(), mid, order.end(), less);
    } else {
        std::sort(order.begin(), order.end(), less);
    }
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (!less(order[i - 1], order[i])) {
            return Err(GenesisError{fmt::format(
                "duplicate genesis outpoint {}:{} — one of these two outputs would vanish into the state map",
                codec::hex32(order[i].first->txid), order[i].second)});
        }
    }

    CommittedState s;

    // 6. The registry.
    {
        auto& reg = s.validators.mut();
        auto& key_index = s.key_hash_index.mut();
        for (const ManifestValidator& v : validators) {
            pelun_pos_committee::interfaces::ValidatorRecord rec;
            rec.randao_commitment = v.randao_commitment;
            rec.own_stake_sat = v.stake_sat;
            rec.commission_bps = v.commission_bps;
            rec.activation_epoch = 0;
            rec.exit_epoch = pelun_pos_committee::interfaces::NO_EPOCH;
            rec.withdrawable_epoch = pelun_pos_committee::interfaces::NO_EPOCH;
            rec.pubkey = v.pubkey;
            rec.withdrawal_credentials = v.withdrawal_credentials;
            rec.index = v.index;
            rec.slashed = false;
            reg.insert_or_assign(v.index, std::move(rec));
            s.randao_reveals_used[v.index] = 0;
            key_index[pelun_crypto::sha3_256(v.pubkey)] = v.index;
            // 8. Genesis stakes stand without coins behind them.
            s.unbacked_principal[v.index] = v.stake_sat;
        }
    }

    // 7. The cohort, ascending, each index once.
    s.genesis_cohort = cohort;
    std::sort(s.genesis_cohort.begin(), s.genesis_cohort.end());
    s.genesis_cohort.erase(std::unique(s.genesis_cohort.begin(), s.genesis_cohort.end()), s.genesis_cohort.end());

    // 9. Finality names the anchor.
    s.finality.justified_roots = {{0, anchor}};
    s.finality.justified = {anchor, 0};
    s.finality.finalized = {anchor, 0};
    s.finality.previous_justified = {anchor, 0};
    s.finality.next_tally_epoch = 1;

    // 10. The UTXO set: maps filled in outpoint order, the tree built once from sorted leaves.
    {
        EutxoMaps maps;
        std::vector<state_root::LeafPair> leaves;
        leaves.reserve(order.size());
        u128 total = 0;
        for (const auto& [e, vout] : order) {
            const OutPoint op{e->txid, vout};
            maps.entries.emplace_hint(maps.entries.end(), op, *e);
            auto& set = maps.by_script_hash[e->script_hash];
            set.emplace_hint(set.end(), op);
            leaves.push_back(state_root::eutxo_leaf(*e));
            total += e->value_sat;  // at most 16,000,064 values below 2^64: no overflow
        }
        std::vector<std::pair<const EutxoEntry*, std::uint32_t>>().swap(order);  // not needed past here
        std::sort(leaves.begin(), leaves.end(),
                  [](const state_root::LeafPair& a, const state_root::LeafPair& b) { return a.first < b.first; });
        auto defaults = state_root::default_hashes();
        const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        state_root::Node root = build_tree(*defaults, leaves, 0, workers);
        state_root::Smt tree(std::move(defaults), std::move(root), leaves.size());
        s.utxos = EutxoSet::from_parts(std::move(tree), total, std::move(maps));
    }

    // 11. The remaining fields.
    s.head = anchor;
    s.randao_mix = mix;
    s.genesis_seed = mix;
    s.base_fee = GENESIS_BASE_FEE;
    s.issued_supply = ISSUED_SUPPLY_SAT;
    s.slot = 0;
    s.epoch = 0;

    // 12. Every validator of the epoch-0 duty roster starts without an attestation.
    for (const auto& entry : s.duty_roster_at(0)) s.attested[entry.validator] = false;

    // 13. The supply guard.
    u128 stake_sum = 0;
    bool stake_overflow = false;
    for (const auto& [i, v] : *s.validators) {
        auto next = pelun::checked_add(stake_sum, v.own_stake_sat);
        if (!next) {
            stake_overflow = true;
            break;
        }
        stake_sum = *next;
    }
    const auto accounted = pelun_pos_committee::transition::accounted_supply_sat(s);
    if (stake_overflow || !accounted) {
        return Err(GenesisError{
            "genesis mints from nothing: the opening balances and genesis stakes add up to more than 2^128 - 1 sat"});
    }
    const u128 limit = pelun::sat_add(s.issued_supply, GENESIS_UNFUNDED_BONDED_CEILING_SAT);
    if (*accounted > limit) {
        return Err(GenesisError{fmt::format(
            "genesis mints from nothing: slot 0 holds {} sat (eUTXO opening balances + {} sat bonded to {} validators) "
            "against {} sat issued, which is {} sat past the {} sat recorded Viroviv-4 cohort offset. See "
            "tokenomics_v4::GENESIS_UNFUNDED_BONDED_CEILING_SAT: that ceiling records committed history and is not a "
            "budget to spend.",
            pelun::u128_to_string(*accounted), pelun::u128_to_string(stake_sum), s.validators->size(),
            pelun::u128_to_string(s.issued_supply), pelun::u128_to_string(*accounted - limit),
            pelun::u128_to_string(GENESIS_UNFUNDED_BONDED_CEILING_SAT))});
    }

    // 14. The network domain.
    s.network_domain = manifest_id;
    return s;
}

}  // namespace pelun_pos::genesis
