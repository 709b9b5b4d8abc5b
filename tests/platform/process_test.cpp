/*
 * Looks up image paths and names threads, partly against the real /proc and partly against made-up
 * process folders in a temporary directory. The made-up folders hold an "exe" link just as /proc
 * does, and SetProcRootForTesting points the lookups at them. That root is shared by the whole
 * process, so a test that sets it sets it again once the lookups or readers that need it are done.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "jvo/TempDir.h"
#include "platform/errors.h"

namespace {

// readlink writes no terminating NUL, so the string is built from the returned length. A failed
// call gives an empty string.
std::string ReadLink(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Goes through /proc/self/task, so it finds only threads of this process that are still alive;
// otherwise the name is empty. getline drops the newline that ends the file.
std::string CommOf(uint32_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(Process, ImagePathOfThisProcess) {
    std::string path;
    ASSERT_EQ(platform::GetProcessImagePath(static_cast<uint32_t>(getpid()), &path), platform::kHrOk);
    EXPECT_EQ(path, ReadLink("/proc/self/exe"));
}

TEST(Process, MissingProcessCannotBeOpened) {
    std::string path = "unchanged";
    EXPECT_EQ(platform::GetProcessImagePath(0, &path), platform::kHrFail);
    // This id lies far above the largest one Linux hands out, so no running process can have it.
    EXPECT_EQ(platform::GetProcessImagePath(0x7FFFFFF0u, &path), platform::kHrFail);
    EXPECT_EQ(path, "unchanged");
}

TEST(Process, LongImagePathsAreReadInFull) {
    kst_test::TempDir root;
    ASSERT_EQ(mkdir((root / "42").c_str(), 0700), 0);
    // The link text is 1 + 300 + 1 + 900 + 9 = 1211 characters. It names nothing that exists,
    // which is fine because symlink stores the text unchecked and only the text is read back.
    const std::string target = "/" + std::string(300, 'a') + "/" + std::string(900, 'b') + "/game.exe";
    ASSERT_EQ(symlink(target.c_str(), (root / "42/exe").c_str()), 0);
    ASSERT_EQ(mkdir((root / "43").c_str(), 0700), 0);  // no image to read
    platform::SetProcRootForTesting(root.Path());
    std::string path;
    EXPECT_EQ(platform::GetProcessImagePath(42, &path), platform::kHrOk);
    EXPECT_EQ(path, target);
    // Process 43 has a folder but no "exe" link and gives file-not-found, while 44 has no folder
    // at all and gives the general failure.
    EXPECT_EQ(platform::GetProcessImagePath(43, &path),
              platform::HResultFromWin32(platform::kWinFileNotFound));
    EXPECT_EQ(platform::GetProcessImagePath(44, &path), platform::kHrFail);
    platform::SetProcRootForTesting("");
}

// The reader keeps the folder of the process it first found: the folder's later
// replacement by another process with the same id (the system reusing the id)
// is never read as the first process; once the first one is gone, every look fails.
TEST(Process, ImageReaderKeepsItsProcessAcrossIdReuse) {
    kst_test::TempDir root;
    ASSERT_EQ(mkdir((root / "42").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/games/first.exe", (root / "42/exe").c_str()), 0);
    platform::SetProcRootForTesting(root.Path());
    platform::ProcessImageReader first(42);
    platform::ProcessImageReader later(43);
    // The root changes before the first Read, so both readers have to work from the root that was
    // set when they were built.
    platform::SetProcRootForTesting("");
    std::string path;
    EXPECT_EQ(later.Read(&path), platform::kHrFail);  // not there yet: tried again next time
    ASSERT_EQ(first.Read(&path), platform::kHrOk);
    EXPECT_EQ(path, "/games/first.exe");

    // The first process ends; another takes its id.
    ASSERT_EQ(rename((root / "42").c_str(), (root / "gone").c_str()), 0);
    // A rename keeps the folder's identity, so a reader holding on to the folder still finds
    // first.exe. One that went by the path "42" would now get other.exe.
    ASSERT_EQ(mkdir((root / "42").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/games/other.exe", (root / "42/exe").c_str()), 0);
    ASSERT_EQ(first.Read(&path), platform::kHrOk);
    EXPECT_EQ(path, "/games/first.exe");
    // The link has to go first, since rmdir removes only an empty folder.
    ASSERT_EQ(unlink((root / "gone/exe").c_str()), 0);
    ASSERT_EQ(rmdir((root / "gone").c_str()), 0);
    EXPECT_NE(first.Read(&path), platform::kHrOk);
    EXPECT_EQ(path, "/games/first.exe");

    // This reader has not found a process yet, so it is not bound to one and may still take the
    // folder that appears now.
    ASSERT_EQ(mkdir((root / "43").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/games/late.exe", (root / "43/exe").c_str()), 0);
    ASSERT_EQ(later.Read(&path), platform::kHrOk);
    EXPECT_EQ(path, "/games/late.exe");
}

// A real process: found while it runs, and not after it has ended and been reaped.
TEST(Process, ImageReaderSeesItsProcessEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child drops its own copy of the write end. If it kept it, read would never see the
        // end of the pipe and the parent's waitpid would hang.
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) > 0) {
        }
        // Leaves at once, so the child neither goes on with the test nor runs the exit handlers it
        // inherited.
        _exit(0);
    }
    close(fds[0]);
    platform::ProcessImageReader reader(static_cast<uint32_t>(child));
    std::string path;
    EXPECT_EQ(reader.Read(&path), platform::kHrOk);
    // A forked child that has not called exec runs the same image as its parent.
    EXPECT_EQ(path, ReadLink("/proc/self/exe"));
    close(fds[1]);
    int status = 0;
    // The child must be reaped before the last look, because an ended process keeps its /proc
    // entry until it is waited for.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_NE(reader.Read(&path), platform::kHrOk);
}

TEST(Process, ThreadIdsAndNames) {
    EXPECT_EQ(platform::CurrentThreadId(), static_cast<uint32_t>(syscall(SYS_gettid)));
    // The main thread keeps the process's name.
    ASSERT_EQ(platform::CurrentThreadId(), static_cast<uint32_t>(getpid()));
    const std::string processName = CommOf(platform::CurrentThreadId());
    platform::SetThreadDebugName(platform::CurrentThreadId(), "Main");
    EXPECT_EQ(CommOf(platform::CurrentThreadId()), processName);

    // Any other thread takes the name, cut to what the system keeps.
    std::thread self([] {
        platform::SetThreadDebugName(platform::CurrentThreadId(), "ThreadedLogPolicy");
        // Linux keeps 15 characters and a NUL, so the 17 characters of "ThreadedLogPolicy" lose
        // their last two.
        EXPECT_EQ(CommOf(platform::CurrentThreadId()), "ThreadedLogPoli");
    });
    self.join();

    uint32_t otherId = 0;
    bool named = false;
    std::mutex m;
    std::condition_variable cv;
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(m);
        otherId = platform::CurrentThreadId();
        cv.notify_all();
        // Waiting here keeps the thread alive, and with it the task entry that CommOf reads, until
        // the main thread has renamed it.
        cv.wait(lock, [&] { return named; });
    });
    {
        // The lock ends with this block, before join: the other thread needs the mutex to come
        // back from its wait.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return otherId != 0; });
        EXPECT_NE(otherId, platform::CurrentThreadId());
        platform::SetThreadDebugName(otherId, "Worker");
        EXPECT_EQ(CommOf(otherId), "Worker");
        named = true;
        cv.notify_all();
    }
    other.join();
    platform::SetThreadDebugName(0x7FFFFFF0u, "nobody");  // never fails
    platform::SetThreadDebugName(platform::CurrentThreadId(), nullptr);
}

}  // namespace
