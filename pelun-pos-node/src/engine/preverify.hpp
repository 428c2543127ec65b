// Signature pre-verification: before a block is applied, worker threads verify the signatures the
// block pipeline is about to ask for (attestations under their validators' keys in the parent
// state, transfer inputs and witnesses, lifecycle and funded-deposit signatures, slashing
// evidence). The pipeline then gets a verifier that answers true for a check that passed and
// verifies anything else itself, so every verdict, and the first failing item of a refused block,
// is the one the single-threaded pipeline reaches. The workers see only the checks they are handed.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/attestation.hpp"
#include "pelun-pos-committee/src/forkchoice.hpp"
#include "pelun-pos-committee/src/header.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"

namespace pelun_pos::engine {

using pelun::ByteView;
using pelun::Hash32;

// One signature check: views into the block and the parent state, which outlive the check.
struct SigCheck {
    ByteView key;
    Hash32 message{};
    ByteView signature;
};

// The number of workers a new engine uses: the cores, at most 8.
std::size_t default_worker_count();

// A fixed set of threads that verify a list of checks with the hybrid scheme.
class SignatureWorkers {
public:
    explicit SignatureWorkers(std::size_t threads);
    ~SignatureWorkers();
    SignatureWorkers(const SignatureWorkers&) = delete;
    SignatureWorkers& operator=(const SignatureWorkers&) = delete;

    // One verdict per check (1 valid, 0 not), in order; the calling thread verifies alongside the
    // workers and returns when every check is done.
    std::vector<char> run(const std::vector<SigCheck>& checks);
    std::size_t size() const { return threads_.size(); }

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    const std::vector<SigCheck>* job_ = nullptr;
    std::vector<char>* verdicts_ = nullptr;
    std::atomic<std::size_t> next_{0};
    std::size_t busy_ = 0;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// The checks that passed, found by message, then key and signature bytes.
class PassedChecks {
public:
    void add(const SigCheck& c) { by_message_[c.message].emplace_back(c.key, c.signature); }
    bool contains(ByteView key, const Hash32& message, ByteView signature) const;
    std::size_t size() const;

private:
    std::unordered_map<Hash32, std::vector<std::pair<ByteView, ByteView>>, pelun_pos_committee::forkchoice::RootHash>
        by_message_;
};

// The pipeline's verifier: true for a passed check, the hybrid scheme for anything else.
class PreverifiedVerifier final : public pelun_pos_committee::attestation::SignatureVerifier {
public:
    explicit PreverifiedVerifier(const PassedChecks* passed = nullptr) : passed_(passed) {}
    bool verify_with_key(ByteView key, const Hash32& message, ByteView signature) const override;

private:
    const PassedChecks* passed_;
};

// The signature checks the pipeline will make for this block on this parent, as far as the parent
// tells them; a check that turns out different is simply verified by the pipeline itself.
std::vector<SigCheck> block_checks(const pelun_pos_committee::transition::CommittedState& parent,
                                   const pelun_pos_committee::header::BlockEnvelope& block,
                                   const std::vector<pelun_pos_committee::transition::PosTransaction>& txs);

// Runs the checks on the workers (none: nothing is pre-verified) and keeps those that passed.
PassedChecks preverify(SignatureWorkers* workers, const std::vector<SigCheck>& checks);

}  // namespace pelun_pos::engine
