// The main loop and the game-process watch on an injected clock: the order of
// a pass, its pacing, the not-found time-out, the poll interval, the game's
// exit, and the forms of the executable path that match.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "TestSupport.h"
#include "kst/GetRunningProcess.h"
#include "jvo/log/Sinks.h"
#include "kst/Kestrane.h"
#include "platform/process.h"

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
        kst::Kestrane app(clock);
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
        ASSERT_NO_THROW(app = std::make_unique<kst::Kestrane>(clock));
        Args args(getpid(), "/nonexistent/game");
        code = app->Run(args.argc(), args.argv.data());
    }
    EXPECT_EQ(code, 1001u);
    EXPECT_TRUE(home.LogMessages().empty());
    // The next run logs as usual.
    {
        kst::Kestrane app(clock);
        Args args(getpid(), "/nonexistent/game");
        EXPECT_EQ(app.Run(args.argc(), args.argv.data()), 1001u);
    }
    EXPECT_FALSE(home.LogMessages().empty());
}

// The reconnect timer runs before the watch step; a normal pass sleeps until
// 100 ms after its work; a pass whose watch step fails has still run the
// timer, but does not sleep.
TEST(MainLoop, PassOrderAndPacing) {
    kst_test::DataHome home;
    FakeClock clock;
    kst::Kestrane app(clock);
    kst::KestraneTestPeer::SetOptions(app, getpid(), kst_test::SelfExecutable());
    ASSERT_EQ(app.InitializeApp(), 0u);
    app.ConnectEvents();
    std::vector<std::string> events;
    kst::Timer& timer = kst::KestraneTestPeer::MakeReconnectTimer(app, clock);
    timer.callback = [&] { events.push_back("timer"); };
    jvo::EventRegistrationList tokens;
    tokens += app.GetProcessMonitor()->runningChanged.Register(
        [&](bool running) { events.push_back(running ? "running" : "gone"); });

    timer.Arm(50, false);
    clock.now += 51 * kTicksPerMillisecond;
    const int64_t passStart = clock.now;
    EXPECT_EQ(app.Tick(), 0u);
    EXPECT_EQ(events, (std::vector<std::string>{"timer", "running"}));
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], passStart + 100 * kTicksPerMillisecond);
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
        kst::Kestrane app(clock);
        Args args(game.Pid(), kst_test::SelfExecutable());
        code = app.Run(args.argc(), args.argv.data());
        EXPECT_TRUE(app.IsStopping());
    }
    EXPECT_EQ(code, 0u);
    // Polls at passes 0, 2 and 4; the one at 0.4 s sees the exit and sleeps.
    EXPECT_EQ(clock.sleeps.size(), 5u);
    const std::vector<std::string> messages = home.LogMessages();
    EXPECT_EQ(CountOf(messages, "Game session pid running: true"), 1u);
    ASSERT_GE(messages.size(), 5u);
    const std::vector<std::string> tail(messages.end() - 5, messages.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"Game session pid running: true", "Game session pid running: false",
                                        "Shutdown invoked, source=game process exit detected",
                                        "KST shutting down, err=0", "Exit code=0"}));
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
