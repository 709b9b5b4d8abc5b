#include "kst/Kestrane.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "jvo/log/Log.h"
#include "jvo/log/ThreadNames.h"
#include "kst/ExitCodes.h"
#include "kst/LogChannels.h"
#include "kst/LogSetup.h"
#include "kst/PresenceHandler.h"
#include "kst/QuenlarInterface.h"
#include "kst/Signals.h"
#include "url/URLTransferrer.h"
#include "vn/vnFile.h"

namespace kst {
namespace {

using jvo::log::kDebug;
using jvo::log::kError;
using jvo::log::kInfo;
using jvo::log::kWarning;

// The statuses that end the run: the player cannot be signed in or the game
// may not be played, and trying again would not change that.
constexpr uint32_t kFatalStatuses[] = {
    hyv::ERROR_INTERNAL,
    hyv::ERROR_DENIED,
    hyv::ERROR_IN_PROGRESS,
    hyv::ERROR_INVALID_ARGS,
    hyv::ERROR_NO_AUTH,
    hyv::ERROR_PARENTAL_CONTROL_RESTRICTION,
    hyv::ERROR_NO_GAME_ACCOUNT,
    hyv::ERROR_API_NOT_READY,
    hyv::ERROR_BAD_VERSION,
    hyv::ERROR_NO_QUENLARTAG,
    hyv::ERROR_INVALID_REGION,
    hyv::ERROR_PHONE_LOCK,
    hyv::ERROR_TOKEN_NOT_FOUND,
    hyv::ERROR_GAME_ACCOUNT_NO_TIME,
    hyv::ERROR_GAME_ACCOUNT_BANNED,
    hyv::ERROR_GAME_ACCOUNT_SUSPENDED,
    hyv::ERROR_GAME_ACCOUNT_ALREADY_SELECTED,
    hyv::ERROR_GAME_ACCOUNT_CANCELLED,
    hyv::ERROR_SESSION_DUPLICATE,
    hyv::ERROR_SERVICE_FAILURE_ACCOUNT,
    hyv::ERROR_SERVICE_FAILURE_SESSION,
    hyv::ERROR_BAD_PROGRAM,
    hyv::ERROR_BAD_LOCALE,
    hyv::ERROR_BAD_PLATFORM,
    hyv::ERROR_LOCALE_RESTRICTED_LA,
    hyv::ERROR_LOCALE_RESTRICTED_RU,
    hyv::ERROR_LOCALE_RESTRICTED_KO,
    hyv::ERROR_LOCALE_RESTRICTED_TW,
    hyv::ERROR_LOCALE_RESTRICTED,
    hyv::ERROR_NETWORK_BLOCKLISTED,
    hyv::ERROR_REGISTRY_OPEN_KEY_ERROR,
    hyv::ERROR_REGISTRY_READ_ERROR,
    hyv::ERROR_REGISTRY_TYPE_ERROR,
    hyv::ERROR_REGISTRY_DECRYPT_ERROR,
    hyv::ERROR_REGISTRY_NOT_FOUND,
    hyv::ERROR_REGISTRY_MALFORMED_STRING,
};

bool InitializeSdk() { return QuenlarInterface::Initialize(); }
void ShutdownSdk() { QuenlarInterface::ShutdownSdk(); }

}  // namespace

SdkLifecycle DefaultSdkLifecycle() { return {InitializeSdk, ShutdownSdk}; }

Kestrane::Kestrane() : Kestrane(SteadyClock()) {}

Kestrane::Kestrane(Clock& clock, SdkLifecycle sdk) : clock_(&clock), sdk_(sdk) {
    const jvo::log::LoggingConfiguration configuration = MakeLoggingConfiguration();
    // The file is opened when the tree is built, so its folder must exist
    // first; a folder that cannot be made leaves the run without a log file.
    if (!configuration.directory.empty()) (void)vnCreateDirectories(configuration.directory.c_str());
    std::unique_ptr<jvo::log::Sink> tree = CreateKSTLogSink(configuration);
    logging_ = std::make_unique<jvo::log::LoggingScope>(configuration);
    try {
        jvo::log::SetupLogSink(configuration, tree);
    } catch (const std::system_error&) {
        // No log writer thread could be started: its sink drops every entry,
        // and the run goes on without a log file, as with an unusable folder.
    }
}

Kestrane::~Kestrane() = default;

[[gnu::hot]] uint32_t Kestrane::Run(int argc, const char* const* argv) {
    jvo::ScopedThreadName threadName("Main");
    JVO_LOG(kKestraneChannel, kDebug) << "KST Start";

    uint32_t status = ParseCommandLine(argc, argv);
    if (status != 0) {
        JVO_LOG(kKestraneChannel, kError) << "Failed to parse command line";
        return LogExitCode(status);
    }
    status = InitializeApp();
    if (status != 0) return LogExitCode(status);
    ConnectEvents();

    // The flag is tested before each pass; the pass that sets it is the last,
    // and its status stands.
    while (!stop_.load()) {
        if (status != 0 && !IsRetryableStatus(status)) break;
        status = Tick();
        if (const int signalNumber = platform::TakeTerminationSignal()) Shutdown(TerminationSourceText(signalNumber));
    }
    JVO_LOG(kKestraneChannel, kInfo) << "KST shutting down, err=" << status;
    TearDown();
    return LogExitCode(status);
}

void Kestrane::TearDown() {
    if (!facade_) return;
    for (const auto& [id, handler] : facade_->ServiceHandlers()) handler->Shutdown();
    facade_.reset();
    // The HTTP engine, the TLS module and the low-level API, in that order.
    if (sdk_.shutdown) sdk_.shutdown();
}

uint32_t Kestrane::ParseCommandLine(int argc, const char* const* argv) {
    if (argc >= 1 && argv != nullptr) {
        std::string line;
        for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
            line += Loggable(argv[i]);
            line += ' ';
        }
        JVO_LOG(kKestraneChannel, kInfo) << "Command line arguments: " << line;
    }
    return options_.Parse(argc, argv);
}

