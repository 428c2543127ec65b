// The engine record: everything the node's main thread owns while it runs the chain, the events
// of its inbox, and the seams through which it reads the clocks and writes its lines. Each road of
// the engine (views, mempool, block ingestion, duties, the loop) lives in its own files and takes
// the record by reference; only the main thread ever touches it.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/src/arith.hpp"
#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/attestation.hpp"
#include "pelun-pos-committee/src/gossip.hpp"
#include "pelun-pos-committee/src/header.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"
#include "pelun-pos-node/src/engine/inclusions.hpp"
#include "pelun-pos-node/src/engine/state_cell.hpp"
#include "pelun-pos-node/src/engine/tx_pool.hpp"
#include "pelun-pos-node/src/chain/genesis.hpp"
#include "pelun-pos-node/src/keys.hpp"
#include "pelun-pos-node/src/net/channel.hpp"
#include "pelun-pos-node/src/engine/net.hpp"
#include "pelun-pos-node/src/net/frames.hpp"
#include "pelun-pos-node/src/rpc/json.hpp"
#include "pelun-pos-node/src/rpc/request.hpp"
#include "pelun-pos-node/src/store/slashprot.hpp"
#include "pelun-pos-node/src/store/store.hpp"

namespace pelun_pos::engine {

using pelun::Bytes;
using pelun::Hash32;
using pelun_pos_committee::attestation::Attestation;
using pelun_pos_committee::header::BlockEnvelope;
using pelun_pos_committee::transition::CommittedState;
using pelun_pos_committee::transition::PosTransaction;
using pelun_pos_committee::transition::SharedState;

// What an RPC call is answered with.
using RpcOutcome = pelun::Result<rpc::Json, rpc::RpcError>;

// A message of the engine inbox.
struct EngineEvent {
    // A block, attestation or transaction from a transport; budgeted by the queue budget until the
    // engine takes it.
    struct Net {
        net::NetEvent event;
    };
    // A parsed call and where its one answer goes.
    struct Rpc {
        rpc::RpcRequest request;
        net::ReplySender<RpcOutcome> reply;
    };
    // The inbox's network alternative (what the transports' roads into the inbox build).
    EngineEvent(net::NetEvent event) : v(Net{std::move(event)}) {}
    EngineEvent(Rpc call) : v(std::move(call)) {}
    std::variant<Net, Rpc> v;
};

// The clocks the engine reads; tests put their own in place.
struct Clock {
    std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
        return std::chrono::steady_clock::now();
    };
};

// Milliseconds since the Unix epoch by the clock's wall reading; 0 before the epoch.
std::uint64_t now_ms(const Clock& clock = Clock{});

// Where the engine's lines go. out and err take one line each (without its line end). fatal takes
// a line beginning "FATAL" and ends the process with status 1; a test hook may throw instead.
struct Output {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
    std::function<void(std::string_view)> fatal;
    // Standard output, standard error, and _exit(1) after the line.
    static Output standard();
};

// A u64 counter that stops at u64::MAX.
struct Counter {
    std::uint64_t value = 0;
    void add(std::uint64_t n = 1) { value = pelun::sat_add(value, n); }
};

// A refused transaction's bar: refused while the wall slot is below until_slot.
struct TxBar {
    std::uint64_t until_slot = 0;
    std::uint64_t hits = 0;  // re-offers seen since the bar was set (saturating)
};

// The indexes the block road keeps beside the record's maps (engine/books.hpp).
struct ChainBooks;
// The limit on the lines of rejected blocks (engine/reject_lines.hpp).
struct RejectLines;

inline constexpr std::uint64_t NO_SWEEP_EPOCH = std::numeric_limits<std::uint64_t>::max();
// Cap on the canonical bytes of all pending transactions together.
inline constexpr std::uint64_t MEMPOOL_BYTE_CAP = 256ull * 1024 * 1024;

