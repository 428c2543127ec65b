#include "pelun-pos-node/src/engine/duties.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <tuple>
#include <utility>

#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/src/derive.hpp"
#include "pelun-pos-committee/src/sample.hpp"
#include "pelun-pos-committee/src/staking.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/archive.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/mempool.hpp"
#include "pelun-pos-node/src/engine/views.hpp"
#include "pelun-pos-node/src/keys.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"
#include "pelun-pos-node/src/net/frames.hpp"
#include "pelun-pos-node/src/p2p/publish.hpp"
#include "pelun-pos-node/src/store/store.hpp"

namespace pelun_pos::engine {

namespace tr = pelun_pos_committee::transition;
namespace pc = pelun_pos_committee;
using codec::hex8;
using pc::interfaces::TransitionError;

namespace {

// Whether the duties are silenced for `slot`: an observer, a detected doppelganger, or a slot
// inside the observation window.
bool duties_silenced(const Engine& e, std::uint64_t slot) {
    if (!e.keystore || e.doppelganger_detected) return true;
    return e.observation_end && slot < *e.observation_end;
}

// The validator-active gauge follows what slashing protection answers a duty: a refusal because the
// watermark could not be made durable means no duty can be performed until the record can be
// written again, and the next duty that signs means they are performed again. The other refusals
// concern one slot only and leave the gauge alone.
void note_guard(Engine& e, const slashprot::Refusal* refusal) {
    const bool not_durable = refusal != nullptr && refusal->kind == slashprot::Refusal::Kind::NotDurable;
    if (refusal != nullptr && !not_durable) return;
    if (not_durable == e.duties_not_durable) return;
    e.duties_not_durable = not_durable;
    metrics::store(metrics::NODE.validator_active, not_durable ? 0 : 1);
}

}  // namespace

DutyBasis duty_basis(const CommittedState& rolled, std::uint64_t epoch) {
    return DutyBasis{rolled.consensus_roster_at(epoch), rolled.seed_for_epoch(epoch)};
}

Hash32 target_root_for(const Engine& e, std::uint64_t epoch) {
    const std::uint64_t first = epoch > std::numeric_limits<std::uint64_t>::max() / 32
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : epoch * 32;
    // The index is in ascending slot order and starts with genesis at slot 0.
    auto it = std::lower_bound(e.canonical.begin(), e.canonical.end(), first,
                               [](const auto& entry, std::uint64_t s) { return entry.first < s; });
    if (it == e.canonical.begin()) return head_id(e);  // only when the index lost its genesis entry
    return std::prev(it)->second;
}

void attest(Engine& e, std::uint64_t slot) {
    // 1. Silenced, or epoch 0.
    if (duties_silenced(e, slot) || slot < 32) return;
    // 2. The rolled state and this node's validator in it.
    const std::uint64_t epoch = slot / 32;
    const SharedState s = rolled_to(e, epoch);
    const auto own = duty_index(e, *s);
    if (!own) return;
    // 3. Committee membership.
    const DutyBasis basis = duty_basis(*s, epoch);
    const auto committee = pc::committees::committee_for_slot(basis.seed, slot, basis.roster);
    if (!std::binary_search(committee.begin(), committee.end(), *own)) return;
    // 4. The vote.
    Attestation a;
    a.data.slot = slot;
    a.data.head_root = head_id(e);
    a.data.source_epoch = s->finality.justified.epoch;
    a.data.source_root = s->finality.justified.root;
    a.data.target_epoch = epoch;
    a.data.target_root = target_root_for(e, epoch);
    a.data.validator_index = *own;
    // 5-7. Slashing protection commits the watermarks, then signs the signing root.
    const Hash32 root = a.data.signing_root();
    auto sig = e.protection.guard_attestation(a.data, e.keystore->secret_key.view());
    note_guard(e, sig ? nullptr : &sig.error());
    if (!sig) {
        e.output.err(fmt::format("[slot {}] {}", slot, sig.error().to_string()));
        return;
    }
    a.signature = std::move(sig).value();
    // 8-9. Recorded and sent.
    e.recorded_votes.insert_or_assign({*own, root}, a);
    e.net.broadcast(net::att_frame(a));
    // 10.
    e.output.out(fmt::format("[slot {}] attested (epoch {}, head {}, target {})", slot, epoch, hex8(a.data.head_root),
                             hex8(a.data.target_root)));
}

std::vector<Attestation> select_attestations(const Engine& e, std::uint64_t slot,
                                             const pc::committees::EpochCommittees& committees) {
    const std::uint64_t epoch = slot / 32;
    std::vector<std::pair<std::tuple<std::uint64_t, std::uint32_t, Hash32>, const Attestation*>> picked;
    for (const auto& [key, a] : e.recorded_votes) {
        const auto& d = a.data;
        if (d.slot / 32 != epoch || d.slot > slot || d.source_epoch >= d.target_epoch) continue;
        const std::uint64_t c = d.slot % 32;
        if (c >= committees.size()) continue;
        const auto& members = committees[c];
        if (std::find(members.begin(), members.end(), d.validator_index) == members.end()) continue;
        picked.emplace_back(std::make_tuple(d.slot, d.validator_index, key.second), &a);
    }
    std::sort(picked.begin(), picked.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    if (picked.size() > MAX_PROPOSAL_ATTESTATIONS) picked.resize(MAX_PROPOSAL_ATTESTATIONS);
    std::vector<Attestation> out;
    out.reserve(picked.size());
    for (const auto& p : picked) out.push_back(*p.second);
    return out;
}

std::uint64_t proposal_byte_cap(const Net& net) {
    const std::uint64_t log_and_mesh = std::min<std::uint64_t>(store::MAX_FRAME, net::MAX_FRAME_LEN - 1);
    if (std::holds_alternative<Net::Devnet>(net.v)) return log_and_mesh;
    return std::min<std::uint64_t>(log_and_mesh, p2p::MAX_BLOCK_PAYLOAD);
}

std::size_t fit_attestations(std::vector<Attestation>& atts, std::uint64_t other_bytes, std::uint64_t cap) {
    std::uint64_t used = other_bytes;
    for (std::size_t i = 0; i < atts.size(); ++i) {
        used = pelun::sat_add<std::uint64_t>(used, codec::attestation_len(atts[i]));
        if (used > cap) {
            const std::size_t dropped = atts.size() - i;
            atts.resize(i);
            return dropped;
        }
    }
    return 0;
}

DryRun standard_dry_run() {
    return [](const CommittedState& parent, const pc::header::BlockHeaderV4& header, const std::vector<Attestation>& atts,
              const std::vector<PosTransaction>& txs) {
        const tr::Transition<keys::ProbeVerifier> pipeline{keys::ProbeVerifier{}};
        return pipeline.dry_run(parent, header, atts, txs);
    };
}

void propose(Engine& e, std::uint64_t slot) { propose_with(e, slot, standard_dry_run()); }

void propose_with(Engine& e, std::uint64_t slot, const DryRun& dry_run) {
    // 1. Silenced (epoch 0 is not excluded).
    if (duties_silenced(e, slot)) return;
    // 2. The rolled state and this node's validator in it.
    const std::uint64_t epoch = slot / 32;
    const SharedState s = rolled_to(e, epoch);
    const auto own = duty_index(e, *s);
    if (!own) return;
    // 3. The proposer check.
    const DutyBasis basis = duty_basis(*s, epoch);
    const auto picked = pc::sample::sample(basis.seed, slot, basis.roster);
    if (picked.size() != 1 || picked.front() != *own) return;
    // 4-5. The committees and the votes the block carries.
    const auto committees = pc::committees::epoch_committees(basis.seed, epoch, basis.roster);
    std::vector<Attestation> atts = select_attestations(e, slot, committees);
    // 6. The reveal count and generation on the head state.
    const SharedState head = e.state.current;
    const auto own_h = pc::staking::validator_index_by_pubkey(*head, e.keystore->pubkey);
    const std::uint32_t k = own_h ? pc::staking::validator_reveals_used(*head, *own_h) : 0;
    const std::uint32_t generation = own_h ? pc::staking::validator_randao_generation(*head, *own_h) : 0;
    const Hash32 context = head->network_domain ? *head->network_domain : Hash32{};
    // 7. The reveal.
    const auto chain = pc::beacon::RandaoChain::generate(e.keystore->randao_seed_for(context, generation));
    const auto reveal = chain.reveal(k);
    if (!reveal) {
        e.output.err(fmt::format("[slot {}] RANDAO chain spent — waiting for an included renewal", slot));
        return;
    }
    // 8. The header (state root zero while the dry run runs).
    pc::header::BlockHeaderV4 h;
    h.parent = head_id(e);
    h.slot = slot;
    h.proposer_index = *own;
    h.randao_reveal = *reveal;
    h.randao_mix = pc::beacon::mix_in(s->randao_mix, h.randao_reveal);
    h.justified_root = s->finality.justified.root;
    h.finalized_root = s->finality.finalized.root;
    h.coherence_root = head->coherence_root();
    // 9. The candidates.
    std::vector<PosTransaction> txs = select_transactions(e, epoch);
    // A block that the log could not store or a transport could not carry would stop this node or
    // never reach its peers: the votes are cut to what fits beside the candidates. The dry run only
    // ever removes items, so the block cannot grow past this afterwards.
    {
        std::uint64_t other = PROPOSAL_FIXED_BYTES;
        for (const auto& t : txs) other = pelun::sat_add<std::uint64_t>(other, 4 + t.canonical_bytes().size());
        const std::uint64_t cap = proposal_byte_cap(e.net);
        const std::size_t before = atts.size();
        if (const std::size_t dropped = fit_attestations(atts, other, cap); dropped != 0) {
            e.output.err(fmt::format("[slot {}] proposing {} of {} attestations: more would pass the {}-byte block limit",
                                     slot, atts.size(), before, cap));
        }
    }
    // 10. The dry run, until it succeeds.
    std::vector<Bytes> body;
    std::optional<CommittedState> post;
    for (;;) {
        body.clear();
        for (const auto& t : txs) body.push_back(t.canonical_bytes());
        h.body_root = pc::derive::body_root(body);
        h.attestation_root = pc::derive::attestation_root(atts);
        h.state_root = Hash32{};
        auto next = dry_run(*head, h, atts, txs);
        if (next) {
            post.emplace(std::move(next).value());
            break;
        }
        const TransitionError err = next.error();
        using K = TransitionError::Kind;
        std::optional<std::size_t> drop_tx;
        switch (err.kind) {
            case K::Attestation:
            case K::DuplicateAttestation:
                if (err.index < atts.size()) {
                    // The vote leaves this proposal only; nothing is barred.
                    atts.erase(atts.begin() + err.index);
                    e.output.err(fmt::format(
                        "[slot {}] dropping an attestation the transition refuses ({}); proposing without it", slot,
                        err.debug()));
                    continue;
                }
                e.output.err(fmt::format("[slot {}] produce refused: {}", slot, err.debug()));
                return;
            case K::Transaction:
            case K::Transfer:
            case K::BlockGasLimitExceeded:
            case K::BlockByteLimitExceeded:
            case K::SupplyNotConserved:
                if ((err.kind == K::Transaction || err.kind == K::Transfer) && err.index < txs.size()) {
                    drop_tx = err.index;
                } else if (txs.empty()) {
                    e.output.err(fmt::format("[slot {}] produce refused with no transactions: {}", slot, err.debug()));
                    return;
                } else {
                    drop_tx = txs.size() - 1;
                }
                break;
            default:
                // A fault of the header or the parent: no transaction is to blame.
                e.output.err(fmt::format("[slot {}] produce refused: {}", slot, err.debug()));
                return;
        }
        Bytes bytes = txs[*drop_tx].canonical_bytes();
        txs.erase(txs.begin() + static_cast<std::ptrdiff_t>(*drop_tx));
        e.output.err(fmt::format("[slot {}] dropping a transaction the transition refuses ({}); proposing without it",
                                 slot, err.debug()));
        e.mempool.erase(bytes);
        reject_transaction(e, std::move(bytes), slot);
    }
    // 11. The state root, then slashing protection signs the proposal.
    h.state_root = post->compute_root();
    post.reset();
    auto sig = e.protection.guard_proposal(slot, e.keystore->secret_key.view(), h.proposal_signing_root());
    note_guard(e, sig ? nullptr : &sig.error());
    if (!sig) {
        e.output.err(fmt::format("[slot {}] {}", slot, sig.error().to_string()));
        return;
    }
    // 12. The envelope.
    BlockEnvelope env;
    env.header = h;
    env.signature = std::move(sig).value();
    env.body.attestations = std::move(atts);
    env.body.transactions = std::move(body);
    const Hash32 id = pc::header::BlockId::of(env.header);
    const std::size_t tx_count = env.body.transactions.size();
    e.output.out(fmt::format("[slot {}] proposing block {} ({} attestations, {} txs, mempool {})", slot, hex8(id),
                             env.body.attestations.size(), tx_count, e.mempool.size()));
    std::vector<Bytes> tx_bytes = env.body.transactions;
    // 13. Through the block road like any block.
    ingest_from_judged(e, std::move(env), IngestSource::Own);
    // 14. Sent only when it became the head and is held.
    if (head_id(e) == id) {
        if (auto block = find_block(e, id)) {
            e.net.broadcast(net::block_frame(*block));
        } else {
            e.output.err(fmt::format("[slot {}] own block {} adopted as head but not stored — not broadcast", slot,
                                     hex8(id)));
        }
        return;
    }
    e.output.err(fmt::format(
        "[slot {}] REFUSED OWN BLOCK {} — the transition did not adopt what this node just produced (h28080 class). "
        "Dropping its {} transaction(s) and continuing; this slot is lost, the node is not.",
        slot, hex8(id), tx_count));
    for (const Bytes& b : tx_bytes) e.mempool.erase(b);
}

}  // namespace pelun_pos::engine
