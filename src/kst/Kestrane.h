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
#include "kst/Clock.h"
#include "kst/KestraneOptions.h"
#include "kst/ProcessMonitor.h"
#include "kst/Timer.h"

namespace kst {

class Kestrane {
public:
    // The loop's pacing: a pass with nothing pending sleeps until this long
    // after its work, on the steady clock.
    static constexpr int64_t kPassIntervalTicks = 100 * kTicksPerMillisecond;

    static constexpr const char kSourceGameExit[] = "game process exit detected";

    // Sets up logging before anything else logs. All intervals are measured on
    // `clock` (the steady clock unless one is given).
    Kestrane();
    explicit Kestrane(Clock& clock);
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

    // The game's running state changed: its exit stops the run.
    void OnGameProcessState(bool running);

    bool IsStopping() const { return stop_.load(); }
    const KestraneOptions& Options() const { return options_; }
    ProcessMonitor* GetProcessMonitor() const { return processMonitor_.get(); }

    // The one-shot timer of the next reconnect attempt.
    using ReconnectTimer = Timer;

private:
    friend struct KestraneTestPeer;

    Clock* clock_;
    std::unique_ptr<ProcessMonitor> processMonitor_;
    // The service facade takes its place here, between the process monitor
    // and the logging holder, so that it is destroyed before the monitor and
    // after the log writer has stopped.
    std::unique_ptr<jvo::log::LoggingScope> logging_;
    KestraneOptions options_;
    jvo::EventRegistrationList eventTokens_;
    // Made by the first reconnect; the reconnect delay that arms it comes with
    // the sign-on chain.
    std::unique_ptr<ReconnectTimer> reconnectTimer_;
    std::atomic<bool> stop_{false};
};

}  // namespace kst