uint32_t Kestrane::InitializeApp() {
    processMonitor_ = std::make_unique<ProcessMonitor>(options_.pid, options_.process_path, *clock_);
    if (!sdk_.initialize || !sdk_.initialize()) {
        JVO_LOG(kKestraneChannel, kError) << "HYV failed to init";
        return kExitInitFailed;
    }
    facade_.reset();
    facade_ = std::make_unique<QuenlarInterface>(this, QnrtInterfaceOptions{options_.program_id, options_.program_version},
                                                 *clock_);
    return 0;
}

void Kestrane::ConnectEvents() {
    eventTokens_ += facade_->disconnected.Register([this](const hyv::StatusResult& status) { OnDisconnected(status); });
    eventTokens_ +=
        processMonitor_->runningChanged.Register([this](bool running) { OnGameProcessState(running); });
}

[[gnu::hot]] uint32_t Kestrane::Tick() {
    bool busy = false;
    // One clock read serves the timer and the watch, unless the timer's
    // callback ran (a connect) in between.
    int64_t now = clock_->NowTicks();
    // 1. The reconnect timer, before the watch: a timer due in the pass that
    // sees the game gone still fires.
    if (reconnectTimer_ && reconnectTimer_->Poll(now)) now = clock_->NowTicks();
    // 2. The game-process watch; a failure ends the pass's work.
    uint32_t status = processMonitor_ ? processMonitor_->Watch(now) : 0;
    std::optional<int64_t> paceFrom;  // none: the pacing reads the clock
    if (status == 0) {
        // 3. The process-wide HTTP transfer engine advances its transfers.
        if (hyv::url::g_transferrer) hyv::url::g_transferrer->Process();
        if (facade_) {
            // 4. The connection: busy when it stopped at its cap with work left.
            busy = facade_->GetConnectionHandler().Process();
            // 5. The service handlers, in id order.
            for (const auto& [id, handler] : facade_->ServiceHandlers()) {
                if (handler->Update()) busy = true;
            }
            // 6. The auth-token refresh; the pacing below takes its deadline
            // from the same read unless the timer fired.
            if (Timer* timer = facade_->GetAuthTokenTimer()) {
                const int64_t polled = clock_->NowTicks();
                if (!timer->Poll(polled)) paceFrom = polled;
            }
        }
    }
    // 7. Pacing: a pass with nothing pending waits for the rest of its 100 ms.
    if (!busy && (status == 0 || IsRetryableStatus(status))) {
        clock_->SleepUntil((paceFrom ? *paceFrom : clock_->NowTicks()) + kPassIntervalTicks);
    }
    return status;
}

