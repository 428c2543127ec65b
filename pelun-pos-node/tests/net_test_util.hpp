// Random payloads for the network tests: attestations, transactions of every variant, envelopes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <random>

#include "pelun-pos-node/src/net/frames.hpp"

namespace pelun_pos::net::testing {

using pelun_pos_committee::attestation::Attestation;
using pelun_pos_committee::header::BlockEnvelope;
using namespace pelun_pos_committee::transition;

// A seeded source of test payloads: all values come from one mt19937_64, so the same seed and the
// same sequence of calls give the same payloads, while one call more or fewer shifts every later
// value.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    // Returns 0 for n = 0 instead of dividing by zero; otherwise a value in 0..n-1, e.g. below(10)
    // gives 0 to 9.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    std::uint64_t u64() { return rng_(); }
    // Each byte is the low 8 bits of one draw, so n bytes cost n draws.
    pelun::Bytes bytes(std::size_t n) {
        pelun::Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
        return b;
    }
    pelun::Hash32 hash() {
        pelun::Hash32 h;
        for (auto& x : h) x = static_cast<std::uint8_t>(rng_());
        return h;
    }

    Attestation attestation(std::size_t max_sig = 5000) {
        Attestation a;
        a.data.slot = u64();
        a.data.head_root = hash();
        a.data.source_epoch = u64();
        a.data.source_root = hash();
        a.data.target_epoch = u64();
        a.data.target_root = hash();
        a.data.validator_index = static_cast<std::uint32_t>(u64());
        // The signature length runs from 0 to max_sig inclusive, hence the +1.
        a.signature = bytes(below(max_sig + 1));
        return a;
    }

    // One of the ten transaction variants, picked at random, with random field sizes.
    PosTransaction transaction(std::size_t max_field = 4000) {
        PosTransaction t;
        // Every call draws a fresh length in 0..max_field, so fields within one transaction differ
        // in size.
        auto field = [&] { return bytes(below(max_field + 1)); };
        // Draws 0 to 8 pick their cases directly; 9 falls to the default branch.
        switch (below(10)) {
            case 0: {
                Transfer x;
                // Counting down from below(4) gives 0 to 3 inputs; the outputs loop works the same
                // way.
                for (std::uint64_t i = below(4); i > 0; --i) x.inputs.push_back({hash(), static_cast<std::uint32_t>(u64()), field(), field()});
                for (std::uint64_t i = below(4); i > 0; --i) x.outputs.push_back({u64(), hash()});
                x.declared_bytes = u64();
                // Two draws make one 128-bit rate: the first fills the high 64 bits, the second
                // the low.
                x.tip_rate = (pelun::u128(u64()) << 64) | u64();
                t.v = std::move(x);
                break;
            }
            case 1: {
                TransferV2 x;
                for (std::uint64_t i = below(3); i > 0; --i) x.witnesses.push_back({field(), field()});
                for (std::uint64_t i = below(5); i > 0; --i) x.inputs.push_back({hash(), static_cast<std::uint32_t>(u64()), static_cast<std::uint32_t>(u64())});
                for (std::uint64_t i = below(4); i > 0; --i) x.outputs.push_back({u64(), hash()});
                x.declared_bytes = u64();
                t.v = std::move(x);
                break;
            }
            case 2: t.v = Deposit{field(), u64(), hash(), field(), below(10000), field()}; break;
            case 3: t.v = Exit{static_cast<std::uint32_t>(u64())}; break;
            case 4: t.v = Withdraw{static_cast<std::uint32_t>(u64())}; break;
            case 5: t.v = ExitV2{{hash(), u64()}, field()}; break;
            case 6: t.v = RandaoRecommit{static_cast<std::uint32_t>(u64()), hash(), u64(), field()}; break;
            case 7: t.v = Delegate{static_cast<std::uint32_t>(u64()), static_cast<std::uint32_t>(u64()), u64(), below(2) == 1}; break;
            case 8: {
                SlashingEvidence e;
                if (below(2) == 0) {
                    ProposalPair p;
                    p.first.header.slot = u64();
                    p.first.header.parent = hash();
                    p.first.signature = field();
                    p.second.header.proposer_index = static_cast<std::uint32_t>(u64());
                    p.second.signature = field();
                    e.pair.v = std::move(p);
                } else {
                    // max_field also bounds each attestation's signature here.
                    e.pair.v = pelun_pos_committee::slashing::SlashingEvidence{attestation(max_field), attestation(max_field)};
                }
                t.v = std::move(e);
                break;
            }
            default: {
                // The strict decoder checks a funded deposit's shape: suite-1 keys, ascending inputs,
                // bounded stake, commission, change and rates, declared size = reserved size.
                auto key = [&] {
                    pelun::Bytes k = bytes(funded::HYBRID_PUBKEY_BYTES);
                    // Overwrites the leading bytes of the random key with the suite prefix, so
                    // HYBRID_PUBKEY_BYTES must be at least the prefix's length.
                    std::copy(std::begin(funded::SUITE1_ENVELOPE), std::end(funded::SUITE1_ENVELOPE), k.begin());
                    return k;
                };
                FundedDeposit d;
                d.network_domain = hash();
                d.expiry_epoch = u64();
                d.funding_pubkey = key();
                // 1 + below(4) gives 1 to 4 funding inputs, never none.
                for (std::uint64_t i = 1 + below(4); i > 0; --i) d.funding_inputs.push_back({hash(), static_cast<std::uint32_t>(u64())});
                std::sort(d.funding_inputs.begin(), d.funding_inputs.end());
                d.validator_pubkey = key();
                d.stake = funded::MIN_STAKE_SAT + below(1000000);
                d.randao_commitment = hash();
                // Setting bit 0 of the first byte keeps the commitment from being all zero; the
                // withdrawal credentials below get the same treatment.
                d.randao_commitment[0] |= 1;
                d.withdrawal_credentials = hash();
                d.withdrawal_credentials[0] |= 1;
                d.commission_bps = below(10001);
                d.change_value_sat = 1000 + below(1000000);
                d.change_script_hash = hash();
                d.max_base_fee_rate = 10 + below(1000);
                d.tip_rate = below(1000);
                d.funding_signature = bytes(below(funded::MAX_SIGNATURE_BYTES + 1));
                d.possession_signature = bytes(below(funded::MAX_SIGNATURE_BYTES + 1));
                // Set last, after every other field has been filled in, so the reserved size is
                // computed from the final fields.
                d.declared_bytes = d.reserved_tx_bytes();
                t.v = std::move(d);
                break;
            }
        }
        return t;
    }

