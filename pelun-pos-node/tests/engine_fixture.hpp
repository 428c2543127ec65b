// The engine tests' fixture: a genesis manifest of four real hybrid validator keys whose
// allocations fund three real-key wallets, its genesis state, and an Engine over a temporary data
// directory with a recording Net (the libp2p alternative over a command queue the test drains), an
// injected wall clock and captured output lines. Also builders of signed transactions. The engine
// benchmark uses it too, so it does not depend on GoogleTest.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "libp2p/src/asio.hpp"
#include "libp2p/src/mpsc.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/tests/consensus_deposit_signing.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"
#include "pelun-pos-node/src/engine/mempool.hpp"
#include "pelun-pos-node/src/engine/views.hpp"

namespace engine_test {

namespace tr = pelun_pos_committee::transition;
namespace eng = pelun_pos::engine;
using pelun::ByteView;
using pelun::Bytes;
using pelun::Hash32;
using pelun::u128;

inline Hash32 sha3(ByteView b) { return pelun_crypto::sha3_256(b); }
inline Hash32 h32(std::uint8_t v) {
    Hash32 h{};
    h.fill(v);
    return h;
}

// Real hybrid keys, made once per process: validators 0-3, then wallets 0-2.
struct Keys {
    std::vector<Bytes> pub;
    std::vector<pelun::SecretBytes> sec;
    static constexpr std::size_t VALIDATORS = 4;
    static constexpr std::size_t WALLETS = 3;

