#pragma once

// The websocket transport over a network connection (TCP, TLS, certificate checks) and a client
// endpoint of the websocket library. A connection attempt that has not opened the websocket
// within kConnectDeadline of Connect (TCP connect, TLS handshake and websocket handshake together)
// is closed with ERROR_TIMED_OUT.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/NetworkConnection.h"
#include "qnrt-websocket/WebSocket.h"
#include "websocket/IWebsocketTransport.h"

namespace hyv::websocket {

// The subprotocol of the service's RPC, which the server expects.
inline constexpr char kRpcSubprotocol[] = "v1.rpc.quenlar.net";
inline constexpr int64_t kConnectDeadline = 30'000'000'000;  // ns
inline constexpr size_t kMaxWriteChunk = size_t{1} << 30;

// Steady-clock nanoseconds.
using Clock = std::function<int64_t()>;

class WebsocketFrameDesktop final : public IWebsocketTransport {
public:
    WebsocketFrameDesktop(std::string path, std::string protocol,
                          std::unique_ptr<network::NetworkConnection> connection);
    ~WebsocketFrameDesktop() override;

    void Process(const ReadCallback& onMessage, uint32_t* status) override;
    uint32_t Send(const uint8_t* data, size_t length) override;
    TransportState GetState() override;
    uint32_t GetLastError() override;
    uint32_t Connect(const char* host, uint16_t port, uint32_t filterId) override;
    uint32_t Disconnect() override;
    bool IsReadable() override;
    bool HasPendingData() override;
    int32_t GetSocketError() override;

    // The clock of the connect deadline and of the endpoint's timers (steady clock by default).
    void SetClock(Clock clock);
    network::NetworkConnection& Connection() { return *connection_; }
    qnrt::websocket::WebSocket* Endpoint() { return endpoint_.get(); }

    // The endpoint's write callback: how many bytes were taken, at most kMaxWriteChunk per call
    // so that the count always fits the callback's int.
    int WriteToNetwork(const uint8_t* data, size_t length);

private:
    uint32_t CreateEndpoint();
    // Whether a message queued now can still be written: the endpoint handshaking or open, over a
    // connection that is connecting or connected.
    bool CanCarry() const;
    int ReadFromNetwork(uint8_t* buffer, size_t length);

    std::string path_;
    std::string protocol_;
    std::vector<uint8_t> readBuffer_;
    std::shared_ptr<qnrt::websocket::WebSocket> endpoint_;
    std::unique_ptr<network::NetworkConnection> connection_;
    Clock clock_;
    bool failurePending_ = false;  // the endpoint failed in a call that handed on a message
    bool deadlineArmed_ = false;
    int64_t deadline_ = 0;
};

// A transport over the process's socket layer and TLS module, for path "/" and the RPC
// subprotocol.
std::unique_ptr<IWebsocketTransport> CreateWebsocketTransport();

}  // namespace hyv::websocket
