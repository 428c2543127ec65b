// Fuzzes what a gossip peer can send: the input is one RPC frame from a connected peer, handled by
// a router subscribed to the pelun-g4 topics, followed by a heartbeat. Nothing may crash, every
// RPC the router sends must fit the transmit size, the entry counts taken on the encoding must be
// those of the parsed RPC whenever it parses, and the pieces the RPC is split into must each be
// written within the size given.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/src/gossipsub/g4_profile.hpp"
#include "libp2p/src/gossipsub/router.hpp"
#include "libp2p/src/gossipsub/rpc_counts.hpp"
#include "libp2p/src/gossipsub/rpc_split.hpp"

namespace gs = libp2p::gossipsub;

namespace {

struct CheckingSink : gs::RouterSink {
    std::size_t cap = 0;
    bool send(const libp2p::PeerId&, libp2p::pb::RPC rpc) override {
        if (rpc.ByteSizeLong() > cap) std::abort();
        return true;
    }
    void deliver(const gs::Delivery&) override {}
};

libp2p::Ed25519Keypair key(std::uint8_t n) {
    std::uint8_t seed[32];
    for (auto& b : seed) b = n;
    return libp2p::Ed25519Keypair::from_seed(pelun::ByteView(seed, 32));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool init = sodium_init() >= 0;
    (void)init;
    gs::Millis now{1'000'000};
    CheckingSink sink;
    gs::GossipsubConfig cfg = gs::g4::config([](const libp2p::pb::Message& m) {
        unsigned char h[32];
        crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(m.data().data()), m.data().size());
        return pelun::Bytes(h, h + 16);
    });
    cfg.max_transmit_size = 2048;
    sink.cap = cfg.max_transmit_size;
    gs::Router router(cfg, key(1), sink, [&] { return now; }, 1, 1);
    (void)router.install_scoring(gs::g4::score_params(false), gs::g4::score_thresholds());
    for (const char* t : {gs::g4::kBlocksTopic, gs::g4::kAttestationsTopic, gs::g4::kTxsTopic}) router.subscribe(t);
    const libp2p::PeerId peer = libp2p::PeerId::from_public_key(key(2).public_key());
    router.add_peer(peer, gs::Protocol::V1_1, false, "x");
    router.handle_frame(peer, pelun::ByteView(data, size));
    now += gs::Millis(1000);
    router.heartbeat();
    router.handle_frame(peer, pelun::ByteView(data, size));  // the same again: duplicates, backoffs

    libp2p::pb::RPC rpc;
    if (rpc.ParseFromArray(data, static_cast<int>(size))) {
        const auto counts = gs::scan_rpc(pelun::ByteView(data, size));
        if (!counts || !(*counts == gs::count_rpc(rpc))) std::abort();
        // As the pieces are written: fields of the RPC itself that we do not know are not (a
        // peer's RPC may carry them; our own never do).
        for (const auto& piece : gs::split_rpc(gs::OutRpc::of(rpc), 512))
            if (piece.byte_size() > 512) std::abort();
    }
    return 0;
}
