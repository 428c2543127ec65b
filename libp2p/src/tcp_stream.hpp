// A TCP socket as a ByteStream. Writes must not overlap (the connection's single writer ensures it).
#pragma once
#include "libp2p/src/byte_stream.hpp"

namespace libp2p {

class TcpStream : public ByteStream {
public:
    explicit TcpStream(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
    Task<StreamResult<pelun::Unit>> write(pelun::ByteView data) override;
    Task<StreamResult<pelun::Unit>> close_write() override;
    void reset() override;
    asio::ip::tcp::socket& socket() { return sock_; }

protected:
    Task<StreamResult<pelun::Bytes>> read_chunk() override;

private:
    asio::ip::tcp::socket sock_;
};

StreamError io_error(const asio::error_code& ec);

}  // namespace libp2p
