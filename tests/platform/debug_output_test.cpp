// Debugger output: the hook captures both forms; without a hook the text
// reaches the standard error stream only while a tracer is attached.
#include "platform/debug_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(DebugOutput, ParseTracerPid) {
    const struct {
        const char* status;
        long pid;
    } cases[] = {
        {"Name:\tx\nState:\tR (running)\nTracerPid:\t0\nUid:\t0\n", 0},
        {"Name:\tx\nTracerPid:\t4242\nUid:\t0\n", 4242},
        {"TracerPid:\t17", 17},
        {"Name:\tx\nUid:\t0\n", 0},
        {"Name:\tTracerPid:\t5\n", 0},  // only at the start of a line
        {"TracerPid:\tabc\n", 0},
        {"TracerPid:\t12x\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::ParseTracerPid(c.status), c.pid) << c.status;
}

TEST(DebugOutput, AttachedMatchesProcStatus) {
    std::ifstream in("/proc/self/status");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(platform::DebuggerAttached(), platform::ParseTracerPid(text.str()) != 0);
}

TEST(DebugOutput, HookCapturesBothForms) {
    platform::testing::DebugOutputCapture capture;
    platform::DebugOutput("narrow \xC3\xA9\n");
    platform::DebugOutputWide(u"wide \u00e9\U0001F600");
    platform::DebugOutput(nullptr);
    platform::DebugOutputWide(nullptr);
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].wide);
    EXPECT_EQ(records[0].text, "narrow \xC3\xA9\n");
    EXPECT_TRUE(records[1].wide);
    EXPECT_EQ(records[1].wideText, u"wide \u00e9\U0001F600");
    EXPECT_EQ(records[1].text, "wide \xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(capture.Text(), "narrow \xC3\xA9\nwide \xC3\xA9\xF0\x9F\x98\x80");
    capture.Clear();
    EXPECT_TRUE(capture.Records().empty());
}

TEST(DebugOutput, CapturesNest) {
    platform::testing::DebugOutputCapture outer;
    {
        platform::testing::DebugOutputCapture inner;
        platform::DebugOutput("a");
        EXPECT_EQ(inner.Text(), "a");
    }
    platform::DebugOutput("b");
    EXPECT_EQ(outer.Text(), "b");
}

// Runs `body` in a child whose standard error is a pipe; returns what it wrote.
template <typename Body>
std::string ChildStandardError(Body body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return text;
}

TEST(DebugOutput, StandardErrorOnlyWhileTraced) {
    // Forced attached: both forms reach the stream, the wide one as UTF-8.
    EXPECT_EQ(ChildStandardError([] {
                  platform::testing::ForceDebuggerAttached(1);
                  platform::DebugOutput("one\n");
                  platform::DebugOutputWide(u"two \u00e9\n");
              }),
              "one\ntwo \xC3\xA9\n");
    // Forced detached: nothing.
    EXPECT_EQ(ChildStandardError([] {
                  platform::testing::ForceDebuggerAttached(0);
                  platform::DebugOutput("one\n");
                  platform::DebugOutputWide(u"two\n");
              }),
              "");
    // The real check: a test child is not traced.
    if (!platform::DebuggerAttached()) {
        EXPECT_EQ(ChildStandardError([] { platform::DebugOutput("untraced\n"); }), "");
    }
    platform::testing::ForceDebuggerAttached(-1);
}

TEST(DebugOutput, RealTracerIsSeen) {
    // The child asks its parent to trace it; the kernel then reports a
    // TracerPid, and the text reaches standard error.
    const std::string text = ChildStandardError([] {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            if (::write(STDERR_FILENO, "no-ptrace", 9) < 0) ::_exit(1);
            return;
        }
        platform::DebugOutput("traced\n");
        platform::DebugOutputWide(u"wide\n");
    });
    if (text == "no-ptrace") GTEST_SKIP() << "ptrace is not permitted here";
    EXPECT_EQ(text, "traced\nwide\n");
}

}  // namespace
