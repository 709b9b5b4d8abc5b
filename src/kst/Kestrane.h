// The application object: sets up logging, parses the command line, starts
// the game-process watch and drives everything from one polling loop on the
// main thread, then ends with an exit code that tells why it stopped
// (kst/ExitCodes.h).
//
//   kst::Kestrane app;            // logging is set up here
//   return app.Run(argc, argv);   // the whole run
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "jvo/EventCallback.h"
#include "jvo/log/LogFiles.h"
#include "base/Status.h"
#include "kst/Clock.h"
#include "kst/KestraneOptions.h"
#include "kst/ProcessMonitor.h"
#include "kst/Timer.h"

namespace kst {

class QuenlarInterface;
enum class LoginState : uint16_t;

// How the SDK's process-wide state is started and ended. The program uses the
// service facade's own start-up and teardown; a test that runs several
// application objects in one process starts it once and keeps it.
struct SdkLifecycle {
    bool (*initialize)() = nullptr;
    void (*shutdown)() = nullptr;
};
SdkLifecycle DefaultSdkLifecycle();

class Kestrane {
public:
    // The loop's pacing: a pass with nothing pending sleeps until this long
    // after its work, on the steady clock.
    static constexpr int64_t kPassIntervalTicks = 100 * kTicksPerMillisecond;

    static constexpr const char kSourceGameExit[] = "game process exit detected";
    static constexpr const char kSourceFatalError[] = "fatal HYV error";

    // The reconnect back-off: the first loss waits 5 s, each further one twice
    // as long up to 600 s; a completed connect starts again from 5 s.
    static constexpr int64_t kFirstReconnectDelaySeconds = 5;
    static constexpr int64_t kMaxReconnectDelaySeconds = 600;

    // Sets up logging before anything else logs. All intervals are measured on
    // `clock` (the steady clock unless one is given).
    Kestrane();
    explicit Kestrane(Clock& clock, SdkLifecycle sdk = DefaultSdkLifecycle());
    ~Kestrane();
    Kestrane(const Kestrane&) = delete;
    Kestrane& operator=(const Kestrane&) = delete;

    // The whole run; returns the exit code. The vector is only read.
    uint32_t Run(int argc, const char* const* argv);

    // Logs the raw command line and parses it: 0, 4002 or 4004.
    uint32_t ParseCommandLine(int argc, const char* const* argv);
    // Starts the game-process watch: 0, or 4001.
    uint32_t InitializeApp();
    void ConnectEvents();
    // One pass of the loop: the pass's status (0, 1001 or 4003).
    uint32_t Tick();
    // Asks the loop to stop after the current pass.
    void Shutdown(std::string_view source);
    uint32_t LogExitCode(uint32_t code);

    // The game's running state changed: its start begins the sign-on chain,
    // its exit stops the run.
    void OnGameProcessState(bool running);
    // The connection was lost: reconnect after the back-off.
    void OnDisconnected(const hyv::StatusResult& status);
    // Connects now, or after the reconnect delay when one is set.
    void StartLoginAndCreateSession();
    // True (after logging it and asking for the stop) for a status that ends
    // the run.
    bool HandleFatalError(const hyv::StatusResult& status);
    static bool IsFatalStatus(uint32_t code);

    bool IsStopping() const { return stop_.load(); }
    const KestraneOptions& Options() const { return options_; }
    ProcessMonitor* GetProcessMonitor() const { return processMonitor_.get(); }
    QuenlarInterface* GetFacade() const { return facade_.get(); }
    int64_t ReconnectDelaySeconds() const { return reconnectDelay_; }

    // The one-shot timer of the next reconnect attempt.
    using ReconnectTimer = Timer;

private:
    friend struct KestraneTestPeer;

    void StartLoginAndCreateSessionInternal();
    void OnReconnectTimer();
    void OnConnectComplete(const hyv::StatusResult& status);
    void OnLoginComplete(const hyv::StatusResult& status, LoginState state);
    void OnCreateSessionComplete(const hyv::StatusResult& status);
    void OnUpdatePresenceComplete(const hyv::StatusResult& status);
    void TearDown();

    Clock* clock_;
    SdkLifecycle sdk_;
    std::unique_ptr<ProcessMonitor> processMonitor_;
    // Between the process monitor and the logging holder: it goes after the
    // log writer has stopped and before the monitor.
    std::unique_ptr<QuenlarInterface> facade_;
    std::unique_ptr<jvo::log::LoggingScope> logging_;
    KestraneOptions options_;
    jvo::EventRegistrationList eventTokens_;
    // Made by the first reconnect.
    std::unique_ptr<ReconnectTimer> reconnectTimer_;
    int64_t reconnectDelay_ = 0;  // seconds
    std::atomic<bool> stop_{false};
};

}  // namespace kst
