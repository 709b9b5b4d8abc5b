#pragma once

// A Boost.Beast websocket server over TLS 1.2 on loopback for the benchmarks (TLS 1.2 because our
// engine speaks nothing newer): the fixture's "localhost" certificate, the RPC subprotocol, one
// thread per connection with blocking calls. Each binary message received is handed to a reply
// function, which points `out` at the answer to send (its own storage or `scratch`) or declines.
// The server runs until the process ends.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <string>
#include <thread>

#include "platform/tls/TlsTestSupport.h"
#include "websocket/WebsocketFrameDesktop.h"

namespace benchpeer {

class BeastServer {
public:
    using Reply = std::function<bool(boost::asio::const_buffer in, std::string* scratch,
                                     boost::asio::const_buffer* out)>;

    explicit BeastServer(Reply reply)
        : reply_(std::move(reply)),
          ssl_(boost::asio::ssl::context::tls_server),
          acceptor_(io_, Tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        const tlstest::Pki& pki = tlstest::Pki::Get();
        ssl_.use_certificate_chain_file(pki.Path("localhost-chain.pem"));
        ssl_.use_private_key_file(pki.Path("localhost.key"), boost::asio::ssl::context::pem);
        SSL_CTX_set_max_proto_version(ssl_.native_handle(), TLS1_2_VERSION);
        port = acceptor_.local_endpoint().port();
        std::thread([this] { Run(); }).detach();
    }
    uint16_t port = 0;

private:
    using Tcp = boost::asio::ip::tcp;

    void Run() {
        while (true) {
            Tcp::socket socket(io_);
            boost::beast::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec) break;
            std::thread([this, s = std::move(socket)]() mutable { Session(std::move(s)); }).detach();
        }
    }
    void Session(Tcp::socket socket) {
        namespace ws = boost::beast::websocket;
        boost::beast::error_code ec;
        socket.set_option(Tcp::no_delay(true), ec);
        ws::stream<boost::beast::ssl_stream<Tcp::socket>> stream(std::move(socket), ssl_);
        stream.next_layer().handshake(boost::asio::ssl::stream_base::server, ec);
        if (ec) return;
        stream.set_option(ws::stream_base::decorator([](ws::response_type& res) {
            res.set(boost::beast::http::field::sec_websocket_protocol, hyv::websocket::kRpcSubprotocol);
        }));
        stream.read_message_max(4 << 20);
        stream.auto_fragment(false);
        stream.accept(ec);
        if (ec) return;
        stream.binary(true);
        boost::beast::flat_buffer buffer;
        std::string scratch;
        while (true) {
            stream.read(buffer, ec);
            if (ec) return;
            boost::asio::const_buffer out;
            if (reply_(buffer.data(), &scratch, &out)) {
                stream.write(out, ec);
                if (ec) return;
            }
            buffer.consume(buffer.size());
        }
    }

    Reply reply_;
    boost::asio::io_context io_;
    boost::asio::ssl::context ssl_;
    Tcp::acceptor acceptor_;
};

}  // namespace benchpeer
