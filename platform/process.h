// Processes and threads: the full image path of a running process, thread ids
// and thread names for debuggers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The full path of the executable that process `pid` runs, as UTF-8, of any
// length. Returns an HRESULT: kHrOk, kHrFail when the process cannot be opened
// (it does not exist or may not be inspected), or a Windows error in HRESULT
// form when its image cannot be read.
std::int32_t GetProcessImagePath(std::uint32_t pid, std::string* path);

// The image path of one process, read again and again: the process's folder is
// opened on the first successful look and kept, so each later look reads only
// the executable link. Holding the folder also pins the process it named: once
// that process has ended, every look fails, even after the system gives its id
// to a new process. Until a first open succeeds, each look tries to open again.
// Results as for GetProcessImagePath. One thread at a time.
class ProcessImageReader {
public:
    explicit ProcessImageReader(std::uint32_t pid);
    ~ProcessImageReader();
    ProcessImageReader(const ProcessImageReader&) = delete;
    ProcessImageReader& operator=(const ProcessImageReader&) = delete;

    std::int32_t Read(std::string* path);
    // The same, into the reader's own buffer: `path` stays valid until the next look. A look
    // whose path fits the buffer of earlier looks allocates nothing.
    std::int32_t Read(std::string_view* path);

private:
    std::string folderPath_;
    int folder_ = -1;
    std::vector<char> buffer_;
};

// Whether the system's process list can be read at all, the counterpart of
// taking a process snapshot: kWinSuccess, or the Windows error of the failure.
std::uint32_t CheckProcessList();

// The operating-system id of the calling thread.
std::uint32_t CurrentThreadId();

// Names a thread for debuggers and system tools. The system keeps the first 15
// bytes only; callers keep the full name themselves. The process's main thread
// keeps the program's name, so that system tools still find the process by it.
// Never fails.
void SetThreadDebugName(std::uint32_t threadId, const char* name);

// Test seam: the folder that stands for /proc (empty restores it). A fake tree
// holds <root>/<pid>/exe as a link to any path.
void SetProcRootForTesting(std::string_view root);

}  // namespace platform
