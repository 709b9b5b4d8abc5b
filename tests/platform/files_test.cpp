/*
 * Exercises the platform file layer against real files in a temporary folder that each test makes
 * for itself. Two kinds of result are checked: the single calls return 0 or a Windows-style error
 * code, while the whole-file calls return a status together with an error number of the C runtime.
 * Races and refusals are provoked by an interposed fstatat, locks, a forked child, a second thread
 * and the layer's own test hook. The name the interposed call waits for, the umask and the
 * installed hook are process-wide, so a test that changes one has to put it back before the next
 * test runs.
 */
#include "platform/files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "jvo/TempDir.h"
#include "platform/errors.h"

namespace {

using kst_test::TempDir;

// The entry name that is removed at the moment its listing asks for its details, as when another
// process removes it between the folder read and the stat.
std::string g_vanishing;

}  // namespace

// Takes the place of the C library's fstatat for callers in this program that are bound to it
// dynamically. It must stay outside the unnamed namespaces, which would give it internal linkage
// and leave the library's function in use.
extern "C" int fstatat(int dirFd, const char* path, struct stat* st, int flags) noexcept {
    using Real = int (*)(int, const char*, struct stat*, int);
    // RTLD_NEXT looks past this definition to the next one in search order; looking the name up in
    // the default order could find this function again and recurse.
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstatat"));
    if (!g_vanishing.empty() && g_vanishing == path) {
        // Cleared before the removal, so the trap springs once and the test can tell from the
        // empty name that it did.
        g_vanishing.clear();
        unlinkat(dirFd, path, 0);
    }
    // After the unlink the real call fails with ENOENT, just what a listing meets when another
    // process wins the race.
    return real(dirFd, path, st, flags);
}

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    // A failed stat gives 0, which matches none of the modes expected here, so a missing file
    // fails the comparison. The mask drops the file-type bits and keeps permissions, set-id and
    // sticky bits.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Files, NewFoldersAndFilesArePrivate) {
    TempDir dir;
    // With an empty umask the kernel strips nothing, so the 0700 and 0600 below must come from the
    // modes the layer itself asks for.
    const mode_t previous = umask(0);
    EXPECT_EQ(platform::CreateDirectory(dir / "logs"), 0u);
    platform::WritableFile file;
    // The backslash is taken as a separator: the file is looked for below as "logs/a.log".
    EXPECT_EQ(platform::OpenFileForWriting(dir / "logs\\a.log", false, &file), 0u);
    umask(previous);
    EXPECT_EQ(ModeOf(dir / "logs"), 0700u);
    EXPECT_EQ(ModeOf(dir / "logs/a.log"), 0600u);
    EXPECT_EQ(platform::CreateDirectory(dir / "logs"), platform::kWinAlreadyExists);
    EXPECT_EQ(platform::CreateDirectory(dir / "missing/x"), platform::kWinPathNotFound);
    EXPECT_EQ(platform::CreateDirectory(""), platform::kWinPathNotFound);
}

TEST(Files, WriteAppendAndTruncate) {
    TempDir dir;
    const std::string path = dir / "f";
    {
        platform::WritableFile file;
        ASSERT_EQ(platform::OpenFileForWriting(path, false, &file), 0u);
        EXPECT_EQ(file.Write("abc", 3), 0u);
    }
    {
        platform::WritableFile file;
        ASSERT_EQ(platform::OpenFileForWriting(path, true, &file), 0u);
        EXPECT_EQ(file.Write("def", 3), 0u);
    }
    EXPECT_EQ(kst_test::ReadFile(path), "abcdef");
    {
        platform::WritableFile file;
        // Opening without append empties the file even though nothing is written.
        ASSERT_EQ(platform::OpenFileForWriting(path, false, &file), 0u);
    }
    EXPECT_EQ(kst_test::ReadFile(path), "");
    platform::WritableFile none;
    EXPECT_EQ(platform::OpenFileForWriting(dir / "no/such", false, &none), platform::kWinPathNotFound);
    EXPECT_FALSE(none.IsOpen());
    EXPECT_EQ(none.Write("x", 1), platform::kWinInvalidHandle);
}

