// Folders and files that hold one user's private data (the registry store, the data-protection
// key), opened so that nobody else can have placed or changed them: no link is followed at the
// last component, and a folder or file that belongs to another user, or that its group or other
// users may write, is refused. Used only inside the platform layer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::owned {

// A descriptor closed when the holder goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Opens `path` as a folder. kWinFileNotFound when it does not exist; kWinAccessDenied when it is
// a link, not a folder, not the user's own, or writable by its group or others.
std::uint32_t OpenFolder(const std::string& path, Fd* out);

// Like OpenFolder, first creating every missing folder of `path` (0700). Folders that exist are
// left as they are.
std::uint32_t MakeFolder(const std::string& path, Fd* out);

// Reads the file `name` of an open folder whole. kWinFileNotFound when it does not exist;
// kWinAccessDenied when it is a link, not a regular file, not the user's own, or has any of the
// mode bits in `forbidden_mode`; kWinFileTooLarge when it is longer than `max_size`.
std::uint32_t ReadFile(int dir_fd, const char* name, mode_t forbidden_mode, std::size_t max_size,
                       std::vector<std::uint8_t>* out);

// Writes `size` bytes to a new file (0600) of the folder, named `prefix` and random letters,
// flushed to disk. Its name goes to *name; on failure nothing is left behind.
std::uint32_t WriteNewFile(int dir_fd, std::string_view prefix, const void* data, std::size_t size,
                           std::string* name);

}  // namespace platform::owned
