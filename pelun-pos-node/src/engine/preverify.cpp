/*
 * Verifies a block's signatures in parallel before its transition, then lets a verifier skip the
 * ones that already passed. block_checks gathers one check per attestation and per transaction
 * signature whose key is known. preverify runs them on a SignatureWorkers pool and keeps the
 * passing ones in PassedChecks. PreverifiedVerifier consults that set before falling back to a
 * full verify. Work is shared through a job pointer, a generation counter and an atomic next
 * index; one mutex guards everything except the index.
 */
#include "pelun-pos-node/src/engine/preverify.hpp"

#include <algorithm>
#include <variant>

#include "pelun-crypto/src/crypto.hpp"
#include "pelun-pos-committee/src/beacon.hpp"

namespace pelun_pos::engine {

namespace tr = pelun_pos_committee::transition;

std::size_t default_worker_count() {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0, which clamps to 1; a 16-core machine gets 8 workers.
    return std::clamp<std::size_t>(cores, 1, 8);
}

SignatureWorkers::SignatureWorkers(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

SignatureWorkers::~SignatureWorkers() {
    {
        // Setting stop_ under the lock before notifying ensures every waiting worker sees it and
        // returns, so the joins below do not block forever.
        std::lock_guard<std::mutex> l(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void SignatureWorkers::loop() {
    std::uint64_t seen = 0;
    for (;;) {
        const std::vector<SigCheck>* job = nullptr;
        std::vector<char>* verdicts = nullptr;
        {
            std::unique_lock<std::mutex> l(mutex_);
            // A worker wakes once per new generation, so it joins each run at most once and never
            // picks up a finished job again.
            work_.wait(l, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            job = job_;
            verdicts = verdicts_;
        }
        // fetch_add hands each index to exactly one thread; a thread that arrives after the last
        // index is claimed does no work but still counts down busy_.
        for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < job->size();) {
            const SigCheck& c = (*job)[i];
            (*verdicts)[i] = pelun_crypto::crypto::verify(c.key, c.message, c.signature) ? 1 : 0;
        }
        {
            std::lock_guard<std::mutex> l(mutex_);
            // The last worker to finish wakes run, which is blocked on done_.
            if (--busy_ == 0) done_.notify_all();
        }
    }
}

std::vector<char> SignatureWorkers::run(const std::vector<SigCheck>& checks) {
    std::vector<char> verdicts(checks.size(), 0);
    if (checks.empty() || threads_.empty()) return verdicts;
    {
        std::lock_guard<std::mutex> l(mutex_);
        job_ = &checks;
        verdicts_ = &verdicts;
        next_.store(0, std::memory_order_relaxed);
        // busy_ counts every worker, not just those that find work, because job_ and verdicts_
        // point at run's locals and must not be read after run returns.
        busy_ = threads_.size();
        ++generation_;
    }
    work_.notify_all();
    // The calling thread takes checks too rather than wait idle.
    for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < checks.size();) {
        verdicts[i] = pelun_crypto::crypto::verify(checks[i].key, checks[i].message, checks[i].signature) ? 1 : 0;
    }
    std::unique_lock<std::mutex> l(mutex_);
    // Returning only after busy_ reaches zero keeps checks and verdicts alive while any worker
    // still holds pointers to them.
    done_.wait(l, [&] { return busy_ == 0; });
    job_ = nullptr;
    verdicts_ = nullptr;
    return verdicts;
}

bool PassedChecks::contains(ByteView key, const Hash32& message, ByteView signature) const {
    // A hit needs the same message and byte-identical key and signature; several key and signature
    // pairs may share one message.
    auto it = by_message_.find(message);
    if (it == by_message_.end()) return false;
    for (const auto& [k, s] : it->second) {
        if (std::equal(k.begin(), k.end(), key.begin(), key.end()) &&
            std::equal(s.begin(), s.end(), signature.begin(), signature.end())) {
            return true;
        }
    }
    return false;
}

std::size_t PassedChecks::size() const {
    std::size_t n = 0;
    for (const auto& [m, v] : by_message_) n += v.size();
    return n;
}

bool PreverifiedVerifier::verify_with_key(ByteView key, const Hash32& message, ByteView signature) const {
    // A miss costs only a full verify here, so an absent precheck never blocks a valid signature.
    if (passed_ != nullptr && passed_->contains(key, message, signature)) return true;
    return pelun_crypto::crypto::verify(key, message, signature);
}

namespace {

std::optional<ByteView> key_of(const tr::CommittedState& s, std::uint32_t validator) {
    auto it = s.validators->find(validator);
    if (it == s.validators->end()) return std::nullopt;
    return ByteView(it->second.pubkey);
}

void tx_checks(const tr::CommittedState& parent, const tr::PosTransaction& tx, std::uint64_t epoch,
               std::vector<SigCheck>& out) {
    // A signer whose key the parent state lacks yields no check; its signature is left to the full
    // verify path.
    auto add = [&](std::optional<ByteView> key, const Hash32& m, ByteView sig) {
        if (key) out.push_back(SigCheck{*key, m, sig});
    };
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, tr::Transfer>) {
                const Hash32 m = tx.checked_signing_root(epoch);
                for (const auto& in : t.inputs) add(ByteView(in.pubkey), m, in.signature);
            } else if constexpr (std::is_same_v<T, tr::TransferV2>) {
                const Hash32 m = tx.checked_signing_root(epoch);
                for (const auto& w : t.witnesses) add(ByteView(w.pubkey), m, w.signature);
            } else if constexpr (std::is_same_v<T, tr::ExitV2>) {
                // The exit names its key by hash, so the validator index comes from the parent's
                // key hash index before the key itself is fetched.
                auto it = parent.key_hash_index->find(t.exit.pubkey_hash);
                if (it != parent.key_hash_index->end()) add(key_of(parent, it->second), t.exit.signing_root(), t.signature);
            } else if constexpr (std::is_same_v<T, tr::RandaoRecommit>) {
                add(key_of(parent, t.validator),
                    pelun_pos_committee::beacon::recommit_signing_root(t.validator, epoch, t.commitment), t.signature);
            } else if constexpr (std::is_same_v<T, tr::FundedDeposit>) {
                add(ByteView(t.funding_pubkey), t.role_root(tr::funded::ROLE_FUNDING), t.funding_signature);
                add(ByteView(t.validator_pubkey), t.role_root(tr::funded::ROLE_POSSESSION), t.possession_signature);
            } else if constexpr (std::is_same_v<T, tr::SlashingEvidence>) {
                if (const auto* p = std::get_if<tr::ProposalPair>(&t.pair.v)) {
                    // Both signed headers are checked under the second header's proposer key.
                    const auto key = key_of(parent, p->second.header.proposer_index);
                    add(key, p->first.header.proposal_signing_root(), p->first.signature);
                    add(key, p->second.header.proposal_signing_root(), p->second.signature);
                } else {
                    const auto& a = std::get<pelun_pos_committee::slashing::SlashingEvidence>(t.pair.v);
                    const auto key = key_of(parent, a.second.data.validator_index);
                    add(key, a.first.data.signing_root(), a.first.signature);
                    add(key, a.second.data.signing_root(), a.second.signature);
                }
            }
        },
        tx.v);
}

}  // namespace

std::vector<SigCheck> block_checks(const tr::CommittedState& parent,
                                   const pelun_pos_committee::header::BlockEnvelope& block,
                                   const std::vector<tr::PosTransaction>& txs) {
    std::vector<SigCheck> out;
    out.reserve(block.body.attestations.size() + txs.size());
    for (const auto& a : block.body.attestations) {
        if (auto key = key_of(parent, a.data.validator_index)) {
            out.push_back(SigCheck{*key, a.data.signing_root(), a.signature});
        }
    }
    // The epoch is slot / 32, so slot 100 lands in epoch 3 and transfer signing roots are computed
    // for that epoch.
    const std::uint64_t epoch = block.header.slot / 32;
    for (const auto& tx : txs) tx_checks(parent, tx, epoch, out);
    return out;
}

PassedChecks preverify(SignatureWorkers* workers, const std::vector<SigCheck>& checks) {
    PassedChecks passed;
    // A single check gains nothing from a hand-off.
    if (workers == nullptr || workers->size() == 0 || checks.size() < 2) return passed;
    const std::vector<char> verdicts = workers->run(checks);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        // Only passing checks are kept; a failing one is simply absent, so the later verify
        // rejects it on its own.
        if (verdicts[i]) passed.add(checks[i]);
    }
    return passed;
}

}  // namespace pelun_pos::engine
