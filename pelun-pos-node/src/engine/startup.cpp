/*
 * Brings a node from its configuration to the slot loop in a fixed order. It sets up metrics, the
 * genesis manifest and its carryover, the keystore, and the locked data directory bound to the
 * network by meta.bin. Then come the block store and slashing protection, the channels and
 * transports, the Engine record and the replay of the block log. After that it checks the
 * validator against the replayed registry, anchors weak subjectivity, opens the doppelganger
 * window, starts the RPC server and enters run_loop. Any failing step returns an IoError and the
 * start stops there.
 */
#include "pelun-pos-node/src/engine/startup.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <unistd.h>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/src/staking.hpp"
#include "pelun-pos-committee/src/ws.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"
#include "pelun-pos-node/src/store/env.hpp"
#include "pelun-pos-node/src/engine/loop.hpp"
#include "pelun-pos-node/src/engine/reorg.hpp"
#include "pelun-pos-node/src/engine/replay.hpp"
#include "pelun-pos-node/src/engine/transports.hpp"
#include "pelun-pos-node/src/chain/genesis.hpp"
#include "pelun-pos-node/src/keys.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"
#include "pelun-pos-node/src/metrics/server.hpp"
#include "pelun-pos-node/src/net/budget.hpp"
#include "pelun-pos-node/src/net/channel.hpp"
#include "pelun-pos-node/src/engine/rpc_backend.hpp"
#include "pelun-pos-node/src/rpc/server.hpp"
#include "pelun-pos-node/src/store/slashprot.hpp"
#include "pelun-pos-node/src/store/store.hpp"
#include "pelun-pos-node/src/chain/ws_boot.hpp"

