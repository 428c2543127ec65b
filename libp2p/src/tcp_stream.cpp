/*
 * Implements the TcpStream operations over an asio socket. Every asio failure goes through
 * io_error: an aborted operation, a closed descriptor, a reset or a broken pipe becomes
 * ConnectionClosed, and anything else becomes Io.
 */
#include "libp2p/src/tcp_stream.hpp"


namespace libp2p {

using pelun::Bytes;
using pelun::Err;
using pelun::Unit;

StreamError io_error(const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return {StreamError::Kind::ConnectionClosed, "connection closed"};
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        return {StreamError::Kind::ConnectionClosed, ec.message()};
    return {StreamError::Kind::Io, ec.message()};
}

// Reads at most 64 KiB a call; the peer's end of stream comes back as an empty chunk, not an
// error.
Task<StreamResult<Bytes>> TcpStream::read_chunk() {
    Bytes buf(64 * 1024);
    asio::error_code ec;
    std::size_t n = co_await sock_.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof) co_return Bytes{};
    if (ec) co_return Err{io_error(ec)};
    buf.resize(n);
    co_return buf;
}

Task<StreamResult<Unit>> TcpStream::write(pelun::ByteView data) {
    asio::error_code ec;
    co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Err{io_error(ec)};
    co_return Unit{};
}

// Half-closes: our side sends no more, and reads stay open.
Task<StreamResult<Unit>> TcpStream::close_write() {
    asio::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return Err{io_error(ec)};
    co_return Unit{};
}

// Errors are ignored, because the socket ends up closed either way.
void TcpStream::reset() {
    asio::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
}

}  // namespace libp2p