    static Keys& get() {
        static Keys k = [] {
            Keys k;
            for (std::size_t i = 0; i < VALIDATORS + WALLETS; ++i) {
                auto [p, s] = pelun_crypto::crypto::generate_keypair();
                k.pub.push_back(std::move(p));
                k.sec.push_back(std::move(s));
            }
            return k;
        }();
        return k;
    }
    const Bytes& validator(std::size_t v) const { return pub[v]; }
    const Bytes& wallet(std::size_t w) const { return pub[VALIDATORS + w]; }
    Bytes sign(std::size_t key, const Hash32& msg) const {
        return pelun_crypto::crypto::sign(ByteView(sec[key].data(), sec[key].size()), msg).value();
    }
    Bytes sign_wallet(std::size_t w, const Hash32& msg) const { return sign(VALIDATORS + w, msg); }
    // A funded deposit's role signature, made again while it is longer than the deposit accepts.
    Bytes sign_deposit_role(std::size_t key, const Hash32& role_root) const {
        return deposit_signing::sign_role(ByteView(sec[key].data(), sec[key].size()), role_root);
    }
};

inline constexpr std::uint64_t GENESIS_MS = 1'000'000'000;
inline constexpr std::uint64_t SLOT_MS = 2000;
inline constexpr std::uint64_t ALLOCATIONS_PER_WALLET = 4;

inline pelun_pos::genesis::Manifest make_manifest(bool bound = false) {
    const Keys& k = Keys::get();
    pelun_pos::genesis::Manifest m;
    m.genesis_time_ms = GENESIS_MS;
    m.slot_ms = SLOT_MS;
    m.bound = bound;
    for (std::uint32_t v = 0; v < Keys::VALIDATORS; ++v) {
        pelun_pos::genesis::ManifestValidator mv;
        mv.index = v;
        mv.stake_sat = 4'000'000'000'000'000ull;
        mv.randao_commitment = h32(static_cast<std::uint8_t>(0x70 + v));
        mv.pubkey = k.validator(v);
        mv.withdrawal_credentials = Bytes(32, 0x11);
        mv.commission_bps = 500;
        m.validators.push_back(std::move(mv));
    }
    for (std::size_t w = 0; w < Keys::WALLETS; ++w) {
        for (std::uint64_t n = 0; n < ALLOCATIONS_PER_WALLET; ++n) {
            pelun_pos::genesis::GenesisAllocation a;
            a.kind = 0;
            a.script_hash = sha3(k.wallet(w));
            a.amount_sat = 1'000'000'000'000ull + n;
            a.txid_nonce = w * 100 + n;
            m.allocations.push_back(a);
        }
    }
    return m;
}

// The outpoint of wallet w's allocation n in the genesis state.
inline tr::OutPoint wallet_coin(const pelun_pos::genesis::Manifest& m, std::size_t w, std::size_t n) {
    return tr::OutPoint{pelun_pos::genesis::allocation_output_id(m.allocations[w * ALLOCATIONS_PER_WALLET + n]), 0};
}

// ---- Transactions -------------------------------------------------------------------------------

inline tr::PosTransaction wrap(auto body) { return tr::PosTransaction{{std::move(body)}}; }

struct TransferSpec {
    std::vector<tr::OutPoint> inputs;
    std::size_t wallet = 0;  // every input's key
    std::size_t outputs = 1;
    std::uint64_t value = 5000;
    std::uint64_t declared = 1000;
    u128 tip = 1;
    bool sign = true;
};

// A Transfer whose inputs all carry wallet `wallet`'s key and (when asked) valid signatures.
inline tr::PosTransaction transfer(const TransferSpec& s) {
    const Keys& k = Keys::get();
    tr::Transfer t;
    for (const auto& op : s.inputs) t.inputs.push_back(tr::TransferInput{op.txid, op.vout, k.wallet(s.wallet), {}});
    for (std::size_t i = 0; i < s.outputs; ++i) t.outputs.push_back(tr::TxOutput{s.value, h32(0x55)});
    t.declared_bytes = s.declared;
    t.tip_rate = s.tip;
    tr::PosTransaction tx = wrap(t);
    const Hash32 root = tx.spend_signing_root();
    Bytes sig = s.sign ? k.sign_wallet(s.wallet, root) : Bytes(4000, 0xEE);
    for (auto& in : std::get<tr::Transfer>(tx.v).inputs) in.signature = sig;
    return tx;
}

// Outputs 0 .. n-1 of the made-up txid whose bytes are all `coin`.
inline std::vector<tr::OutPoint> coins(std::uint8_t coin, std::uint32_t n = 1) {
    std::vector<tr::OutPoint> out;
    for (std::uint32_t v = 0; v < n; ++v) out.push_back(tr::OutPoint{h32(coin), v});
    return out;
}

// A one-input transfer of wallet w spending (txid of byte `coin`, vout) with the given tip.
inline tr::PosTransaction simple_transfer(std::size_t w, std::uint8_t coin, std::uint32_t vout, u128 tip,
                                          bool sign = true) {
    return transfer({.inputs = {{h32(coin), vout}}, .wallet = w, .tip = tip, .sign = sign});
}

// A TransferV2 whose inputs name witness entries by index; each entry is a wallet's key.
inline tr::PosTransaction transfer_v2(const std::vector<std::size_t>& wallets,
                                      const std::vector<std::pair<tr::OutPoint, std::uint32_t>>& inputs,
                                      u128 tip = 1, bool sign = true) {
    const Keys& k = Keys::get();
    tr::TransferV2 t;
    for (std::size_t w : wallets) t.witnesses.push_back(tr::WitnessKey{k.wallet(w), {}});
    for (const auto& [op, idx] : inputs) t.inputs.push_back(tr::TransferV2Input{op.txid, op.vout, idx});
    t.outputs.push_back(tr::TxOutput{5000, h32(0x56)});
    t.declared_bytes = 1000;
    t.tip_rate = tip;
    tr::PosTransaction tx = wrap(t);
    const Hash32 root = tx.spend_signing_root();
    auto& v2 = std::get<tr::TransferV2>(tx.v);
    for (std::size_t i = 0; i < wallets.size(); ++i) {
        v2.witnesses[i].signature = sign ? k.sign_wallet(wallets[i], root) : Bytes(4000, 0xEE);
    }
    return tx;
}

// A funded deposit of wallet w for validator key `validator_key` (an index into Keys), signed.
inline tr::FundedDeposit funded_deposit(const Hash32& network, std::size_t w, std::size_t validator_key,
                                        std::vector<tr::OutPoint> inputs, u128 tip = 2) {
    const Keys& k = Keys::get();
    tr::FundedDeposit d;
    d.network_domain = network;
    d.expiry_epoch = 3000;
    d.funding_pubkey = k.wallet(w);
    d.funding_inputs = std::move(inputs);
    std::sort(d.funding_inputs.begin(), d.funding_inputs.end());
    d.validator_pubkey = k.pub[validator_key];
    d.stake = 3'000'000'000'000ull;
    d.randao_commitment = h32(0x21);
    d.withdrawal_credentials = h32(0x41);
    d.commission_bps = 500;
    d.change_value_sat = 5000;
    d.change_script_hash = h32(0x61);
    d.max_base_fee_rate = 100;
    d.tip_rate = tip;
    d.declared_bytes = d.reserved_tx_bytes();
    d.funding_signature = k.sign_deposit_role(k.VALIDATORS + w, d.role_root(tr::funded::ROLE_FUNDING));
    d.possession_signature = k.sign_deposit_role(validator_key, d.role_root(tr::funded::ROLE_POSSESSION));
    return d;
}

// An authenticated exit of validator v for `epoch`, signed by its key.
inline tr::PosTransaction exit_v2(std::size_t v, std::uint64_t epoch, bool sign = true) {
    const Keys& k = Keys::get();
    tr::ExitV2 x;
    x.exit.pubkey_hash = sha3(k.validator(v));
    x.exit.epoch = epoch;
    if (sign) x.signature = k.sign(v, x.exit.signing_root());
    return wrap(x);
}

// ---- The engine ---------------------------------------------------------------------------------

struct TempDir {
    std::string path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "pelun-engine-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) std::abort();
        path = t;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

class EngineHarness {
public:
    // With a manifest, that one instead of make_manifest(bound); with an env, the store's files go
    // through it; with prepare, the data directory is handed to it before the store opens it (to
    // lay down a block log, say).
    explicit EngineHarness(bool bound = false, std::optional<pelun_pos::keys::Keystore> keystore = std::nullopt,
                           std::optional<pelun_pos::genesis::Manifest> manifest = std::nullopt,
                           pelun_pos::env::Env* env = nullptr,
                           const std::function<void(const std::string&)>& prepare = {}) {
        manifest_copy = manifest ? std::move(*manifest) : make_manifest(bound);
        auto genesis = manifest_copy.genesis_state();
        if (!genesis) throw std::runtime_error(genesis.error().text);
        genesis_state = *genesis;
        if (prepare) prepare(dir.path);

        auto lock = pelun_pos::store::DirLock::acquire(dir.path);
        if (!lock) throw std::runtime_error(lock.error().message);
        auto store = pelun_pos::store::Store::open(dir.path, std::move(lock).value(),
                                                   env != nullptr ? *env : pelun_pos::env::posix_env());
        if (!store) throw std::runtime_error(store.error().message);
        // The store counts a torn tail in its length until read_all has run.
        if (auto all = store->read_all(); !all) throw std::runtime_error(all.error().message);
        auto prot = pelun_pos::slashprot::SlashingProtection::open_with(dir.path, std::nullopt);
        if (!prot) throw std::runtime_error(prot.error().message);

        auto [tx, rx] = libp2p::make_mpsc<pelun_pos::p2p::Command>(io.get_executor());
        commands.emplace(std::move(rx));
        pelun_pos::engine::Net net{pelun_pos::engine::Net::Libp2p{
            pelun_pos::p2p::Handle{std::move(tx), pelun_pos::net::make_shared_u64()}}};

        eng::Clock clock;
        clock.wall = [this] {
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms.load()));
        };
        eng::Output output;
        output.out = [this](std::string_view l) { out.emplace_back(l); };
        output.err = [this](std::string_view l) { err.emplace_back(l); };
        output.fatal = [](std::string_view l) { throw std::runtime_error(std::string(l)); };

