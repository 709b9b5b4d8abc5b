#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/errors.h"

namespace platform {
namespace {

// Holds the caller's pointer, not a copy, so the hook object must outlive its installation.
std::atomic<const FileHook*> g_hook{nullptr};

// No value means the real call goes ahead. An answer, 0 included, ends the call before its output
// parameter is touched, so a hook that reports success supplies no data.
std::optional<std::uint32_t> AskHook(FileCall call, std::string_view path) {
    const FileHook* hook = g_hook.load(std::memory_order_acquire);
    if (!hook || !*hook) return std::nullopt;
    return (*hook)(call, path);
}

std::string NativePath(std::string_view path) {
    std::string native(path);
    std::replace(native.begin(), native.end(), '\\', '/');
    return native;
}

// Counts in units of 100 ns and shifts from the Unix epoch: 1 s and 250 ns give 10000002 ticks
// before the offset is added.
std::uint64_t FileTimeOf(const struct statx_timestamp& t) {
    const std::int64_t ticks = t.tv_sec * 10000000LL + t.tv_nsec / 100;
    return static_cast<std::uint64_t>(ticks + kFileTimeUnixEpoch);
}

std::uint64_t FileTimeOf(const struct timespec& t) {
    const std::int64_t ticks = t.tv_sec * 10000000LL + t.tv_nsec / 100;
    return static_cast<std::uint64_t>(ticks + kFileTimeUnixEpoch);
}

// Returns a view into `path`, which must outlive it. "a/b//" gives "b", and "/" gives an empty
// name because the last slash is kept and then skipped.
std::string_view LastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The C runtime's errno number for this system's: the same up to ERANGE (34),
// the runtime's own numbering above it.
int CrtErrnoFromErrno(int err) {
    // The same number can mean different things on each side: Linux commonly uses 38 for ENOSYS,
    // while here 38 is what the runtime gets for ENAMETOOLONG.
    switch (err) {
        case EISDIR:  // the runtime refuses to open a folder as a file with EACCES
            return kCrtEacces;
        case ENAMETOOLONG:
            return 38;
        case ENOLCK:
            return 39;
        case ENOSYS:
            return 40;
        case ENOTEMPTY:
            return 41;
        case EILSEQ:
            return 42;
        case ELOOP:
            return 114;
        case EOVERFLOW:
            return 132;
        default:
            return err;
    }
}

// Follows links, so a link to a folder counts as one. A failed stat gives false and leaves the
// error for the later open to report.
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

WholeFileResult OpenFailure(int err) { return {WholeFileStatus::OpenFailed, CrtErrnoFromErrno(err)}; }
WholeFileResult TransferFailure(int err) { return {WholeFileStatus::TransferFailed, CrtErrnoFromErrno(err)}; }

// A nonzero answer is taken as a runtime errno number already and is not translated; it is
// reported as a failed open, never as a failed transfer.
WholeFileResult HookAnswer(std::uint32_t answer) {
    if (answer == 0) return {};
    return {WholeFileStatus::OpenFailed, static_cast<int>(answer)};
}

// A file that is open for writing cannot be deleted, as on the system these calls stand in for: each
// writer holds a shared lock on its file for as long as it has it open, and a delete needs the
// exclusive lock, taken without waiting. So the pruning of one run never deletes a log that another
// run, or the same one, still writes. Where a file cannot be opened or locked for a reason of its own
// (a link, a file system without these locks), it is deleted as before.
constexpr int kOpenAttempts = 5;

bool Lock(int fd, int operation) {
    int result;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// kWinSharingViolation while a writer has the file open; else 0, with the descriptor that holds the
// exclusive lock in *lock, or -1.
std::uint32_t LockForDelete(const std::string& native, int* lock) {
    *lock = -1;
    struct stat st;
    if (lstat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const int fd = open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    if (!Lock(fd, LOCK_EX | LOCK_NB)) {
        const int err = errno;
        close(fd);
        return err == EWOULDBLOCK ? kWinSharingViolation : 0;
    }
    *lock = fd;
    return 0;
}

}  // namespace

void SetFileHookForTesting(const FileHook* hook) { g_hook.store(hook, std::memory_order_release); }

// Follows links, so the attributes are those of the target, though the hidden flag comes from the
// name in `path`. *out is written only on success.
std::uint32_t GetFileAttributesEx(std::string_view path, FileAttributeData* out) {
    if (auto answer = AskHook(FileCall::GetAttributes, path)) return *answer;
    if (path.empty()) return kWinPathNotFound;
    const std::string native = NativePath(path);
    struct statx sx;
    if (statx(AT_FDCWD, native.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return WinErrorFromPathErrno(errno, native);
    }
    FileAttributeData data;
    const bool isDirectory = S_ISDIR(sx.stx_mode);
    if (isDirectory) data.attributes |= kFileAttributeDirectory;
    const std::string_view name = LastComponent(native);
    // ".profile" is hidden, but "." and ".." name folders by position and are not.
    if (name.size() > 1 && name.front() == '.' && name != "..") data.attributes |= kFileAttributeHidden;
    // Looks at the owner's write bit alone, not at whether this process may write.
    if ((sx.stx_mode & S_IWUSR) == 0) data.attributes |= kFileAttributeReadOnly;
    // The normal attribute stands for "nothing else set", so it must be decided after the others.
    if (data.attributes == 0) data.attributes = kFileAttributeNormal;
    data.size = isDirectory ? 0 : sx.stx_size;
    data.lastWriteTime = FileTimeOf(sx.stx_mtime);
    data.lastAccessTime = FileTimeOf(sx.stx_atime);
    // Not every file system records a creation time; the mask tells whether the field was filled
    // in.
    data.creationTime = (sx.stx_mask & STATX_BTIME) ? FileTimeOf(sx.stx_btime) : data.lastWriteTime;
    *out = data;
    return 0;
}

// Creates one level only, so a missing parent is an error. The umask can narrow the 0700 mode
// further.
std::uint32_t CreateDirectory(std::string_view path) {
    if (auto answer = AskHook(FileCall::CreateDirectory, path)) return *answer;
    if (path.empty()) return kWinPathNotFound;
    const std::string native = NativePath(path);
    if (mkdir(native.c_str(), 0700) != 0) return WinErrorFromPathErrno(errno, native);
    return 0;
}

std::uint32_t ListDirectory(std::string_view path, std::vector<DirectoryEntry>* out) {
    if (auto answer = AskHook(FileCall::ListDirectory, path)) return *answer;
    if (path.empty()) return kWinPathNotFound;
    const std::string native = NativePath(path);
    const int dirFd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return errno == ENOTDIR ? kWinDirectory : WinErrorFromPathErrno(errno, native);
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        const int err = errno;
        close(dirFd);
        return WinErrorFromErrno(err);
    }
    std::vector<DirectoryEntry> entries;
    errno = 0;
    while (struct dirent* d = readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // An entry removed since the folder was read is left out; its error is not the listing's,
        // which readdir alone reports through errno.
        const bool present = fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (present) entries.push_back({std::string(name), S_ISDIR(st.st_mode), FileTimeOf(st.st_mtim)});
        errno = 0;
    }
    const int err = errno;
    closedir(dir);
    if (err != 0) return WinErrorFromErrno(err);
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    *out = std::move(entries);
    return 0;
}

std::uint32_t DeleteFile(std::string_view path) {
    if (auto answer = AskHook(FileCall::DeleteFile, path)) return *answer;
    if (path.empty()) return kWinPathNotFound;
    const std::string native = NativePath(path);
    int lock;
    if (const std::uint32_t held = LockForDelete(native, &lock)) return held;
    const int result = unlink(native.c_str());
    const int err = errno;
    // Unlocked only now: a writer that opened the file meanwhile and waits for its lock then finds
    // the file without a name and opens the path again.
    if (lock >= 0) close(lock);
    if (result != 0) return err == EISDIR ? kWinAccessDenied : WinErrorFromPathErrno(err, native);
    return 0;
}

WritableFile::~WritableFile() { Close(); }

WritableFile::WritableFile(WritableFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The file held so far is closed first; the self check keeps a self-move from closing the
// descriptor it should keep.
WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Resetting to -1 makes a second call harmless, which the destructor relies on after an explicit
// Close.
void WritableFile::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// write may accept only part: if 4096 of 10000 bytes go through, the loop goes on with the other
// 5904. After an error, the bytes already accepted stay in the file.
std::uint32_t WritableFile::Write(const void* data, std::size_t size) {
    if (auto answer = AskHook(FileCall::Write, {})) return *answer;
    if (fd_ < 0) return kWinInvalidHandle;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return WinErrorFromErrno(errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

std::uint32_t OpenFileForWriting(std::string_view path, bool append, WritableFile* out) {
    if (auto answer = AskHook(FileCall::OpenForWriting, path)) return *answer;
    if (path.empty()) return kWinPathNotFound;
    const std::string native = NativePath(path);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    for (int attempt = 1;; ++attempt) {
        const int fd = open(native.c_str(), flags, 0600);
        if (fd < 0) return WinErrorFromPathErrno(errno, native);
        // The shared lock, held until the file is closed, keeps DeleteFile from removing it. A delete
        // that came between the open and the lock left the file without a name: open the path again.
        struct stat st;
        if (!Lock(fd, LOCK_SH) || attempt == kOpenAttempts || fstat(fd, &st) != 0 || st.st_nlink > 0) {
            out->Close();
            out->fd_ = fd;
            return 0;
        }
        close(fd);
    }
}

// Measures the file by seeking to its end, then reads that many bytes. `out` is untouched until
// the size is accepted, but a failed read leaves it resized.
WholeFileResult ReadWholeFile(std::string_view path, std::vector<std::uint8_t>* out, std::uint64_t maxSize) {
    if (auto answer = AskHook(FileCall::ReadWholeFile, path)) return HookAnswer(*answer);
    const std::string native = NativePath(path);
    // The stream calls here would open a folder; the runtime's do not.
    if (IsDirectory(native)) return OpenFailure(EISDIR);
    // Opened without waiting, so that a FIFO with no writer does not hold the caller, and only a
    // regular file is read: a FIFO, device or socket has no length to read whole.
    const int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return OpenFailure(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
        close(fd);
        return OpenFailure(err);
    }
    // From here the stream owns fd, and the single fclose at the end serves every outcome.
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        const int err = errno;
        close(fd);
        return OpenFailure(err);
    }
    WholeFileResult result;
    if (std::fseek(file, 0, SEEK_END) != 0) {
        result = TransferFailure(errno);
    } else if (const long end = std::ftell(file); end < 0) {
        result = TransferFailure(errno);
    } else if (static_cast<std::uint64_t>(end) >= kMaxWholeFileSize ||
               static_cast<std::uint64_t>(end) > maxSize) {
        result = {WholeFileStatus::TransferFailed, kCrtEinval};
    } else if (std::fseek(file, 0, SEEK_SET) != 0) {
        result = TransferFailure(errno);
    } else {
        const auto length = static_cast<std::size_t>(end);
        out->resize(length);
        // A file that shrank after it was measured gives a short read with no errno, so the code
        // can be 0; the status is what marks the failure.
        errno = 0;
        const std::size_t got = length == 0 ? 0 : std::fread(out->data(), 1, length, file);
        if (got != length) result = TransferFailure(errno);
    }
    std::fclose(file);
    return result;
}

// Writes a temporary file beside the target and renames it over the target, so readers find either
// the old content or the new, not a partial mix.
WholeFileResult ReplaceFile(std::string_view path, const void* data, std::size_t size,
                            std::string_view tempPrefix) {
    if (auto answer = AskHook(FileCall::ReplaceFile, path)) return HookAnswer(*answer);
    const std::string native = NativePath(path);
    if (IsDirectory(native)) return OpenFailure(EISDIR);
    // rename needs write permission on the folder, not on the file, so without this check a
    // read-only file would be replaced.
    if (access(native.c_str(), F_OK) == 0 && access(native.c_str(), W_OK) != 0) return OpenFailure(errno);
    const std::size_t slash = native.find_last_of('/');
    // The temporary file must share the target's folder because rename cannot cross file systems.
    // "a/b.txt" with prefix "t" gives "a/tXXXXXX".
    std::string temp = (slash == std::string::npos ? std::string() : native.substr(0, slash + 1));
    temp.append(tempPrefix).append("XXXXXX");
    // Fills in the X characters in place, so `temp` then holds the real name. The file is created
    // with mode 0600, which the target has after the rename.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return OpenFailure(errno);
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int err = errno;
        close(fd);
        unlink(temp.c_str());
        return OpenFailure(err);
    }
    // A short write counts as a failure even when the stream's error flag stays
    // clear, and so do a failed flush, sync or close (a full disk often shows
    // only there).
    errno = 0;
    const std::size_t written = size == 0 ? 0 : std::fwrite(data, 1, size, file);
    // The order matters: fflush hands the stream's buffer to the kernel, fsync sends it to disk,
    // and only then may the rename expose it.
    bool ok = written == size && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    int err = ok ? 0 : errno;
    // The stream is closed in any case, but its error counts only when nothing failed earlier, so
    // the first cause is kept.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && std::rename(temp.c_str(), native.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (ok) return {};
    unlink(temp.c_str());
    return TransferFailure(err);
}

}  // namespace platform