void Kestrane::Shutdown(std::string_view source) {
    JVO_LOG(kKestraneChannel, kInfo) << "Shutdown invoked, source=" << source;
    (void)stop_.exchange(true);
}

uint32_t Kestrane::LogExitCode(uint32_t code) {
    JVO_LOG(kKestraneChannel, kInfo) << "Exit code=" << code;
    return code;
}

void Kestrane::OnGameProcessState(bool running) {
    JVO_LOG(kKestraneChannel, kInfo) << "Game session pid running: " << (running ? "true" : "false");
    if (!running) {
        Shutdown(kSourceGameExit);
        return;
    }
    StartLoginAndCreateSession();
}

void Kestrane::OnDisconnected(const hyv::StatusResult& status) {
    JVO_LOG(kKestraneChannel, kWarning) << "Disconnect encountered. status=" << status;
    reconnectDelay_ = reconnectDelay_ == 0 ? kFirstReconnectDelaySeconds
                                           : std::min(reconnectDelay_ * 2, kMaxReconnectDelaySeconds);
    StartLoginAndCreateSession();
}

void Kestrane::StartLoginAndCreateSession() {
    if (reconnectDelay_ <= 0) {
        StartLoginAndCreateSessionInternal();
        return;
    }
    if (!reconnectTimer_) {
        reconnectTimer_ = std::make_unique<ReconnectTimer>(*clock_);
        reconnectTimer_->callback = [this] { OnReconnectTimer(); };
    }
    // An armed timer keeps its schedule.
    if (!reconnectTimer_->IsArmed()) reconnectTimer_->Arm(reconnectDelay_ * 1000, false);
    JVO_LOG(kKestraneChannel, kDebug) << "Reconnecting in " << reconnectDelay_;
}

void Kestrane::OnReconnectTimer() { StartLoginAndCreateSessionInternal(); }

void Kestrane::StartLoginAndCreateSessionInternal() {
    if (!facade_) return;
    facade_->Connect(options_.login_address, options_.login_port,
                     [this](const hyv::StatusResult& status) { OnConnectComplete(status); });
}

void Kestrane::OnConnectComplete(const hyv::StatusResult& status) {
    if (HandleFatalError(status)) return;
    reconnectDelay_ = 0;
    facade_->Login([this](const hyv::StatusResult& s, LoginState state) { OnLoginComplete(s, state); });
}

void Kestrane::OnLoginComplete(const hyv::StatusResult& status, LoginState) {
    if (HandleFatalError(status)) return;
    facade_->CreateSession([this](const hyv::StatusResult& s) { OnCreateSessionComplete(s); });
}

void Kestrane::OnCreateSessionComplete(const hyv::StatusResult& status) {
    if (HandleFatalError(status)) return;
    JVO_LOG(kKestraneChannel, kInfo) << "CreateSession complete";
    auto* presence = static_cast<PresenceHandler*>(facade_->GetServiceHandler(kPresenceHandlerId));
    presence->UpdatePresence(options_.program_id,
                             [this](const hyv::StatusResult& s) { OnUpdatePresenceComplete(s); });
}

void Kestrane::OnUpdatePresenceComplete(const hyv::StatusResult& status) {
    if (HandleFatalError(status)) return;
    JVO_LOG(kKestraneChannel, kInfo) << "UpdatePresence complete";
}

bool Kestrane::IsFatalStatus(uint32_t code) {
    return std::find(std::begin(kFatalStatuses), std::end(kFatalStatuses), code) != std::end(kFatalStatuses);
}

bool Kestrane::HandleFatalError(const hyv::StatusResult& status) {
    if (status.code == 0 || !IsFatalStatus(status.code)) return false;
    JVO_LOG(kKestraneChannel, kError) << "Fatal HYV error=" << status;
    Shutdown(kSourceFatalError);
    return true;
}

}  // namespace kst
