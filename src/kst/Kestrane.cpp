#include "kst/Kestrane.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "jvo/log/Log.h"
#include "jvo/log/ThreadNames.h"
#include "kst/ExitCodes.h"
#include "kst/LogChannels.h"
#include "kst/LogSetup.h"
#include "kst/Signals.h"
#include "url/URLTransferrer.h"
#include "vn/vnFile.h"

namespace kst {
namespace {

using jvo::log::kDebug;
using jvo::log::kError;
using jvo::log::kInfo;

// Appends an argument as it was given, except that control characters are
// written as \xNN: an argument must not be able to end the log line and forge
// the next one.
void AppendLoggable(std::string& out, const char* text) {
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

Kestrane::Kestrane() : Kestrane(SteadyClock()) {}

Kestrane::Kestrane(Clock& clock) : clock_(&clock) {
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

uint32_t Kestrane::Run(int argc, const char* const* argv) {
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
    // The teardown of the service facade and of the SDK's process-wide
    // objects (the handlers' Shutdown, the facade, the HTTP engine, the TLS
    // module, the low-level API) runs here once InitializeApp creates them.
    return LogExitCode(status);
}

uint32_t Kestrane::ParseCommandLine(int argc, const char* const* argv) {
    if (argc >= 1 && argv != nullptr) {
        std::string line;
        for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
            AppendLoggable(line, argv[i]);
            line += ' ';
        }
        JVO_LOG(kKestraneChannel, kInfo) << "Command line arguments: " << line;
    }
    return options_.Parse(argc, argv);
}

uint32_t Kestrane::InitializeApp() {
    processMonitor_ = std::make_unique<ProcessMonitor>(options_.pid, options_.process_path, *clock_);
    // The service facade's start-up (the SDK's low-level API, the TLS module
    // and the HTTP engine, failing with 4001 and "HYV failed to init") and the
    // facade itself are made here once they exist.
    return 0;
}

void Kestrane::ConnectEvents() {
    // Registered on the facade's disconnected event too, once it exists.
    eventTokens_ +=
        processMonitor_->runningChanged.Register([this](bool running) { OnGameProcessState(running); });
}

uint32_t Kestrane::Tick() {
    bool busy = false;
    // 1. The reconnect timer, before the watch: a timer due in the pass that
    // sees the game gone still fires.
    if (reconnectTimer_) reconnectTimer_->Poll();
    // 2. The game-process watch; a failure ends the pass's work.
    uint32_t status = processMonitor_ ? processMonitor_->Watch() : 0;
    if (status == 0) {
        // 3. The process-wide HTTP transfer engine advances its transfers.
        if (hyv::url::g_transferrer) hyv::url::g_transferrer->Process();
        // 4-6. The connection handler (whose answer sets `busy` when it stopped
        // at its cap with work left), the service handlers' Update and the
        // auth-token timer belong to the service facade and run here once it
        // exists.
    }
    // 7. Pacing: a pass with nothing pending waits for the rest of its 100 ms.
    if (!busy && (status == 0 || IsRetryableStatus(status))) {
        clock_->SleepUntil(clock_->NowTicks() + kPassIntervalTicks);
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
    // The game is up: the sign-on chain (connect, log in, create the game
    // session, publish the presence) starts here; it comes with the service
    // facade.
}

}  // namespace kst
