// File attributes, directory creation, folder listings with last-write times,
// deletion, private files for writing, and whole-file reads and atomic
// replacement.
//
// Paths are UTF-8; a backslash separates components as a slash does. Results
// are Windows error numbers (platform/errors.h), 0 on success, except for the
// whole-file calls, which give the C runtime's error numbers. Times are
// Windows file times: 100-ns ticks since 1601-01-01 00:00 UTC.
//
// Folders and files that this layer creates are private to the user
// (folders 0700, files 0600), as the per-user folders of the original system
// are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::uint32_t kFileAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kFileAttributeHidden = 0x2;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;

// Ticks between 1601-01-01 and 1970-01-01.
inline constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000;

struct FileAttributeData {
    std::uint32_t attributes = 0;  // kFileAttribute* bits
    std::uint64_t size = 0;        // 0 for a directory
    std::uint64_t creationTime = 0;
    std::uint64_t lastAccessTime = 0;
    std::uint64_t lastWriteTime = 0;
};

// Attributes of the file or folder itself. Hidden: the name begins with '.';
// read-only: the owner may not write; creation time: the birth time where the
// file system keeps one, else the last write time.
std::uint32_t GetFileAttributesEx(std::string_view path, FileAttributeData* out);

// Creates one folder (0700). An existing entry of that name gives
// kWinAlreadyExists; a missing parent kWinPathNotFound; an empty path
// kWinPathNotFound.
std::uint32_t CreateDirectory(std::string_view path);

struct DirectoryEntry {
    std::string name;  // the last component
    bool isDirectory = false;
    std::uint64_t lastWriteTime = 0;
};

// The entries of a folder without "." and "..", sorted by name in byte order.
// Links are reported as themselves, not followed.
std::uint32_t ListDirectory(std::string_view path, std::vector<DirectoryEntry>* out);

// Deletes a file (not a folder). A file open through OpenFileForWriting, in this process or another,
// is not deleted: kWinSharingViolation.
std::uint32_t DeleteFile(std::string_view path);

// A file open for writing; closed when destroyed.
class WritableFile {
public:
    WritableFile() = default;
    ~WritableFile();
    WritableFile(WritableFile&& other) noexcept;
    WritableFile& operator=(WritableFile&& other) noexcept;
    WritableFile(const WritableFile&) = delete;
    WritableFile& operator=(const WritableFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // Writes all bytes (retrying short writes); 0 or the Windows error.
    std::uint32_t Write(const void* data, std::size_t size);
    void Close();

private:
    friend std::uint32_t OpenFileForWriting(std::string_view, bool, WritableFile*);
    int fd_ = -1;
};

// Opens a file for writing, creating it (0600) when missing. With append the
// content is kept and writes go to its end; without, the file is emptied.
std::uint32_t OpenFileForWriting(std::string_view path, bool append, WritableFile* out);

// Whole files, read and replaced as the C runtime's stream calls would. These two
// report the C runtime's errno numbers, not Windows error numbers: this
// system's values up to ERANGE (34), the runtime's own above it (ENAMETOOLONG
// 38, ENOLCK 39, ENOSYS 40, ENOTEMPTY 41, EILSEQ 42, ELOOP 114, EOVERFLOW 132),
// and kCrtEacces for a folder opened as a file.
inline constexpr int kCrtEacces = 13;
inline constexpr int kCrtEinval = 22;

// The runtime measures a file with a 32-bit position: files of this size or
// more cannot be read whole and give kCrtEinval.
inline constexpr std::uint64_t kMaxWholeFileSize = std::uint64_t{1} << 31;

enum class WholeFileStatus {
    Done,
    OpenFailed,      // nothing was read, or nothing was made or changed
    TransferFailed,  // the file was open when reading or writing it failed
};
struct WholeFileResult {
    WholeFileStatus status = WholeFileStatus::Done;
    // The C runtime's errno number of a failure; 0 where the runtime would set
    // none (a file that shrinks while it is read).
    int error = 0;
};

// Reads the whole file into *out (resized to the file's length; after a failed
// read its content is unspecified). A folder gives kCrtEacces, and so does anything but a
// regular file (a FIFO, device or socket), which is never waited for. A file longer than
// maxSize bytes is refused like one too large to measure, before anything is read.
WholeFileResult ReadWholeFile(std::string_view path, std::vector<std::uint8_t>* out,
                              std::uint64_t maxSize = kMaxWholeFileSize - 1);

// Replaces the file with `size` bytes so that the path holds either the old or
// the complete new content, never a part. The bytes go to a new private file
// (0600) named `tempPrefix` followed by six random characters in the same
// folder (so that the rename stays on one file system); it is flushed to disk
// and renamed over the path, and removed again on any failure. A link at the
// path is replaced, not written through. What opening the path itself for
// writing would refuse is refused before anything is made: a folder
// (kCrtEacces) and an existing file this user may not write. Failures to make
// the new file count as open failures; short writes and failed flushes, syncs,
// closes or the rename are failures after the open.
WholeFileResult ReplaceFile(std::string_view path, const void* data, std::size_t size,
                            std::string_view tempPrefix);

// Test seam: every call above first asks the hook, when one is installed, with
// the call and its path (empty for Write). An answer is returned as the call's
// result (0 included) without touching the file system, and leaves the call's
// outputs as they were; no answer lets the call go ahead. For ReadWholeFile and
// ReplaceFile a non-zero answer is the C runtime error of a failed open, 0
// is success.
// The hook must outlive its installation; install and remove it while no other
// thread uses the layer.
enum class FileCall {
    GetAttributes,
    CreateDirectory,
    ListDirectory,
    DeleteFile,
    OpenForWriting,
    Write,
    ReadWholeFile,
    ReplaceFile
};
using FileHook = std::function<std::optional<std::uint32_t>(FileCall call, std::string_view path)>;
void SetFileHookForTesting(const FileHook* hook);

}  // namespace platform
