#pragma once

// One RPC connection to the service: it owns a frame transport, drives its connect, decodes every
// received frame, pairs responses with their requests (wire tokens on the wire, the application's
// API tokens towards the layer above), answers inbound requests it cannot hand on, times requests
// out, sends keep-alives, and reports every outcome through status events and the global handler.
// Everything runs on the thread that drives the connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Clock.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/EventCallback.h"
#include "low/rpc/RPCContext.h"
#include "low/rpc/RPCFrameTransport.h"
#include "low/rpc/RPCTypes.h"

namespace google::protobuf {
class Message;
}

namespace hyv {
class MessageHandler;
namespace log {
class LogLine;
}
}  // namespace hyv

namespace hyv::rpc {

class Connection;
class IConnectionManager;

enum RPCConnectionState : int32_t {
    CONNECTION_STATE_NONE = 0,
    CONNECTION_STATE_CONNECTED = 1,
    CONNECTION_STATE_CONNECTING = 2,
    CONNECTION_STATE_DISCONNECTED = 3,
    CONNECTION_STATE_DISCONNECTING = 4,  // named only, never entered
    CONNECTION_STATE_PENDING_DESTROY = 5,
};

const char* ConnectionStateName(RPCConnectionState state);

// Called with the connection's id and a value: the connect token (connected), a status code
// (disconnected) or a wire token (keep-alive due).
using ConnectionEventCallback = std::function<void(ConnectionId, uint32_t)>;

// The statistics hooks of the connection manager; the body size is in bytes.
struct StatisticsHooks {
    EventCallback<void(const InboundServiceInfo*, const MethodInfo*, uint64_t)> inboundRequestReceived;
    EventCallback<void(const OutboundServiceInfo*, const MethodInfo*, uint64_t)> outboundResponseReceived;
    EventCallback<void(const OutboundServiceInfo*, const MethodInfo*, uint64_t)> outboundRequestSent;
    EventCallback<void(const InboundServiceInfo*, const MethodInfo*, uint64_t)> inboundResponseSent;
};

// The metering gate of a connection's outgoing requests. Without one every request goes out at
// once. A gate that queues a request sends it later through Connection::SendCore and fails it
// through Connection::FailRequest.
class IRequestGate {
public:
    enum class Verdict { kSend, kQueued, kFail };
    struct Decision {
        Verdict verdict = Verdict::kSend;
        uint32_t status = 0;  // the failure status for kFail
    };

    virtual ~IRequestGate() = default;
    // A validated request, before it takes a wire token. For kQueued the gate keeps its own
    // copies of the header and body.
    virtual Decision Admit(Connection& connection, uint32_t serviceHash, uint32_t methodId, MethodKey key,
                           const protocol::Header& apiHeader, const google::protobuf::Message& body) = 0;
    // Each Update while the transport is connected, before the time-outs are checked.
    virtual void OnUpdate(Connection& connection) = 0;
    // A close that is not silent: after the pending requests' 1016 events were queued, before the
    // connection event.
    virtual void OnClose(Connection& connection) = 0;
    // Per-client meters (the connection manager's AddMeteringEntry / EraseMeteringEntry).
    virtual void AddClient(Connection&, const std::string& /*clientId*/) {}
    virtual void EraseClient(Connection&, const std::string& /*clientId*/) {}
};

class IConnection {
public:
    virtual MessageHandler* GetMessageHandler() = 0;
    virtual bool IsConnected() = 0;
    virtual ~IConnection() = default;
};

class Connection final : public IConnection {
public:
    // Inbound requests awaiting the application's answer, at most; beyond it the peer is answered
    // ERROR_RPC_TOO_MANY_REQUESTS.
    static constexpr size_t kMaxPendingInbound = 256;
    // A keep-alive is due once this much time has passed since the last frame sent, and is tried
    // at most once per such window.
    static constexpr int64_t kKeepAliveInterval = 21 * kNanosecondsPerSecond;

    Connection(std::unique_ptr<IRPCFrameTransport> transport, StatisticsHooks* hooks);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // IConnection
    MessageHandler* GetMessageHandler() override { return messageHandler_; }
    bool IsConnected() override { return state_ == CONNECTION_STATE_CONNECTED; }

    void Connect(uint32_t connectToken, const char* address, uint16_t port, uint32_t filterId);
    // One processing step; true when more input is waiting, so the caller should call again.
    bool Process(const GlobalHandler& handler);
    void OnConnectResponse(const protocol::Header& header,
                           const protocol::connection::v1::ConnectResponse& response);
    void OnForceDisconnectNotification(const protocol::connection::v1::DisconnectNotification& notification);
    // Reports every failure through status events.
    void SendRequest(uint32_t serviceHash, uint32_t methodId, const protocol::Header& apiHeader,
                     const google::protobuf::Message& body);
    // 0, 7, 3013 or 3000.
    uint32_t SendResponse(const protocol::Header& apiHeader, const google::protobuf::Message& body);
    // Parses the body of the frame being delivered (all required fields present).
    bool GetReceivedMessage(google::protobuf::Message* message);
    void CloseConnection(bool silent);
    // Forgets an inbound request that will not be answered (its handler could not decode it).
    void DropInboundContext(uint32_t token);

