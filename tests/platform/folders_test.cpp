/*
 * Checks how folder paths are worked out from environment variables, mostly against a map in place
 * of the real environment. A fixture test fills env_, and the next platform call sees it through
 * the installed lookup. The narrow calls give the bytes as they are, while the wide ones must
 * convert them and so can fail where the narrow ones succeed. The last test uses the process
 * environment itself and therefore has to put HOME back.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace {

// GoogleTest makes a new object for each test, so env_ starts empty. The lookup refers to this
// object and is installed by address, so TearDown removes it before the object goes away.
class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override { platform::testing::SetEnvironmentForTesting(&lookup_); }
    void TearDown() override { platform::testing::SetEnvironmentForTesting(nullptr); }

    std::map<std::string, std::string, std::less<>> env_;
    // Reads env_ at the time of the call, so assigning a new map takes effect at once. A missing
    // name gives nullopt and an empty value gives "", which lets the tests tell the two apart.
    platform::testing::EnvironmentLookup lookup_ =
        [this](std::string_view name) -> std::optional<std::string> {
        auto it = env_.find(name);
        if (it == env_.end()) return std::nullopt;
        return it->second;
    };
};

TEST_F(FoldersTest, LocalAppData) {
    // An absolute XDG_DATA_HOME wins over HOME; a relative or empty one counts as unset. A slash
    // at the end of HOME must not be doubled in the result.
    const struct {
        std::map<std::string, std::string, std::less<>> env;
        std::string expected;  // empty: the folder cannot be found
    } cases[] = {
        {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share"},
        {{{"HOME", "/home/u/"}}, "/home/u/.local/share"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}},
         "/home/u/.local/share"},  // not absolute: ignored
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        env_ = c.env;
        SCOPED_TRACE(c.expected);
        // Filled beforehand, so the failing case proves that the output is cleared.
        std::u16string wide = u"junk";
        const int32_t hr = platform::GetKnownFolderPath(platform::KnownFolder::kLocalAppData, &wide);
        if (c.expected.empty()) {
            EXPECT_EQ(hr, platform::kHrFail);
            EXPECT_TRUE(wide.empty());
        } else {
            EXPECT_EQ(hr, platform::kHrOk);
            EXPECT_EQ(platform::GetKnownFolderPathUtf8(platform::KnownFolder::kLocalAppData), c.expected);
        }
    }
    // The byte 0xff never occurs in UTF-8. The path is absolute and so accepted, and the call
    // fails only in the conversion to UTF-16.
    env_ = {{"XDG_DATA_HOME", "/d\xff"}};
    std::u16string wide;
    EXPECT_EQ(platform::GetKnownFolderPath(platform::KnownFolder::kLocalAppData, &wide),
              platform::HResultFromWin32(platform::kWinNoUnicodeTranslation));
    EXPECT_EQ(platform::GetKnownFolderPathUtf8(platform::KnownFolder::kLocalAppData), "");
}

TEST_F(FoldersTest, AllUsersProfile) {
    // The fallback order is the variable itself, then XDG_CACHE_HOME, then .cache under HOME; each
    // step below removes the source that won before.
    env_ = {{"ALLUSERSPROFILE", "/programdata"}, {"HOME", "/home/u"}};
    EXPECT_EQ(platform::GetEnvironmentVariable("ALLUSERSPROFILE"), "/programdata");
    EXPECT_EQ(platform::GetEnvironmentVariableW(u"ALLUSERSPROFILE"), u"/programdata");
    env_ = {{"XDG_CACHE_HOME", "/cache"}, {"HOME", "/home/u"}};
    EXPECT_EQ(platform::GetEnvironmentVariable("ALLUSERSPROFILE"), "/cache");
    env_ = {{"HOME", "/home/u"}};
    EXPECT_EQ(platform::GetEnvironmentVariable("ALLUSERSPROFILE"), "/home/u/.cache");
    env_ = {};
    EXPECT_EQ(platform::GetEnvironmentVariable("ALLUSERSPROFILE"), std::nullopt);
    // Other variables have no stand-in.
    EXPECT_EQ(platform::GetEnvironmentVariable("SOMETHING_ELSE"), std::nullopt);
    // A variable set to nothing counts as missing. The bytes c0 80 are an overlong zero, not valid
    // UTF-8: the narrow call passes them through, the wide one finds no value.
    env_ = {{"EMPTY", ""}, {"BAD", "\xc0\x80"}};
    EXPECT_EQ(platform::GetEnvironmentVariable("EMPTY"), std::nullopt);
    EXPECT_EQ(platform::GetEnvironmentVariable("BAD"), "\xc0\x80");
    EXPECT_EQ(platform::GetEnvironmentVariableW(u"BAD"), std::nullopt);
}

TEST(Folders, RealEnvironment) {
    ASSERT_EQ(::setenv("KST_FOLDERS_TEST", "value", 1), 0);
    EXPECT_EQ(platform::GetEnvironmentVariable("KST_FOLDERS_TEST"), "value");
    ::unsetenv("KST_FOLDERS_TEST");
    EXPECT_EQ(platform::GetEnvironmentVariable("KST_FOLDERS_TEST"), std::nullopt);
    // Without HOME the user's entry in the password database still gives a home folder.
    const char* home = std::getenv("HOME");
    // Copied because changing the environment may invalidate the pointer from getenv; afterwards
    // that pointer only tells whether HOME was set.
    const std::string saved = home ? home : "";
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    const std::string folder = platform::GetKnownFolderPathUtf8(platform::KnownFolder::kLocalAppData);
    // Restored before the checks, since a failing ASSERT leaves the test at once.
    if (home) ::setenv("HOME", saved.c_str(), 1);
    // Must stop the test on an empty string, as front() is undefined there.
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    // Looks for the ending only, because the home folder itself depends on the machine's user.
    EXPECT_NE(folder.find("/.local/share"), std::string::npos) << folder;
}

}  // namespace
