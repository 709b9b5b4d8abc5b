// The engine's log: line form, threshold rule, long messages, invalid formats, system error text.
#include "cssl/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors.h"

namespace {

// Filled by Capture, one entry for each call of the writer, and emptied before each test.
std::vector<std::string> g_lines;
// Uses the given length and does not look for a terminator, so the stored line is exactly what the
// log handed over.
void Capture(const char* line, size_t length) { g_lines.emplace_back(line, length); }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        cssl::SetLogWriterForTesting(Capture);
    }
    void TearDown() override { cssl::SetLogWriterForTesting(nullptr); }
};

TEST_F(LogTest, LineFormOnStandardError) {
    // Removes the capturing writer that SetUp installed, so the lines take the default route to
    // standard error.
    cssl::SetLogWriterForTesting(nullptr);
    ::testing::internal::CaptureStderr();
    cssl::LogHandler handler(2);
    cssl::LogMessage(&handler, 2, "hello");
    cssl::LogMessage(&handler, 4, "four");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[cross_ssl/2] [:0]: hello\n[cross_ssl/4] [:0]: four\n");
}

TEST_F(LogTest, ThresholdRule) {
    // A positive threshold prints levels equal to or above it: 2 lets 2 and 4 through but not 1.
    // Threshold 0 prints nothing, even at level 5, and a negative one prints at the levels tried
    // here.
    struct Case {
        int32_t threshold, level;
        bool printed;
    } cases[] = {{2, 1, false}, {2, 2, true},  {2, 4, true}, {0, 5, false}, {0, 1, false},
                 {-1, 1, true}, {-5, 5, true}, {1, 1, true}, {3, 2, false}};
    for (const Case& c : cases) {
        g_lines.clear();
        cssl::LogHandler handler(c.threshold);
        cssl::LogMessage(&handler, c.level, "x");
        EXPECT_EQ(g_lines.size(), c.printed ? 1u : 0u) << c.threshold << " " << c.level;
    }
}

TEST_F(LogTest, LevelZeroWritesNothing) {
    // LogPrintf takes no handler and so has no threshold to apply; level 0 by itself silences the
    // call.
    cssl::LogPrintf("cross_ssl", 0, "", 0, "%s", "nothing");
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(LogTest, FilterAndFactoryPrefixes) {
    cssl::LogHandler handler(1);
    cssl::LogFilterMessage(&handler, 42, 1, "Finished SSL Handshake");
    cssl::LogFactoryMessage(&handler, "SChannel Solution Initialized");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "[cross_ssl/1] [:0]: [sslfilter_id=42]Finished SSL Handshake\n");
    EXPECT_EQ(g_lines[1], "[cross_ssl/1] [:0]: [sslFactory]SChannel Solution Initialized\n");
    // LogFactoryMessage takes no level and logs at level 1, which a threshold of 2 holds back. The
    // count therefore stays at the two lines written before.
    cssl::LogHandler quiet(2);
    cssl::LogFactoryMessage(&quiet, "always level 1");
    EXPECT_EQ(g_lines.size(), 2u);
}

TEST_F(LogTest, LongMessagePrintsWhole) {
    // The lengths lie just below, at and well above 4096, so text cut or split at a buffer
    // boundary would show up as a wrong line or a wrong count.
    for (size_t n : {4095u, 4096u, 5000u, 100000u}) {
        g_lines.clear();
        std::string text(n, 'm');
        cssl::LogPrintf("cross_ssl", 3, "", 0, "%s", text.c_str());
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0], "[cross_ssl/3] [:0]: " + text + "\n") << n;
    }
}

TEST_F(LogTest, FormatsThroughThePrintfEngine) {
    // With a category, a file name and a line number given, the prefix becomes [cat/1]
    // [file.cpp:12]. The other tests pass an empty name and 0, which print as [:0].
    cssl::LogPrintf("cat", 1, "file.cpp", 12, "%d-%s-%x", 7, "ab", 255u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "[cat/1] [file.cpp:12]: 7-ab-ff\n");
}

TEST_F(LogTest, InvalidFormatLine) {
    const char* bad = "%!";  // not a conversion the printf engine knows
    cssl::LogPrintf("cross_ssl", 2, "", 0, bad, 1);
    cssl::LogPrintf("cross_ssl", 2, "", 0, nullptr);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "[cross_ssl/2] [:0]: <invalid log format: \"%!\">");  // no line break
    // For a null format only the start of the line is fixed; what stands between the quotes is
    // left open.
    EXPECT_EQ(g_lines[1].rfind("[cross_ssl/2] [:0]: <invalid log format: \"", 0), 0u);
}

TEST_F(LogTest, SystemErrorText) {
    // The text depends on the thread's last error, so each case sets it first. With 0 the code and
    // message parts are left out altogether.
    platform::SetLastError(0);
    EXPECT_EQ(cssl::FormatSystemError("LoadLibrary Failed"), "SChannel LoadLibrary Failed");
    platform::SetLastError(5);
    EXPECT_EQ(cssl::FormatSystemError("Cannot verify"),
              "SChannel Cannot verify ErrorCode=5Message=" + platform::ErrorText(5));
}

}  // namespace