namespace pelun_pos::engine {

namespace {

using pelun::Err;
using pelun::IoError;
using pelun::IoKind;
using pelun_pos_committee::transition::CommittedState;

// Slots per epoch for the epoch boundaries computed here: checkpoint_blocks, the identity check
// and the wall epoch given to weak-subjectivity boot.
constexpr std::uint64_t SLOTS_PER_EPOCH = 32;
// Length of the doppelganger observation window, in slots.
constexpr std::uint64_t OBSERVATION_SLOTS = 64;
constexpr std::string_view META_MAGIC = "PNSKMETA";

void out(std::string_view line) { pelun::write_line(1, line); }
void err(std::string_view line) { pelun::write_line(2, line); }

std::string u128s(pelun::u128 v) { return pelun::u128_to_string(v); }

// The first 8 bytes of validator.key are "PNSKKEY2". Reads no more than those 8 bytes.
bool keystore_sealed(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[8];
    std::size_t got = 0;
    // Loops because read may return fewer bytes than asked; EINTR retries, and end of file or any
    // other error stops short of 8 bytes, which reads as not sealed. An unopenable file is not
    // sealed either.
    while (got < sizeof magic) {
        const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == sizeof magic && std::memcmp(magic, "PNSKKEY2", 8) == 0;
}

std::uint32_t network_id_of(const pelun::Hash32& digest) {
    // The first four digest bytes taken little-endian: bytes 01 02 03 04 give 0x04030201.
    return static_cast<std::uint32_t>(digest[0]) | static_cast<std::uint32_t>(digest[1]) << 8 |
           static_cast<std::uint32_t>(digest[2]) << 16 | static_cast<std::uint32_t>(digest[3]) << 24;
}

IoError invalid_data(std::string text) { return IoError{IoKind::InvalidData, std::move(text)}; }

}  // namespace

pelun::Bytes meta_bytes(const pelun::Hash32& network_digest) {
    // Layout: the 8-byte magic, then META_SCHEMA as 4 little-endian bytes, then the network
    // digest. A change to either the schema or the digest makes a stored meta.bin differ, and run
    // refuses it.
    pelun::Bytes b(META_MAGIC.begin(), META_MAGIC.end());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(META_SCHEMA >> (8 * i)));
    b.insert(b.end(), network_digest.begin(), network_digest.end());
    return b;
}

std::vector<std::pair<std::uint64_t, pelun::Hash32>> checkpoint_blocks(
    const std::vector<std::pair<std::uint64_t, pelun::Hash32>>& canonical, std::uint64_t finalized_epoch) {
    std::vector<std::pair<std::uint64_t, pelun::Hash32>> out;
    // Returns one pair for each epoch from 0 through finalized_epoch: the id of the last canonical
    // entry whose slot lies strictly below that epoch's first slot, or entry 0 when none does.
    if (canonical.empty()) return out;
    std::size_t i = 0;  // the last entry passed (entry 0 when none is)
    for (std::uint64_t epoch = 0;; ++epoch) {
        const std::uint64_t boundary = pelun::sat_mul(epoch, SLOTS_PER_EPOCH);
        while (i + 1 < canonical.size() && canonical[i + 1].first < boundary) ++i;
        out.emplace_back(epoch, canonical[i].second);
        if (epoch == finalized_epoch) break;
    }
    return out;
}

std::uint8_t check_joining_registry_identity(const CommittedState& state, std::uint32_t index,
                                             pelun::ByteView pubkey, const pelun::Hash32& randao_seed) {
    const auto it = state.validators->find(index);
    // The checks run in order and the first one to fail decides; absence from the registry reads
    // as not started, before any key comparison.
    if (it == state.validators->end()) return IDENTITY_NOT_STARTED;
    const auto& record = it->second;
    if (record.pubkey.size() != pubkey.size() ||
        !std::equal(record.pubkey.begin(), record.pubkey.end(), pubkey.begin())) {
        return IDENTITY_OTHER_KEY;
    }
    const auto chain = pelun_pos_committee::beacon::RandaoChain::generate(randao_seed);
    const auto used_it = state.randao_reveals_used.find(index);
    const std::uint32_t used = used_it == state.randao_reveals_used.end() ? 0 : used_it->second;
    // used counts the reveals already spent. More than the chain holds cannot match, and this
    // guard keeps CHAIN_REVEALS - used from wrapping below zero.
    if (used > pelun_pos_committee::beacon::CHAIN_REVEALS) return IDENTITY_RANDAO_MISMATCH;
    // The expected commitment is the chain value that many steps back from its end: with 0 used it
    // is values()[CHAIN_REVEALS], with 3 used it is values()[CHAIN_REVEALS - 3].
    if (chain.values()[pelun_pos_committee::beacon::CHAIN_REVEALS - used] != record.randao_commitment) {
        return IDENTITY_RANDAO_MISMATCH;
    }
    const std::uint64_t epoch = state.slot / SLOTS_PER_EPOCH;
    // Only a matching key and RANDAO chain reach the lifecycle test: an epoch before
    // activation_epoch is not started, one before exit_epoch is active, and any later one is
    // exited.
    if (epoch < record.activation_epoch) return IDENTITY_NOT_STARTED;
    if (epoch < record.exit_epoch) return IDENTITY_ACTIVE;
    return IDENTITY_EXITED;
}

pelun::Result<pelun::Unit, IoError> run(const Config& config) {
    const std::string data_dir = config.data_dir.string();
    auto& m = metrics::NODE;

    // 1-2. Metrics, before anything else.
    metrics::raise(m.process_starts_total);
    metrics::store(m.process_start_unix, metrics::now_unix());
    metrics::store(m.data_dir_fs_free_bytes, metrics::fs_free_bytes(data_dir));
    if (config.metrics_port) {
        // A metrics port that cannot be bound stops the start.
        auto bound = metrics::serve(config.metrics_bind, *config.metrics_port);
        if (!bound) return Err(bound.error());
        out("metrics: /health and /metrics on http://" + bound->to_string());
    }

    // 3. The genesis manifest.
    auto loaded = genesis::Manifest::load(config.genesis.string());
    if (!loaded) return Err(loaded.error());
    genesis::Manifest manifest = std::move(loaded->first);
    // The network digest later binds meta.bin, slashing protection and the weak-subjectivity
    // network id.
    const pelun::Hash32 network_digest = loaded->second;

    // 4. The carryover snapshot, exactly when the manifest commits to one.
    if (manifest.carryover && !config.carryover) {
        return Err(IoError{IoKind::InvalidInput,
                           fmt::format("this genesis commits to a carryover of {} outputs ({} sat) but no --carryover "
                                       "<snapshot.tsv> was given; starting without it would open the chain with a "
                                       "zero balance for every holder",
                                       manifest.carryover->entry_count, u128s(manifest.carryover->total_sat))});
    }
    if (!manifest.carryover && config.carryover) {
        return Err(IoError{IoKind::InvalidInput,
                           "--carryover was given but this genesis commits to no carryover; the manifest's digest "
                           "says nothing about that file, so nothing would hold the balances it contains to "
                           "anything"});
    }
    if (manifest.carryover) {
        auto report = manifest.ingest_carryover(config.carryover->string());
        if (!report) {
            const auto& ce = report.error();
            // Ingestion errors are split: an I/O failure returns its own IoError, and any other
            // failure becomes InvalidData carrying the error's text.
            if (ce.tag == genesis::CarryoverError::Tag::Io) return Err(ce.io);
            return Err(invalid_data(ce.text()));
        }
        out(fmt::format("carryover: {} outputs, {} sat carried (x100/21 of {} G3 sat, {} sat of split remainder to "
                        "the largest output); set root {}",
                        manifest.carryover->entry_count, u128s(report->carried_total_sat),
                        u128s(report->pre_split_sum_sat), u128s(report->remainder_sat), codec::hex8(report->set_root)));
    }

    // 5-7. The keystore: none makes an observer; one that cannot be read stops the start.
    const std::string key_path = (config.data_dir / "validator.key").string();
    std::optional<keys::Keystore> keystore;
    {
        auto bytes = keys::read_keystore_file(key_path);
        if (!bytes) {
            // Only a missing file makes an observer; any other read failure stops the start, so an
            // unreadable key never quietly turns a validator into an observer.
            if (bytes.error().kind != IoKind::NotFound) {
                return Err(IoError{bytes.error().kind,
                                   fmt::format("{} exists but cannot be read ({}); refusing to start as an observer "
                                               "with a validator key present",
                                               key_path, bytes.error().message)});
            }
        } else {
            auto unlock = keys::Unlock::from_env();
            if (!unlock) return Err(unlock.error());
            auto decoded = keys::Keystore::decode(bytes->view(), *unlock);
            // The unlock secret is wiped right after decode and before decode's result is checked,
            // so it is cleared whether decoding succeeded or failed.
            unlock->wipe();
            if (!decoded) return Err(decoded.error());
            keystore = std::move(decoded).value();
        }
    }
    if (!keystore) {
        out(fmt::format("observer mode: no keystore in {}. This node follows the chain, applies every block and "
                        "serves the RPC. It does not propose and does not attest.",
                        data_dir));
    }
    // Whether the key file starts with the sealed magic is recorded even for observers; for them
    // the open fails and the gauge reads 0.
    metrics::store(m.keystore_sealed, keystore_sealed(key_path) ? 1 : 0);

    // 8. The keystore against the manifest.
    if (keystore) {
        const genesis::ManifestValidator* listed = nullptr;
        for (const auto& v : manifest.validators) {
            // A listing must match both index and public key. A listed validator's RANDAO chain
            // must open the manifest's commitment, while an unlisted one passes here and is judged
            // in step 21.
            if (v.index == keystore->index && v.pubkey == keystore->pubkey) {
                listed = &v;
                break;
            }
        }
        if (listed) {
            const auto chain = pelun_pos_committee::beacon::RandaoChain::generate(keystore->randao_seed);
            if (chain.commitment() != listed->randao_commitment) {
                return Err(invalid_data("local RANDAO chain does not open the manifest's committed head"));
            }
        } else {
            out(fmt::format("validator {} is not in the genesis manifest — expected for a deposit-added validator. "
                            "Identity will be settled against the committed registry once replay finishes.",
                            keystore->index));
        }
    }

    // 9. The data directory and its lock.
    {
        std::error_code ec;
        // create_directories reports through ec, and an existing directory is not an error.
        std::filesystem::create_directories(config.data_dir, ec);
        if (ec) return Err(IoError::from_errno(ec.value(), data_dir));
    }
    // The lock is taken before meta.bin or the store is touched, and it is handed to Store::open,
    // which keeps it.
    auto lock = store::DirLock::acquire(data_dir);
    if (!lock) return Err(lock.error());

    // 10. meta.bin binds the directory to this network.
    {
        const std::string meta_path = (config.data_dir / "meta.bin").string();
        const pelun::Bytes expected = meta_bytes(network_digest);
        auto meta = pelun::read_file(meta_path);
        // A missing meta.bin is written durably for this network, an existing one must match byte
        // for byte, and any other read error stops the start.
        if (!meta) {
            if (meta.error().kind != IoKind::NotFound) return Err(meta.error());
            auto written = pelun::durable_replace(meta_path, expected);
            if (!written) return Err(written.error());
        } else if (*meta != expected) {
            return Err(invalid_data(fmt::format("data dir {} belongs to a different network or schema; refusing "
                                                "(delete it yourself if that is really what you want)",
                                                data_dir)));
        }
    }

    // 11-12. The block store and slashing protection.
    auto opened = store::Store::open(data_dir, std::move(lock).value());
    if (!opened) return Err(opened.error());
    store::Store block_store = std::move(opened).value();
    std::optional<slashprot::Binding> binding;
    // Slashing protection is bound to the key's pubkey hash and the network only when a keystore
    // exists; observers open it with no binding.
    if (keystore) binding = slashprot::Binding{pelun_crypto::sha3_256(keystore->pubkey), network_digest};
    auto protection = slashprot::SlashingProtection::open_with(data_dir, binding);
    if (!protection) return Err(protection.error());
    // The watermark line is printed only once an attested slot has been recorded.
    if (const auto& w = protection->watermarks(); w.last_attested_slot) {
        out(fmt::format("slashing protection: last attested slot {}, last proposed slot {}", *w.last_attested_slot,
                        w.last_proposed_slot ? std::to_string(*w.last_proposed_slot) : std::string("none")));
    }

    // 13. Genesis and the banner.
    auto genesis_state = manifest.genesis_state();
    if (!genesis_state) return Err(invalid_data(genesis_state.error().text));
    const pelun::Hash32 genesis_id = manifest.genesis_id();
    const pelun::Hash32 genesis_root = genesis_state->compute_root();
    out(fmt::format("pelun-pos node — {}, genesis {} (state root {}), network digest {}",
                    keystore ? fmt::format("validator {}", keystore->index)
                             : std::string("observer (no keystore, signs nothing)"),
                    codec::hex8(genesis_id), codec::hex8(genesis_root), codec::hex8(network_digest)));

    // 14. The block log is read frame by frame by the replay (step 19), before anything is appended.

    // 15. Between the transports and the engine: the head slot, the budget, the inbox, the
    // forwarder channel and the forwarder. Start-up keeps an inbox sender for the whole run.
    net::HeadSlot head_slot = net::make_shared_u64(0);
    auto budget = net::QueueBudget::create();
    auto [inbox_tx, inbox_rx] = net::unbounded<EngineEvent>();
    auto [events_tx, events_rx] = net::unbounded<net::NetEvent>();
    // The forwarder moves transport events into the engine inbox under the queue budget. inbox_tx
    // stays held in this scope and is later copied into the RPC backend.
    net::start_forwarder(std::move(events_rx), inbox_tx, budget);

    // 16. The transports. They serve only the frames of the block log that the store knows good: those
    // whose blocks the replay applied, and every frame written once live.
    auto transports = start_transports(config, inbox_tx, events_tx, head_slot, budget, block_store.known_frames());
    if (!transports) return Err(transports.error());
    out(transports->bound_line);

    // 17. Safety switches.
    const bool rewind = env::switch_set("PELUN_ALLOW_FINALITY_REWIND");
    if (rewind) {
        out("FINALITY_LATCH: PELUN_ALLOW_FINALITY_REWIND is set — this node will ALLOW a reorg below its own "
            "finalized checkpoint if one is ever offered, instead of refusing it. This should only be set with a "
            "human operator's deliberate, informed consent.");
    }
    // Doppelganger protection is turned off when the variable is present at all, whatever its
    // value.
    const bool no_doppelganger = std::getenv("PELUN_NO_DOPPELGANGER") != nullptr;

    // 18. The engine record.
    Engine e(std::move(manifest), std::move(genesis_state).value(), std::move(keystore), std::move(block_store),
             std::move(protection).value(), std::move(transports->net), head_slot);

    // 19-20. Replay, then live.
    auto replayed = replay_log(e);
    if (!replayed) return Err(replayed.error());
    // The engine is marked live only after the replay has returned without error.
    e.live = true;
    // head refers to the replayed head state, which the remaining start-up steps read.
    const CommittedState& head = *e.state.current;
    // The summary is printed only when the log held whole frames, and it adds the frames-read
    // count when some frame that was read was not applied.
    if (replayed->frames > 0) {
        out(fmt::format("replayed {} blocks: head slot {}, state root {}, justified e{}, finalized e{}{}",
                        replayed->applied, head.slot, codec::hex8(head.compute_root()),
                        head.finality.justified.epoch, head.finality.finalized.epoch,
                        replayed->read == replayed->applied ? std::string()
                                                            : fmt::format(" ({} frames read)", replayed->read)));
    }
    // Publishes the replayed head slot to the cell the transports were given.
    head_slot->store(head.slot);

    // 21. The validator's identity against the committed registry.
    if (e.keystore) {
        const keys::Keystore& ks = *e.keystore;
        std::uint8_t verdict = IDENTITY_NOT_STARTED;
        std::optional<std::uint32_t> index;
        // A keystore with no known index finds its index by public key in the replayed registry;
        // when none is found, the verdict stays not started.
        if (ks.index == keys::UNKNOWN_INDEX) {
            index = pelun_pos_committee::staking::validator_index_by_pubkey(head, ks.pubkey);
        } else {
            index = ks.index;
        }
        if (index) {
            const std::uint32_t generation = pelun_pos_committee::staking::validator_randao_generation(head, *index);
            // The seed depends on the head's network domain and on the registry's RANDAO
            // generation for that index, and its chain is what the identity check compares against
            // the registry.
            const pelun::Hash32 seed = ks.randao_seed_for(head.network_domain.value_or(pelun::Hash32{}), generation);
            verdict = check_joining_registry_identity(head, *index, ks.pubkey, seed);
        }
        // A different key or a RANDAO mismatch stops the start, while an exited or not-yet-started
        // validator keeps running.
        switch (verdict) {
            case IDENTITY_ACTIVE:
                metrics::store(m.validator_active, 1);
                out(fmt::format("validator {} is registered and its key matches the committed registry at head slot {}",
                                *index, head.slot));
                break;
            case IDENTITY_EXITED:
                metrics::store(m.validator_active, 0);
                out(fmt::format("validator {} has exited; following the chain for withdrawal", *index));
                break;
            case IDENTITY_OTHER_KEY:
                return Err(invalid_data(fmt::format("validator index {} is registered to a DIFFERENT public key — "
                                                    "refusing to start, because signing under it would equivocate "
                                                    "as that validator",
                                                    *index)));
            case IDENTITY_RANDAO_MISMATCH:
                return Err(invalid_data(fmt::format("validator {}'s local RANDAO chain does not open the commitment "
                                                    "in the committed registry — every block this node proposed "
                                                    "would be refused",
                                                    *index)));
            // Reached for IDENTITY_NOT_STARTED, including an index that could not be found, and
            // counted in validator_not_started_total.
            default:
                metrics::raise(m.validator_not_started_total);
                out(fmt::format("validator key (local index hint {}) is unregistered or queued at head slot {}. This "
                                "node follows the chain and waits for registration and activation; no restart is "
                                "needed.",
                                ks.index, head.slot));
                break;
        }
    }

    // 22. The weak-subjectivity anchor.
    {
        pelun_pos_committee::ws::WeakSubjectivityCheckpoint genesis_checkpoint;
        // The genesis checkpoint uses the genesis id as both genesis and block root at epoch 0,
        // with issued_at in seconds from the manifest's genesis time.
        genesis_checkpoint.version = 1;
        genesis_checkpoint.network_id = network_id_of(network_digest);
        genesis_checkpoint.genesis_root = genesis_id;
        genesis_checkpoint.epoch = 0;
        genesis_checkpoint.block_root = genesis_id;
        genesis_checkpoint.state_root = genesis_root;
        genesis_checkpoint.validator_set_root = pelun::Hash32{};
        genesis_checkpoint.issued_at = e.manifest.genesis_time_ms / 1000;
        genesis_checkpoint.signer_set_id = 0;

        const auto& finalized = head.finality.finalized;
        const ws_boot::OwnFinalized own{finalized.epoch, finalized.root};
        const ws_boot::CheckpointList list = checkpoint_blocks(e.canonical, finalized.epoch);
        // The lambda captures a copy of canonical_ids, so it answers from the index as it stood
        // after replay.
        const ws_boot::CanonicalQuery is_canonical = [ids = e.canonical_ids](const pelun::Hash32& id) {
            return ids.count(id) != 0;
        };
        // Boot also receives the wall-clock epoch and whether the head's finality has moved past
        // epoch 0.
        auto outcome = ws_boot::boot(config.ws, config.data_dir, genesis_checkpoint.network_id, genesis_id,
                                     genesis_checkpoint, e.wall_slot() / SLOTS_PER_EPOCH, finalized.epoch != 0, own,
                                     list, is_canonical);
        if (!outcome) {
            // A weak-subjectivity refusal becomes PermissionDenied, and any other failure passes
            // through as its IoError.
            if (const auto* refusal = std::get_if<ws_boot::WsRefusal>(&outcome.error())) {
                return Err(IoError{IoKind::PermissionDenied, refusal->text});
            }
            return Err(std::get<IoError>(outcome.error()));
        }
        for (const std::string& line : outcome->log) out(line);
        out(fmt::format("weak subjectivity: anchored at epoch {} ({}), {} own finality", outcome->anchor_epoch,
                        codec::hex8(outcome->anchor_root), outcome->without_own_finality ? "WITHOUT" : "with"));
        // The anchor and the without-own-finality flag are set on the engine before
        // enforce_ws_anchor is called.
        e.ws_anchor = std::make_pair(outcome->anchor_epoch, outcome->anchor_root);
        e.started_without_own_finality = outcome->without_own_finality;
        enforce_ws_anchor(e);
    }

    // 23. The doppelganger observation window.
    if (e.keystore) {
        if (no_doppelganger) {
            out("DOPPELGANGER PROTECTION: DISABLED (PELUN_NO_DOPPELGANGER is set).");
        } else {
            // The window starts at the current wall slot and ends OBSERVATION_SLOTS later,
            // saturating: wall slot 1000 gives observation_end 1064.
            const std::uint64_t w = e.wall_slot();
            e.current_slot = w;
            e.observation_end = pelun::sat_add(w, OBSERVATION_SLOTS);
            out(fmt::format("DOPPELGANGER PROTECTION: observing after replay through wall slot {} ({} slots) before "
                            "starting duties.",
                            *e.observation_end, OBSERVATION_SLOTS));
        }
    }

    // 24. The RPC server, last.
    if (config.rpc_port) {
        // The backend shares the published state slot, so getbalance and getutxos can be answered
        // without the engine thread; it also takes a copy of the inbox sender.
        auto backend = std::make_shared<EngineBackend>(inbox_tx, e.state.shared);
        auto bound = rpc::serve(config.rpc_bind, *config.rpc_port, std::move(backend));
        if (!bound) {
            return Err(IoError{bound.error().kind, fmt::format("cannot bind the RPC to {}:{}: {}", config.rpc_bind,
                                                               *config.rpc_port, bound.error().message)});
        }
        out("JSON-RPC listening on http://" + bound->to_string());
        // A bind that is not loopback is allowed but is warned about on standard error.
        if (!bound->is_loopback()) {
            err(fmt::format("WARNING: the RPC is bound to {}, which is not loopback. It has NO authentication, NO "
                            "rate limiting and NO authorisation — anything that can reach this port can read the "
                            "node's full state and submit transactions. Restrict it at the firewall to the clients "
                            "that are meant to reach it.",
                            bound->ip()));
        }
    }

    // 25. The slot loop.
    metrics::store(m.last_finality_advance_unix, metrics::now_unix());
    // run_loop takes the inbox receiver, and its result becomes the result of run.
    return run_loop(e, LoopInputs{std::move(inbox_rx), budget, config.stop_at_slot});
}

}  // namespace pelun_pos::engine
