/*
 * Sends the engine's outbound network calls to whichever transport variant is live, using an
 * overload set of lambdas with one per alternative. A broadcast reaches each running transport.
 * Verdict reports go only to the libp2p handle. Peer counts are read from each transport's atomic
 * counter.
 */
#include "pelun-pos-node/src/engine/net.hpp"

namespace pelun_pos::engine {

namespace {

// Merges the lambdas into one callable, so std::visit picks the one that matches the live
// alternative.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

void Net::broadcast(Bytes frame) {
    std::visit(Overload{
                   [&](Devnet& d) { d.mesh.broadcast(std::move(frame)); },
                   [&](Libp2p& l) { l.handle.broadcast(std::move(frame)); },
                   [&](Dual& d) {
                       // The mesh gets a copy so the frame can still be moved into the handle
                       // afterwards; reversing the order would hand the handle a moved-from frame.
                       d.mesh.broadcast(frame);
                       d.handle.broadcast(std::move(frame));
                   },
               },
               v);
}

void Net::report(const std::optional<net::GossipOrigin>& origin, std::uint8_t verdict) {
    if (!origin) return;
    std::visit(Overload{
                   [](Devnet&) {},
                   [&](Libp2p& l) { l.handle.report(origin->message_id, origin->propagation_source, verdict); },
                   [&](Dual& d) { d.handle.report(origin->message_id, origin->propagation_source, verdict); },
               },
               v);
}

PeerCounts Net::peer_counts() const {
    return std::visit(Overload{
                          [](const Devnet& d) { return PeerCounts{d.mesh.peer_count->load(), std::nullopt}; },
                          [](const Libp2p& l) { return PeerCounts{std::nullopt, l.handle.peer_count->load()}; },
                          [](const Dual& d) {
                              return PeerCounts{d.mesh.peer_count->load(), d.handle.peer_count->load()};
                          },
                      },
                      v);
}

}  // namespace pelun_pos::engine
