/*
 * Drives one connection in steps: each Process call delivers the status events queued earlier,
 * lets the transport decode what has arrived, then runs Update for the connect result, time-outs
 * and keep-alives. Two variables track progress separately: `phase_` follows the transport,
 * `state_` follows the RPC handshake, which completes later in OnConnectResponse. Requests leave
 * through SendRequest and SendCore, which file a context under a wire token; a reply, a time-out
 * or a close that reports takes that context out again. Failures are queued in `events_` instead
 * of being handed to the handler on the spot, so the caller of SendRequest is not re-entered and
 * hears of them in a later Process.
 */
#include "low/rpc/Connection.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <limits>

#include "base/Log.h"
#include "base/Status.h"
#include "low/MessageHandler.h"

namespace hyv::rpc {

namespace {

constexpr char kClass[] = "rpc::Connection";
// Passed to Expire as the current time, so that every pending context counts as overdue and gets
// its completion.
constexpr int64_t kEndOfTime = std::numeric_limits<int64_t>::max();

// Incremented before use, so the first connection gets id 1. The increment is not synchronised:
// connections have to be constructed on one thread.
ConnectionId g_lastConnectionId = 0;

// A steady clock, so changes of the wall time neither expire requests early nor delay a
// keep-alive. Values only make sense as differences.
int64_t Now() { return GetClock().SteadyNanoseconds(); }

// Removes the entries that lack a required field.
template <typename Entry>
void DropIncomplete(google::protobuf::RepeatedPtrField<Entry>* entries) {
    // remove_if moves the entries to keep to the front, in their order, and returns where they
    // end; erase then cuts off the tail. With nothing to drop the range is empty and the list
    // stays as it is.
    entries->erase(std::remove_if(entries->begin(), entries->end(),
                                  [](const Entry& entry) { return !entry.IsInitialized(); }),
                   entries->end());
}

// Records with "event", "class", "method" in this order.
#define RPC_LOG(level, event, method) \
    HYV_LOG(log::GetRpcChannel(), level).Field("event", event).Field("class", kClass).Field("method", method)
// The records that put the method before the class.
#define RPC_LOG_METHOD_FIRST(event, method)           \
    HYV_LOG(log::GetRpcChannel(), log::Level::kDebug) \
        .Field("event", event)                        \
        .Field("method", method)                      \
        .Field("class", "Connection")

}  // namespace

const char* ConnectionStateName(RPCConnectionState state) {
    // There is no default case, so a compiler can warn when a new enumerator is missing here. A
    // value outside the enum falls through to the return at the end.
    switch (state) {
        case CONNECTION_STATE_NONE:
            return "CONNECTION_STATE_NONE";
        case CONNECTION_STATE_CONNECTED:
            return "CONNECTION_STATE_CONNECTED";
        case CONNECTION_STATE_CONNECTING:
            return "CONNECTION_STATE_CONNECTING";
        case CONNECTION_STATE_DISCONNECTED:
            return "CONNECTION_STATE_DISCONNECTED";
        case CONNECTION_STATE_DISCONNECTING:
            return "CONNECTION_STATE_DISCONNECTING";
        case CONNECTION_STATE_PENDING_DESTROY:
            return "CONNECTION_STATE_PENDING_DESTROY";
    }
    return "CONNECTION_STATE_UNKNOWN";
}

// Members initialise in the order of their declaration in the class, so `id_` must stay declared
// before `events_`, and `lastSendTime_` before `lastKeepAliveAttempt_`. The transport must not be
// null, as it is used unchecked; `hooks` may be null, otherwise it must outlive the connection.
// The first keep-alive window starts here.
Connection::Connection(std::unique_ptr<IRPCFrameTransport> transport, StatisticsHooks* hooks)
    : id_(++g_lastConnectionId),
      transport_(std::move(transport)),
      lastSendTime_(Now()),
      lastKeepAliveAttempt_(lastSendTime_),
      events_(id_),
      hooks_(hooks) {}

Connection::~Connection() {
    // This close reports, so the gate, the disconnect callback and the message handler may all be
    // called during destruction: whatever they refer to must still be alive.
    if (state_ == CONNECTION_STATE_CONNECTED) CloseConnection(false);
    ResetConnectionState();
}

// Discards the contexts without queuing any outcome, unlike the Expire calls of a close.
void Connection::ResetConnectionState() {
    if (!outbound_.Empty()) {
        RPC_LOG(log::Level::kDebug, "rpc_removed_pending_outbound_contexts", "ResetConnectionState")
            .Field("size", outbound_.Size());
    }
    if (!inbound_.Empty()) {
        RPC_LOG(log::Level::kDebug, "rpc_removed_pending_inbound_contexts", "ResetConnectionState")
            .Field("size", inbound_.Size());
    }
    outbound_.Clear();
    inbound_.Clear();
}

void Connection::AppendLogField(log::LogLine& line, std::string_view key) {
    line.text().append("|").append(key).append(":");
    line.Field("connection_id", id_)
        .Field("connection_state", ConnectionStateName(state_))
        .Field("frame_transport_state", FrameTransportStateName(transport_->GetState()));
    line.text().append("|:").append(key);
}

// ---------------------------------------------------------------------------------------------
// Connecting

void Connection::Connect(uint32_t connectToken, const char* address, uint16_t port, uint32_t filterId) {
    RPC_LOG_METHOD_FIRST("connect_called", "Connect")
        .Field("connection_id", id_)
        .Field("transport_id", transport_->GetId())
        .Field("address", address)
        .Field("port", port);
    // The status reported when Connect is called in any state but NONE. A connect that the
    // transport refuses leaves `state_` at NONE, so Connect can be called again; one that was
    // started cannot be started a second time.
    uint32_t status = ERROR_RPC_INVALID_CONNECTION_STATE;
    if (state_ == CONNECTION_STATE_NONE) {
        status = transport_->Connect(address, port, filterId);
        if (status == ERROR_OK) {
            // Success only means that the attempt is running. Update or Process finds out later
            // how it ended, and `connectToken_` is kept until then for the connected callback.
            state_ = CONNECTION_STATE_CONNECTING;
            connectToken_ = connectToken;
            phase_ = FRAMETRANSPORT_STATE_CONNECTING;
            return;
        }
        RPC_LOG(log::Level::kDebug, "rpc_network_connection_error", "Connect");
    }
    events_.PushStatusEvent(id_, connectToken, status);
    if (onDisconnected_) onDisconnected_(id_, status);
    if (messageHandler_) messageHandler_->CallDisconnect(RPCStatus{status, {}});
}

void Connection::KeepDestroyMark(RPCConnectionState state) {
    // The mark of the low-level DestroyConnection must survive a close in the same step (a
    // callback retired the connection, then its transport failed): without it the connection
    // would never be destroyed.
    if (state_ != CONNECTION_STATE_PENDING_DESTROY) state_ = state;
}

void Connection::ReportConnectFailure() {
    // The transport's reason; a transport that kept none must still not read as success.
    uint32_t status = transport_->GetLastError();
    // For example, a last error of ERROR_OK is reported as ERROR_NETWORK_MODULE_SOCKET_CLOSED,
    // while any other value is passed on unchanged.
    if (status == ERROR_OK) status = ERROR_NETWORK_MODULE_SOCKET_CLOSED;
    // Both variables change before anything is reported. A SendRequest made from one of the
    // callbacks below then fails at once, and a CloseConnection made there returns early instead
    // of reporting a second end.
    KeepDestroyMark(CONNECTION_STATE_DISCONNECTED);
    phase_ = FRAMETRANSPORT_STATE_DISCONNECTED;
    transport_->Disconnect();
    // Nothing should be pending before the transport opened; whatever is gets its completion.
    outbound_.Expire(kEndOfTime, [this](const Context& c) {
        OnOutboundContextTimeout(c, ERROR_NETWORK_MODULE_SOCKET_CLOSED);
    });
    events_.PushStatusEvent(id_, status);
    if (onDisconnected_) onDisconnected_(id_, status);
    if (messageHandler_) messageHandler_->CallDisconnect(RPCStatus{status, {}});
}

void Connection::OnConnectResponse(const protocol::Header& header,
                                   const protocol::connection::v1::ConnectResponse& response) {
    RPC_LOG_METHOD_FIRST("rpc_process_connect_response", "OnConnectResponse").MessageField("header", header);
    // The first non-empty id stays for the life of the connection; later responses cannot replace
    // it. It is taken before the status check, so a refused connect can set it too.
    if (clientId_.empty()) clientId_ = response.ciid();
    if (header.status() != ERROR_OK) {
        CloseConnection(true);
    } else if (state_ == CONNECTION_STATE_CONNECTING) {
        // Only a connection still connecting becomes connected; a late reply revives nothing.
        state_ = CONNECTION_STATE_CONNECTED;
    }
}

void Connection::OnForceDisconnectNotification(
    const protocol::connection::v1::DisconnectNotification& notification) {
    if (log::IsEnabled(log::GetRpcChannel(), log::Level::kDebug)) {
        log::LogLine line(log::GetRpcChannel(), log::Level::kDebug);
        line.Field("event", "rpc_force_disconnect_notification_called")
            .Field("method", "OnForceDisconnectNotification")
            .Field("class", "Connection")
            .MessageField("notification", notification);
        // Written before the close below, so the record shows the state in which the notification
        // arrived.
        AppendLogField(line, "connection");
    }
    CloseConnection(true);
}

// ---------------------------------------------------------------------------------------------
// Processing

[[gnu::hot]] bool Connection::Process(const GlobalHandler& handler) {
    // Events queued while these are delivered wait for the next step.
    std::vector<StatusEvent> events = events_.TakeAll();
    for (StatusEvent& event : events) {
        // The last member is null because no received frame stands behind a status event, so there
        // is no body to parse. The handler's result is ignored: nobody is waiting for an answer.
        GlobalHandlerParams params{event.connectionId, &event.header, event.methodKey, nullptr};
        if (handler) handler(params);
    }

    // Before a successful Connect the transport is not driven. Update still runs, but returns
    // early because `phase_` starts as disconnected.
    if (state_ != CONNECTION_STATE_NONE) {
        uint32_t status = ERROR_OK;
        transport_->Process([this, &handler](Header& header) { DecodeMessageBody(handler, header); },
                            &status);
        // Only ERROR_INTERNAL ends the connection here; other values are not acted on.
        if (status == ERROR_INTERNAL) {
            if (phase_ == FRAMETRANSPORT_STATE_CONNECTING) {
                // The attempt ended before the websocket opened (refused, a failed handshake, the
                // connect deadline): the caller gets the transport's own reason, as when Update
                // finds the attempt failed, not a generic close.
                ReportConnectFailure();
            } else {
                // If a handler closed the connection while the frames were being delivered, this
                // call returns early and the end is not reported twice.
                CloseConnection(false);
            }
        }
    }
    // Runs after the transport step, so a reply read in this step is paired with its request
    // before the time-outs are checked, even if the deadline has just passed.
    Update();
    return transport_->HasPendingData() || transport_->IsReadable();
}

[[gnu::hot]] void Connection::Update() {
    // `phase_` is the transport state as last noticed here, so the difference from GetState() is
    // what reveals that the attempt has ended.
    if (phase_ == FRAMETRANSPORT_STATE_CONNECTING) {
        FrameTransportState state = transport_->GetState();
        if (state == FRAMETRANSPORT_STATE_CONNECTING) return;
        if (state == FRAMETRANSPORT_STATE_CONNECTED) {
            // Moved on before the callback, so the callback runs once per connection attempt.
            // `state_` is not touched: the transport is open, but the connection counts as
            // connected only after OnConnectResponse. Time-outs and keep-alives start with the
            // next step.
            phase_ = FRAMETRANSPORT_STATE_CONNECTED;
            if (onConnected_) onConnected_(id_, connectToken_);
            return;
        }
        ReportConnectFailure();
        return;
    }
    // Once the transport is closed no time-out runs any more, which is why a reporting close has
    // to complete the pending requests itself.
    if (phase_ != FRAMETRANSPORT_STATE_CONNECTED) return;

    // The gate may send queued requests from here through SendCore, and a failed write there
    // closes the connection. For that reason the keep-alive condition below tests the state and
    // the phase again.
    if (gate_) gate_->OnUpdate(*this);
    // Read after the gate has run, so a frame it sent cannot carry a time later than `now`.
    const int64_t now = Now();
    // The callback only queues an event, so no application code can send or close while the map is
    // being walked.
    outbound_.Expire(now,
                     [this](const Context& c) { OnOutboundContextTimeout(c, ERROR_RPC_REQUEST_TIMED_OUT); });
    // An inbound request nobody answered by its deadline can no longer be answered usefully.
    inbound_.Expire(now, [](const Context& c) {
        HYV_LOG(log::GetRpcChannel(), log::Level::kInfo)
            .Field("event", "rpc_inbound_context_expired")
            .Field("class", kClass)
            .Field("method", "Update")
            .MessageField("header", c.header);
    });

    // One keep-alive attempt per window, whether it went out, was queued or was refused: only a
    // frame actually sent moves the last send time.
    if (onKeepAlive_ && state_ == CONNECTION_STATE_CONNECTED && phase_ == FRAMETRANSPORT_STATE_CONNECTED &&
        now - std::max(lastSendTime_, lastKeepAliveAttempt_) >= kKeepAliveInterval) {
        // Example: the last frame went out at 0 s and the attempt at 21 s sends nothing. The later
        // of the two times is now 21 s, so the next attempt is due at 42 s; without this line the
        // callback would run again in every step.
        lastKeepAliveAttempt_ = now;
        onKeepAlive_(id_, NextWireToken());
    }
}

uint32_t Connection::NextWireToken() {
    // After a wrap at 2^32, tokens still pending are skipped, so a reply can only pair with its
    // own request.
    uint32_t token = wireToken_++;
    // With n tokens pending, one of n + 1 consecutive numbers must be free, so Size() retries are
    // enough. Example: 0 and 1 are pending and the counter has wrapped to 0. Tokens 0 and 1 are
    // both found, the second retry takes 2, `tries` reaches 0 and 2 is returned, with the counter
    // left at 3.
    for (size_t tries = outbound_.Size(); tries != 0 && outbound_.Find(token); --tries) token = wireToken_++;
    return token;
}

void Connection::DecodeMessageBody(const GlobalHandler& handler, Header& header) {
    RPC_LOG(log::Level::kDebug, "rpc_decode_message_body", "DecodeMessageBody")
        .MessageField("header", header);
    // The service id alone tells a reply from a request; the header's `is_response` is not
    // consulted.
    if (header.service_id() == kResponseServiceId) {
        DecodeResponseMessage(handler, header);
    } else {
        DecodeRequestMessage(handler, header);
    }
}

void Connection::DecodeResponseMessage(const GlobalHandler& handler, Header& header) {
    const uint32_t wireToken = header.token();
    Context* context = outbound_.Find(wireToken);
    // Reached, for example, by a reply that arrives after its request timed out. That request has
    // had its outcome already, so the reply is dropped.
    if (!context) {
        RPC_LOG(log::Level::kDebug, "rpc_outbound_context_not_found", "DecodeResponseMessage")
            .MessageField("header", header);
        return;
    }
    // The reply is matched by its token alone; service and method come from the stored request.
    // They are copied because they are still needed after the context is removed below.
    const uint32_t serviceHash = context->header.service_hash();
    const uint32_t methodId = context->header.method_id();
    const OutboundServiceInfo* service = outboundServices_.Find(serviceHash);
    const MethodInfo* method = service ? service->Find(methodId) : nullptr;
    if (!method) {
        RPC_LOG(log::Level::kDebug, "rpc_invalid_service_hash", "DecodeResponseMessage")
            .Field("serviceHash", serviceHash);
        return;
    }
    // Gives the layer above a header in its own terms. Example: a request with API token 7 went
    // out under wire token 3; the reply carries 3, and the handler sees token 7 with the request's
    // method id and service hash.
    Header apiHeader(header);
    apiHeader.set_service_id(kRequestServiceId);
    apiHeader.set_method_id(methodId);
    apiHeader.set_service_hash(serviceHash);
    apiHeader.set_token(context->apiToken);
    apiHeader.set_is_response(true);
    // The context goes before the delivery: whatever the handler does (a close included), this
    // request has had its one outcome.
    outbound_.Remove(wireToken);

    if (hooks_) hooks_->outboundResponseReceived.Fire(service, method, transport_->GetBodySize());
    // Lives on the stack, and the body it leads to is that of the transport's current frame, so
    // the handler must parse the message before it returns.
    ReceivedMessageHandle handle{this, serviceHash, methodId};
    GlobalHandlerParams params{id_, &apiHeader, method->methodKey, &handle};
    if (handler) handler(params);
}

void Connection::DecodeRequestMessage(const GlobalHandler& handler, Header& header) {
    const uint32_t serviceHash = header.service_hash();
    const InboundServiceInfo* service = inboundServices_.Find(serviceHash);
    if (!service) {
        RPC_LOG(log::Level::kDebug, "invalid_service_hash", "DecodeRequestMessage")
            .Field("serviceHash", serviceHash)
            .MessageField("header", header);
        // Without the service's method table there is no telling whether the request was one-way,
        // so the error is sent in either case.
        SendErrorResponse(header, ERROR_RPC_INVALID_SERVICE);
        return;
    }
    const uint32_t methodId = header.method_id();
    const MethodInfo* method = service->Find(methodId);
    // Key 0 means "not registered" elsewhere too (see OutboundMethodKey), so a method with that
    // key is treated like an unknown one and does not reach the handler.
    if (!method || method->methodKey == 0) {
        RPC_LOG(log::Level::kInfo, "invalid_method_type", "DecodeRequestMessage")
            .Field("serviceHash", serviceHash)
            .MessageField("header", header);
        return;
    }
    // A one-way request gets no context, so it does not count towards the cap and SendResponse
    // finds nothing to answer.
    const bool expectsResponse = method->oneWay == 0;
    const uint32_t token = header.token();
    if (expectsResponse) {
        // A token still pending is refused as such (below), even when the cap is reached.
        if (inbound_.Size() >= kMaxPendingInbound && !inbound_.Find(token)) {
            RPC_LOG(log::Level::kWarning, "rpc_too_many_inbound_requests", "DecodeRequestMessage")
                .Field("pending", inbound_.Size())
                .MessageField("header", header);
            SendErrorResponse(header, ERROR_RPC_TOO_MANY_REQUESTS);
            return;
        }
        auto context = std::make_unique<Context>();
        // A copy, because the answer may come many steps after this frame has gone, and
        // SendResponse then needs the service hash and method id.
        context->header = header;
        context->createTime = Now();
        // Add refuses a token that is still pending. The earlier request keeps its context and can
        // still be answered; only the newcomer gets the error.
        if (!inbound_.Add(token, std::move(context))) {
            RPC_LOG(log::Level::kWarning, "rpc_invalid_token", "DecodeRequestMessage")
                .MessageField("header", header);
            SendErrorResponse(header, ERROR_INTERNAL);
            return;
        }
    }
    // Fired after the checks, so refused requests do not enter the statistics.
    if (hooks_) hooks_->inboundRequestReceived.Fire(service, method, transport_->GetBodySize());

    // Copied beforehand, so that nothing after the handler call reads `method`: the handler may
    // have changed the registered services.
    const MethodKey key = method->methodKey;
    ReceivedMessageHandle handle{this, serviceHash, methodId};
    GlobalHandlerParams params{id_, &header, key, &handle};
    const bool handled = handler ? handler(params) : false;
    // The context is looked up again because the handler may have answered or dropped the request
    // and still returned false. In that case a second answer must not go out.
    if (!handled && expectsResponse && inbound_.Find(token)) {
        HYV_LOG(log::GetRpcChannel(), log::Level::kWarning)
            .Field("event", "Unhandled Incoming Request")
            .Field("method", "DecodeRequestMessage")
            .Field("type", key)
            .MessageField("header", header)
            .Field("connectionId", id_);
        // The header passed here lives inside the context, so the context may only be removed
        // after the send.
        SendErrorResponse(inbound_.Find(token)->header, ERROR_NOT_IMPLEMENTED);
        inbound_.Remove(token);
    }
}

// Touches neither the inbound contexts nor the connection state: a caller that holds a context
// removes it itself, and a failed send does not close the connection.
void Connection::SendErrorResponse(const protocol::Header& requestHeader, uint32_t status) {
    Header response(requestHeader);
    // The copied header still has the request's body size, but the answer goes out without a body.
    response.set_size(0);
    response.set_status(status);
    // The peer's header may carry nested entries that lack a required field: copied into the
    // answer they would have the transport refuse it, and the peer would never hear back.
    DropIncomplete(response.mutable_error());
    DropIncomplete(response.mutable_forward_targets());
    // Input and output are the same object, so an implementation of MakeResponseHeader must cope
    // with that.
    transport_->MakeResponseHeader(response, &response);
    if (transport_->SendMessage(response, protocol::NoData()) == ERROR_OK) lastSendTime_ = Now();
}

void Connection::DropInboundContext(uint32_t token) { inbound_.Remove(token); }

// ---------------------------------------------------------------------------------------------
// Requests and responses

MethodKey Connection::OutboundMethodKey(uint32_t serviceHash, uint32_t methodId) const {
    const OutboundServiceInfo* service = outboundServices_.Find(serviceHash);
    const MethodInfo* method = service ? service->Find(methodId) : nullptr;
    return method ? method->methodKey : 0;
}

bool Connection::ValidateRequest(uint32_t serviceHash, const protocol::Header& apiHeader, uint32_t* status) {
    const OutboundServiceInfo* service = outboundServices_.Find(serviceHash);
    if (!service) {
        RPC_LOG(log::Level::kDebug, "invalid_response_decoder", "SendRequest");
        *status = ERROR_RPC_INVALID_SERVICE;
        return false;
    }
    // The API token is how the application recognises the outcome of its request, so a request
    // without one is refused.
    if (!apiHeader.has_token()) {
        RPC_LOG(log::Level::kDebug, "rpc_malformed_request_invalid_token", "SendRequest")
            .MessageField("header", apiHeader);
        *status = ERROR_RPC_MALFORMED_REQUEST;
        return false;
    }
    // The caller may not preset fields that are filled in on the way out or that belong to a
    // reply. An object id is optional, but if present it must not be zero: unset passes, 5 passes,
    // 0 is refused.
    if (apiHeader.has_service_id() || apiHeader.has_method_id() || apiHeader.has_size() ||
        apiHeader.has_status() || apiHeader.has_service_hash() || apiHeader.has_is_response() ||
        apiHeader.error_size() != 0 || (apiHeader.has_object_id() && apiHeader.object_id() == 0)) {
        RPC_LOG(log::Level::kDebug, "rpc_invalid_header", "SendRequest").MessageField("header", apiHeader);
        *status = ERROR_INVALID_ARGS;
        return false;
    }
    return true;
}

void Connection::SendRequest(uint32_t serviceHash, uint32_t methodId, const protocol::Header& apiHeader,
                             const google::protobuf::Message& body) {
    // Looked up before the validation, so that a failure event can already name the method. It is
    // 0 if the method is not registered.
    const MethodKey key = OutboundMethodKey(serviceHash, methodId);
    uint32_t status = ERROR_OK;
    if (!ValidateRequest(serviceHash, apiHeader, &status)) {
        FailRequest(key, apiHeader, status);
        return;
    }
    if (key == 0) {
        // Registered service, unknown method: nothing could pair or time out its reply.
        RPC_LOG(log::Level::kDebug, "invalid_response_decoder", "SendRequest");
        FailRequest(key, apiHeader, ERROR_RPC_INVALID_SERVICE);
        return;
    }
    // A connection marked for destruction may go on sending while its transport is open; only the
    // closed phase stops it.
    if (state_ == CONNECTION_STATE_DISCONNECTED ||
        (state_ == CONNECTION_STATE_PENDING_DESTROY && phase_ == FRAMETRANSPORT_STATE_DISCONNECTED)) {
        // Closed: a frame handed to the transport now would go nowhere, and no time-out runs any
        // more, so the request would wait for ever. It fails at once, as the close failed the
        // requests pending then.
        RPC_LOG(log::Level::kDebug, "rpc_connection_closed", "SendRequest").MessageField("header", apiHeader);
        FailRequest(key, apiHeader, ERROR_NETWORK_MODULE_SOCKET_CLOSED);
        return;
    }
    if (gate_) {
        IRequestGate::Decision decision = gate_->Admit(*this, serviceHash, methodId, key, apiHeader, body);
        // No event here: from now on the gate owes the request its outcome.
        if (decision.verdict == IRequestGate::Verdict::kQueued) return;
        if (decision.verdict == IRequestGate::Verdict::kFail) {
            FailRequest(key, apiHeader, decision.status);
            return;
        }
    }
    SendCore(serviceHash, methodId, apiHeader, body);
}

void Connection::SendCore(uint32_t serviceHash, uint32_t methodId, const protocol::Header& apiHeader,
                          const google::protobuf::Message& body) {
    // Looked up again although SendRequest did so already, because a gate can call this much
    // later, when the service may no longer be registered.
    const OutboundServiceInfo* service = outboundServices_.Find(serviceHash);
    const MethodInfo* method = service ? service->Find(methodId) : nullptr;
    if (!method) {
        FailRequest(0, apiHeader, ERROR_RPC_INVALID_SERVICE);
        return;
    }
    const MethodKey key = method->methodKey;
    const uint32_t wireToken = NextWireToken();
    Header wireHeader;
    transport_->MakeRequestHeader(apiHeader, serviceHash, methodId, wireToken, &wireHeader);
    const uint32_t sent = transport_->SendMessage(wireHeader, body);
    // The request itself is at fault, not the connection, so only this request fails and the
    // others carry on.
    if (sent == ERROR_RPC_MALFORMED_REQUEST) {
        FailRequest(key, apiHeader, ERROR_RPC_MALFORMED_REQUEST);
        return;
    }
    if (sent != ERROR_OK) {
        // This request has no context yet, so the close below would not complete it. It gets its
        // own event first, with the write error, and the requests already pending then get the
        // socket-closed status.
        FailRequest(key, apiHeader, ERROR_RPC_WRITE_FAILED);
        CloseConnection(false);
        return;
    }
    const int64_t now = Now();
    lastSendTime_ = now;
    if (hooks_) hooks_->outboundRequestSent.Fire(service, method, body.ByteSizeLong());
    // A one-way request ends here: with no context there is no reply to pair and no time-out, and
    // its success is not reported.
    if (method->oneWay != 0) return;

    auto context = std::make_unique<Context>();
    // The wire header holds the service hash and method id that the reply or the time-out will
    // need; the API token is kept beside it because this header carries the wire token.
    context->header = wireHeader;
    context->apiToken = apiHeader.token();
    context->createTime = now;
    RPC_LOG(log::Level::kDebug, "outbound_context_created", "SendRequest")
        .MessageField("apiHeader", apiHeader)
        .MessageField("wireHeader", wireHeader);
    // Adding the context after the send loses no reply, since frames are decoded only inside
    // Process. If the token is refused, no reply could be paired, so the request fails now
    // although its frame was sent.
    if (!outbound_.Add(wireToken, std::move(context))) {
        RPC_LOG(log::Level::kWarning, "rpc_invalid_token", "SendRequest").MessageField("header", wireHeader);
        FailRequest(key, apiHeader, ERROR_INTERNAL);
    }
}

// The caller's header is copied with its API token, so the application can match the event to its
// request.
void Connection::FailRequest(MethodKey key, const protocol::Header& apiHeader, uint32_t status) {
    Header header(apiHeader);
    header.set_is_response(true);
    events_.PushStatusEvent(id_, header, key, status);
}

void Connection::OnOutboundContextTimeout(const Context& context, uint32_t status) {
    if (log::IsEnabled(log::GetRpcChannel(), log::Level::kDebug)) {
        // Nanoseconds to ticks of 100 ns. The creation time comes from the steady clock, so the
        // wall time is worked out from the age: a request made 2 s ago has an age of 20,000,000
        // ticks, which is subtracted from the current wall ticks below.
        const int64_t ageTicks = (Now() - context.createTime) / 100;
        log::LogLine line(log::GetRpcChannel(), log::Level::kDebug);
        line.Field("event", "outbound_context_timeout");
        line.text() += "|context:";
        line.Field("in_token", context.apiToken)
            .MessageField("header", context.header)
            .Field("create_time", GetClock().WallTicks() - ageTicks);
        line.text() += "|:context";
    }
    Header header(context.header);
    // The stored header has the wire token, which means nothing to the application, so its own
    // token is put back.
    header.set_token(context.apiToken);
    header.set_is_response(true);
    const OutboundServiceInfo* service = outboundServices_.Find(header.service_hash());
    if (!service) return;
    const MethodInfo* method = service->Find(header.method_id());
    events_.PushStatusEvent(id_, header, method ? method->methodKey : 0, status);
}

uint32_t Connection::SendResponse(const protocol::Header& apiHeader, const google::protobuf::Message& body) {
    // Unlike a request, a response must carry a status. Service and method are not the caller's to
    // give: they are known from the pending request.
    if (!apiHeader.has_token() || !apiHeader.has_status() || apiHeader.has_service_id() ||
        apiHeader.has_method_id() || apiHeader.has_object_id() || apiHeader.has_size()) {
        RPC_LOG(log::Level::kDebug, "rpc_invalid_header", "SendResponse").MessageField("header", apiHeader);
        return ERROR_INVALID_ARGS;
    }
    const uint32_t token = apiHeader.token();
    Context* context = inbound_.Find(token);
    if (!context) {
        RPC_LOG(log::Level::kDebug, "rpc_inbound_context_not_found", "SendResponse")
            .MessageField("header", apiHeader);
        return ERROR_INVALID_ARGS;
    }
    const uint32_t serviceHash = context->header.service_hash();
    const uint32_t methodId = context->header.method_id();
    Header response;
    transport_->MakeResponseHeader(apiHeader, &response);
    const uint32_t sent = transport_->SendMessage(response, body);
    // The context stays, so the application can still answer the same request with a corrected
    // message.
    if (sent == ERROR_RPC_MALFORMED_REQUEST) return ERROR_RPC_MALFORMED_REQUEST;
    if (sent != ERROR_OK) {
        CloseConnection(false);
        return ERROR_RPC_WRITE_FAILED;
    }
    lastSendTime_ = Now();
    const InboundServiceInfo* service = inboundServices_.Find(serviceHash);
    // The service may have been unregistered since the request came in. The response has been sent
    // all the same; only the statistics hook is skipped.
    const MethodInfo* method = service ? service->Find(methodId) : nullptr;
    if (hooks_ && method) hooks_->inboundResponseSent.Fire(service, method, body.ByteSizeLong());
    // Removed only after a successful send. A second response with the same token finds no context
    // and gets ERROR_INVALID_ARGS.
    inbound_.Remove(token);
    return ERROR_OK;
}

bool Connection::GetReceivedMessage(google::protobuf::Message* message) {
    // An empty body may come as a null pointer; this gives the parser a valid address with length
    // 0. Such a message parses with its defaults, or fails if the type has required fields.
    static const uint8_t kNothing = 0;
    const uint8_t* data = transport_->GetBodyData();
    const size_t size = transport_->GetBodySize();
    if (!message || !message->ParseFromArray(data ? data : &kNothing, static_cast<int>(data ? size : 0))) {
        RPC_LOG(log::Level::kWarning, "rpc_message_decoder_failed", "GetReceivedMessage");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Closing

void Connection::CloseConnection(bool silent) {
    // Makes closing repeatable: a second call, also one made from a callback below, reports
    // nothing.
    if (state_ == CONNECTION_STATE_DISCONNECTED) return;
    // Marked for destruction and closed already: closed it stays, and marked.
    if (state_ == CONNECTION_STATE_PENDING_DESTROY && phase_ == FRAMETRANSPORT_STATE_DISCONNECTED) return;
    RPC_LOG_METHOD_FIRST("close_connection", "CloseConnection")
        .Field("connection_id", id_)
        .Field("transport_id", transport_->GetId())
        .Field("error", transport_->GetLastError());
    transport_->Disconnect();
    KeepDestroyMark(CONNECTION_STATE_DISCONNECTED);
    phase_ = FRAMETRANSPORT_STATE_DISCONNECTED;
    // The transport is shut and the state updated in either case; a silent close just tells
    // nobody, so no event, gate call or callback follows.
    if (silent) return;
    // Queued ahead of the connection event, so the handler sees these requests end before it hears
    // that the connection has.
    outbound_.Expire(kEndOfTime, [this](const Context& c) {
        OnOutboundContextTimeout(c, ERROR_NETWORK_MODULE_SOCKET_CLOSED);
    });
    if (gate_) gate_->OnClose(*this);
    events_.PushStatusEvent(id_, ERROR_NETWORK_MODULE_SOCKET_CLOSED);
    // Runs immediately, while the events above wait for the next Process. The callback must not
    // destroy the connection, because `messageHandler_` is read after it returns.
    if (onDisconnected_) onDisconnected_(id_, ERROR_NETWORK_MODULE_SOCKET_CLOSED);
    if (messageHandler_) messageHandler_->CallDisconnect(RPCStatus{ERROR_NETWORK_MODULE_SOCKET_CLOSED, {}});
}

}  // namespace hyv::rpc
