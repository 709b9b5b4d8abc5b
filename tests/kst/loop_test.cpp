// The main loop and the game-process watch on an injected clock: the order of
// a pass, its pacing (with the clock moving inside a pass), the not-found
// time-out, the poll interval, the game's exit, and the forms of the
// executable path that match.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include "SdkOnce.h"
#include "TestSupport.h"
#include "jvo/log/Sinks.h"
#include "kst/GetRunningProcess.h"
#include "kst/Kestrane.h"
#include "kst/QuenlarInterface.h"
#include "network/NetworkModule.h"
#include "platform/process.h"
#include "url/URLTransferrer.h"

namespace kst {

// Reaches what only the sign-on chain sets up.
struct KestraneTestPeer {
    static Timer& MakeReconnectTimer(Kestrane& app, Clock& clock) {
        app.reconnectTimer_ = std::make_unique<Timer>(clock);
        return *app.reconnectTimer_;
    }
    static void SetOptions(Kestrane& app, int32_t pid, const std::string& path) {
        app.options_.pid = pid;
        app.options_.process_path = path;
    }
    static void SetLogin(Kestrane& app, const std::string& address, uint16_t port) {
        app.options_.login_address = address;
        app.options_.login_port = port;
    }
};

}  // namespace kst

namespace {

using kst::kTicksPerMillisecond;
using kst::kTicksPerSecond;
using kst_test::FakeClock;

struct Args {
    explicit Args(int32_t pid, const std::string& path)
        : storage{"kst",
                  "--pid",
                  std::to_string(pid),
                  "--process_path",
                  path,
                  "--program_id",
                  "ABCD",
                  "--program_version",
                  "1",
                  "--login_address",
                  "localhost"} {
        for (const std::string& s : storage) argv.push_back(s.c_str());
    }
    int argc() const { return static_cast<int>(argv.size()); }
    std::vector<std::string> storage;
    std::vector<const char*> argv;
};

size_t CountOf(const std::vector<std::string>& messages, const std::string& m) {
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), m));
}

// A game never seen: the pass more than 60 s after the first one ends the run
// with 1001; it does not sleep, and nothing else is logged between the
// time-out and the exit code.
TEST(MainLoop, NotFoundTimeOutEndsTheRunWith1001) {
    kst_test::DataHome home;
    FakeClock clock;
    const int64_t start = clock.now;
    uint32_t code = 0;
    {
        kst::Kestrane app(clock, kst_test::SdkStartedOnce());
        Args args(getpid(), "/nonexistent/game");
        code = app.Run(args.argc(), args.argv.data());
    }
    EXPECT_EQ(code, 1001u);
    // Passes at 0, 0.1, ..., 60.0 s sleep; the one at 60.1 s ends the run.
    EXPECT_EQ(clock.sleeps.size(), 601u);
    EXPECT_EQ(clock.now, start + 60 * kTicksPerSecond + 100 * kTicksPerMillisecond);
    const std::vector<std::string> messages = home.LogMessages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[messages.size() - 3], "Time out detected after 60 seconds");
    EXPECT_EQ(messages[messages.size() - 2], "KST shutting down, err=1001");
    EXPECT_EQ(messages.back(), "Exit code=1001");
    EXPECT_EQ(CountOf(messages, "Game session pid running: true"), 0u);
}

// Without a log writer thread the run still does its job, with no log file written.
TEST(MainLoop, NoLogWriterThreadRunsWithoutALogFile) {
    kst_test::DataHome home;
    FakeClock clock;
    uint32_t code = 0;
    jvo::log::testing::FailNextWriterThreadStart();
    {
        std::unique_ptr<kst::Kestrane> app;
        ASSERT_NO_THROW(app = std::make_unique<kst::Kestrane>(clock, kst_test::SdkStartedOnce()));
        Args args(getpid(), "/nonexistent/game");
        code = app->Run(args.argc(), args.argv.data());
    }
    EXPECT_EQ(code, 1001u);
    EXPECT_TRUE(home.LogMessages().empty());
    // The next run logs as usual.
    {
        kst::Kestrane app(clock, kst_test::SdkStartedOnce());
        Args args(getpid(), "/nonexistent/game");
        EXPECT_EQ(app.Run(args.argc(), args.argv.data()), 1001u);
    }
    EXPECT_FALSE(home.LogMessages().empty());
}