TEST(Files, ListingIsSortedWithTimesAndKinds) {
    TempDir dir;
    kst_test::WriteFile(dir / "b.log", "");
    kst_test::WriteFile(dir / "B.log", "");
    kst_test::WriteFile(dir / "a", "");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    kst_test::WriteFile(dir / "sub/inner", "");
    // The link's target does not exist, so a listing that followed links could not describe this
    // entry; it is expected all the same.
    ASSERT_EQ(symlink("missing-target", (dir / "link").c_str()), 0);
    kst_test::SetModificationTime(dir / "a", 946684800);

    std::vector<platform::DirectoryEntry> entries;
    ASSERT_EQ(platform::ListDirectory(dir.Path(), &entries), 0u);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // The order is by byte value, not alphabetical: 'B' (0x42) sorts before 'a' (0x61), which
    // sorts before 'b' (0x62). The indexes used below depend on it.
    EXPECT_EQ(names, (std::vector<std::string>{"B.log", "a", "b.log", "link", "sub"}));
    // Seconds become ticks of 100 ns, hence the factor of 10000000, and are then moved from the
    // Unix epoch to the file-time epoch.
    EXPECT_EQ(entries[1].lastWriteTime, 946684800ull * 10000000 + platform::kFileTimeUnixEpoch);
    EXPECT_FALSE(entries[1].isDirectory);
    EXPECT_TRUE(entries[4].isDirectory);

    EXPECT_EQ(platform::ListDirectory(dir / "none", &entries), platform::kWinFileNotFound);
    EXPECT_EQ(platform::ListDirectory(dir / "a", &entries), platform::kWinDirectory);
}

// An entry removed while the folder is listed is left out; the listing itself succeeds, also when
// that entry is the last one read.
TEST(Files, ListingSkipsAnEntryThatVanishesMeanwhile) {
    TempDir dir;
    for (const bool withOther : {false, true}) {
        SCOPED_TRACE(withOther ? "with another entry" : "the only entry");
        if (withOther) kst_test::WriteFile(dir / "kept", "");
        kst_test::WriteFile(dir / "gone", "");
        g_vanishing = "gone";
        // The entry put in beforehand must be gone afterwards: a listing replaces the caller's
        // vector, even when it finds nothing to put there.
        std::vector<platform::DirectoryEntry> entries{{"stale", false, 0}};
        EXPECT_EQ(platform::ListDirectory(dir.Path(), &entries), 0u);
        EXPECT_TRUE(g_vanishing.empty()) << "the listing never asked for the entry";
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        EXPECT_EQ(names, withOther ? std::vector<std::string>{"kept"} : std::vector<std::string>{});
        // If the expectation above failed, the name would still be armed and would remove a file
        // of that name under a later listing.
        g_vanishing.clear();
    }
}

TEST(Files, DeleteFilesButNotFolders) {
    TempDir dir;
    kst_test::WriteFile(dir / "f", "");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
    EXPECT_EQ(platform::DeleteFile(dir / "f"), 0u);
    EXPECT_NE(access((dir / "f").c_str(), F_OK), 0);
    // A missing last component and a missing parent folder are told apart: the first is "file not
    // found", the second "path not found".
    EXPECT_EQ(platform::DeleteFile(dir / "f"), platform::kWinFileNotFound);
    EXPECT_EQ(platform::DeleteFile(dir / "x/f"), platform::kWinPathNotFound);
    EXPECT_EQ(platform::DeleteFile(dir / "d"), platform::kWinAccessDenied);
}

