/*
 * Runs one session creation at a time and logs the other session notifications. CreateSession
 * stores a record and sends it; a failed response or the session-created notification then leads
 * to FinishCreateSession, which resends, or completes the record and announces the new session.
 * pending_ is the only request state, and a null pending_ means that late answers have nothing to
 * complete. RegisterServices has to run for a connection before its notifications can reach this
 * object.
 */
#include "kst/SessionHandler.h"

#include <utility>

#include "hyv/low/pb/client/api/client/v2/session_listener.pb.h"
#include "hyv/low/pb/client/api/client/v2/session_service.pb.h"
#include "hyv/low/pb/client/api/server/v2/session_listener.pb.h"
#include "kst/LogChannels.h"
#include "kst/LogSetup.h"
#include "kst/QuenlarInterface.h"
#include "low/ConnectionHandler.h"
#include "low/LowLevelAPI.h"
#include "low/RPCParsers.h"
#include "low/ServiceRegistration.h"
#include "low/ServiceStubs.h"
#include "low/pb/client/service_hashes.h"

namespace kst {
namespace {

using jvo::log::kDebug;
using jvo::log::kError;
namespace client = hyv::protocol::session::v2::client;
namespace server = hyv::protocol::session::v2::server;
namespace pb = hyv::protocol;

}  // namespace

SessionHandler::SessionHandler(QuenlarInterface& owner) : owner_(owner) {}

SessionHandler::~SessionHandler() = default;

void SessionHandler::RegisterServices(uint32_t connectionId) {
    hyv::RegisterSessionServiceOutbound(connectionId);
    hyv::RegisterSessionListenerInbound(connectionId);
    hyv::RegisterServerSessionListenerInbound(connectionId);

    hyv::rpc::IConnectionManager* manager = hyv::low::GetConnectionManager();
    hyv::MessageHandler* handler = hyv::FindMessageHandler(manager, connectionId);
    // Without a message handler for this connection there is nothing to attach the parsers to, so
    // only the service registrations above are made.
    if (handler == nullptr) return;
    using hyv::AddNotificationParser;
    // A notification is picked by listener hash and method number together: number 2 appears twice
    // below, for destroyed on the client listener and for updated on the server listener. The
    // callbacks capture this object, so it must outlive the connection; QuenlarInterface ensures
    // that by declaring its handlers before its connection handler.
    AddNotificationParser<client::SessionCreatedNotification>(
        *handler, manager, pb::kSessionListenerHash, 1,
        [this](const std::string& ciid, const client::SessionCreatedNotification& n) { OnSessionCreated(ciid, n); });
    AddNotificationParser<client::SessionDestroyedNotification>(
        *handler, manager, pb::kSessionListenerHash, 2,
        [this](const std::string& ciid, const client::SessionDestroyedNotification& n) { OnSessionDestroyed(ciid, n); });
    AddNotificationParser<server::SessionUpdatedNotification>(
        *handler, manager, pb::kServerSessionListenerHash, 2,
        [this](const std::string& ciid, const server::SessionUpdatedNotification& n) { OnSessionUpdated(ciid, n); });
    AddNotificationParser<client::SessionQueueUpdatedNotification>(
        *handler, manager, pb::kSessionListenerHash, 5,
        [this](const std::string& ciid, const client::SessionQueueUpdatedNotification& n) {
            OnSessionQueueUpdated(ciid, n);
        });
    AddNotificationParser<client::SessionQueueEndNotification>(
        *handler, manager, pb::kSessionListenerHash, 6,
        [this](const std::string& ciid, const client::SessionQueueEndNotification& n) { OnSessionQueueEnd(ciid, n); });
}

void SessionHandler::CreateSession(const hyv::protocol::account::v2::GameAccountHandle& gameAccount,
                                   StatusCompletion completion) {
    // A second request is refused at once through its own completion, and the one in flight is
    // left untouched.
    if (pending_) {
        if (completion) completion({hyv::ERROR_IN_PROGRESS, "Request already inflight for CreateSession!"});
        return;
    }
    // The record keeps its own copy of the account, because a retry builds the request again after
    // the caller's arguments may be gone.
    pending_ = std::make_unique<PendingCreateSession>();
    pending_->gameAccount = gameAccount;
    pending_->completion = std::move(completion);
    CreateSessionInternal();
}

// Needs a pending record. It serves both the first send and the retry, and reads the connection's
// ids anew each time.
void SessionHandler::CreateSessionInternal() {
    client::CreateSessionRequest request;
    *request.mutable_game_account() = pending_->gameAccount;
    const hyv::ConnectionHandler& connection = owner_.GetConnectionHandler();
    hyv::SendCreateSession(connection.GetConnectionId(), connection.GetClientInstanceId(), request,
                           [this](const hyv::RPCStatus& status, const client::CreateSessionResponse& response) {
                               OnCreateSessionResponse(status, response);
                           });
}

void SessionHandler::OnCreateSessionResponse(const hyv::RPCStatus& status, const client::CreateSessionResponse&) {
    // Suppose the response is a time-out (3006): the first one sends the request again and keeps
    // the record, while a second one reaches the caller as the failure.
    JVO_LOG(kSessionHandlerChannel, kDebug) << "CreateSessionRequest response rpcStatus=" << status.code
                                            << " reason=" << Loggable(status.message);
    // Success leaves the request pending: it is done when the session-created
    // notification arrives.
    if (status.code != 0) FinishCreateSession({status.code, status.message});
}

// The notification carries its own status, so a creation can still fail here after a response with
// code 0.
void SessionHandler::OnSessionCreated(const std::string&, const client::SessionCreatedNotification& n) {
    JVO_LOG(kSessionHandlerChannel, kDebug) << "OnSessionCreated triggered";
    FinishCreateSession({n.status(), {}});
}

void SessionHandler::FinishCreateSession(const hyv::StatusResult& status) {
    // CompletePending returns false both when it completed a request and when none was pending.
    // Without this check, a created notification with status 0 and no request waiting would fire
    // sessionCreated.
    if (!pending_) return;
    const bool resent = CompletePending(pending_, status, kSessionHandlerChannel,
                                        "Timeout encountered for CreateSession. Retrying...",
                                        [this] { CreateSessionInternal(); });
    // The caller's completion has already run by now, so it comes before the listeners of
    // sessionCreated, among them the one that starts the token refresh.
    if (!resent && status.code == 0) sessionCreated.Fire();
}

void SessionHandler::OnSessionUpdated(const std::string&, const server::SessionUpdatedNotification&) {
    JVO_LOG(kSessionHandlerChannel, kDebug) << "OnSessionUpdated triggered";
    // An update while a creation is pending is logged as an error, but it neither completes nor
    // cancels the request.
    if (pending_) {
        JVO_LOG(kSessionHandlerChannel, kError) << "OnSessionUpdated during CreateSession?";
    }
}

void SessionHandler::OnSessionDestroyed(const std::string&, const client::SessionDestroyedNotification&) {
    // A destroyed session is neither created again nor the end of the run.
    JVO_LOG(kSessionHandlerChannel, kDebug) << "OnSessionDestroyed triggered";
}

// Waiting in the queue leaves the request pending; the position and times are only logged.
void SessionHandler::OnSessionQueueUpdated(const std::string&, const client::SessionQueueUpdatedNotification& n) {
    JVO_LOG(kSessionHandlerChannel, kDebug) << "OnSessionQueueUpdated triggered position=" << n.position()
                                            << " avg_creation_time_ms=" << n.avg_creation_time_ms()
                                            << " queued_time_ms=" << n.queued_time_ms();
}

// The end of the queue does not complete the request either: that is left to the session-created
// notification.
void SessionHandler::OnSessionQueueEnd(const std::string&, const client::SessionQueueEndNotification&) {
    JVO_LOG(kSessionHandlerChannel, kDebug) << "OnSessionQueueEnd triggered";
}

void SessionHandler::OnDisconnected(const hyv::StatusResult&) {
    if (!pending_) return;
    JVO_LOG(kSessionHandlerChannel, kError) << "Disconnected in the middle of a create session request";
    // The record goes without its completion being called; the loss is announced by
    // QuenlarInterface's disconnected event. Clearing it lets CreateSession be accepted again on
    // the next connection.
    pending_.reset();
}

}  // namespace kst
