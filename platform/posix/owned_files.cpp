#include "platform/posix/owned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/random.h"

namespace platform::owned {
namespace {

// A link at the last component shows as ELOOP (O_NOFOLLOW) or ENOTDIR (O_DIRECTORY on a link to
// a file); both mean "not what we asked for", which is a refusal, not an absence.
std::uint32_t OpenError(int err) {
    if (err == ENOENT) return kWinFileNotFound;
    if (err == ELOOP || err == ENOTDIR || err == EACCES || err == EPERM || err == ENXIO) {
        return kWinAccessDenied;
    }
    return WinErrorFromErrno(err);
}

bool OwnedAndNotWritableByOthers(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

std::uint32_t OpenFolder(const std::string& path, Fd* out) {
    if (path.empty()) return kWinFileNotFound;
    Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.IsOpen()) return OpenError(errno);
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) return WinErrorFromErrno(errno);
    if (!S_ISDIR(st.st_mode) || !OwnedAndNotWritableByOthers(st)) return kWinAccessDenied;
    *out = std::move(fd);
    return kWinSuccess;
}

std::uint32_t MakeFolder(const std::string& path, Fd* out) {
    if (path.empty() || path.front() != '/') return kWinPathNotFound;
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (mkdir(prefix.c_str(), 0700) == 0) {
            // The creation mode passes through the umask, which could leave the owner unable to
            // enter or write the new folder; one that was swapped for a link is refused below.
            fchmodat(AT_FDCWD, prefix.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
        } else if (errno != EEXIST) {
            return WinErrorFromPathErrno(errno, prefix);
        }
        if (end == std::string::npos) break;
    }
    return OpenFolder(path, out);
}

std::uint32_t ReadFile(int dir_fd, const char* name, mode_t forbidden_mode, std::size_t max_size,
                       std::vector<std::uint8_t>* out) {
    // O_NONBLOCK: a FIFO planted under the name must not hang the reader before fstat refuses it.
    Fd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.IsOpen()) return OpenError(errno);
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) return WinErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & forbidden_mode) != 0) {
        return kWinAccessDenied;
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_size) return kWinFileTooLarge;
    out->assign(static_cast<std::size_t>(st.st_size), 0);
    std::size_t done = 0;
    while (done < out->size()) {
        const ssize_t got = read(fd.Get(), out->data() + done, out->size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return WinErrorFromErrno(errno);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    // A file that grew since fstat is read up to its measured length, one that shrank to its end.
    out->resize(done);
    return kWinSuccess;
}

std::uint32_t WriteNewFile(int dir_fd, std::string_view prefix, const void* data, std::size_t size,
                           std::string* name) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t random[12];
    if (!FillRandom(random, sizeof random)) return kWinGenFailure;
    std::string temp(prefix);
    for (std::uint8_t b : random) temp += kLetters[b % (sizeof kLetters - 1)];
    Fd fd(openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsOpen()) return WinErrorFromErrno(errno);
    // The mode is set again because the creation mode passes through the umask, which could leave
    // the owner unable to read the file back.
    bool ok = fchmod(fd.Get(), 0600) == 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (ok && done < size) {
        const ssize_t put = write(fd.Get(), bytes + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        ok = put > 0;
        if (ok) done += static_cast<std::size_t>(put);
    }
    ok = ok && fsync(fd.Get()) == 0;
    const int err = errno;
    ok = close(fd.Release()) == 0 && ok;
    if (!ok) {
        unlinkat(dir_fd, temp.c_str(), 0);
        return err == ENOSPC ? kWinDiskFull : WinErrorFromErrno(err == 0 ? EIO : err);
    }
    *name = std::move(temp);
    return kWinSuccess;
}

}  // namespace platform::owned
