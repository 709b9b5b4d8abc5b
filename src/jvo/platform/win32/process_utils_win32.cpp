#include "jvo/platform/win32/process_utils_win32.h"

#include <string_view>

#include "platform/errors.h"
#include "platform/process.h"

namespace jvo {
namespace {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

[[gnu::hot]] bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

// The kernel's mark on the image path of a process whose executable file was replaced or deleted
// while it runs (an updater patching the game): the process still runs that program.
constexpr std::string_view kReplacedMark = " (deleted)";

}  // namespace

int32_t IsProcessImage(uint32_t processId, const std::string& path) {
    platform::ProcessImageReader image(processId);
    return IsProcessImage(image, path);
}

[[gnu::hot]] int32_t IsProcessImage(platform::ProcessImageReader& reader, const std::string& path) {
    // Read into the reader's own buffer: a poll ten times a second makes no allocation.
    std::string_view seen;
    const int32_t result = reader.Read(&seen);
    if (result != platform::kHrOk) return result;
    if (EqualIgnoringCase(seen, path)) return platform::kHrOk;
    if (seen.ends_with(kReplacedMark) &&
        EqualIgnoringCase(seen.substr(0, seen.size() - kReplacedMark.size()), path)) {
        return platform::kHrOk;
    }
    return platform::kHrFail;
}

void SetThreadName(uint32_t threadId, const char* name) { platform::SetThreadDebugName(threadId, name); }

}  // namespace jvo
