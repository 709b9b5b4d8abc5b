// The application's one door to the online service: starts the SDK's
// process-wide state, owns the SDK handlers and the application's three
// service handlers, and gives the application its asynchronous steps:
// Connect, Login and CreateSession. It turns the connection handler's
// callbacks into its own state and events, and runs the auth-token refresh.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/Log.h"
#include "base/Status.h"
#include "jvo/EventCallback.h"
#include "kst/LoginHelper.h"
#include "kst/ServiceHandler.h"
#include "kst/SessionHandler.h"
#include "kst/Timer.h"
#include "low/AuthenticationHandler.h"
#include "low/ConnectionHandler.h"
#include "low/LowLevelAPI.h"
#include "low/MeteringHandler.h"

namespace kst {

class Kestrane;
class PresenceHandler;

// The SDK start-up steps that QuenlarInterface::Initialize takes, and their
// undo. The program uses the SDK's own; a test replaces them to make one fail.
struct SdkStartSteps {
    // Answers 1 only when it newly made the SDK's process-wide state.
    int32_t (*lowInitialize)(const hyv::low::InitializeOptions&);
    void (*lowShutdown)();
    // 0 on success.
    uint32_t (*tlsInitialize)();
    // Shuts the TLS module down and deletes it.
    void (*tlsShutdown)();
};
SdkStartSteps DefaultSdkStartSteps();

enum class ConnectionState : uint16_t { Idle = 0, Connecting = 1, Connected = 2, LoggingIn = 3, LoggedIn = 4 };

struct QnrtInterfaceOptions {
    std::string program_id;
    uint32_t program_version = 0;
};

struct PendingConnect {
    std::string host;
    uint16_t port = 0;
    StatusCompletion completion;
    uint16_t retries = 0;
};

class QuenlarInterface {
public:
    static constexpr uint16_t kDefaultPort = 1119;
    static constexpr int64_t kAuthTokenIntervalMs = 7200000;  // two hours

    // The SDK's process-wide start-up: the low-level API, the TLS module and
    // the HTTP engine. False (with nothing left behind) when a step fails.
    static bool Initialize();
    static bool Initialize(const SdkStartSteps& steps);
    // The teardown of what Initialize made, in reverse order; harmless when
    // some of it is not there.
    static void ShutdownSdk();
    // The SDK's log callback: its records go to the "HYV" channel (see
    // LogHyvRecord).
    static void OnHyvLog(hyv::log::Level level, const std::string& text);

    QuenlarInterface(Kestrane* owner, const QnrtInterfaceOptions& options, Clock& clock = SteadyClock());
    ~QuenlarInterface();
    QuenlarInterface(const QuenlarInterface&) = delete;
    QuenlarInterface& operator=(const QuenlarInterface&) = delete;

    void Connect(const std::string& host, uint16_t port, StatusCompletion completion);
    void Login(LoginCompletion completion);
    void CreateSession(StatusCompletion completion);

    LoginHelper* GetLoginHelper() const;
    SessionHandler* GetSessionHandler() const;
    ServiceHandler* GetServiceHandler(uint32_t id) const;
    const std::map<uint32_t, std::unique_ptr<ServiceHandler>>& ServiceHandlers() const { return serviceHandlers_; }

    ConnectionState State() const { return state_; }
    const QnrtInterfaceOptions& Options() const { return options_; }
    hyv::ConnectionHandler& GetConnectionHandler() { return connectionHandler_; }
    const hyv::ConnectionHandler& GetConnectionHandler() const { return connectionHandler_; }
    hyv::AuthenticationHandler& GetAuthenticationHandler() { return *authenticationHandler_; }
    Timer* GetAuthTokenTimer() const { return authTokenTimer_.get(); }

    // Fired when the connection is ready.
    jvo::EventCallback<void()> connected;
    // Fired when the connection is lost.
    jvo::EventCallback<void(const hyv::StatusResult&)> disconnected;

private:
    void DoConnect();
    void OnConnectResult(const hyv::StatusResult& status);
    void OnConnectionCreated(uint32_t connectionId);
    void OnConnected(uint32_t connectionId);
    void OnDisconnected(uint32_t connectionId, const hyv::StatusResult& status);
    void OnSessionCreatedSuccess();
    void OnAuthTokenTimer();

    std::map<uint32_t, std::unique_ptr<ServiceHandler>> serviceHandlers_;
    std::unique_ptr<hyv::MeteringHandler> meteringHandler_;
    std::unique_ptr<hyv::AuthenticationHandler> authenticationHandler_;
    QnrtInterfaceOptions options_;
    hyv::ConnectionHandler connectionHandler_;
    ConnectionState state_ = ConnectionState::Idle;
    std::unique_ptr<Timer> authTokenTimer_;
    Kestrane* owner_;
    std::unique_ptr<PendingConnect> pendingConnect_;
    jvo::EventRegistrationList eventTokens_;
    Clock* clock_;
};

}  // namespace kst
