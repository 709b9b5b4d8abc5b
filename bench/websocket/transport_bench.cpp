// Binary websocket messages over TLS on loopback: our transport (socket layer, TLS filter,
// websocket library, frame layer, driven by polling) against a reference client built from
// Boost.Beast over Asio and OpenSSL, both talking to one Beast echo server. Both clients use
// TLS 1.2 (the server offers nothing newer, since our engine speaks 1.2 only).
//
//   round trips of 1 KiB messages (items per second = round trips per second)
//   echo of 1 MiB messages (bytes per second = payload bytes sent and received back)
#include <benchmark/benchmark.h>
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BeastServer.h"
#include "base/Status.h"
#include "network/NetworkModule.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/SSLModule.h"
#include "websocket/WebsocketFrameDesktop.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// The echo server: every message goes back as it came.
benchpeer::BeastServer& Server() {
    static benchpeer::BeastServer* server = [] {
        tlstest::Pki::Get();
        hyv::network::Initialize();
        hyv::ssl::Initialize();
        return new benchpeer::BeastServer([](asio::const_buffer in, std::string*, asio::const_buffer* out) {
            *out = in;
            return true;
        });
    }();
    return *server;
}

// Our client: connect, then Send and Process until the echo came back.
class OurClient {
public:
    OurClient() {
        uint16_t port = Server().port;  // also sets up the trust, the socket layer and the TLS module
        transport_ = hyv::websocket::CreateWebsocketTransport();
        uint32_t filter = hyv::ssl::NextFilterId();
        hyv::ssl::RegisterFilter(filter, hyv::ssl::GetFilterFactory().Create("localhost"));
        transport_->Connect("localhost", port, filter);
        for (int i = 0; i < 10000000 && transport_->GetState() != hyv::websocket::kTransportOpen; ++i) {
            uint32_t status = 0;
            transport_->Process([](const uint8_t*, size_t) {}, &status);
            if (status != 0 || transport_->GetState() == hyv::websocket::kTransportClosed) break;
        }
        ok = transport_->GetState() == hyv::websocket::kTransportOpen;
    }
    // With `wait`, the driver sleeps in poll on the socket while nothing is there (as a blocking
    // client sleeps in its read); without, it calls Process in a tight loop.
    bool RoundTrip(const std::vector<uint8_t>& message, bool wait) {
        if (transport_->Send(message.data(), message.size()) != 0) return false;
        size_t got = 0;
        while (got == 0) {
            uint32_t status = 0;
            transport_->Process([&](const uint8_t*, size_t n) { got = n; }, &status);
            if (status != 0) return false;
            if (got == 0 && wait && !transport_->HasPendingData()) {
                auto* t = static_cast<hyv::websocket::WebsocketFrameDesktop*>(transport_.get());
                auto state = hyv::network::FindConnection(t->Connection().GetConnectionId());
                pollfd p{static_cast<int>(state->socket), POLLIN, 0};
                poll(&p, 1, 1);
            }
        }
        return got == message.size();
    }
    bool ok = false;

private:
    std::unique_ptr<hyv::websocket::IWebsocketTransport> transport_;
};

class BeastClient {
public:
    BeastClient() : ssl_(asio::ssl::context::tls_client), stream_(io_, ssl_) {
        const tlstest::Pki& pki = tlstest::Pki::Get();
        ssl_.load_verify_file(pki.Path("root.pem"));
        stream_.next_layer().set_verify_mode(asio::ssl::verify_peer);
        stream_.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
        beast::get_lowest_layer(stream_).connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), Server().port));
        beast::get_lowest_layer(stream_).set_option(tcp::no_delay(true));
        stream_.next_layer().handshake(asio::ssl::stream_base::client);
        stream_.set_option(ws::stream_base::decorator([](ws::request_type& req) {
            req.set(beast::http::field::sec_websocket_protocol, hyv::websocket::kRpcSubprotocol);
        }));
        stream_.read_message_max(4 << 20);
        stream_.auto_fragment(false);
        // Beast at its best: a client masks each message through this buffer, and its default of
        // 4 KiB would write a 1 MiB message as 256 TLS records.
        stream_.write_buffer_bytes(64 << 10);
        stream_.handshake("localhost:" + std::to_string(Server().port), "/");
        stream_.binary(true);
        ok = true;
    }
    bool RoundTrip(const std::vector<uint8_t>& message, bool) {
        beast::error_code ec;
        stream_.write(asio::buffer(message), ec);
        if (ec) return false;
        buffer_.consume(buffer_.size());
        stream_.read(buffer_, ec);
        return !ec && buffer_.size() == message.size();
    }
    bool ok = false;

private:
    asio::io_context io_;
    asio::ssl::context ssl_;
    ws::stream<beast::ssl_stream<tcp::socket>> stream_;
    beast::flat_buffer buffer_;
};

template <typename Client, bool kWait = true>
void Echo(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    Client client;
    if (!client.ok) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<uint8_t> message(size);
    for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i * 13);
    for (int i = 0; i < 10; ++i) client.RoundTrip(message, kWait);  // warm up
    for (auto _ : state) {
        if (!client.RoundTrip(message, kWait)) {
            state.SkipWithError("round trip failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

void BM_Ours(benchmark::State& state) { Echo<OurClient>(state); }
void BM_OursBusyPolling(benchmark::State& state) { Echo<OurClient, false>(state); }
void BM_Beast(benchmark::State& state) { Echo<BeastClient>(state); }

BENCHMARK(BM_Ours)->Arg(1024)->Arg(1 << 20)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OursBusyPolling)->Arg(1024)->Arg(1 << 20)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Beast)->Arg(1024)->Arg(1 << 20)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
