// Fuzz: multistream-select messages, decoded alone and fed to a listener.
#include "libp2p/src/multistream.hpp"
#include "libp2p/tests/p2p_pipe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)libp2p::multistream::decode(pelun::ByteView(data, size));
    asio::io_context io;
    // The input is written into end d and the listener reads from end l.
    auto [d, l] = libp2p::testing::make_pipe(io.get_executor());
    static const std::vector<std::string> supported{"/a/1"};
    asio::co_spawn(io, [l = l]() -> libp2p::Task<void> { (void)co_await libp2p::multistream::listen(*l, supported); },
                   asio::detached);
    pelun::Bytes in(data, data + size);
    asio::co_spawn(io, [d = d, in]() -> libp2p::Task<void> {
        (void)co_await d->write(in);
        (void)co_await d->close_write();
    }, asio::detached);
    // Returns once no work remains, that is, once both coroutines have finished.
    io.run();
    return 0;
}
