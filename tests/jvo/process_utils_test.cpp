/*
 * Starts copies of the system's sleep program as child processes and asks IsProcessImage whether a
 * process id belongs to a given program path. The answer has to follow the full path without
 * regard to case, and to stay the same when the file is replaced or deleted under the running
 * process. A child may not have reached its new image right after the spawn, so the tests poll
 * before they compare. The child object ends its process on destruction, also when an assertion
 * leaves the test early.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "jvo/TempDir.h"
#include "jvo/platform/win32/process_utils_win32.h"
#include "platform/errors.h"

extern char** environ;

namespace {

// A child running a copy of sleep from a folder with a long path.
class Child {
public:
    explicit Child(const std::string& program) {
        // The casts only satisfy the signature, since posix_spawn does not change the strings.
        // Thirty seconds outlast the checks.
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
        // Failure is reported through the return value and leaves the id unspecified, so it is set
        // back to 0, which means no child.
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~Child() {
        // Without this test an id of 0 would send the signal to the whole process group, the test
        // itself included. The wait then collects the killed child, so no zombie remains.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    uint32_t Pid() const { return static_cast<uint32_t>(pid_); }

private:
    pid_t pid_ = 0;
};

std::string Upper(std::string s) {
    // Takes unsigned char because toupper is undefined for negative values.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return s;
}

TEST(IsProcessImage, ComparesTheFullImagePathIgnoringCase) {
    kst_test::TempDir dir;
    std::string folder = dir.Path();
    for (int i = 0; i < 6; ++i) {
        // Each level adds 57 characters, so six levels add 342 and pass the 300 checked below.
        folder += "/Games" + std::string(50, 'd') + std::to_string(i);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    const std::string program = folder + "/Game.exe";
    ASSERT_GT(program.size(), 300u);
    std::filesystem::copy_file("/bin/sleep", program);
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    ASSERT_EQ(symlink(program.c_str(), (dir / "link.exe").c_str()), 0);

    Child child(program);
    ASSERT_NE(child.Pid(), 0u);
    // The image becomes the copy once the child has exec'd it.
    for (int i = 0; i < 500 && jvo::IsProcessImage(child.Pid(), program) != 0; ++i) usleep(2000);

    EXPECT_EQ(jvo::IsProcessImage(child.Pid(), program), platform::kHrOk);
    EXPECT_EQ(jvo::IsProcessImage(child.Pid(), Upper(program)), platform::kHrOk);
    EXPECT_EQ(jvo::IsProcessImage(child.Pid(), program + " "), platform::kHrFail);
    // The link leads to the same file but is another path, and the given path is not resolved.
    EXPECT_EQ(jvo::IsProcessImage(child.Pid(), dir / "link.exe"), platform::kHrFail);
    EXPECT_EQ(jvo::IsProcessImage(child.Pid(), "/bin/sleep"), platform::kHrFail);
    // The number lies above the largest process id Linux assigns, so no such process exists.
    EXPECT_EQ(jvo::IsProcessImage(0x7FFFFFF0u, program), platform::kHrFail);
}

// An updater replacing or deleting the executable while the game runs leaves the game running
// the same program.
TEST(IsProcessImage, ExecutableReplacedOrDeletedWhileRunning) {
    for (bool replace : {true, false}) {
        kst_test::TempDir dir;
        const std::string program = dir / "Game.exe";
        std::filesystem::copy_file("/bin/sleep", program);
        ASSERT_EQ(chmod(program.c_str(), 0700), 0);
        Child child(program);
        ASSERT_NE(child.Pid(), 0u);
        // Waits at most about one second, in 500 steps of 2 ms.
        for (int i = 0; i < 500 && jvo::IsProcessImage(child.Pid(), program) != 0; ++i) usleep(2000);
        ASSERT_EQ(jvo::IsProcessImage(child.Pid(), program), platform::kHrOk);
        if (replace) {
            std::filesystem::copy_file("/bin/sleep", dir / "update.tmp");
            // Renaming puts a new file at the path, while the process keeps running from the old
            // one.
            std::filesystem::rename(dir / "update.tmp", program);
        } else {
            std::filesystem::remove(program);
        }
        // Linux adds a deleted mark to the path it reports for a running program whose file is
        // gone; the comparison must hold in spite of it.
        EXPECT_EQ(jvo::IsProcessImage(child.Pid(), program), platform::kHrOk) << replace;
        EXPECT_EQ(jvo::IsProcessImage(child.Pid(), Upper(program)), platform::kHrOk) << replace;
        EXPECT_EQ(jvo::IsProcessImage(child.Pid(), dir / "Other.exe"), platform::kHrFail) << replace;
    }
}

TEST(SetThreadName, ReturnsWithoutADebugger) {
    jvo::SetThreadName(static_cast<uint32_t>(gettid()), "Main");
    // Nothing is asserted: both calls, with a live thread id and with 0, only have to return.
    jvo::SetThreadName(0, "nobody");
}

}  // namespace