    // An envelope with a random mix of attestations and transactions, its encoding near `target` bytes.
    BlockEnvelope envelope(std::size_t target) {
        BlockEnvelope e;
        e.header.slot = u64();
        e.header.parent = hash();
        e.header.proposer_index = static_cast<std::uint32_t>(u64());
        e.signature = bytes(below(4700));
        // Running size estimate: a fixed 304 bytes, 4 for the signature's length, the signature
        // itself, and 8 more; each item added below increases it.
        std::size_t size = 304 + 4 + e.signature.size() + 8;
        // Items are added until the estimate is within 200 bytes of target. Example: target 600
        // with a 300-byte signature gives an estimate of 616, so no items are added. Inside the
        // loop room is at least 201, so room - 200 and room - 4 cannot underflow.
        while (size + 200 < target) {
            const std::size_t room = target - size;
            if (below(3) == 0) {
                auto a = attestation(std::min<std::size_t>(room - 200, 5000));
                // Each attestation is counted as 128 bytes plus its signature.
                size += 128 + a.signature.size();
                e.body.attestations.push_back(std::move(a));
            } else {
                // A raw transaction is strictly shorter than min(room - 4, 200000) and is counted
                // with its 4-byte length prefix.
                auto tx = bytes(below(std::min<std::size_t>(room - 4, 200000)));
                size += 4 + tx.size();
                e.body.transactions.push_back(std::move(tx));
            }
        }
        return e;
    }

    // A random event of the given kind, its payload up to about `max_payload` bytes.
    NetEvent event(EventKind kind, std::size_t max_payload = 3000) {
        switch (kind) {
            // The block's size target is below(max_payload), so it is strictly under max_payload;
            // attestation signatures get half of it.
            case EventKind::Block: return NetEvent{NetEvent::Block{envelope(below(max_payload)), std::nullopt}};
            case EventKind::Attestation:
                return NetEvent{NetEvent::Attestation{attestation(max_payload / 2), std::nullopt}};
            // Transaction only breaks, so the switch has no path that falls off the end of the
            // function.
            case EventKind::Transaction: break;
        }
        // Each transaction field is limited to an eighth, e.g. 6144 bytes when max_payload is 48
        // KiB.
        return NetEvent{NetEvent::Transaction(transaction(max_payload / 8))};
    }

private:
    // The only state; copying a Gen copies its position in the stream, so the copy repeats the
    // original's values.
    std::mt19937_64 rng_;
};

}  // namespace pelun_pos::net::testing
