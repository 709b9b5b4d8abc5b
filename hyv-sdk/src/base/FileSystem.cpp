#include "base/FileSystem.h"

#include <algorithm>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "vn/vnFile.h"

namespace hyv {
namespace {

using hyv::log::GetDefaultChannel;
using hyv::log::Level;

constexpr uint64_t kMaxSaveSize = uint64_t{1} << 32;

// Left behind only by a process that stops in the middle of a save.
constexpr std::string_view kTempPrefix = ".hyv-save-";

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

// True for a whole-file call that went through; otherwise the failure's record, as an open failure
// or as `transferEvent`.
bool Succeeded(const platform::WholeFileResult& result, const char* transferEvent, const char* method,
               const std::string& path) {
    if (result.status == platform::WholeFileStatus::Done) return true;
    const bool opened = result.status == platform::WholeFileStatus::TransferFailed;
    HYV_LOG(GetDefaultChannel(), Level::kDebug)
        .Field("event", opened ? transferEvent : "failed_to_open_file")
        .Field("method", method)
        .Field("filename", path)
        .Field("error", result.error);
    return false;
}

// The record of a refused empty path; false.
bool EmptyPath(const char* method) {
    HYV_LOG(GetDefaultChannel(), Level::kDebug).Field("event", "path_is_empty").Field("method", method);
    return false;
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

bool LoadFile(const char* path, std::vector<uint8_t>& data, uint64_t maxSize) {
    if (path == nullptr) return false;
    if (path[0] == '\0') return EmptyPath("filesystem::LoadFile");
    return detail::LoadFile(path, data, maxSize);
}

bool SaveFile(const char* path, const void* data, uint64_t size) {
    if (path == nullptr || path[0] == '\0') return EmptyPath("filesystem::SaveFile");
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
    if (path == nullptr || path[0] == '\0') return EmptyPath("filesystem::MakeDirectories");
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

// Paths reach the platform layer as given: it takes "\" as a separator as well.
bool LoadFile(const std::string& path, std::vector<uint8_t>& data, uint64_t maxSize) {
    static constexpr const char* kMethod = "filesystem::detail::LoadFile";
    if (!CheckConvertible(path, kMethod)) return false;
    return Succeeded(platform::ReadWholeFile(path, &data, maxSize), "failed_to_read_from_file", kMethod,
                     path);
}

bool SaveFile(const std::string& path, const void* data, uint64_t size) {
    static constexpr const char* kMethod = "filesystem::detail::SaveFile";
    if (!CheckConvertible(path, kMethod)) return false;
    return Succeeded(platform::ReplaceFile(path, data, static_cast<std::size_t>(size), kTempPrefix),
                     "failed_to_write_to_file", kMethod, path);
}

}  // namespace detail
}  // namespace filesystem
}  // namespace hyv
