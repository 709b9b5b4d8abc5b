/*
 * Checks folder creation and file status queries, which take paths in either separator style and
 * report Windows error codes on a POSIX system. Some tests work on real files in a temporary
 * folder; others install a process-wide hook that answers the file calls, so that exact call
 * sequences and chosen failures can be checked without a disk. A hook is registered by pointer and
 * has to be cleared before the object behind it goes away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "jvo/TempDir.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "vn/vnFile.h"

namespace {

using kst_test::TempDir;

// A failed stat gives false, and the short circuit keeps `st` from being read while it is unset.
bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Records the folders vnCreateDirectories makes, on a file system where
// nothing exists yet, without touching the disk.
class CreateRecorder {
public:
    CreateRecorder() {
        // Creation succeeds and is logged in call order; other calls answer "not found", so each
        // parent looks missing. The lambda holds `this` and the hook is registered by address, so
        // a recorder must stay where it was built.
        hook_ = [this](platform::FileCall call, std::string_view path) -> std::optional<uint32_t> {
            if (call == platform::FileCall::CreateDirectory) {
                created_.emplace_back(path);
                return 0;
            }
            return platform::kWinFileNotFound;
        };
        platform::SetFileHookForTesting(&hook_);
    }
    // Clears the hook before the members are destroyed. It does not bring back an earlier hook, so
    // recorders cannot be nested.
    ~CreateRecorder() { platform::SetFileHookForTesting(nullptr); }
    const std::vector<std::string>& Created() const { return created_; }

private:
    platform::FileHook hook_;
    std::vector<std::string> created_;
};

TEST(CreateDirectories, CreatesEachMissingParentThenTheFolder) {
    struct Case {
        const char* path;
        std::vector<std::string> created;
    };
    // Drive and server prefixes are never created themselves: "C:" and "\\srv" do not appear in
    // the lists. The separators stay as the caller wrote them, and a trailing one stays on the
    // last call, as in "rel/x/".
    const Case cases[] = {
        {"/a/b", {"/a", "/a/b"}},
        {"C:\\top\\mid\\leaf", {"C:\\top", "C:\\top\\mid", "C:\\top\\mid\\leaf"}},
        {"\\\\srv\\share\\dir", {"\\\\srv\\share", "\\\\srv\\share\\dir"}},
        {"//srv/share", {"//srv/share"}},
        {"rel/x/", {"rel", "rel/x/"}},
        {"x", {"x"}},
    };
    for (const Case& c : cases) {
        // A new recorder for each case starts with an empty list, and the old one has cleared its
        // hook by then.
        CreateRecorder recorder;
        EXPECT_EQ(vnCreateDirectories(c.path), 0u) << c.path;
        EXPECT_EQ(recorder.Created(), c.created) << c.path;
    }
}

TEST(CreateDirectories, OnDisk) {
    TempDir dir;
    const std::string leaf = dir / "a/b\\c";
    EXPECT_EQ(vnCreateDirectories(leaf.c_str()), 0u);
    EXPECT_TRUE(IsDirectory(dir / "a/b/c"));
    EXPECT_EQ(vnCreateDirectories(leaf.c_str()), 0u);  // already there

    struct stat st;
    ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
    // New folders are open to their owner only, parents included.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    kst_test::WriteFile(dir / "file", "x");
    // An existing folder counts as success, but a file of that name is an error. A file in the
    // place of a parent gives "path not found" instead.
    EXPECT_EQ(vnCreateDirectories((dir / "file").c_str()), platform::kWinAlreadyExists);
    EXPECT_EQ(vnCreateDirectories((dir / "file/sub").c_str()), platform::kWinPathNotFound);
    EXPECT_EQ(vnCreateDirectories(""), platform::kWinPathNotFound);
}

TEST(CreateDirectories, DriveRootWithExistingTop) {
    TempDir dir;
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end for the tests that follow.
    const std::string cwd = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    // "C:\top" exists (as the relative folder "C:/top" here).
    ASSERT_EQ(mkdir("C:", 0700), 0);
    ASSERT_EQ(mkdir("C:/top", 0700), 0);
    EXPECT_EQ(vnCreateDirectories("C:\\top\\mid\\leaf"), 0u);
    EXPECT_TRUE(IsDirectory("C:/top/mid/leaf"));
    EXPECT_EQ(vnCreateDirectories("C:\\top\\mid\\leaf"), 0u);
    kst_test::WriteFile("C:/top/mid/file", "");
    EXPECT_EQ(vnCreateDirectories("C:\\top\\mid\\file"), platform::kWinAlreadyExists);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(CreateDirectories, ReturnsTheFirstRealFailure) {
    platform::FileHook hook = [](platform::FileCall call, std::string_view path) -> std::optional<uint32_t> {
        if (call == platform::FileCall::GetAttributes) return platform::kWinFileNotFound;
        // "Already exists" for a parent does not end the walk, but "access denied" on "/p/q" does.
        // The call for "/p/q/r" would succeed, so returning the last result instead of the first
        // failure would give 0 here.
        if (call == platform::FileCall::CreateDirectory && path == "/p") return platform::kWinAlreadyExists;
        if (call == platform::FileCall::CreateDirectory && path == "/p/q") return platform::kWinAccessDenied;
        return 0;
    };
    platform::SetFileHookForTesting(&hook);
    EXPECT_EQ(vnCreateDirectories("/p/q/r"), platform::kWinAccessDenied);
    platform::SetFileHookForTesting(nullptr);
}

TEST(FileStatus, KindsSizesAndTimes) {
    TempDir dir;
    vnFileStatus status{};
    ASSERT_EQ(vnGetFileStatus(dir.Path().c_str(), &status), 0u);
    // The flags are compared as a whole, so a stray extra flag fails the test too.
    EXPECT_EQ(status.flags, vnFileStatusFlag_Directory);
    EXPECT_EQ(status.size, 0u);

    const std::string file = dir / "five";
    kst_test::WriteFile(file, "12345");
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    kst_test::SetModificationTime(file, 946684800);  // 2000-01-01 00:00 UTC
    ASSERT_EQ(vnGetFileStatus(file.c_str(), &status), 0u);
    EXPECT_EQ(status.flags, vnFileStatusFlag_ReadOnly);
    EXPECT_EQ(status.size, 5u);
    EXPECT_EQ(status.modified.nanoseconds, 946684800LL * 1000000000);
    EXPECT_EQ(status.accessed.nanoseconds, 946684800LL * 1000000000);

    kst_test::WriteFile(dir / ".hidden", "");
    ASSERT_EQ(vnGetFileStatus((dir / ".hidden").c_str(), &status), 0u);
    EXPECT_EQ(status.flags, vnFileStatusFlag_Hidden);

    // The epoch itself is a valid time and comes out as 0 nanoseconds.
    kst_test::SetModificationTime(dir / ".hidden", 0);
    ASSERT_EQ(vnGetFileStatus((dir / ".hidden").c_str(), &status), 0u);
    EXPECT_EQ(status.modified.nanoseconds, 0);
}

TEST(FileStatus, MissingFileOrFolderLeavesTheRecordAlone) {
    TempDir dir;
    vnFileStatus status{};
    // A marker value that shows whether a failed query wrote to the record. A missing last
    // component and a missing parent give different codes.
    status.size = 77;
    EXPECT_EQ(vnGetFileStatus((dir / "missing").c_str(), &status), platform::kWinFileNotFound);
    EXPECT_EQ(vnGetFileStatus((dir / "missing/x").c_str(), &status), platform::kWinPathNotFound);
    EXPECT_EQ(status.size, 77u);
}

TEST(FileStatus, FileTimeConversion) {
    // A FILETIME counts 100 ns ticks from 1601, and the first value is the start of 1970. The
    // second adds 946684800 seconds of 10,000,000 ticks each.
    EXPECT_EQ(vnTimeFromFileTime(116444736000000000ull).nanoseconds, 0);
    EXPECT_EQ(vnTimeFromFileTime(116444736000000000ull + 9466848000000000ull).nanoseconds,
              946684800LL * 1000000000);
    // The arithmetic is modulo 2^64: 1601 itself lies outside the range and wraps.
    EXPECT_EQ(vnTimeFromFileTime(0).nanoseconds, 0x5E6684F4B3960000LL);
}

}  // namespace