// A file open for writing, here or in another process, is not deleted, as on the system these calls
// stand in for; once closed it is.
TEST(Files, AFileOpenForWritingIsNotDeleted) {
    TempDir dir;
    const std::string path = dir / "kst.log";
    {
        platform::WritableFile file;
        ASSERT_EQ(platform::OpenFileForWriting(path, false, &file), 0u);
        EXPECT_EQ(platform::DeleteFile(path), platform::kWinSharingViolation);
        EXPECT_EQ(file.Write("kept", 4), 0u);
    }
    EXPECT_EQ(kst_test::ReadFile(path), "kept");

    // The child reports over the first pipe that it has the file open; the second keeps it alive
    // until the parent closes its end.
    int opened[2], release[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without this the child would itself hold a write end of the pipe it reads from, and
        // would never see end of file.
        close(release[1]);
        platform::WritableFile file;
        const bool ok = platform::OpenFileForWriting(path, true, &file) == 0;
        char byte = ok ? '1' : '0';
        // The read blocks until the parent closes its write end, then returns 0, which is not an
        // error.
        if (write(opened[1], &byte, 1) != 1 || read(release[0], &byte, 1) < 0) _exit(2);
        // Leaves without running destructors, so the child's copy of the temporary folder object
        // does nothing; the kernel closes the log file.
        _exit(ok ? 0 : 1);
    }
    // Once this copy is closed, a child that dies before reporting gives the parent end of file
    // instead of an endless wait.
    close(opened[1]);
    close(release[0]);
    char byte = 0;
    ASSERT_EQ(read(opened[0], &byte, 1), 1);
    EXPECT_EQ(byte, '1');
    EXPECT_EQ(platform::DeleteFile(path), platform::kWinSharingViolation);
    close(release[1]);
    int status = 0;
    // The child must have ended before the last delete, since its exit is what closes the file.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(opened[0]);
    EXPECT_EQ(platform::DeleteFile(path), 0u);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// The file a writer opened may be deleted before the writer holds it (deletes lock it exclusively for
// that instant): the writer then opens the path again, so that what it writes has a name.
TEST(Files, AWriterWhoseFileIsDeletedBeforeItHoldsItOpensThePathAgain) {
    TempDir dir;
    const std::string path = dir / "kst.log";
    kst_test::WriteFile(path, "old");
    const int deleting = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(deleting, 0);
    // Plays the deleting side. A flock belongs to the open file description, so it also holds off
    // a separate open in this same process.
    ASSERT_EQ(flock(deleting, LOCK_EX), 0);
    struct stat st;
    ASSERT_EQ(fstat(deleting, &st), 0);

    platform::WritableFile file;
    auto opening = std::async(std::launch::async, [&] { return platform::OpenFileForWriting(path, true, &file); });
    // Until the writer waits for its lock on the file (listed as a waiter on the file's inode).
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    bool waiting = false;
    // Waits at least 20 seconds (2000 rounds of 10 ms) before giving up.
    for (int i = 0; i < 2000 && !waiting; ++i) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            // "->" marks a blocked waiter. The colon before the inode and the space after it force
            // a whole-number match: ":12 " is not found in ":123 ".
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) waiting = true;
        }
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting) << "the writer did not wait for the lock";
    // The name has to go while the lock is still held. Were the lock released first, the writer
    // could get hold of a file that still has its name, and the reopening would go untested.
    ASSERT_EQ(unlink(path.c_str()), 0);
    close(deleting);
    ASSERT_EQ(opening.get(), 0u);
    EXPECT_EQ(file.Write("new", 3), 0u);
    // The writer appends, so "new" alone, not "oldnew", shows that it ended up with a fresh file
    // under the old path.
    EXPECT_EQ(kst_test::ReadFile(path), "new");
}

TEST(Files, AttributesOfFilesAndFolders) {
    TempDir dir;
    kst_test::WriteFile(dir / "data", "1234567");
    platform::FileAttributeData data;
    ASSERT_EQ(platform::GetFileAttributesEx(dir / "data", &data), 0u);
    EXPECT_EQ(data.attributes, platform::kFileAttributeNormal);
    EXPECT_EQ(data.size, 7u);
    ASSERT_EQ(platform::GetFileAttributesEx(dir.Path() + "\\", &data), 0u);
    EXPECT_EQ(data.attributes, platform::kFileAttributeDirectory);
    // A folder reports size 0, whatever stat says of it.
    EXPECT_EQ(data.size, 0u);
}