// The reconnect timer runs before the watch step; a normal pass sleeps until
// 100 ms after its work (here the timer's callback and the watch's event take
// time); a pass whose watch step fails has still run the timer, but does not
// sleep.
TEST(MainLoop, PassOrderAndPacing) {
    kst_test::DataHome home;
    FakeClock clock;
    kst::Kestrane app(clock, kst_test::SdkStartedOnce());
    kst::KestraneTestPeer::SetOptions(app, getpid(), kst_test::SelfExecutable());
    ASSERT_EQ(app.InitializeApp(), 0u);
    app.ConnectEvents();
    std::vector<std::string> events;
    kst::Timer& timer = kst::KestraneTestPeer::MakeReconnectTimer(app, clock);
    timer.callback = [&] {
        events.push_back("timer");
        clock.now += 7 * kTicksPerMillisecond;
    };
    jvo::EventRegistrationList tokens;
    tokens += app.GetProcessMonitor()->runningChanged.Register([&](bool running) {
        events.push_back(running ? "running" : "gone");
        clock.now += 13 * kTicksPerMillisecond;
    });

    timer.Arm(50, false);
    clock.now += 51 * kTicksPerMillisecond;
    const int64_t passStart = clock.now;
    EXPECT_EQ(app.Tick(), 0u);
    EXPECT_EQ(events, (std::vector<std::string>{"timer", "running"}));
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], passStart + 20 * kTicksPerMillisecond + 100 * kTicksPerMillisecond);
    EXPECT_FALSE(app.IsStopping());

    // Now a watch that fails: a monitor for pid 0.
    kst::KestraneTestPeer::SetOptions(app, 0, "/x");
    ASSERT_EQ(app.InitializeApp(), 0u);
    events.clear();
    timer.Arm(50, false);
    clock.now += 51 * kTicksPerMillisecond;
    EXPECT_EQ(app.Tick(), 4003u);
    EXPECT_EQ(events, (std::vector<std::string>{"timer"}));
    EXPECT_EQ(clock.sleeps.size(), 1u);
}

// Stands in for the process-wide HTTP engine while it lives; its Process runs
// `onProcess`.
class StandInEngine {
public:
    explicit StandInEngine(std::function<void()> onProcess) : saved_(std::move(hyv::url::g_transferrer)) {
        hyv::url::g_transferrer = std::make_unique<Engine>(std::move(onProcess));
    }
    ~StandInEngine() { hyv::url::g_transferrer = std::move(saved_); }
    StandInEngine(const StandInEngine&) = delete;
    StandInEngine& operator=(const StandInEngine&) = delete;

private:
    struct Engine final : hyv::url::URLTransferrer {
        explicit Engine(std::function<void()> f) : onProcess(std::move(f)) {}
        void Initialize() override {}
        bool Shutdown() override { return true; }
        uint32_t Get(const std::string&, const hyv::url::TransferOptions&, std::ostream&,
                     hyv::url::TransferCompleteCallback) override {
            return 0;
        }
        uint32_t Post(const std::string&, const std::string&, const hyv::url::TransferOptions&, std::ostream&,
                      hyv::url::TransferCompleteCallback) override {
            return 0;
        }
        void Cancel(uint32_t) override {}
        void Process() override { onProcess(); }
        std::function<void()> onProcess;
    };
    std::unique_ptr<hyv::url::URLTransferrer> saved_;
};

// The pacing deadline is taken after the last of the pass's work, also when
// that work is late in the pass: the HTTP engine's step taking time (with the
// auth-token timer polled after it and not due), and the auth-token timer
// firing with a callback that takes time.
TEST(MainLoop, PacingDeadlineFollowsThePassWork) {
    kst_test::DataHome home;
    constexpr int64_t kWork = 30 * kTicksPerMillisecond;
    for (const bool slowTimer : {false, true}) {
        SCOPED_TRACE(slowTimer ? "auth-token timer fires" : "HTTP engine");
        FakeClock clock;
        int slowSteps = 0;
        StandInEngine engine([&] {
            if (slowTimer) return;
            ++slowSteps;
            clock.now += kWork;
        });
        kst::Kestrane app(clock, kst_test::SdkStartedOnce());
        kst::KestraneTestPeer::SetOptions(app, getpid(), kst_test::SelfExecutable());
        ASSERT_EQ(app.InitializeApp(), 0u);
        // A session makes the facade's auth-token timer (its first token
        // request fails at once: nothing is signed in).
        app.GetFacade()->GetSessionHandler()->sessionCreated.Fire();
        kst::Timer* timer = app.GetFacade()->GetAuthTokenTimer();
        ASSERT_NE(timer, nullptr);
        timer->callback = [&] {
            ++slowSteps;
            clock.now += kWork;
        };
        timer->Arm(slowTimer ? 50 : kst::QuenlarInterface::kAuthTokenIntervalMs, true);

        clock.now += 51 * kTicksPerMillisecond;
        const int64_t passStart = clock.now;
        EXPECT_EQ(app.Tick(), 0u);
        EXPECT_EQ(slowSteps, 1);
        ASSERT_EQ(clock.sleeps.size(), 1u);
        EXPECT_EQ(clock.sleeps[0], passStart + kWork + 100 * kTicksPerMillisecond);
    }
}

