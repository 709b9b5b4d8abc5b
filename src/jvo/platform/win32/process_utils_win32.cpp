#include "jvo/platform/win32/process_utils_win32.h"

#include "platform/errors.h"
#include "platform/process.h"

namespace jvo {
namespace {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int32_t IsProcessImage(uint32_t processId, const std::string& path) {
    std::string image;
    const int32_t result = platform::GetProcessImagePath(processId, &image);
    if (result != platform::kHrOk) return result;
    if (image.size() != path.size()) return platform::kHrFail;
    for (size_t i = 0; i < image.size(); ++i) {
        if (AsciiLower(image[i]) != AsciiLower(path[i])) return platform::kHrFail;
    }
    return platform::kHrOk;
}

void SetThreadName(uint32_t threadId, const char* name) { platform::SetThreadDebugName(threadId, name); }

}  // namespace jvo