TEST(Files, ReplaceFileWritesAPrivateFileAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir / "data";
    kst_test::WriteFile(path, "old");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // Neither the old file's 0644 nor the umask may decide the mode of the replacement, which is
    // checked as 0600.
    const mode_t previous = umask(0);
    const platform::WholeFileResult result = platform::ReplaceFile(dir.Path() + "\\data", "new", 3, ".t-");
    umask(previous);
    EXPECT_EQ(result.status, platform::WholeFileStatus::Done);
    EXPECT_EQ(kst_test::ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), 0600u);
    std::vector<platform::DirectoryEntry> entries;
    ASSERT_EQ(platform::ListDirectory(dir.Path(), &entries), 0u);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "data");

    std::vector<std::uint8_t> bytes{1, 2};
    EXPECT_EQ(platform::ReadWholeFile(path, &bytes).status, platform::WholeFileStatus::Done);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
}

// The C runtime's numbers, which differ from this system's above ERANGE.
TEST(Files, WholeFileErrorsAreTheRuntimesNumbers) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    // A link to itself, so following it fails with ELOOP.
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    // Longer than the 255 bytes Linux file systems usually allow for one name, which gives
    // ENAMETOOLONG.
    const std::string longName = dir / std::string(300, 'n');
    using platform::WholeFileStatus;
    // Linux numbers ENAMETOOLONG 36 and ELOOP 40, whereas the table expects 38 and 114. ENOENT is
    // the same in both.
    const struct {
        std::string path;
        int readError;
        WholeFileStatus replaceStatus;
        int replaceError;
    } cases[] = {
        {dir / "missing/f", ENOENT, WholeFileStatus::OpenFailed, ENOENT},
        {dir / "folder", platform::kCrtEacces, WholeFileStatus::OpenFailed, platform::kCrtEacces},
        // The link itself is replaced, never followed.
        {dir / "loop", 114, WholeFileStatus::Done, 0},
        // The new file is made under its own short name; only the rename meets the long one.
        {longName, 38, WholeFileStatus::TransferFailed, 38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::uint8_t> bytes;
        // Reading comes first because replacing turns "loop" into a regular file, which could then
        // be read without an error.
        const platform::WholeFileResult read = platform::ReadWholeFile(c.path, &bytes);
        EXPECT_EQ(read.status, WholeFileStatus::OpenFailed);
        EXPECT_EQ(read.error, c.readError);
        const platform::WholeFileResult replaced = platform::ReplaceFile(c.path, "x", 1, ".t-");
        EXPECT_EQ(replaced.status, c.replaceStatus);
        EXPECT_EQ(replaced.error, c.replaceError);
    }
    std::vector<platform::DirectoryEntry> entries;
    ASSERT_EQ(platform::ListDirectory(dir.Path(), &entries), 0u);
    EXPECT_EQ(entries.size(), 2u);  // "folder" and "loop", now a file: no temporary is left
}

TEST(Files, ReadWholeFileRefusesWhatA32BitPositionCannotMeasure) {
    TempDir dir;
    const std::string path = dir / "sparse";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A file of exactly kMaxWholeFileSize is already refused, so the limit itself is not a
    // permitted size. Extending by ftruncate needs no data written.
    const bool sized = ftruncate(fd, static_cast<off_t>(platform::kMaxWholeFileSize)) == 0;
    close(fd);
    if (!sized) GTEST_SKIP() << "no sparse file of 2 GiB here";
    std::vector<std::uint8_t> bytes;
    const platform::WholeFileResult result = platform::ReadWholeFile(path, &bytes);
    EXPECT_EQ(result.status, platform::WholeFileStatus::TransferFailed);
    EXPECT_EQ(result.error, platform::kCrtEinval);
    EXPECT_TRUE(bytes.empty());
}

// A caller's bound: a longer file is refused as one too large to measure, and none of it is read.
TEST(Files, ReadWholeFileRefusesAFileLongerThanTheCallersBound) {
    TempDir dir;
    const std::string path = dir / "data";
    kst_test::WriteFile(path, "12345678");
    std::vector<std::uint8_t> bytes;
    const platform::WholeFileResult refused = platform::ReadWholeFile(path, &bytes, 7);
    EXPECT_EQ(refused.status, platform::WholeFileStatus::TransferFailed);
    EXPECT_EQ(refused.error, platform::kCrtEinval);
    // Zero capacity shows that the size was checked before any buffer was allocated. The bound is
    // inclusive: 8 bytes are refused at 7 and read at 8.
    EXPECT_EQ(bytes.capacity(), 0u);
    ASSERT_EQ(platform::ReadWholeFile(path, &bytes, 8).status, platform::WholeFileStatus::Done);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "12345678");
}

