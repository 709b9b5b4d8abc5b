#pragma once

// Runs the application's one connection to the service: makes the TLS filter and the connection,
// starts the connect, pumps the connection with a bound on the work per call, keeps what the
// connect response assigned (the client instance id above all), lets the metering handler apply
// the metering configuration, reports "ready" and "disconnected" to its owner and tears old
// connections down. It also numbers the application's requests (API tokens, never reset) and makes
// a fresh message handler for every connection. Main thread only; every callback runs inside
// Connect or Process.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/Status.h"
#include "low/MessageHandler.h"
#include "low/rpc/RPCTypes.h"
#include "network/NetworkModule.h"

namespace hyv::protocol::connection::v1 {
class ConnectResponse;
}

namespace hyv {

class MeteringHandler;

class ConnectionHandler {
public:
    using ConnectionCallback = std::function<void(rpc::ConnectionId)>;
    using DisconnectCallback = std::function<void(rpc::ConnectionId, const StatusResult&)>;

    // The low-level calls the handler makes; the SDK's own unless a test gives others.
    struct LowLevelCalls {
        std::function<rpc::ConnectionId(uint32_t transportVersion)> createConnection;
        std::function<void(rpc::ConnectionId, uint32_t token, const char* address, uint16_t port,
                           uint32_t filterId)>
            connect;
        std::function<bool(rpc::ConnectionId, const rpc::GlobalHandler&)> process;
        std::function<void(rpc::ConnectionId)> destroyConnection;
        std::function<void(rpc::ConnectionId, MessageHandler*)> setMessageHandler;
    };
    static LowLevelCalls SdkLowLevelCalls();

    // The states the handler uses.
    static constexpr network::ConnectionStatus kNeverConnected = network::kStatusUnknown;  // -1
    static constexpr network::ConnectionStatus kConnecting = network::kStatusConnecting;   // 0
    static constexpr network::ConnectionStatus kReady = network::kStatusConnected;         // 1
    static constexpr network::ConnectionStatus kDisconnected = network::kStatusClosed;     // 3

    static constexpr uint32_t kMaxProcessCalls = 10000;

    // The metering handler is not owned and may be null.
    explicit ConnectionHandler(MeteringHandler* meteringHandler);
    ConnectionHandler(MeteringHandler* meteringHandler, LowLevelCalls calls);
    // Retires the connection, then one Process destroys every connection still queued.
    ~ConnectionHandler();
    ConnectionHandler(const ConnectionHandler&) = delete;
    ConnectionHandler& operator=(const ConnectionHandler&) = delete;

    // True when a connect was started (only from the states -1 and 3) and is still under way: a
    // connect that the connection refused inside the call has already been reported through the
    // disconnected callback, and gives false.
    bool Connect(const std::string& address, uint16_t port, uint32_t transportVersion);
    // True when it stopped at its call limit while the connection still reported work.
    bool Process();

    void SetOnConnectionCreated(ConnectionCallback callback) { onConnectionCreated_ = std::move(callback); }
    void SetOnReady(ConnectionCallback callback) { onReady_ = std::move(callback); }
    void SetOnDisconnected(DisconnectCallback callback) { onDisconnected_ = std::move(callback); }

    rpc::ConnectionId GetConnectionId() const { return connectionId_; }
    network::ConnectionStatus GetState() const { return state_; }
    const std::string& GetClientInstanceId() const { return clientInstanceId_; }
    uint32_t GetConnectedRegion() const { return connectedRegion_; }
    // The connect response's server time in 100-ns ticks since 1970.
    int64_t GetServerTime() const { return serverTime_; }
    uint32_t GetTlsFilterId() const { return tlsFilterId_; }
    const std::string& GetAddress() const { return address_; }
    uint16_t GetPort() const { return port_; }
    size_t TeardownQueueSize() const { return teardownQueue_.size(); }

private:
    // A connection marked for destruction, with the TLS filter it used: the filter is destroyed
    // only once the connection is gone, since the connection keeps a plain pointer to it.
    struct Retired {
        rpc::ConnectionId connectionId;
        uint32_t tlsFilterId;
    };

    void ResetConnection();
    uint32_t NextToken();
    void OnConnectResponse(const protocol::connection::v1::ConnectResponse& response);
    void OnDisconnectComplete(const RPCStatus& status);
    void OnMeteringConfigured(rpc::ConnectionId connectionId, const StatusResult& status);
    bool GlobalHandler(const rpc::GlobalHandlerParams& params);
    static void DestroyTlsFilter(uint32_t filterId);

    uint32_t maxProcessCalls_ = kMaxProcessCalls;
    uint32_t nextApiToken_ = 0;
    rpc::ConnectionId connectionId_ = 0;
    uint32_t tlsFilterId_ = 0;
    network::ConnectionStatus state_ = kNeverConnected;
    std::string address_;
    uint16_t port_ = 0;
    std::string clientInstanceId_;
    uint32_t connectedRegion_ = 0;
    std::unique_ptr<MessageHandler> messageHandler_;
    MeteringHandler* meteringHandler_;
    ConnectionCallback onConnectionCreated_;
    ConnectionCallback onReady_;
    DisconnectCallback onDisconnected_;
    int64_t serverTime_ = 0;
    std::deque<Retired> teardownQueue_;
    // The connection of the last metering retrieval started here (connection ids are never
    // reused, so it names that retrieval).
    rpc::ConnectionId meteringConnectionId_ = 0;

    LowLevelCalls low_;
    rpc::GlobalHandler globalHandler_;
};

}  // namespace hyv
