/*
 * Translates platform file attributes into a vnFileStatus, and builds a folder path from its
 * outermost parent inwards, since a folder needs the one above it. Platform errors are passed on
 * as numbers, with 0 for success. When folder creation fails part of the way, the parents made so
 * far stay in place.
 */
#include "vn/vnFile.h"

#include <string>

#include "platform/errors.h"
#include "platform/files.h"

namespace {

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsExistingDirectory(const std::string& path) {
    platform::FileAttributeData data;
    return platform::GetFileAttributesEx(path, &data) == 0 &&
           (data.attributes & platform::kFileAttributeDirectory) != 0;
}

}  // namespace

uint32_t vnGetFileStatus(const char* path, vnFileStatus* status) {
    platform::FileAttributeData data;
    if (uint32_t error = platform::GetFileAttributesEx(path ? path : "", &data)) return error;
    vnFileStatus result{};
    if (data.attributes & platform::kFileAttributeHidden) result.flags |= vnFileStatusFlag_Hidden;
    if (data.attributes & platform::kFileAttributeReadOnly) result.flags |= vnFileStatusFlag_ReadOnly;
    const bool isDirectory = (data.attributes & platform::kFileAttributeDirectory) != 0;
    if (isDirectory) result.flags |= vnFileStatusFlag_Directory;
    result.size = isDirectory ? 0 : data.size;
    result.created = vnTimeFromFileTime(data.creationTime);
    result.accessed = vnTimeFromFileTime(data.lastAccessTime);
    result.modified = vnTimeFromFileTime(data.lastWriteTime);
    *status = result;
    return 0;
}

uint32_t vnCreateDirectories(const char* path) {
    const std::string full = path ? path : "";
    const size_t n = full.size();

    // Skip the root: leading separators, or a drive root such as "C:\".
    size_t scan = 0;
    if (n > 0 && IsSeparator(full[0])) {
        while (scan < n && IsSeparator(full[scan])) ++scan;
    } else {
        const size_t colon = full.find(':');
        const size_t separator = full.find_first_of("/\\");
        // The colon must come before the first separator and have one right behind it: "C:\a"
        // starts the scan at 3, after the root, while "C:a\b" starts it at 0.
        if (colon != std::string::npos && colon < separator && colon + 1 < n &&
            IsSeparator(full[colon + 1])) {
            scan = 3;
        }
    }
    // In a UNC path the separator after the server name closes no folder.
    bool skipServer = n >= 2 && ((full[0] == '\\' && full[1] == '\\') || (full[0] == '/' && full[1] == '/'));

    for (size_t i = scan; i < n; ++i) {
        if (!IsSeparator(full[i])) continue;
        if (skipServer) {
            skipServer = false;
            continue;
        }
        if (i + 1 >= n) continue;  // a trailing separator closes no parent
        // "a/b/c" gives the parents "a" at 1 and "a/b" at 3; the full path is left to the call
        // after the loop.
        const std::string parent = full.substr(0, i);
        if (IsExistingDirectory(parent)) continue;
        const uint32_t error = platform::CreateDirectory(parent);
        // Already exists is no failure here, because the folder can appear between the check and
        // the creation.
        if (error != 0 && error != platform::kWinAlreadyExists) return error;
    }

    const uint32_t error = platform::CreateDirectory(full);
    if (error == 0) return 0;
    if (error != platform::kWinAlreadyExists) return error;
    return IsExistingDirectory(full) ? 0 : platform::kWinAlreadyExists;
}
