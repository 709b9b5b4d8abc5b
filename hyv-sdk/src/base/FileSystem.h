#pragma once

// Whole-file reads and writes by UTF-8 path, creation of a file's folders, and the root of the
// content cache. Every failure is a debug record on the "HYV" channel and a false result; nothing
// throws. Both "/" and "\" separate folders.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hyv {

// ALLUSERSPROFILE followed by "/Orvelle/Quenlar/Cache/"; empty when the variable is not set.
std::string GetCacheFolder();

namespace filesystem {

// The longest folder part that is looked up or created.
inline constexpr std::size_t kMaxFolderLength = 779;

// The text before the last "/" or "\" (empty when there is none), cut to kMaxFolderLength.
std::string FolderOf(std::string_view path);

// Reads the whole file. A null path gives false without a record. Files of 2 GiB or more are
// refused, and so are files longer than maxSize, whose bytes are not read.
bool LoadFile(const char* path, std::vector<uint8_t>& data, uint64_t maxSize = UINT64_MAX);

// Writes the whole file, replacing any earlier one. The bytes go to a new file in the same folder
// that is flushed to disk and then renamed over the path, so the path holds either the old or the
// complete new content, never a part. Sizes of 4 GiB or more are refused.
bool SaveFile(const char* path, const void* data, uint64_t size);

// Makes sure the folder of the file path exists, creating every missing folder.
bool MakeDirectories(const char* path);

namespace detail {
bool LoadFile(const std::string& path, std::vector<uint8_t>& data, uint64_t maxSize = UINT64_MAX);
bool SaveFile(const std::string& path, const void* data, uint64_t size);
}  // namespace detail

}  // namespace filesystem
}  // namespace hyv
