/*
 * Connects the typed authentication stubs to the application's callbacks. Requests go out through
 * Logon and GenerateAuthToken, and their responses return to the callback captured with each
 * request. Notifications take another path: RegisterServices attaches parsers to the connection's
 * message handler, the parsers call the On... methods, and those walk the callback lists. Both
 * paths depend on RegisterServices having run for the current connection, because it sets the id
 * that the requests use and attaches the parsers.
 */
#include "low/AuthenticationHandler.h"

#include <memory>
#include <utility>

#include "base/Text.h"
#include "low/LowLevelAPI.h"
#include "low/ServiceRegistration.h"
#include "low/ServiceStubs.h"
#include "low/pb/client/service_hashes.h"

namespace hyv {
namespace {

namespace auth = protocol::authentication::v2::client;

constexpr char kPlatform[] = "Wn64";

// An empty slot comes from adding an empty callback. Adding one to a list of two full slots makes
// a third, empty slot; CallEach skips it and the next real callback fills it instead of becoming a
// fourth entry. Slot order is also the order of calling.
template <typename Callback>
void AddToFirstEmptySlot(std::vector<Callback>& list, Callback callback) {
    for (Callback& slot : list) {
        if (!slot) {
            slot = std::move(callback);
            return;
        }
    }
    list.push_back(std::move(callback));
}

// The list is read afresh at every step, so a callback may add callbacks while it runs; those
// are called in the same pass. Each is called through a copy, which stays valid whatever the
// list does meanwhile.
template <typename Notif>
void CallEach(const std::vector<NotificationCallback<Notif>>& list, const std::string& clientId,
              const Notif& notification) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i]) continue;
        NotificationCallback<Notif> callback = list[i];
        callback(clientId, notification);
    }
}

// The parser keeps a plain pointer to self, so the AuthenticationHandler must stay alive as long
// as the message handler can still dispatch to it. The method id has to match the Notif type,
// since nothing here checks one against the other.
template <typename Notif, typename Member>
void AddListenerParser(MessageHandler& messageHandler, rpc::IConnectionManager* manager, uint32_t methodId,
                       AuthenticationHandler* self, Member member) {
    AddNotificationParser<Notif>(
        messageHandler, manager, protocol::kAuthenticationListenerHash, methodId,
        [self, member](const std::string& clientId, const Notif& n) { (self->*member)(clientId, n); });
}

}  // namespace

void AuthenticationHandler::AddLogonQueueUpdateCallback(
    NotificationCallback<LogonQueueUpdateNotification> callback) {
    AddToFirstEmptySlot(logonQueueUpdateCallbacks_, std::move(callback));
}

void AuthenticationHandler::AddLogonCompleteCallback(
    NotificationCallback<LogonCompleteNotification> callback) {
    AddToFirstEmptySlot(logonCompleteCallbacks_, std::move(callback));
}

void AuthenticationHandler::AddExternalChallengeCallback(
    NotificationCallback<ExternalChallengeNotification> callback) {
    AddToFirstEmptySlot(externalChallengeCallbacks_, std::move(callback));
}

void AuthenticationHandler::RegisterServices(rpc::ConnectionId connectionId) {
    // The id is stored before the early return below, so requests use the new connection even when
    // no message handler is found.
    connectionId_ = connectionId;
    RegisterAuthenticationServiceOutbound(connectionId);
    RegisterAuthenticationListenerInbound(connectionId);
    rpc::IConnectionManager* manager = low::GetConnectionManager();
    // ConnectionHandler::Connect attaches the message handler before it announces a new id, so a
    // call made from that announcement finds it. Without one, the service registrations above
    // remain and only the parsers are left out.
    MessageHandler* messageHandler = FindMessageHandler(manager, connectionId);
    if (messageHandler == nullptr) return;
    // OnLogonQueueEnd (3) gets no parser.
    AddListenerParser<LogonCompleteNotification>(*messageHandler, manager, 1, this,
                                                 &AuthenticationHandler::OnLogonComplete);
    AddListenerParser<LogonQueueUpdateNotification>(*messageHandler, manager, 2, this,
                                                    &AuthenticationHandler::OnLogonQueueUpdate);
    AddListenerParser<ExternalChallengeNotification>(*messageHandler, manager, 4, this,
                                                     &AuthenticationHandler::OnExternalChallenge);
}

auth::LogonRequest AuthenticationHandler::BuildLogonRequest(const LogonParams& params) {
    auth::LogonRequest request;
    request.set_title_id(StringToFourCC(params.title));
    request.set_platform(kPlatform);
    request.set_locale(params.locale);
    request.set_application_version(params.applicationVersion);
    auth::LogonOptions* options = request.mutable_logon_options();
    options->set_auth_platform(params.authPlatform);
    // An empty token is left out of the options altogether, while the other parameters are set
    // even when they are empty.
    if (!params.authToken.empty()) options->set_auth_token(params.authToken);
    return request;
}

void AuthenticationHandler::Logon(const LogonParams& params, LogonDone done, const std::string& clientId) {
    // The lambda captures done but not this, so answering does not need the AuthenticationHandler.
    // An empty done is allowed and drops the result.
    SendLogon(connectionId_, clientId, BuildLogonRequest(params),
              [done = std::move(done)](const RPCStatus& status) {
                  // The reason text stays here.
                  if (done) done(StatusResult{status.code, std::string()});
              });
}

void AuthenticationHandler::GenerateAuthToken(const std::string& clientId, uint32_t titleCode,
                                              AuthTokenCallback callback) {
    // The title code arrives here as a finished number, whereas BuildLogonRequest converts it from
    // text.
    auth::GenerateAuthTokenRequest request;
    request.set_title_id(titleCode);
    SendGenerateAuthToken(connectionId_, clientId, request,
                          [callback = std::move(callback)](const RPCStatus& status,
                                                           const auth::GenerateAuthTokenResponse& response) {
                              if (callback) callback(status, response.auth_token());
                          });
}

void AuthenticationHandler::OnLogonComplete(const std::string& clientId,
                                            const LogonCompleteNotification& notification) {
    // The record is replaced before the callbacks run, so a callback that calls GetLogonRecord
    // sees the new one. A failed logon leaves the previous record in place, and the callbacks
    // still receive the notification with its error code.
    if (notification.error_code() == 0) logonRecord_ = notification.record();
    CallEach(logonCompleteCallbacks_, clientId, notification);
}

// Nothing is remembered from a queue update, so a callback added after the pass has ended learns
// the queue state only from the next notification.
void AuthenticationHandler::OnLogonQueueUpdate(const std::string& clientId,
                                               const LogonQueueUpdateNotification& notification) {
    CallEach(logonQueueUpdateCallbacks_, clientId, notification);
}

void AuthenticationHandler::OnExternalChallenge(const std::string& clientId,
                                                const ExternalChallengeNotification& notification) {
    CallEach(externalChallengeCallbacks_, clientId, notification);
}

}  // namespace hyv
