// Fuzz: yamux frame headers, and a whole session fed the input as the remote's bytes.
#include "libp2p/src/yamux.hpp"
#include "libp2p/tests/p2p_pipe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= libp2p::yamux::kHeaderSize) (void)libp2p::yamux::decode_header(pelun::ByteView(data, 12));
    asio::io_context io;
    auto [ours, theirs] = libp2p::testing::make_pipe(io.get_executor());
    static const auto remote = libp2p::PeerId::from_public_key(libp2p::Ed25519Keypair::from_seed(pelun::Bytes(32, 3)).public_key());
    libp2p::YamuxConfig cfg;
    cfg.max_streams = 8;
    auto s = std::make_shared<libp2p::YamuxSession>(io.get_executor(), ours, false, cfg, remote, 1);
    std::vector<std::shared_ptr<libp2p::YamuxStream>> streams;
    s->on_inbound = [&](std::shared_ptr<libp2p::YamuxStream> st) {
        streams.push_back(st);
        // Read a little from every stream so that window updates happen too.
        asio::co_spawn(io, [st]() -> libp2p::Task<void> { (void)co_await st->read_some(1 << 20); }, asio::detached);
    };
    s->start();
    pelun::Bytes in(data, data + size);
    asio::co_spawn(io, [t = theirs, in]() -> libp2p::Task<void> {
        (void)co_await t->write(in);
        (void)co_await t->close_write();
    }, asio::detached);
    io.run_for(std::chrono::milliseconds(50));
    s->close();
    io.run_for(std::chrono::milliseconds(5));
    return 0;
}