// Only a regular file is read whole, and a FIFO without a writer is not waited for.
TEST(Files, ReadWholeFileRefusesAnythingButARegularFile) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        std::vector<std::uint8_t> bytes;
        // Runs on another thread so that a read stuck on the FIFO is reported as a failure instead
        // of hanging the test.
        auto read = std::async(std::launch::async, [&] { return platform::ReadWholeFile(path, &bytes); });
        if (read.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            ADD_FAILURE() << "the read waits";
            const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets it go on
            // The future of std::async waits in its destructor anyway, so a blocked FIFO open has
            // to be released by the writer opened above before the loop can go on.
            read.wait();
            if (writer >= 0) close(writer);
            continue;
        }
        const platform::WholeFileResult result = read.get();
        EXPECT_EQ(result.status, platform::WholeFileStatus::OpenFailed);
        EXPECT_EQ(result.error, platform::kCrtEacces);
    }
}

TEST(Files, HookInjectsFailures) {
    TempDir dir;
    std::vector<platform::FileCall> calls;
    // A value answers in place of the real call; nullopt lets the call go through.
    platform::FileHook hook = [&](platform::FileCall call, std::string_view) -> std::optional<uint32_t> {
        calls.push_back(call);
        if (call == platform::FileCall::Write) return platform::kWinDiskFull;
        return std::nullopt;
    };
    platform::SetFileHookForTesting(&hook);
    platform::WritableFile file;
    EXPECT_EQ(platform::OpenFileForWriting(dir / "f", false, &file), 0u);
    EXPECT_EQ(file.Write("x", 1), platform::kWinDiskFull);
    // The hook is a local object installed by address, so it is removed before it goes out of
    // scope.
    platform::SetFileHookForTesting(nullptr);
    EXPECT_EQ(calls, (std::vector<platform::FileCall>{platform::FileCall::OpenForWriting,
                                                      platform::FileCall::Write}));
    EXPECT_EQ(file.Write("y", 1), 0u);
    // Only "y" is there: the refused write left nothing behind, and the file stayed usable.
    EXPECT_EQ(kst_test::ReadFile(dir / "f"), "y");
}

TEST(Files, HookAnswersForWholeFiles) {
    TempDir dir;
    kst_test::WriteFile(dir / "f", "keep");
    platform::FileHook hook = [&](platform::FileCall call, std::string_view path) -> std::optional<uint32_t> {
        // Calls for other paths pass through untouched.
        if (path != dir / "f") return std::nullopt;
        if (call == platform::FileCall::ReplaceFile) return ENOSPC;
        if (call == platform::FileCall::ReadWholeFile) return 0;
        return std::nullopt;
    };
    platform::SetFileHookForTesting(&hook);
    const platform::WholeFileResult replaced = platform::ReplaceFile(dir / "f", "new", 3, ".t-");
    std::vector<std::uint8_t> bytes{7};
    const platform::WholeFileResult read = platform::ReadWholeFile(dir / "f", &bytes);
    platform::SetFileHookForTesting(nullptr);
    // For whole-file calls the hook's value is a runtime error number: nonzero becomes OpenFailed
    // with that number, 0 becomes Done.
    EXPECT_EQ(replaced.status, platform::WholeFileStatus::OpenFailed);
    EXPECT_EQ(replaced.error, ENOSPC);
    EXPECT_EQ(read.status, platform::WholeFileStatus::Done);
    // The vector keeps its 7, so an answer of 0 skips the reading altogether and the caller's
    // buffer is not even cleared.
    EXPECT_EQ(bytes, std::vector<std::uint8_t>{7});
    EXPECT_EQ(kst_test::ReadFile(dir / "f"), "keep");
}

}  // namespace