// The first poll that finds the game reports it once; polls come only when
// more than 0.1 s has passed (with passes exactly 0.1 s apart, every other
// pass); the pass that sees the game gone asks for the stop, still completes
// its sleep, and the run ends with 0.
TEST(MainLoop, GameSeenOnceThenItsExitStopsTheRun) {
    kst_test::DataHome home;
    FakeClock clock;
    kst_test::WaitingChild game;
    clock.onSleep = [&](size_t sleeps) {
        if (sleeps == 3) game.End();  // after the pass at 0.2 s
    };
    uint32_t code = 99;
    {
        kst::Kestrane app(clock, kst_test::SdkStartedOnce());
        Args args(game.Pid(), kst_test::SelfExecutable());
        code = app.Run(args.argc(), args.argv.data());
        EXPECT_TRUE(app.IsStopping());
    }
    EXPECT_EQ(code, 0u);
    // Polls at passes 0, 2 and 4; the one at 0.4 s sees the exit and sleeps.
    EXPECT_EQ(clock.sleeps.size(), 5u);
    std::vector<std::string> messages = home.LogMessages();
    EXPECT_EQ(CountOf(messages, "Game session pid running: true"), 1u);
    // Seeing the game started the sign-on chain (nothing listens on the
    // default port here, so it waits for its reconnect); its lines are left
    // out of the watch's own sequence below.
    EXPECT_EQ(CountOf(messages, "Connecting to server. address=localhost port=1119"), 1u);
    std::erase_if(messages, [](const std::string& m) {
        return m.starts_with("Connecting to server.") || m.starts_with("Disconnect encountered.") ||
               m.starts_with("Reconnecting in ");
    });
    ASSERT_GE(messages.size(), 5u);
    const std::vector<std::string> tail(messages.end() - 5, messages.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"Game session pid running: true", "Game session pid running: false",
                                        "Shutdown invoked, source=game process exit detected",
                                        "KST shutting down, err=0", "Exit code=0"}));
}

// A connect that fails inside its own call (here: no thread can be started
// for the address look-up) reports the loss at once, so the next attempt is
// armed from inside the reconnect timer's own callback, and that new period
// stands: the attempts keep the back-off (the first pass more than 5, 10 and
// 20 s on), none is refused as a second connect, and the run goes on.
TEST(SignOnChain, ConnectFailingInsideTheCallKeepsTheBackOff) {
    kst_test::DataHome home;
    FakeClock clock;
    std::vector<int64_t> losses;
    {
        kst::Kestrane app(clock, kst_test::SdkStartedOnce());
        kst::KestraneTestPeer::SetOptions(app, getpid(), kst_test::SelfExecutable());
        kst::KestraneTestPeer::SetLogin(app, "127.0.0.1", 1);
        ASSERT_EQ(app.InitializeApp(), 0u);
        app.ConnectEvents();
        jvo::EventRegistrationList tokens;
        tokens += app.GetFacade()->disconnected.Register(
            [&](const hyv::StatusResult&) { losses.push_back(clock.now); });
        // 40 s of passes, every connect failing inside its call.
        for (int pass = 0; pass < 400; ++pass) {
            hyv::network::testing::FailNextThreadStart();
            EXPECT_EQ(app.Tick(), 0u);
        }
        EXPECT_FALSE(app.IsStopping());
        EXPECT_EQ(app.ReconnectDelaySeconds(), 40);
        EXPECT_EQ(app.GetFacade()->State(), kst::ConnectionState::Idle);
    }
    ASSERT_EQ(losses.size(), 4u);
    EXPECT_EQ(losses[1] - losses[0], 5100 * kTicksPerMillisecond);
    EXPECT_EQ(losses[2] - losses[1], 10100 * kTicksPerMillisecond);
    EXPECT_EQ(losses[3] - losses[2], 20100 * kTicksPerMillisecond);
    const std::vector<std::string> messages = home.LogMessages();
    EXPECT_EQ(CountOf(messages, "Disconnect encountered. status=ErrorInfo code: ERROR_INTERNAL (1)"), 4u);
    for (const char* m :
         {"Reconnecting in 5", "Reconnecting in 10", "Reconnecting in 20", "Reconnecting in 40"}) {
        EXPECT_EQ(CountOf(messages, m), 1u) << m;
    }
    for (const std::string& m : messages) EXPECT_FALSE(m.starts_with("Fatal HYV error=")) << m;
}

