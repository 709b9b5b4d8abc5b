/*
 * Answers questions about processes and threads from the proc file system and a few system calls,
 * mostly reporting results as Windows-style codes. The proc root is one string under a mutex,
 * copied out by its readers, so a test can point the process look-ups at another folder. A reader
 * opens its process folder on the first read and keeps the descriptor and the buffer for later
 * ones. The current thread's id is cached per thread and forgotten in a forked child.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace platform {
namespace {

std::mutex g_procRootMutex;
std::string g_procRoot = "/proc";

std::string ProcRoot() {
    std::lock_guard<std::mutex> lock(g_procRootMutex);
    return g_procRoot;
}

// Zero means not asked yet; no thread has that id.
thread_local std::uint32_t t_threadId = 0;

// Runs in the child after a fork: its one thread has a new id but inherits the parent's cached
// one.
void ForgetThreadId() { t_threadId = 0; }

}  // namespace

void SetProcRootForTesting(std::string_view root) {
    std::lock_guard<std::mutex> lock(g_procRootMutex);
    g_procRoot = root.empty() ? std::string("/proc") : std::string(root);
}

// The root is copied here, so changing it later does not move an existing reader.
ProcessImageReader::ProcessImageReader(std::uint32_t pid)
    : folderPath_(ProcRoot() + "/" + std::to_string(pid)), buffer_(256) {}

ProcessImageReader::~ProcessImageReader() {
    if (folder_ >= 0) close(folder_);
}

std::int32_t ProcessImageReader::Read(std::string* path) {
    std::string_view seen;
    const std::int32_t result = Read(&seen);
    if (result == kHrOk) path->assign(seen);
    return result;
}

// The view points into buffer_, so it holds only until the next Read or the end of the reader.
[[gnu::hot]] std::int32_t ProcessImageReader::Read(std::string_view* path) {
    if (folder_ < 0) {
        folder_ = open(folderPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0) return kHrFail;
    }
    for (;;) {
        const ssize_t n = readlinkat(folder_, "exe", buffer_.data(), buffer_.size());
        if (n < 0) {
            // A process that may not be inspected is one that cannot be opened.
            const int err = errno;
            return (err == EACCES || err == EPERM) ? kHrFail : HResultFromWin32(WinErrorFromErrno(err));
        }
        // A link that exactly fills the buffer may be cut: 256 bytes in 256 lead to another try
        // with 512.
        if (static_cast<size_t>(n) < buffer_.size()) {
            *path = std::string_view(buffer_.data(), static_cast<size_t>(n));
            return kHrOk;
        }
        buffer_.resize(buffer_.size() * 2);  // possibly cut: read again with more room
    }
}

std::int32_t GetProcessImagePath(std::uint32_t pid, std::string* path) {
    return ProcessImageReader(pid).Read(path);
}

std::uint32_t CheckProcessList() {
    const int fd = open(ProcRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return WinErrorFromErrno(errno);
    close(fd);
    return kWinSuccess;
}

std::uint32_t CurrentThreadId() {
    if (t_threadId == 0) {
        static std::once_flag atForkOnce;
        std::call_once(atForkOnce, [] { pthread_atfork(nullptr, nullptr, ForgetThreadId); });
        t_threadId = static_cast<std::uint32_t>(syscall(SYS_gettid));
    }
    return t_threadId;
}

void SetThreadDebugName(std::uint32_t threadId, const char* name) {
    if (!name) return;
    // The main thread's name is the process's name on this system: renaming it
    // would hide the program from ps, pgrep and killall, which a thread name on
    // the original system never does. Log entries carry the full name anyway.
    if (threadId == static_cast<std::uint32_t>(getpid())) return;
    // Linux takes at most 15 bytes and a terminator, and refuses a longer name instead of cutting
    // it.
    char shortName[16];
    std::strncpy(shortName, name, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = '\0';
    if (threadId == CurrentThreadId()) {
        pthread_setname_np(pthread_self(), shortName);
        return;
    }
    const std::string comm = "/proc/self/task/" + std::to_string(threadId) + "/comm";
    const int fd = open(comm.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t ignored = write(fd, shortName, std::strlen(shortName));
    (void)ignored;
    close(fd);
}

}  // namespace platform
