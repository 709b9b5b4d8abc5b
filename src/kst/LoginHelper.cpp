/*
 * Runs one sign-on at a time and keeps the auth token for later ones. Login stores the request in
 * pending_, and SsoLoginInternal gathers the parameters and sends the logon. The result comes back
 * through the logon response or through notifications, which set state_ and then call FinishLogin.
 * A lost connection drops the pending request instead. Once logged in, GenerateAuthToken can fetch
 * a token that the next SsoLoginInternal prefers to the launcher's.
 */
#include "kst/LoginHelper.h"

#include <string>
#include <utility>

#include "base/Text.h"
#include "hyv/low/pb/client/api/client/v2/authentication_listener.pb.h"
#include "kst/LogChannels.h"
#include "kst/LogSetup.h"
#include "kst/QuenlarInterface.h"
#include "low/AuthenticationHandler.h"
#include "low/ConnectionHandler.h"
#include "low/RegistryReader.h"

namespace kst {
namespace {

using jvo::log::kError;
using jvo::log::kInfo;
namespace auth = hyv::protocol::authentication::v2::client;

}  // namespace

// The callbacks capture this, so the helper must stay alive and at the same address for as long as
// the handler can call them.
LoginHelper::LoginHelper(QuenlarInterface& owner) : owner_(&owner) {
    hyv::AuthenticationHandler& handler = owner_->GetAuthenticationHandler();
    handler.AddLogonCompleteCallback(
        [this](const std::string& ciid, const auth::LogonCompleteNotification& n) { OnLogonComplete(ciid, n); });
    handler.AddLogonQueueUpdateCallback(
        [this](const std::string& ciid, const auth::LogonQueueUpdateNotification& n) { OnLogonQueueUpdate(ciid, n); });
    handler.AddExternalChallengeCallback([this](const std::string& ciid, const auth::ExternalChallengeNotification& n) {
        OnExternalChallenge(ciid, n);
    });
}

LoginHelper::~LoginHelper() = default;

void LoginHelper::RegisterServices(uint32_t connectionId) {
    owner_->GetAuthenticationHandler().RegisterServices(connectionId);
}

void LoginHelper::Login(LoginCompletion completion) {
    // The refused call gets its answer directly, and neither state_ nor the request under way is
    // touched.
    if (pending_) {
        if (completion) completion({hyv::ERROR_IN_PROGRESS, "Request already inflight for Login!"}, LoginState::InProgress);
        return;
    }
    state_ = LoginState::None;
    // The request is stored before the work starts, because a failed registry read calls
    // FinishLogin before SsoLoginInternal returns, and that needs pending_ to be set.
    pending_ = std::make_unique<PendingLogin>();
    pending_->completion = std::move(completion);
    SsoLoginInternal();
}

// A value that does not exist is no error: it comes back empty with status 0, and the logon is
// sent with an empty field. Another reader error is returned in status, with the value cleared so
// that no partial text is used. For program id ABCD the key ends in "Launch Options\ABCD".
LoginHelper::LaunchOption LoginHelper::ReadLaunchOption(const char* valueName, bool isProtected) const {
    const std::string key = std::string(kLaunchOptionsKeyPrefix) + owner_->Options().program_id;
    LaunchOption option;
    const uint32_t status = hyv::ReadRegistryValue(key.c_str(), valueName, option.value, isProtected);
    if (status == hyv::ERROR_REGISTRY_NOT_FOUND) {
        option.value.clear();
    } else if (status != 0) {
        option.status = status;
        option.value.clear();
    }
    return option;
}

// Runs for the first attempt and again for each retry, so the launch options are read anew each
// time. It takes no completion of its own, since that waits in pending_.
void LoginHelper::SsoLoginInternal() {
    hyv::LogonParams params;
    params.title = owner_->Options().program_id;
    params.applicationVersion = owner_->Options().program_version;

    LaunchOption locale = ReadLaunchOption("LOCALE", false);
    if (locale.status != 0) {
        // The state is set before FinishLogin because FinishLogin passes it on to the completion.
        state_ = LoginState::Failed;
        FinishLogin({locale.status, "Failed to read registry for SSO locale"});
        return;
    }
    params.locale = std::move(locale.value);

    if (!authToken_.empty()) {
        // Copied, not moved: a retry or a later sign-on needs the token again.
        params.authToken = authToken_;
    } else {
        LaunchOption token = ReadLaunchOption("WEB_TOKEN", true);
        if (token.status != 0) {
            state_ = LoginState::Failed;
            FinishLogin({token.status, "Failed to read registry for SSO token"});
            return;
        }
        params.authToken = std::move(token.value);
    }

    owner_->GetAuthenticationHandler().Logon(
        params, [this](const hyv::StatusResult& status) { OnLogonResponse(status); },
        owner_->GetConnectionHandler().GetClientInstanceId());
    state_ = LoginState::InProgress;
}

void LoginHelper::OnLogonResponse(const hyv::StatusResult& status) {
    // A success only acknowledges the request; the outcome arrives as a
    // notification.
    if (status.code == 0) return;
    JVO_LOG(kLoginHelperChannel, kError) << "AuthenticationService.Logon failed: " << status;
    state_ = LoginState::Failed;
    FinishLogin(status);
}

void LoginHelper::OnLogonComplete(const std::string& ciid, const auth::LogonCompleteNotification& n) {
    state_ = LoginState::LoggedIn;
    JVO_LOG(kLoginHelperChannel, kInfo) << "Login complete ciid=" << Loggable(ciid);
    FinishLogin({n.error_code(), {}});
}

// Waiting in the queue only leaves a log line. The request stays pending and the state unchanged
// until another notification or a failed response ends it.
void LoginHelper::OnLogonQueueUpdate(const std::string& ciid, const auth::LogonQueueUpdateNotification& n) {
    JVO_LOG(kLoginHelperChannel, kInfo) << "Login queue update ciid=" << Loggable(ciid)
                                        << " position=" << n.state().position();
}

void LoginHelper::OnExternalChallenge(const std::string& ciid, const auth::ExternalChallengeNotification& n) {
    JVO_LOG(kLoginHelperChannel, kInfo) << "Login external challenge ciid=" << Loggable(ciid)
                                        << " payload_type=" << Loggable(n.payload_type());
    // The challenge is not answered here; the sign-on ends as denied, and this state lets the
    // caller tell that apart from a failed logon.
    state_ = LoginState::ExternalChallenge;
    FinishLogin({hyv::ERROR_DENIED, "External challenge"});
}

// Common end of a sign-on. The lambda is the retry step and repeats the whole attempt, not just
// the send. Callers must have set state_ already, as it is handed over here together with the
// status.
void LoginHelper::FinishLogin(const hyv::StatusResult& status) {
    CompletePending(pending_, status, kLoginHelperChannel, "Timeout encountered for Login. Retrying...",
                    [this] { SsoLoginInternal(); }, state_);
}

void LoginHelper::OnDisconnected(const hyv::StatusResult&) {
    if (!pending_) return;
    state_ = LoginState::None;
    JVO_LOG(kLoginHelperChannel, kError) << "Disconnected in the middle of a login request";
    // The completion is destroyed without being called, so whoever waits for it must learn of the
    // loss from the disconnect itself. With pending_ empty, Login accepts a new request on the
    // next connection.
    pending_.reset();
}

void LoginHelper::GenerateAuthToken() {
    // The request is made for the signed-in session, so in another state nothing is sent and the
    // stored token stays as it is.
    if (state_ != LoginState::LoggedIn) {
        JVO_LOG(kLoginHelperChannel, kError) << "Attempt to GenerateAuthToken without being logged in";
        return;
    }
    owner_->GetAuthenticationHandler().GenerateAuthToken(
        owner_->GetConnectionHandler().GetClientInstanceId(), hyv::StringToFourCC(owner_->Options().program_id),
        [this](const hyv::RPCStatus& status, const std::string& token) { OnGenerateAuthTokenResponse(status, token); });
}

void LoginHelper::OnGenerateAuthTokenResponse(const hyv::RPCStatus& status, const std::string& token) {
    // Only the service's answer changes the token: a new token replaces it,
    // and a failure the service answered clears it (whatever its code), so
    // that the next sign-on reads the launcher's web token again. A refresh
    // the service never answered (refused or failed by the SDK itself, lost
    // with the connection, timed out) leaves the token as it was: it is still
    // the newest the service gave, and the next session asks for a fresh one
    // at once. The status code cannot tell the two apart; the SDK says
    // whether a reply arrived.
    if (!status.replyReceived) return;
    authToken_ = token;
}

}  // namespace kst
