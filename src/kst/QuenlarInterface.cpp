/*
 * Brings the SDK up and down, and drives one connection from Idle to LoggedIn. Connect leaves a
 * record that the connection handler's callbacks later complete or drop; Login and CreateSession
 * hand their work to the service handlers, and a created session starts the token refresh. state_
 * gates the steps: Connect needs Idle and Login needs Connected, while CreateSession instead needs
 * a game account in the logon record. A lost connection puts the state back to Idle, from where
 * Connect may be called again.
 */
#include "kst/QuenlarInterface.h"

#include <utility>

#include "base/Options.h"
#include "kst/Kestrane.h"
#include "kst/LogChannels.h"
#include "kst/LogSetup.h"
#include "kst/PresenceHandler.h"
#include "low/LowLevelAPI.h"
#include "ssl/SSLModule.h"
#include "url/CURLTransferrer.h"

namespace kst {
namespace {

using jvo::log::kError;
using jvo::log::kInfo;
using jvo::log::kWarning;

// Joins the module's two teardown calls in one plain function, so that it fits the tlsShutdown
// step and serves ShutdownSdk as well.
void ShutdownTlsModule() {
    hyv::ssl::Module::Shutdown();
    hyv::ssl::Module::DeleteRegistry();
}

}  // namespace

SdkStartSteps DefaultSdkStartSteps() {
    return {hyv::low::Initialize, hyv::low::Shutdown, hyv::ssl::Initialize, ShutdownTlsModule};
}

void QuenlarInterface::OnHyvLog(hyv::log::Level level, const std::string& text) { LogHyvRecord(level, text); }

bool QuenlarInterface::Initialize() { return Initialize(DefaultSdkStartSteps()); }

bool QuenlarInterface::Initialize(const SdkStartSteps& steps) {
    JVO_LOG(kQuenlarInterfaceChannel, kInfo) << "QuenlarInterface::Initialize";
    {
        hyv::low::InitializeOptions options;
        options.logFunction = OnHyvLog;
        options.meteringLevel = 1;
        // An answer other than 1 means this call made no new process-wide state, so there is
        // nothing of its own to undo and lowShutdown is not called.
        if (steps.lowInitialize(options) != 1) {
            JVO_LOG(kQuenlarInterfaceChannel, kError) << "low_init_failed.";
            return false;
        }
    }
    if (steps.tlsInitialize() != 0) {
        JVO_LOG(kQuenlarInterfaceChannel, kError) << "ssl_init_failed.";
        steps.lowShutdown();
        return false;
    }
    // A transferrer that already exists counts as a failure. It is left in place, and only the two
    // steps taken above are undone, the later one first.
    if (hyv::url::g_transferrer) {
        JVO_LOG(kQuenlarInterfaceChannel, kError) << "url_init_failed.";
        steps.tlsShutdown();
        steps.lowShutdown();
        return false;
    }
    hyv::url::g_transferrer = std::make_unique<hyv::url::CURLTransferrer>();
    hyv::url::g_transferrer->Initialize();
    return true;
}

void QuenlarInterface::ShutdownSdk() {
    if (hyv::url::g_transferrer) {
        hyv::url::g_transferrer->Shutdown();
        hyv::url::g_transferrer.reset();
    }
    if (hyv::ssl::Module::IsInitialized()) ShutdownTlsModule();
    hyv::low::Shutdown();
}

QuenlarInterface::QuenlarInterface(Kestrane* owner, const QnrtInterfaceOptions& options, Clock& clock)
    : meteringHandler_(std::make_unique<hyv::MeteringHandler>()),
      authenticationHandler_(std::make_unique<hyv::AuthenticationHandler>()),
      options_(options),
      connectionHandler_(meteringHandler_.get()),
      owner_(owner),
      clock_(&clock) {
    // The map is ordered by id, so each loop over the handlers reaches login (1), then presence
    // (2), then session (3). The handlers must be in place before GetSessionHandler is used at the
    // end of this constructor.
    serviceHandlers_[kLoginHelperId] = std::make_unique<LoginHelper>(*this);
    serviceHandlers_[kPresenceHandlerId] = std::make_unique<PresenceHandler>(this);
    serviceHandlers_[kSessionHandlerId] = std::make_unique<SessionHandler>(*this);
    connectionHandler_.SetOnConnectionCreated([this](uint32_t id) { OnConnectionCreated(id); });
    connectionHandler_.SetOnReady([this](uint32_t id) { OnConnected(id); });
    connectionHandler_.SetOnDisconnected(
        [this](uint32_t id, const hyv::StatusResult& status) { OnDisconnected(id, status); });
    eventTokens_ += GetSessionHandler()->sessionCreated.Register([this] { OnSessionCreatedSuccess(); });
}

// Members go in reverse order of declaration: the event tokens, the pending
// connect (its completion is not called), the auth-token timer, then the
// connection handler, which tears its connection down while the handlers it
// reports to still exist.
QuenlarInterface::~QuenlarInterface() = default;

// The cast is unchecked: it relies on the constructor having stored a LoginHelper under this id.
LoginHelper* QuenlarInterface::GetLoginHelper() const {
    return static_cast<LoginHelper*>(GetServiceHandler(kLoginHelperId));
}

SessionHandler* QuenlarInterface::GetSessionHandler() const {
    return static_cast<SessionHandler*>(GetServiceHandler(kSessionHandlerId));
}

ServiceHandler* QuenlarInterface::GetServiceHandler(uint32_t id) const {
    const auto it = serviceHandlers_.find(id);
    return it == serviceHandlers_.end() ? nullptr : it->second.get();
}

// A refused request calls its completion before Connect returns; an accepted one keeps it in the
// record until the connection is ready or fails to start.
void QuenlarInterface::Connect(const std::string& host, uint16_t port, StatusCompletion completion) {
    if (state_ != ConnectionState::Idle) {
        if (completion) completion({hyv::ERROR_DENIED, "Request to connect and not in an IDLE state"});
        return;
    }
    if (pendingConnect_) {
        if (completion) completion({hyv::ERROR_IN_PROGRESS, "Request already inflight for Connect!"});
        return;
    }
    pendingConnect_ = std::make_unique<PendingConnect>();
    pendingConnect_->host = host;
    pendingConnect_->port = port;
    pendingConnect_->completion = std::move(completion);
    DoConnect();
}

void QuenlarInterface::DoConnect() {
    // Port 0 stands for the default, so a record with port 0 connects to 1119.
    const uint16_t port = pendingConnect_->port != 0 ? pendingConnect_->port : kDefaultPort;
    JVO_LOG(kQuenlarInterfaceChannel, kInfo) << "Connecting to server. address=" << Loggable(pendingConnect_->host)
                                             << " port=" << port;
    // Connecting is set before the call: a connect that fails inside it has
    // already reported the loss (back to Idle), and that must win.
    state_ = ConnectionState::Connecting;
    // The host is copied because a loss reported inside Connect makes OnDisconnected delete the
    // record, and a reference into it would then dangle.
    const std::string host = pendingConnect_->host;
    if (!connectionHandler_.Connect(host, port, 1)) {
        state_ = ConnectionState::Idle;
        // If the loss was already reported from inside the call, the record is gone and this does
        // nothing.
        OnConnectResult({hyv::ERROR_INTERNAL, {}});
    }
}

void QuenlarInterface::OnConnectResult(const hyv::StatusResult& status) {
    CompletePending(pendingConnect_, status, kQuenlarInterfaceChannel, "Timeout encountered for Connect. Retrying...",
                    [this] { DoConnect(); });
}

void QuenlarInterface::OnConnectionCreated(uint32_t connectionId) {
    for (auto& [id, handler] : serviceHandlers_) handler->RegisterServices(connectionId);
}

// The state changes first, so listeners and handlers already see Connected. The caller's
// completion runs last, after every handler has been told, and can therefore call Login directly.
void QuenlarInterface::OnConnected(uint32_t) {
    state_ = ConnectionState::Connected;
    connected.Fire();
    for (auto& [id, handler] : serviceHandlers_) handler->OnConnected();
    OnConnectResult({hyv::ERROR_OK, {}});
}

void QuenlarInterface::OnDisconnected(uint32_t, const hyv::StatusResult& status) {
    state_ = ConnectionState::Idle;
    authenticationHandler_->SetConnectionId(0);
    authenticationHandler_->ClearLogonRecord();
    for (auto& [id, handler] : serviceHandlers_) handler->OnDisconnected(status);
    // The record is dropped without calling its completion. This comes before the event, so a
    // listener that calls Connect again finds the state Idle and no request pending.
    pendingConnect_.reset();
    disconnected.Fire(status);
}

void QuenlarInterface::Login(LoginCompletion completion) {
    if (state_ != ConnectionState::Connected) {
        if (completion) completion({hyv::ERROR_DENIED, "Request to login and not in a CONNECTED state"}, LoginState::Failed);
        return;
    }
    // Set before the helper starts, so a second Login during the first is refused with
    // ERROR_DENIED.
    state_ = ConnectionState::LoggingIn;
    GetLoginHelper()->Login([this, completion = std::move(completion)](const hyv::StatusResult& status,
                                                                         LoginState loginState) {
        // Both conditions must hold: status code 0 with any other login state still returns to
        // Connected, from where Login may be tried again. The state is settled before the caller's
        // completion reads it.
        state_ = (status.code == 0 && loginState == LoginState::LoggedIn) ? ConnectionState::LoggedIn
                                                                          : ConnectionState::Connected;
        if (completion) completion(status, loginState);
    });
}

void QuenlarInterface::CreateSession(StatusCompletion completion) {
    const auto& accounts = authenticationHandler_->GetLogonRecord().game_account();
    if (accounts.empty()) {
        if (completion) completion({hyv::ERROR_NO_GAME_ACCOUNT, "No game account found on Quenlar account!"});
        return;
    }
    // Several accounts are not an error: the warning is logged and the first account is used.
    if (accounts.size() > 1) {
        JVO_LOG(kQuenlarInterfaceChannel, kWarning) << "Unexpected multiple game accounts encountered!";
    }
    // A copy, so the handle does not depend on the logon record, which OnDisconnected clears.
    const hyv::protocol::account::v2::GameAccountHandle first = accounts.Get(0);
    GetSessionHandler()->CreateSession(first, std::move(completion));
}

void QuenlarInterface::OnSessionCreatedSuccess() {
    if (!authTokenTimer_) {
        authTokenTimer_ = std::make_unique<Timer>(*clock_);
        authTokenTimer_->callback = [this] { OnAuthTokenTimer(); };
        // For example, sessions created at hours 0 and 1 each ask for a token at once, and the
        // timer armed at hour 0 is still due at hour 2, not hour 3.
        authTokenTimer_->Arm(kAuthTokenIntervalMs, true);
    }
    // Every new session asks for a token at once; a timer made earlier keeps
    // its schedule.
    if (authTokenTimer_->callback) authTokenTimer_->callback();
}

void QuenlarInterface::OnAuthTokenTimer() { GetLoginHelper()->GenerateAuthToken(); }

}  // namespace kst