    // The send core: wire token, wire header, frame, context (used by SendRequest and by a gate
    // for the requests it queued).
    void SendCore(uint32_t serviceHash, uint32_t methodId, const protocol::Header& apiHeader,
                  const google::protobuf::Message& body);
    // Queues the request's outcome: a copy of the API header with `is_response` true and the status.
    void FailRequest(MethodKey key, const protocol::Header& apiHeader, uint32_t status);

    // The registered method's key, or 0 when the service or the method is not registered.
    MethodKey OutboundMethodKey(uint32_t serviceHash, uint32_t methodId) const;

    ConnectionId GetId() const { return id_; }
    RPCConnectionState GetState() const { return state_; }
    void SetState(RPCConnectionState state) { state_ = state; }
    FrameTransportState GetTransportPhase() const { return phase_; }
    IRPCFrameTransport& Transport() { return *transport_; }

    void SetConnectedCallback(ConnectionEventCallback cb) { onConnected_ = std::move(cb); }
    void SetDisconnectedCallback(ConnectionEventCallback cb) { onDisconnected_ = std::move(cb); }
    void SetKeepAliveCallback(ConnectionEventCallback cb) { onKeepAlive_ = std::move(cb); }
    void SetMessageHandler(MessageHandler* handler) { messageHandler_ = handler; }
    uint32_t GetMeteringLevel() const { return meteringLevel_; }
    void SetMeteringLevel(uint32_t level) { meteringLevel_ = level; }
    const std::string& GetClientId() const { return clientId_; }

    ServiceMap<OutboundServiceInfo>& OutboundServices() { return outboundServices_; }
    ServiceMap<InboundServiceInfo>& InboundServices() { return inboundServices_; }
    const ServiceMap<OutboundServiceInfo>& OutboundServices() const { return outboundServices_; }
    const ServiceMap<InboundServiceInfo>& InboundServices() const { return inboundServices_; }

    IRequestGate* GetRequestGate() { return gate_.get(); }
    void SetRequestGate(std::unique_ptr<IRequestGate> gate) { gate_ = std::move(gate); }
    // The manager that made the connection (null for one made directly).
    IConnectionManager* GetManager() const { return manager_; }
    void SetManager(IConnectionManager* manager) { manager_ = manager; }

    // Only for tests: where the wire token counter stands (to reach its wrap).
    void SetNextWireTokenForTesting(uint32_t token) { wireToken_ = token; }

    size_t PendingOutboundCount() const { return outbound_.Size(); }
    size_t PendingInboundCount() const { return inbound_.Size(); }
    size_t QueuedEventCount() const { return events_.Size(); }
    StatusEventQueue& Events() { return events_; }

    // Writes "|key:|connection_id=..|connection_state=..|frame_transport_state=..|:key".
    void AppendLogField(log::LogLine& line, std::string_view key);

private:
    void Update();
    void DecodeMessageBody(const GlobalHandler& handler, Header& header);
    void DecodeResponseMessage(const GlobalHandler& handler, Header& header);
    void DecodeRequestMessage(const GlobalHandler& handler, Header& header);
    void SendErrorResponse(const protocol::Header& requestHeader, uint32_t status);
    void OnOutboundContextTimeout(const Context& context, uint32_t status);
    // A connect attempt that failed before the websocket opened.
    void ReportConnectFailure();
    bool ValidateRequest(uint32_t serviceHash, const protocol::Header& apiHeader, uint32_t* status);
    uint32_t NextWireToken();
    void ResetConnectionState();

    ConnectionId id_;
    RPCConnectionState state_ = CONNECTION_STATE_NONE;
    std::unique_ptr<IRPCFrameTransport> transport_;
    FrameTransportState phase_ = FRAMETRANSPORT_STATE_DISCONNECTED;
    ServiceMap<OutboundServiceInfo> outboundServices_;
    ServiceMap<InboundServiceInfo> inboundServices_;
    uint32_t wireToken_ = 0;
    int64_t lastSendTime_;
    int64_t lastKeepAliveAttempt_;
    RPCContextTimeoutMap inbound_;
    RPCContextTimeoutMap outbound_;
    uint32_t connectToken_ = 0;
    ConnectionEventCallback onConnected_;
    ConnectionEventCallback onDisconnected_;
    ConnectionEventCallback onKeepAlive_;
    StatusEventQueue events_;
    std::unique_ptr<IRequestGate> gate_;
    MessageHandler* messageHandler_ = nullptr;
    StatisticsHooks* hooks_;
    uint32_t meteringLevel_ = 0;
    std::string clientId_;
    IConnectionManager* manager_ = nullptr;
};

}  // namespace hyv::rpc
