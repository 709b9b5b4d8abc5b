#include "low/ConnectionHandler.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "base/Log.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/LowLevelAPI.h"
#include "low/MeteringHandler.h"
#include "ssl/SSLModule.h"

namespace hyv {
// Every record of the handler: the key "event" with its text first, on the default channel.
#define HANDLER_LOG(level, event) HYV_LOG(log::GetDefaultChannel(), (level)).Field("event", (event))

ConnectionHandler::LowLevelCalls ConnectionHandler::SdkLowLevelCalls() {
    return LowLevelCalls{&low::CreateConnection, &low::Connect, &low::Process, &low::DestroyConnection,
                         &low::SetMessageHandler};
}

ConnectionHandler::ConnectionHandler(MeteringHandler* meteringHandler)
    : ConnectionHandler(meteringHandler, SdkLowLevelCalls()) {}

ConnectionHandler::ConnectionHandler(MeteringHandler* meteringHandler, LowLevelCalls calls)
    : meteringHandler_(meteringHandler), low_(std::move(calls)) {
    globalHandler_ = [this](const rpc::GlobalHandlerParams& params) { return GlobalHandler(params); };
}

ConnectionHandler::~ConnectionHandler() {
    // The metering handler may outlive this one: a retrieval started here must not call back.
    if (meteringHandler_ != nullptr && meteringConnectionId_ != 0)
        meteringHandler_->Abandon(meteringConnectionId_);
    ResetConnection();
    Process();
}

bool ConnectionHandler::Connect(const std::string& address, uint16_t port, uint32_t transportVersion) {
    if (state_ != kNeverConnected && state_ != kDisconnected) {
        HANDLER_LOG(log::Level::kInfo, "Not in a status to connect, ignoring connection attempt.")
            .Field("method", "Connect")
            .Field("address", address)
            .Field("port", port)
            .Field("network_status", state_);
        return false;
    }
    ResetConnection();

    // A connection to the service is never made without TLS.
    const uint32_t filterId = ssl::NextFilterId();
    std::unique_ptr<ssl::Filter> filter = ssl::GetFilterFactory().Create(address);
    if (!filter || !filter->IsValid() || !ssl::RegisterFilter(filterId, std::move(filter))) {
        HANDLER_LOG(log::Level::kError, "Failed to create TLS filter")
            .Field("method", "Connect")
            .Field("address", address)
            .Field("port", port)
            .Field("status", ERROR_NETWORK_MODULE_SSL_INITIALIZATION_FAILED);
        return false;
    }
    tlsFilterId_ = filterId;

    const rpc::ConnectionId id = low_.createConnection(transportVersion);
    if (id == 0) {
        HANDLER_LOG(log::Level::kError, "Failed to create connection id").Field("method", "Connect");
        return false;  // the filter goes with the next ResetConnection
    }
    connectionId_ = id;
    low_.setMessageHandler(id, messageHandler_.get());
    if (onConnectionCreated_) onConnectionCreated_(id);
    state_ = kConnecting;
    address_ = address;
    port_ = port;
    low_.connect(id, NextToken(), address.c_str(), port, tlsFilterId_);
    // A connect the connection refused at once has already been reported lost from inside the
    // call: it was not started, and an owner told otherwise would wait for an end that never comes.
    return connectionId_ == id && state_ != kDisconnected;
}

void ConnectionHandler::ResetConnection() {
    if (connectionId_ != 0) {
        low_.setMessageHandler(connectionId_, nullptr);
        low_.destroyConnection(connectionId_);
        // The filter goes with the connection, once the connection is gone.
        teardownQueue_.push_back(Retired{connectionId_, tlsFilterId_});
        connectionId_ = 0;
        tlsFilterId_ = 0;
    }
    messageHandler_ = std::make_unique<MessageHandler>(
        [this] { return NextToken(); },
        [this](const protocol::connection::v1::ConnectResponse& response) { OnConnectResponse(response); },
        [this](const RPCStatus& status) { OnDisconnectComplete(status); });
    if (tlsFilterId_ != 0) {
        // A filter no connection was made with.
        DestroyTlsFilter(tlsFilterId_);
        tlsFilterId_ = 0;
    }
}

void ConnectionHandler::DestroyTlsFilter(uint32_t filterId) {
    if (filterId != 0) ssl::DestroyFilter(filterId);
}

[[gnu::hot]] bool ConnectionHandler::Process() {
    while (!teardownQueue_.empty()) {
        const Retired retired = teardownQueue_.front();
        while (low_.process(retired.connectionId, globalHandler_)) {
        }
        teardownQueue_.pop_front();
        DestroyTlsFilter(retired.tlsFilterId);
    }
    if (meteringHandler_ != nullptr) meteringHandler_->Process();
    if (connectionId_ == 0) return false;
    for (uint32_t calls = 0; calls < maxProcessCalls_; ++calls) {
        // The id is read afresh: a callback may have retired the connection.
        if (connectionId_ == 0 || !low_.process(connectionId_, globalHandler_)) return false;
    }
    return true;
}

uint32_t ConnectionHandler::NextToken() { return nextApiToken_++; }

void ConnectionHandler::OnConnectResponse(const protocol::connection::v1::ConnectResponse& response) {
    if (state_ != kConnecting) {
        // Only the connect under way may make the connection ready.
        HANDLER_LOG(log::Level::kInfo, "Connect response outside a connect, ignored.")
            .Field("method", "OnConnectResponse")
            .Field("connection_id", connectionId_)
            .Field("network_status", state_);
        return;
    }
    clientInstanceId_ = response.ciid();
    connectedRegion_ = response.connected_region();
    if (response.has_server_time()) {
        // Microseconds from the network, as 100-ns ticks: a value past what the ticks can hold
        // saturates instead of overflowing.
        constexpr int64_t kMaxTicks = std::numeric_limits<int64_t>::max();
        const uint64_t micros = response.server_time();
        serverTime_ =
            micros > static_cast<uint64_t>(kMaxTicks / 10) ? kMaxTicks : static_cast<int64_t>(micros) * 10;
    }
    const rpc::ConnectionId id = connectionId_;
    if (response.has_binary_content_handle_array() && meteringHandler_ != nullptr) {
        meteringConnectionId_ = id;
        meteringHandler_->RetrieveMeteringFiles(
            id, response.binary_content_handle_array(),
            [this](rpc::ConnectionId connectionId, const StatusResult& status) {
                OnMeteringConfigured(connectionId, status);
            });
    } else {
        OnMeteringConfigured(id, StatusResult{ERROR_NOT_EXISTS, std::string()});
    }
}

void ConnectionHandler::OnMeteringConfigured(rpc::ConnectionId connectionId, const StatusResult& status) {
    if (state_ != kConnecting || connectionId != connectionId_) {
        // A retrieval that ended after its connection was lost or replaced: a "ready" now would
        // leave the owner connected to nothing.
        HANDLER_LOG(log::Level::kInfo, "Metering settled for a connection no longer connecting, ignored.")
            .Field("method", "OnMeteringConfigured")
            .Field("connection_id", connectionId)
            .Field("network_status", state_);
        return;
    }
    if (meteringHandler_ == nullptr) {
        HANDLER_LOG(log::Level::kInfo, "No connection metering enabled - not set by application.")
            .Field("connection_id", connectionId);
    } else if (status.code != ERROR_OK) {
        HANDLER_LOG(log::Level::kWarning, "Failed to retrieve metering files.")
            .Field("reason", status.code)
            .Field("connection_id", connectionId)
            .Field("address", address_)
            .Field("port", port_);
    } else {
        HANDLER_LOG(log::Level::kInfo, "Connection metering enabled.").Field("connection_id", connectionId);
    }
    HANDLER_LOG(log::Level::kInfo, "Connection to Quenlar ready.")
        .Field("connection_id", connectionId)
        .Field("address", address_)
        .Field("port", port_);
    state_ = kReady;
    if (onReady_) onReady_(connectionId);
}

void ConnectionHandler::OnDisconnectComplete(const RPCStatus& status) {
    state_ = kDisconnected;
    clientInstanceId_.clear();
    connectedRegion_ = 0;
    HANDLER_LOG(log::Level::kInfo, "Disconnected")
        .Field("method", "OnDisconnectComplete")
        .Field("address", address_)
        .Field("port", port_)
        .Field("status", status.code);
    // The reason text is not passed on.
    if (onDisconnected_) onDisconnected_(connectionId_, StatusResult{status.code, std::string()});
}

bool ConnectionHandler::GlobalHandler(const rpc::GlobalHandlerParams& params) {
    if (params.header != nullptr && params.header->status() != 0) {
        HANDLER_LOG(log::Level::kDebug, "unexpected_global_handler_event")
            .Field("method", "GlobalHandler")
            .Field("type", params.methodKey)
            .NestedMessageField("header", *params.header)
            .Field("connectionId", params.connectionId);
    }
    return false;
}

#undef HANDLER_LOG

}  // namespace hyv
