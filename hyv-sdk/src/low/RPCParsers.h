#pragma once

// The typed glue over the RPC engine's untyped frames: the parser of the response to one outgoing
// request, the parser of one inbound one-way notification method, and the core of the typed
// client stubs. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/Log.h"
#include "base/Status.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/MessageHandler.h"
#include "low/rpc/ConnectionManager.h"
#include "low/rpc/RPCTypes.h"

namespace hyv {

namespace detail {
template <typename Resp>
struct ResponseCallbackOf {
    using type = std::function<void(const RPCStatus&, const Resp&)>;
};
template <>
struct ResponseCallbackOf<protocol::NoData> {
    using type = std::function<void(const RPCStatus&)>;
};
}  // namespace detail

// What a stub's caller is called back with: the status, and the response unless it is NoData.
template <typename Resp>
using RPCResponseCallback = typename detail::ResponseCallbackOf<Resp>::type;

// What a notification's receiver is called with: the header's client id (empty when absent) and
// the notification.
template <typename Notif>
using NotificationCallback = std::function<void(const std::string& clientId, const Notif&)>;

// The parser of the response to one outgoing request.
template <typename Resp>
class OutboundBidirectionalParser final : public ParseInterface {
public:
    // Decodes the body of the frame being delivered into a response.
    using Decoder = std::function<bool(rpc::ReceivedMessageHandle*, Resp*)>;

    OutboundBidirectionalParser(RPCResponseCallback<Resp> callback, Decoder decoder)
        : callback_(std::move(callback)), decoder_(std::move(decoder)) {}

    void Parse(const rpc::GlobalHandlerParams& params) override {
        const protocol::Header* header = params.header;
        const uint32_t status = header != nullptr ? header->status() : ERROR_INTERNAL;
        // Only a received frame comes with a message handle; a status event never does.
        const bool replyReceived = params.messageHandle != nullptr;
        Resp response;
        if (status == ERROR_OK && decoder_) {
            // A success without a body to decode (a status event) is no success either.
            if (!replyReceived || !decoder_(params.messageHandle, &response)) {
                Call(RPCStatus{ERROR_RPC_MALFORMED_RESPONSE, std::string(), replyReceived}, Resp());
                return;
            }
        }
        std::string reason =
            header != nullptr && header->has_error_reason() ? header->error_reason() : std::string();
        Call(RPCStatus{status, std::move(reason), replyReceived}, response);
    }

private:
    void Call(const RPCStatus& status, const Resp& response) {
        if (!callback_) return;
        if constexpr (std::is_same_v<Resp, protocol::NoData>) {
            (void)response;
            callback_(status);
        } else {
            callback_(status, response);
        }
    }

    RPCResponseCallback<Resp> callback_;
    Decoder decoder_;
};

// The parser of one inbound, one-way notification method.
template <typename Notif>
class InboundUnidirectionalWithClientIdParser final : public ParseInterface {
public:
    InboundUnidirectionalWithClientIdParser(rpc::IConnectionManager* manager, uint32_t serviceHash,
                                            uint32_t methodId, NotificationCallback<Notif> callback)
        : manager_(manager), serviceHash_(serviceHash), methodId_(methodId), callback_(std::move(callback)) {}

    void Parse(const rpc::GlobalHandlerParams& params) override {
        Notif notification;
        // A body that does not decode is dropped: a half-filled notification would read as
        // defaults (a status 0, a false success) to its receiver.
        if (manager_ == nullptr || params.messageHandle == nullptr ||
            !manager_->GetReceivedMessage(serviceHash_, methodId_, params.connectionId, params.messageHandle,
                                          &notification)) {
            HYV_LOG(log::GetDefaultChannel(), log::Level::kWarning)
                .Field("event", "notification_not_decoded")
                .Field("service_hash", serviceHash_)
                .Field("method_id", methodId_)
                .Field("connection_id", params.connectionId);
            return;
        }
        const std::string clientId = params.header != nullptr && params.header->has_client_id()
                                         ? params.header->client_id()
                                         : std::string();
        if (callback_) callback_(clientId, notification);
    }

private:
    rpc::IConnectionManager* manager_;
    uint32_t serviceHash_;
    uint32_t methodId_;
    NotificationCallback<Notif> callback_;
};

// The message handler of a connection: null when there is no such connection or it has none.
inline MessageHandler* FindMessageHandler(rpc::IConnectionManager* manager, rpc::ConnectionId connectionId) {
    rpc::IConnection* connection = manager != nullptr ? manager->GetConnection(connectionId) : nullptr;
    return connection != nullptr ? connection->GetMessageHandler() : nullptr;
}

// Installs the parser of one listener method (a one-way method with the client id) under its
// inbound key, replacing any parser already there.
template <typename Notif>
void AddNotificationParser(MessageHandler& messageHandler, rpc::IConnectionManager* manager, uint32_t serviceHash,
                           uint32_t methodId, NotificationCallback<Notif> callback) {
    messageHandler.AddInboundParser(rpc::MakeMethodKey(serviceHash, true, true, methodId),
                                    std::make_unique<InboundUnidirectionalWithClientIdParser<Notif>>(
                                        manager, serviceHash, methodId, std::move(callback)));
}

// The typed stub: checks the connection, stores the response parser under a fresh API token and
// hands the request to the engine. The early failures (3027 no such connection, 1900 no message
// handler, 3021 not connected) call back before it returns, send nothing and use no token; every
// other outcome comes from a later processing step.
template <typename Resp, typename Req>
void SendTypedRequest(rpc::IConnectionManager* manager, uint32_t serviceHash, uint32_t methodId,
                      rpc::ConnectionId connectionId, const std::string& clientId, const Req& request,
                      RPCResponseCallback<Resp> callback) {
    auto fail = [&callback](uint32_t code) {
        if (!callback) return;
        if constexpr (std::is_same_v<Resp, protocol::NoData>) {
            callback(RPCStatus{code, std::string()});
        } else {
            callback(RPCStatus{code, std::string()}, Resp());
        }
    };
    rpc::IConnection* connection = manager != nullptr ? manager->GetConnection(connectionId) : nullptr;
    if (connection == nullptr) return fail(ERROR_RPC_INVALID_CONNECTION_ID);
    MessageHandler* messageHandler = connection->GetMessageHandler();
    if (messageHandler == nullptr) return fail(ERROR_SDK_MESSAGE_HANDLER_NOT_FOUND);
    if (!connection->IsConnected()) return fail(ERROR_RPC_NOT_READY);

    typename OutboundBidirectionalParser<Resp>::Decoder decoder;
    if constexpr (!std::is_same_v<Resp, protocol::NoData>) {
        decoder = [manager, connectionId, serviceHash, methodId](rpc::ReceivedMessageHandle* handle,
                                                                 Resp* out) {
            return manager->GetReceivedMessage(serviceHash, methodId, connectionId, handle, out);
        };
    }
    const uint32_t token = messageHandler->AddOutboundParser(
        std::make_unique<OutboundBidirectionalParser<Resp>>(std::move(callback), std::move(decoder)));
    protocol::Header header;
    header.set_token(token);
    if (!clientId.empty()) header.set_client_id(clientId);
    manager->SendRequest(serviceHash, methodId, connectionId, header, request);
}

}  // namespace hyv
