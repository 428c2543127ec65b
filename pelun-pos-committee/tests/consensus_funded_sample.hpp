// A funded deposit that passes every shape rule, for the transaction and funded-deposit tests.
#pragma once
#include "consensus_oracle.hpp"
#include "pelun-pos-committee/src/transition/funded_deposit.hpp"

namespace consensus_oracle {

// A suite-1 enveloped blob: 7E 3A 01 00 then `body` bytes of pattern.
inline Buf suite1(std::size_t body, std::uint8_t seed) {
    Buf b = {0x7E, 0x3A, 0x01, 0x00};
    const Buf p = pattern(body, seed);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

inline pelun_pos_committee::transition::funded::FundedDeposit valid_funded_deposit() {
    pelun_pos_committee::transition::funded::FundedDeposit d;
    d.network_domain = h32(0xA0);
    d.expiry_epoch = 3000;
    d.funding_pubkey = suite1(3745, 1);
    d.funding_inputs = {{h32(0x01), 0}, {h32(0x01), 1}, {h32(0x09), 0}};
    d.validator_pubkey = suite1(3745, 2);
    d.stake = 3000000000000ULL;
    d.randao_commitment = h32(0x21);
    d.withdrawal_credentials = h32(0x41);
    d.commission_bps = 500;
    d.change_value_sat = 5000;
    d.change_script_hash = h32(0x61);
    d.max_base_fee_rate = 100;
    d.tip_rate = 3;
    d.declared_bytes = d.reserved_tx_bytes();
    d.funding_signature = suite1(3400, 3);
    d.possession_signature = suite1(3400, 4);
    return d;
}

}  // namespace consensus_oracle