// Consecutive losses with no connect completed in between double the wait up
// to its cap: 5, 10, ... 320, then 600 from the eighth loss on, and each loss
// announces its wait.
TEST(SignOnChain, BackOffDoublesUpToItsCap) {
    kst_test::DataHome home;
    FakeClock clock;
    std::vector<int64_t> delays;
    {
        kst::Kestrane app(clock, kst_test::SdkStartedOnce());
        for (int loss = 0; loss < 9; ++loss) {
            app.OnDisconnected({hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED, {}});
            delays.push_back(app.ReconnectDelaySeconds());
        }
        EXPECT_FALSE(app.IsStopping());
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 600, 600}));
    std::vector<std::string> announced;
    for (const std::string& m : home.LogMessages()) {
        if (m.starts_with("Reconnecting in ")) announced.push_back(m);
    }
    EXPECT_EQ(announced, (std::vector<std::string>{
                             "Reconnecting in 5", "Reconnecting in 10", "Reconnecting in 20",
                             "Reconnecting in 40", "Reconnecting in 80", "Reconnecting in 160",
                             "Reconnecting in 320", "Reconnecting in 600", "Reconnecting in 600"}));
}

// The executable's path matches with either separator and in any letter
// case; any other spelling of the same file does not.
TEST(ProcessWatch, PathFormsThatMatch) {
    kst_test::CapturedLog log;
    FakeClock clock;
    const std::string self = kst_test::SelfExecutable();
    std::string upper = self, backslashed = self;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    const std::string dir = self.substr(0, self.rfind('/'));
    const struct {
        std::string path;
        bool running;
    } cases[] = {
        {self, true},        {upper, true},
        {backslashed, true}, {dir + "/./" + self.substr(self.rfind('/') + 1), false},
        {self + "x", false}, {"/proc/self/exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        kst::ProcessMonitor monitor(getpid(), c.path, clock);
        int changes = 0;
        jvo::EventRegistrationList tokens;
        tokens += monitor.runningChanged.Register([&](bool) { ++changes; });
        EXPECT_EQ(monitor.Update(), 0u);
        EXPECT_EQ(monitor.IsRunning(), c.running);
        EXPECT_EQ(monitor.Update(), 0u);
        EXPECT_EQ(changes, c.running ? 1 : 0);
    }
    EXPECT_TRUE(log.Lines().empty());
}

// The look-up's own failures: bad arguments, and a process list that cannot
// be read at all (here: the process folder missing).
TEST(ProcessWatch, LookUpFailures) {
    EXPECT_EQ(jvo::GetRunningProcess(0, "/x").status, 2u);
    EXPECT_EQ(jvo::GetRunningProcess(-7, "/x").status, 2u);
    EXPECT_EQ(jvo::GetRunningProcess(getpid(), "").status, 2u);
    EXPECT_EQ(jvo::GetRunningProcess(getpid(), "").systemError, 0u);

    kst_test::TempDir empty;
    platform::SetProcRootForTesting(empty.Path() + "/absent");
    const jvo::RunningProcessResult r = jvo::GetRunningProcess(getpid(), kst_test::SelfExecutable());
    platform::SetProcRootForTesting("");
    EXPECT_EQ(r.status, 1u);
    EXPECT_FALSE(r.running);
    EXPECT_EQ(r.systemError, 2u);  // file not found

    // With the list readable, a pid that names no process is simply not running.
    kst_test::WaitingChild child;
    const pid_t gone = child.Pid();
    child.End();
    const jvo::RunningProcessResult absent = jvo::GetRunningProcess(gone, kst_test::SelfExecutable());
    EXPECT_EQ(absent.status, 0u);
    EXPECT_FALSE(absent.running);

    kst_test::CapturedLog log;
    FakeClock clock;
    platform::SetProcRootForTesting(empty.Path() + "/absent");
    kst::ProcessMonitor monitor(getpid(), kst_test::SelfExecutable(), clock);
    EXPECT_EQ(monitor.Watch(), 4003u);
    EXPECT_EQ(monitor.Watch(), 4003u);  // the failed poll is tried again at once
    platform::SetProcRootForTesting("");
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(kst_test::Message(lines[0]), "Failure in jvo GetRunningProcess err=1 oserr=2");
    EXPECT_NE(lines[0].find("E "), std::string::npos);
    EXPECT_NE(lines[0].find("[ProcessMonitor]"), std::string::npos);
}

}  // namespace