        engine = std::make_unique<eng::Engine>(manifest_copy, genesis_state, std::move(keystore),
                                               std::move(store).value(), std::move(prot).value(), std::move(net),
                                               pelun_pos::net::make_shared_u64(), std::move(clock),
                                               std::move(output));
    }

    // Puts the wall clock at the start of slot s.
    void at_wall_slot(std::uint64_t s) { wall_ms = static_cast<std::int64_t>(GENESIS_MS + s * SLOT_MS); }

    // Every frame broadcast since the last call, in order; verdict reports are counted in reports.
    std::vector<Bytes> frames() {
        std::vector<Bytes> f;
        while (auto c = commands->try_recv()) {
            if (auto* b = std::get_if<pelun_pos::p2p::Command::Broadcast>(&c->v)) {
                f.push_back(std::move(b->frame));
            } else {
                ++reports;
            }
        }
        io.poll();  // the queue's wake-ups
        return f;
    }

    // A new head: `s` becomes current and published (the head change Engine II performs).
    void set_head(tr::CommittedState s) { engine->state.change_head(std::make_shared<const tr::CommittedState>(std::move(s))); }
    // A new head holding these outputs too, each worth `value` and locked to wallet w's key: the
    // coins a test's transfers spend must exist for admission to take them.
    void fund(const std::vector<tr::OutPoint>& coins, std::size_t w = 0, std::uint64_t value = 1'000'000) {
        tr::CommittedState s = engine->state.current->clone();
        for (const auto& op : coins) s.utxos.insert(tr::EutxoEntry{op.txid, sha3(Keys::get().wallet(w)), value, op.vout});
        set_head(std::move(s));
    }
    // The canonical index gains (slot, a made-up id).
    void push_canonical(std::uint64_t slot) {
        Hash32 id = h32(0);
        id[0] = 0xB1;
        for (int i = 0; i < 8; ++i) id[1 + i] = static_cast<std::uint8_t>(slot >> (8 * i));
        engine->canonical.emplace_back(slot, id);
        engine->canonical_ids.insert(id);
    }

    const Hash32& network() const { return *genesis_state.network_domain; }

    TempDir dir;
    asio::io_context io;
    std::optional<libp2p::MpscReceiver<pelun_pos::p2p::Command>> commands;
    std::atomic<std::int64_t> wall_ms{static_cast<std::int64_t>(GENESIS_MS)};
    std::vector<std::string> out, err;
    std::size_t reports = 0;
    pelun_pos::genesis::Manifest manifest_copy;
    tr::CommittedState genesis_state;
    std::unique_ptr<eng::Engine> engine;
};

inline Bytes tx_frame_by_hand(const tr::PosTransaction& tx) {
    Bytes f{4};
    const Bytes c = tx.canonical_bytes();
    f.insert(f.end(), c.begin(), c.end());
    return f;
}

}  // namespace engine_test
