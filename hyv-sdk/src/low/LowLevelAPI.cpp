/*
 * Gives the SDK a set of free functions, keyed by connection id, over one process-wide connection
 * manager, and handles the connection service's own messages. Initialize must create the manager
 * before a connection can be made. CreateConnection then yields an id, Connect starts the
 * transport, and OnConnect sends the connect request. Process drives the connection and passes
 * each event through InternalGlobalHandler, which tries the built-in handling first, then the
 * message handler, then the caller's handler. DestroyConnection only marks a connection, and a
 * Process call frees it.
 */
#include "low/LowLevelAPI.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "base/Status.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "hyv/low/pb/client/rpc_config.pb.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/MessageHandler.h"
#include "low/ServiceRegistration.h"
#include "low/rpc/ConnectionManager.h"
#include "low/rpc/ConnectionMetering.h"
#include "low/rpc/MeteringGate.h"
#include "low/rpc/RPCFrameTransport.h"
#include "low/rpc/StatsCollector.h"
#include "network/NetworkModule.h"

namespace hyv::low {

namespace cv1 = protocol::connection::v1;
using protocol::kConnectionServiceHash;

namespace {

// The process-wide state, created by Initialize in the order of its fields and released by
// Shutdown in the reverse order (the options live in the options record of base/Options.h).
struct LowLevelState {
    std::unique_ptr<log::FunctionSink> sink;
    uint32_t loggerId = 0;
    std::unique_ptr<rpc::ConnectionManager> manager;
    std::unique_ptr<rpc::StatsCollector> stats;
    // Connections whose processing step is running, and those of them that a Process called from
    // inside their own step found marked for destruction: they go when that step ends.
    std::vector<ConnectionId> inStep;
    std::vector<ConnectionId> destroyAfterStep;
};

// Built on first use, so the other functions can be called before Initialize; they then find a
// null manager.
LowLevelState& State() {
    static LowLevelState state;
    return state;
}

// The statement is left open at its end so that callers can chain further fields onto the record.
#define HYV_PROCESS_RECORD(event, method) \
    HYV_LOG(log::GetProcessChannel(), log::Level::kDebug).Field("event", event).Field("method", method)

// Gives null before Initialize and after Shutdown as well as for an unknown id, so callers need a
// single check for all three.
[[gnu::hot]] rpc::Connection* FindConnection(ConnectionId id) {
    rpc::ConnectionManager* manager = State().manager.get();
    return manager ? manager->FindConnection(id) : nullptr;
}

[[gnu::hot]] bool Contains(const std::vector<ConnectionId>& ids, ConnectionId id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A connection still waiting for its connect response counts as open, which is what lets
// HandleConnectResponse tell a first outcome from a late one.
bool IsOpen(const rpc::Connection& connection) {
    const rpc::RPCConnectionState state = connection.GetState();
    return state != rpc::CONNECTION_STATE_DISCONNECTED && state != rpc::CONNECTION_STATE_PENDING_DESTROY;
}

// The service ended the connect handshake with a loss (`status`): the connection closes without
// failing its requests, and the message handler learns of the loss once.
bool ReportConnectLoss(rpc::Connection& connection, bool wasOpen, MessageHandler* messageHandler,
                       uint32_t status) {
    // The state is read again because OnConnectResponse may already have closed the connection
    // since wasOpen was taken.
    if (wasOpen && IsOpen(connection)) connection.CloseConnection(true);
    if (!messageHandler) return false;
    // A connection that was closed before this event gets no second report, yet the event still
    // counts as handled.
    if (wasOpen) messageHandler->CallDisconnect(RPCStatus{status, {}});
    return true;
}

}  // namespace

// Returns 1 when this call created the manager and 0 when one already existed. A repeated call
// replaces the options, but the queue limit is read only when the manager is created, so a new
// limit has no effect until after a Shutdown.
int32_t Initialize(const InitializeOptions& options) {
    LowLevelState& state = State();
    SetOptions(std::make_unique<InitializeOptions>(options));
    const InitializeOptions& installed = GetOrCreateOptions();
    if (installed.logFunction) {
        // A second Initialize replaces the logger: the old one's sink goes with it, never left
        // registered after its destruction.
        if (state.sink) {
            log::RemoveSinks(state.loggerId);
            state.sink.reset();
        }
        state.sink = std::make_unique<log::FunctionSink>(installed.logFunction);
        state.loggerId = log::RegisterLogger(static_cast<int32_t>(installed.logLevel));
        log::AddSink(state.loggerId, state.sink.get());
    }
    // Written after the logger is set up, so that a sink installed by this same call is already in
    // place for it.
    HYV_PROCESS_RECORD("initialize_called", "Initialize");
    if (installed.protobufOwnership) google::protobuf::SetLogHandler(&log::ProtobufLogHandler);

    int32_t result = 0;
    if (!state.manager) {
        // With no limit set, queueing is driven by the service's configuration alone, so a
        // built-in ceiling applies.
        uint64_t limit = installed.meteringQueueLimitKiB << 10;
        // The option is in KiB and the manager takes bytes: 512 becomes 512 << 10 = 524288. A
        // value of 0 stays 0 after the shift and selects the ceiling.
        if (limit == 0) limit = rpc::kDefaultQueueMemoryCeiling;
        state.manager = std::make_unique<rpc::ConnectionManager>(limit);
        network::Initialize();
        result = 1;
    }
    // The collector is built on the manager's hooks, so this has to follow the manager's creation.
    // Without a callback, a collector from an earlier Initialize stays as it is.
    if (installed.statisticsCallback) {
        rpc::StatisticsHooks& hooks = state.manager->Hooks();
        auto stats = std::make_unique<rpc::StatsCollector>(
            hooks.inboundRequestReceived, hooks.outboundResponseReceived, hooks.outboundRequestSent,
            hooks.inboundResponseSent);
        stats->Report().Register(installed.statisticsCallback);
        SetStatsContext(std::move(stats));
    }
    return result;
}

void Shutdown() {
    LowLevelState& state = State();
    HYV_PROCESS_RECORD("shutdown_called", "Shutdown");
    // The collector was built on hooks that belong to the manager, so it is released while the
    // manager still exists.
    state.stats.reset();
    if (state.manager) {
        state.manager->Shutdown();
        state.manager.reset();
    }
    // Protobuf must not be used anywhere in the process after this call, so it depends on the
    // ownership option and comes after the manager is gone. The options are still needed here,
    // which is why they are cleared last.
    if (GetOrCreateOptions().protobufOwnership) google::protobuf::ShutdownProtobufLibrary();
    // The sink of whichever Initialize made it: a later one without a log function kept it.
    if (state.sink) {
        // The sink is unregistered before it is destroyed, so the registry never holds a dangling
        // pointer. It also outlasts the manager, so records written during the manager's teardown
        // can still reach it.
        log::RemoveSinks(state.loggerId);
        state.sink.reset();
        state.loggerId = 0;
        log::FreeRegistryIfEmpty();
    }
    SetOptions(nullptr);
}

// Returns 0 for failure: a transport version other than 1, no manager, or a manager that gave no
// id. ConnectionHandler::Connect relies on 0 never standing for a usable connection.
ConnectionId CreateConnection(uint32_t transportVersion) {
    if (transportVersion != 1) {
        HYV_PROCESS_RECORD("not_supported_transport_version", "CreateConnection")
            .Field("version", transportVersion);
        return 0;
    }
    rpc::ConnectionManager* manager = State().manager.get();
    if (!manager) return 0;
    const ConnectionId id = manager->CreateConnection(rpc::CreateRPCFrameTransport());
    if (rpc::Connection* connection = manager->FindConnection(id)) {
        // Set before any connect can start, because OnConnect copies the level into the connect
        // request.
        connection->SetMeteringLevel(GetOrCreateOptions().meteringLevel);
    }
    HYV_PROCESS_RECORD("create_connection_called", "CreateConnection")
        .Field("connectionId", id)
        .Field("version", transportVersion);
    if (id != 0) {
        RegisterConnectionServiceOutbound(id);
        RegisterConnectionServiceInbound(id);
    }
    return id;
}

void Connect(ConnectionId id, uint32_t token, const char* address, uint16_t port, uint32_t filterId) {
    HYV_PROCESS_RECORD("connect_called", "Connect")
        .Field("connection_id", id)
        .Field("token", token)
        .Field("address", address)
        .Field("port", port);
    rpc::Connection* connection = FindConnection(id);
    if (!connection) {
        HYV_PROCESS_RECORD("invalid_connection_id", "Connect")
            .Field("connection_id", id)
            .Field("token", token);
        return;
    }
    // The callbacks are installed before the connect starts, since a connect can be refused from
    // inside the call below.
    connection->SetConnectedCallback(&OnConnect);
    connection->SetDisconnectedCallback(&OnDisconnect);
    connection->SetKeepAliveCallback(&SendKeepAlive);
    connection->Connect(token, address, port, filterId);
}

// Runs one processing step and returns true when the connection reports more work, so callers can
// loop on it. An unknown id gives false, and so does a connection that is waiting for destruction
// or is destroyed here, which ends such a loop.
[[gnu::hot]] bool Process(ConnectionId id, const rpc::GlobalHandler& handler) {
    rpc::Connection* connection = FindConnection(id);
    if (!connection) {
        HYV_PROCESS_RECORD("invalid_connection_id", "Process").Field("connection_id", id);
        return false;
    }
    LowLevelState& state = State();
    if (connection->GetState() == rpc::CONNECTION_STATE_PENDING_DESTROY) {
        // Called by a callback of the connection's own step: destroying it now would free it
        // under that step.
        if (Contains(state.inStep, id)) {
            if (!Contains(state.destroyAfterStep, id)) state.destroyAfterStep.push_back(id);
            return false;
        }
        state.manager->DestroyConnection(id);
        return false;
    }
    // The id is added once per running step, so a nested Process on the same connection lists it
    // twice. FindConnection's pointer stays usable through the step because destruction asked for
    // in the meantime is put off.
    state.inStep.push_back(id);
    // The wrapper lives only for this step, so it refers to the caller's handler instead of
    // copying it on every call.
    const bool more = connection->Process([&handler](const rpc::GlobalHandlerParams& params) {
        return InternalGlobalHandler(params, handler);
    });
    // Removes one entry only, leaving those of the outer steps. The search always finds one, as
    // each step takes out exactly what it added.
    state.inStep.erase(std::find(state.inStep.begin(), state.inStep.end(), id));
    // Only the outermost step may destroy. Suppose a callback in the step of connection 7 calls
    // DestroyConnection(7) and then Process(7): the inner call notes 7 in destroyAfterStep and
    // returns false, and the outer step, on ending, finds 7 no longer in inStep and destroys it.
    // Had the callback only marked it, the next Process would do so.
    if (Contains(state.inStep, id) || !Contains(state.destroyAfterStep, id)) return more;
    std::erase(state.destroyAfterStep, id);
    state.manager->DestroyConnection(id);
    return false;
}

void DestroyConnection(ConnectionId id) {
    HYV_PROCESS_RECORD("destroy_connection_called", "DestroyConnection").Field("connection_id", id);
    if (rpc::Connection* connection = FindConnection(id)) {
        // Marking instead of freeing lets a callback call this from inside the connection's own
        // step. The memory is released only if Process is called for the id afterwards, or when
        // the manager goes.
        connection->SetState(rpc::CONNECTION_STATE_PENDING_DESTROY);
    }
}

void SetMessageHandler(ConnectionId id, MessageHandler* handler) {
    HYV_PROCESS_RECORD("set_message_handler", "SetMessageHandler").Field("connection_id", id);
    if (rpc::Connection* connection = FindConnection(id)) {
        // The connection gets a plain pointer and no ownership. The owner has to pass null before
        // it destroys the handler, as ConnectionHandler::ResetConnection does.
        connection->SetMessageHandler(handler);
    } else {
        HYV_PROCESS_RECORD("invalid_connection_id", "SetMessageHandler").Field("connection_id", id);
    }
}

bool SetRPCMeteringConfig(ConnectionId id, const protocol::config::RPCMeterConfig& config,
                          uint32_t headroomPercent) {
    HYV_PROCESS_RECORD("set_rpc_metering_called", "SetRPCMeteringConfig").Field("connection_id", id);
    rpc::Connection* connection = FindConnection(id);
    if (!connection) {
        HYV_PROCESS_RECORD("invalid_connection_id", "SetRPCMeteringConfig").Field("connection_id", id);
        return false;
    }
    // The gate is created on the first configuration for a connection and reused for later ones.
    // The true below says only that the connection was found and the configuration handed over.
    rpc::GetOrCreateMeteringGate(*connection).SetMeteringConfig(*connection, config, headroomPercent);
    return true;
}

rpc::IConnectionManager* GetConnectionManager() { return State().manager.get(); }
rpc::ConnectionManager* GetConnectionManagerImpl() { return State().manager.get(); }

void SetStatsContext(std::unique_ptr<rpc::StatsCollector> stats) { State().stats = std::move(stats); }
rpc::StatsCollector* GetStatsContext() { return State().stats.get(); }

// Returns true when the event was taken. Keep-alive and echo events end here in every case, while
// a connect response or forced disconnect that its function does not take goes on to the message
// handler's Dispatch and then to the caller's handler, which may be empty.
bool InternalGlobalHandler(const rpc::GlobalHandlerParams& params, const rpc::GlobalHandler& handler) {
    rpc::Connection* connection = FindConnection(params.connectionId);
    if (!connection) {
        HYV_PROCESS_RECORD("invalid_connection_id", "InternalGlobalHandler")
            .Field("connection_id", params.connectionId);
        return handler ? handler(params) : false;
    }
    MessageHandler* messageHandler = connection->GetMessageHandler();
    switch (params.methodKey) {
        case kConnectResponseKey:
            // False here means that there is no message handler, so the caller's handler is the
            // next to see the event.
            if (HandleConnectResponse(*connection, messageHandler, *params.header, params.messageHandle))
                return true;
            break;
        case kKeepAliveKey:
            HandleKeepAlive(*connection, *params.header);
            return true;
        case kEchoKey:
            HandleEcho(*connection, params.header->token(), params.messageHandle);
            return true;
        case kForceDisconnectKey:
            // Without a message handler this step is skipped, so the caller's handler sees the
            // notification before the connection reacts to it. The call at the end then informs
            // the connection.
            if (messageHandler && HandleForceDisconnect(*connection, messageHandler, params.messageHandle)) {
                return true;
            }
            break;
        default:
            break;
    }
    if (messageHandler && messageHandler->Dispatch(params)) return true;
    const bool result = handler ? handler(params) : false;
    // The connection still learns of a forced disconnect that no message handler took.
    if (params.methodKey == kForceDisconnectKey)
        HandleForceDisconnect(*connection, nullptr, params.messageHandle);
    return result;
}

// Runs once the transport is connected and opens the handshake: the request carries the metering
// level and the SDK and protocol versions. The connection is ready only after the service's
// response has passed through HandleConnectResponse.
void OnConnect(ConnectionId id, uint32_t token) {
    HYV_PROCESS_RECORD("on_connect", "OnConnect").Field("connection_id", id).Field("token", token);
    rpc::Connection* connection = FindConnection(id);
    if (!connection) {
        HYV_PROCESS_RECORD("invalid_connection_id", "OnConnect")
            .Field("connection_id", id)
            .Field("token", token);
        return;
    }
    protocol::Header header;
    // The caller's token goes into the header unchanged, so the request bears the number that was
    // given to Connect.
    header.set_token(token);
    cv1::ConnectRequest request;
    request.set_use_bindless_rpc(true);
    request.set_metering_level(static_cast<cv1::MeteringLevel>(connection->GetMeteringLevel()));
    cv1::ClientSdkVersionInfo* info = request.mutable_client_sdk_info();
    info->set_sdk_name(kSdkName);
    protocol::SemanticVersion* sdk = info->mutable_sdk_version();
    sdk->set_major_version(kSdkVersion[0]);
    sdk->set_minor_version(kSdkVersion[1]);
    sdk->set_patch_version(kSdkVersion[2]);
    sdk->set_version_string(kSdkVersionString);
    protocol::SemanticVersion* protocolVersion = info->mutable_protocol_version();
    protocolVersion->set_major_version(kProtocolVersion[0]);
    protocolVersion->set_minor_version(kProtocolVersion[1]);
    protocolVersion->set_patch_version(kProtocolVersion[2]);
    protocolVersion->set_version_string(kProtocolVersionString);
    State().manager->SendRequest(kConnectionServiceHash, 1, id, header, request);
}

// Only records the event; message handlers learn of a loss through CallDisconnect.
void OnDisconnect(ConnectionId id, uint32_t status) {
    HYV_PROCESS_RECORD("on_disconnect", "OnDisconnect").Field("connection_id", id).Field("status", status);
}

// Installed by Connect as the connection's keep-alive callback. The token is the connection's
// choice and is sent as given, with an empty body.
void SendKeepAlive(ConnectionId id, uint32_t wireToken) {
    rpc::ConnectionManager* manager = State().manager.get();
    if (!manager) return;
    protocol::Header header;
    header.set_token(wireToken);
    manager->SendRequest(kConnectionServiceHash, 5, id, header, protocol::NoData());
}

bool HandleConnectResponse(rpc::Connection& connection, MessageHandler* messageHandler,
                           const protocol::Header& header, rpc::ReceivedMessageHandle* handle) {
    // Taken before OnConnectResponse, which may change the state. It decides whether this event is
    // the first outcome of the connect, the only one the message handler is told about.
    const bool wasOpen = IsOpen(connection);
    cv1::ConnectResponse response;
    // A status event (a connect that timed out or failed) has no body to decode.
    const bool decoded = handle && State().manager->GetReceivedMessage(kConnectionServiceHash, 1,
                                                                       connection.GetId(), handle, &response);
    if (decoded && wasOpen) connection.OnConnectResponse(header, response);
    // The header's status outranks the body: a response that decodes but carries an error is still
    // a loss. Status 0 with no readable body is a loss too, reported as malformed, since there is
    // no instance id or region to pass on.
    if (header.status() != 0) return ReportConnectLoss(connection, wasOpen, messageHandler, header.status());
    if (!decoded) return ReportConnectLoss(connection, wasOpen, messageHandler, ERROR_RPC_MALFORMED_RESPONSE);
    if (!messageHandler) return false;
    // A response that arrives after the connection closed is taken silently, so it cannot make the
    // owner believe the connection is ready.
    if (wasOpen) messageHandler->CallConnectResponse(response);
    return true;
}

void HandleEcho(rpc::Connection& connection, uint32_t token, rpc::ReceivedMessageHandle* handle) {
    cv1::EchoRequest request;
    if (!handle || !State().manager->GetReceivedMessage(kConnectionServiceHash, 3, connection.GetId(), handle,
                                                        &request)) {
        // Not answered: its context must not wait for ever.
        connection.DropInboundContext(token);
        return;
    }
    cv1::EchoResponse response;
    response.set_time(request.time());
    response.set_payload(request.payload());
    protocol::Header header;
    // The reply repeats the request's token, which is how the other side matches it to its echo;
    // time and payload go back unchanged.
    header.set_token(token);
    header.set_status(0);
    State().manager->SendResponse(connection.GetId(), header, response);
}

void HandleKeepAlive(rpc::Connection& connection, const protocol::Header& header) {
    // A successful keep-alive needs no action and leaves no record; only a failed one is logged,
    // and the connection is not closed here.
    if (header.status() == 0) return;
    HYV_LOG(log::GetProcessChannel(), log::Level::kInfo)
        .Field("event", "method_type_keep_alive")
        .Field("method", "HandleKeepAlive")
        .Field("connection_id", connection.GetId())
        .NestedMessageField("header", header);
}

// Returns true only when a message handler was told. A false result therefore covers both an
// unreadable notification, which changes nothing, and a readable one that reached the connection
// alone.
bool HandleForceDisconnect(rpc::Connection& connection, MessageHandler* messageHandler,
                           rpc::ReceivedMessageHandle* handle) {
    cv1::DisconnectNotification notification;
    if (!handle || !State().manager->GetReceivedMessage(kConnectionServiceHash, 4, connection.GetId(), handle,
                                                        &notification)) {
        return false;
    }
    // The connection is informed first, so the owner's disconnect callback runs when the
    // connection has already dealt with the notification.
    connection.OnForceDisconnectNotification(notification);
    if (!messageHandler) return false;
    messageHandler->CallDisconnect(RPCStatus{notification.error_code(), {}});
    return true;
}

}  // namespace hyv::low
