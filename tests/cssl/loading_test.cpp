// Loading the security package's table: the library by system version, and each failing step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cssl/Log.h"
#include "cssl/SecurityInterface.h"
#include "platform/errors.h"
#include "platform/modules.h"

namespace {

using platform::testing::ModuleCall;

// The log writer installed in SetUp captures nothing, so it can only reach a variable with static
// storage. The tests read the lines back from here.
std::vector<std::string> g_lines;

class Loading : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        cssl::SetLogWriterForTesting([](const char* l, size_t n) { g_lines.emplace_back(l, n); });
    }
    // The writer and the pretended system version are global settings that outlast a test. Tests
    // here set a version and leave it set, relying on this reset to keep it from the next test.
    void TearDown() override {
        cssl::SetLogWriterForTesting(nullptr);
        platform::testing::SetOsVersion(nullptr);
    }
};

TEST_F(Loading, LibraryBySystemVersion) {
    // Major version 4 alone does not select Security.dll: platform 2 with major 4 gets it, while
    // platform 1 with the same major gets Secur32.dll.
    struct Case {
        uint32_t platformId, major;
        const char16_t* library;
    } cases[] = {{2, 4, u"/usr/lib\\Security.dll"},
                 {2, 10, u"/usr/lib\\Secur32.dll"},
                 {2, 6, u"/usr/lib\\Secur32.dll"},
                 {1, 4, u"/usr/lib\\Secur32.dll"}};
    for (const Case& c : cases) {
        platform::OsVersionInfo v;
        v.platformId = c.platformId;
        v.majorVersion = c.major;
        platform::testing::SetOsVersion(&v);
        // A new holder for each case starts without a table, so the last loaded path belongs to
        // this case's version.
        cssl::SecurityInterface holder;
        EXPECT_TRUE(cssl::LoadSecurityInterface(holder, 1));
        EXPECT_NE(holder.table, nullptr);
        EXPECT_EQ(platform::testing::LastLoadedModulePath(), c.library);
    }
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(Loading, EachFailingStepHasItsMessage) {
    struct Case {
        ModuleCall call;
        // Tells apart the two ways the system directory step fails: the call itself fails, or it
        // returns a path that is too long.
        bool tooLong;
        const char* text;
    } cases[] = {
        {ModuleCall::kGetOsVersion, false, "Get OS Version Failed"},
        {ModuleCall::kGetSystemDirectory, false, "GetSystemDirectory failed"},
        {ModuleCall::kGetSystemDirectory, true, "GetSystemDirectory exceeded _MAX_PATH"},
        {ModuleCall::kLoadModule, false, "LoadLibrary Failed"},
        {ModuleCall::kFindSymbol, false, "Cannot find security interface"},
        {ModuleCall::kInitSecurityInterface, false, "Initialization security interface failed"},
    };
    // Baseline for the leak check after the loop. The symbol and initialization cases fail once
    // the library is already loaded, so they are the ones that could leave the count higher.
    int loadedBefore = platform::testing::LoadedModuleCount();
    for (const Case& c : cases) {
        g_lines.clear();
        platform::testing::FailNextModuleCall(c.call, 1, c.tooLong);
        {
            cssl::SecurityInterface holder;
            // Clears any error left by an earlier case, so the code in the message can only come
            // from this failure.
            platform::SetLastError(0);
            EXPECT_FALSE(cssl::LoadSecurityInterface(holder, 1)) << c.text;
            EXPECT_EQ(holder.table, nullptr);
        }  // a module loaded before the failing step is freed with the holder
        ASSERT_EQ(g_lines.size(), 1u) << c.text;
        // rfind with position 0 is a prefix test. An error code and its text may follow the
        // message, and they differ from step to step.
        EXPECT_EQ(g_lines[0].rfind(std::string("[cross_ssl/1] [:0]: SChannel ") + c.text, 0), 0u)
            << g_lines[0];
    }
    EXPECT_EQ(platform::testing::LoadedModuleCount(), loadedBefore);

    platform::OsVersionInfo v;
    // Platform ids 1 and 2 load in the test above; 3 is refused with a message of its own.
    v.platformId = 3;
    platform::testing::SetOsVersion(&v);
    g_lines.clear();
    cssl::SecurityInterface holder;
    EXPECT_FALSE(cssl::LoadSecurityInterface(holder, 1));
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].rfind("[cross_ssl/1] [:0]: SChannel OS version not supported", 0), 0u);
    g_lines.clear();
    // The load still returns false; only the message is suppressed.
    EXPECT_FALSE(cssl::LoadSecurityInterface(holder, 2));  // level-1 messages under threshold 2
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(Loading, ErrorCodeInTheMessage) {
    // This failure sets system error 126, which the message must carry along with the system's
    // text for it. The expected line has no space between the number and "Message=".
    platform::testing::FailNextModuleCall(ModuleCall::kLoadModule);
    cssl::SecurityInterface holder;
    EXPECT_FALSE(cssl::LoadSecurityInterface(holder, 1));
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "[cross_ssl/1] [:0]: SChannel LoadLibrary Failed ErrorCode=126Message=" +
                              platform::ErrorText(126) + "\n");
}

}  // namespace
