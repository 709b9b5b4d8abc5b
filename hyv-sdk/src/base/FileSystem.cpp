#include "base/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/folders.h"
#include "vn/vnFile.h"

namespace hyv {
namespace {

using hyv::log::GetDefaultChannel;
using hyv::log::Level;

// The C runtime's error numbers are those of this system up to ERANGE (34); above it the runtime
// the helpers report for numbers a few differently.
int RuntimeErrno(int err) {
    switch (err) {
        case EISDIR:  // the runtime refuses to open a folder as a file with EACCES
            return 13;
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

// The runtime's "invalid argument", given when a file's length does not fit its position type.
constexpr int kRuntimeEinval = 22;
// Files of this size or more cannot be measured by the runtime's 32-bit position.
constexpr int64_t kMaxLoadSize = int64_t{1} << 31;
constexpr uint64_t kMaxSaveSize = uint64_t{1} << 32;

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 0xF];
    }
    return text;
}

// Paths reach the system as UTF-8, but a path that would not convert to UTF-16 is refused as it
// would be by the wide-character file calls.
bool CheckConvertible(const std::string& path, const char* method) {
    std::u16string wide;
    if (Utf8ToUtf16(path.data(), path.size(), wide)) return true;
    HYV_LOG(GetDefaultChannel(), Level::kDebug)
        .Field("event", "cannot_convert_to_unicode")
        .Field("method", method)
        .Field("filename_in_hex", Hex(path));
    return false;
}

void LogFileError(const char* event, const char* method, const std::string& path, int error) {
    HYV_LOG(GetDefaultChannel(), Level::kDebug)
        .Field("event", event)
        .Field("method", method)
        .Field("filename", path)
        .Field("error", error);
}

// The path as the system takes it: a backslash separates folders here as "/" does.
std::string OsPath(const std::string& path) {
    std::string os = path;
    for (char& c : os) {
        if (c == '\\') c = '/';
    }
    return os;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes the temporary file (when still open) and removes it.
void Discard(std::FILE*& file, const std::string& temp) {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    ::unlink(temp.c_str());
}

}  // namespace

std::string GetCacheFolder() {
    const std::optional<std::u16string> root = platform::GetEnvironmentVariableW(u"ALLUSERSPROFILE");
    if (!root) return std::string();
    std::string utf8;
    // A value that does not convert cleanly would name some other folder; treat it as unset.
    if (!Utf16ToUtf8(*root, utf8)) return std::string();
    return utf8 + "/Orvelle/Quenlar/Cache/";
}

namespace filesystem {

std::string FolderOf(std::string_view path) {
    const std::size_t last = path.find_last_of("/\\");
    if (last == std::string_view::npos) return std::string();
    return std::string(path.substr(0, std::min(last, kMaxFolderLength)));
}

bool LoadFile(const char* path, std::vector<uint8_t>& data) {
    if (path == nullptr) return false;
    if (path[0] == '\0') {
        HYV_LOG(GetDefaultChannel(), Level::kDebug)
            .Field("event", "path_is_empty")
            .Field("method", "filesystem::LoadFile");
        return false;
    }
    return detail::LoadFile(path, data);
}

bool SaveFile(const char* path, const void* data, uint64_t size) {
    if (path == nullptr || path[0] == '\0') {
        HYV_LOG(GetDefaultChannel(), Level::kDebug)
            .Field("event", "path_is_empty")
            .Field("method", "filesystem::SaveFile");
        return false;
    }
    if (size >= kMaxSaveSize) {
        HYV_LOG(GetDefaultChannel(), Level::kDebug)
            .Field("event", "failed_to_save_file")
            .Field("method", "filesystem::SaveFile")
            .Field("filename", path)
            .Field("size larger than uint32", size);
        return false;
    }
    return detail::SaveFile(path, data, size);
}

bool MakeDirectories(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        HYV_LOG(GetDefaultChannel(), Level::kDebug)
            .Field("event", "path_is_empty")
            .Field("method", "filesystem::MakeDirectories");
        return false;
    }
    const std::string folder = FolderOf(path);
    // A drive root, and on this system the root folder of an absolute path, always exist.
    if (folder.size() == 2 && folder[1] == ':') return true;
    if (folder.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    vnFileStatus status{};
    if (vnGetFileStatus(folder.c_str(), &status) == 0 && (status.flags & vnFileStatusFlag_Directory) != 0) {
        return true;
    }
    const uint32_t error = vnCreateDirectories(folder.c_str());
    if (error == 0) return true;
    HYV_LOG(GetDefaultChannel(), Level::kDebug)
        .Field("event", "failed_to_create_directory")
        .Field("method", "filesystem::MakeDirectories")
        .Field("path", path)
        .Field("error", error);
    return false;
}

namespace detail {

bool LoadFile(const std::string& path, std::vector<uint8_t>& data) {
    static constexpr const char* kMethod = "filesystem::detail::LoadFile";
    if (!CheckConvertible(path, kMethod)) return false;
    const std::string os = OsPath(path);
    if (IsDirectory(os)) {
        LogFileError("failed_to_open_file", kMethod, path, RuntimeErrno(EISDIR));
        return false;
    }
    std::FILE* file = std::fopen(os.c_str(), "rb");
    if (file == nullptr) {
        LogFileError("failed_to_open_file", kMethod, path, RuntimeErrno(errno));
        return false;
    }
    bool ok = false;
    int error = 0;
    if (std::fseek(file, 0, SEEK_END) != 0) {
        error = RuntimeErrno(errno);
    } else if (const long end = std::ftell(file); end < 0 || end >= kMaxLoadSize) {
        error = end < 0 ? RuntimeErrno(errno) : kRuntimeEinval;
    } else if (std::fseek(file, 0, SEEK_SET) != 0) {
        error = RuntimeErrno(errno);
    } else {
        const auto length = static_cast<std::size_t>(end);
        data.resize(length);
        errno = 0;
        const std::size_t got = length == 0 ? 0 : std::fread(data.data(), 1, length, file);
        if (got == length) {
            ok = true;
        } else {
            error = RuntimeErrno(errno);
        }
    }
    if (!ok) LogFileError("failed_to_read_from_file", kMethod, path, error);
    std::fclose(file);
    return ok;
}

bool SaveFile(const std::string& path, const void* data, uint64_t size) {
    static constexpr const char* kMethod = "filesystem::detail::SaveFile";
    if (!CheckConvertible(path, kMethod)) return false;
    const std::string os = OsPath(path);
    // What opening the path itself for writing would refuse is refused here too: a folder, and an
    // existing file this user may not write.
    if (IsDirectory(os)) {
        LogFileError("failed_to_open_file", kMethod, path, RuntimeErrno(EISDIR));
        return false;
    }
    if (::access(os.c_str(), F_OK) == 0 && ::access(os.c_str(), W_OK) != 0) {
        LogFileError("failed_to_open_file", kMethod, path, RuntimeErrno(errno));
        return false;
    }
    // The new content goes to a file of its own in the same folder (so the rename below stays on
    // one file system), which replaces the path only once it is complete and on disk.
    const std::size_t slash = os.find_last_of('/');
    std::string temp =
        (slash == std::string::npos ? std::string() : os.substr(0, slash + 1)) + ".hyv-save-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        LogFileError("failed_to_open_file", kMethod, path, RuntimeErrno(errno));
        return false;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = RuntimeErrno(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        LogFileError("failed_to_open_file", kMethod, path, error);
        return false;
    }
    // A short write counts as a failure even when the stream's error flag stays clear, and so do
    // a failed flush, sync or close (a full disk often shows only there).
    errno = 0;
    const auto length = static_cast<std::size_t>(size);
    const std::size_t written = length == 0 ? 0 : std::fwrite(data, 1, length, file);
    bool ok = written == length && std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    int error = ok ? 0 : RuntimeErrno(errno);
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = RuntimeErrno(errno);
    }
    file = nullptr;
    if (ok && std::rename(temp.c_str(), os.c_str()) != 0) {
        ok = false;
        error = RuntimeErrno(errno);
    }
    if (!ok) {
        Discard(file, temp);
        LogFileError("failed_to_write_to_file", kMethod, path, error);
    }
    return ok;
}

}  // namespace detail
}  // namespace filesystem
}  // namespace hyv