struct Engine {
    // The record of a starting node: the canonical index holds genesis alone, the head state is
    // the genesis state, every map is empty and every counter 0.
    Engine(genesis::Manifest manifest, CommittedState genesis_state, std::optional<keys::Keystore> keystore,
           store::Store store, slashprot::SlashingProtection protection, Net net, net::HeadSlot head_slot,
           Clock clock = {}, Output output = Output::standard());

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- Fields that own memory -----------------------------------------------------------------
    genesis::Manifest manifest;  // with its carryover entries filled
    state_cell::StateCell state;
    std::optional<keys::Keystore> keystore;  // absent: an observer
    std::map<Hash32, BlockEnvelope> blocks;  // known blocks, canonical or not
    std::map<std::pair<std::uint64_t, std::uint32_t>, pelun_pos_committee::interfaces::ProposalEnvelope>
        seen_proposals;                                 // (slot, proposer) -> header and signature
    std::vector<std::pair<std::uint64_t, Hash32>> canonical;  // position = height; entry 0 is genesis
    std::set<Hash32> canonical_ids;
    std::deque<std::pair<Hash32, SharedState>> recent_states;  // the last two applied states
    std::map<std::pair<std::uint32_t, Hash32>, Attestation> recorded_votes;  // (validator, signing root)
    pelun_pos_committee::gossip::AttestationPool attestations;
    TxPool mempool;                                      // canonical bytes -> transaction
    std::map<Bytes, std::uint64_t> admission_slots;      // head slot at admission
    std::map<Bytes, TxBar> tx_bars;                      // at most 4,096
    std::set<Bytes> stale_suspects;                      // an input was missing at the last sweep
    store::Store store;
    slashprot::SlashingProtection protection;
    Net net;
    net::HeadSlot head_slot;                             // read by the transports
    std::deque<std::pair<Hash32, BlockEnvelope>> parked_conflicts;
    Inclusions included_txs;                             // txid -> slot of the canonical block, at most 65,536
    std::deque<std::pair<Hash32, BlockEnvelope>> orphans;
    // Made on first use by the block road; shared only so that the record needs no complete type.
    std::shared_ptr<ChainBooks> books;
    std::shared_ptr<RejectLines> reject_lines;  // made on the first reject line

    // ---- Plain fields ---------------------------------------------------------------------------
    std::optional<std::pair<std::uint64_t, Hash32>> ws_anchor;        // (epoch, block root)
    std::optional<std::pair<std::uint64_t, Hash32>> finality_latch;   // (height, block id)
    std::optional<std::uint64_t> observation_end;                     // a wall slot
    std::uint64_t current_slot = 0;
    std::uint32_t genesis_validator_count = 0;
    std::uint64_t last_head_change = 0;  // now_ms
    std::uint64_t started_at = 0;        // now_ms
    std::uint64_t last_sweep_epoch = NO_SWEEP_EPOCH;
    Counter included_vote_removals;
    Counter expired_txs;
    Counter evicted_low_fee;
    Counter bar_hits;
    Counter refused_rewinds;
    Counter orphans_dropped;
    Counter orphan_requeues;
    Counter stale_blocks_pruned;
    Counter signature_rejections;
    Counter future_blocks_ignored;
    Counter side_blocks_dropped;  // non-canonical known blocks removed by their byte cap
    bool live = false;  // the replay of the block log is over
    bool sync_wanted = false;
    bool started_without_own_finality = false;
    bool ws_conflict_reported = false;
    bool rewind_allowed = false;  // PELUN_ALLOW_FINALITY_REWIND
    bool doppelganger_detected = false;
    // The last duty that reached slashing protection was refused because the watermark could not be
    // made durable (the validator-active gauge reads 0 until a duty signs again).
    bool duties_not_durable = false;

    // ---- Seams ----------------------------------------------------------------------------------
    Clock clock;
    Output output;
    std::uint64_t mempool_byte_cap = MEMPOOL_BYTE_CAP;
    // Told the epoch each time rolled_to closes one.
    std::function<void(std::uint64_t)> on_epoch_closed;

    std::uint64_t now_ms() const { return engine::now_ms(clock); }
    // (now_ms − genesis time, floored at 0) ÷ max(1, slot length).
    std::uint64_t wall_slot() const;
    // Slot of the last canonical index entry (0 when the index is empty).
    std::uint64_t head_index_slot() const { return canonical.empty() ? 0 : canonical.back().first; }
    // Prints the line through output.fatal; never returns.
    [[noreturn]] void fatal(std::string_view line) const;
};

}  // namespace pelun_pos::engine
