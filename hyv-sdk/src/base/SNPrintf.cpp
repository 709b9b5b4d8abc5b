#include <cstdarg>
#include <cstdio>

#include "base/Text.h"

namespace hyv {

int32_t SNPrintf(char* buffer, std::size_t size, const char* format, ...) {
    if (format == nullptr || (buffer == nullptr && size != 0)) return -1;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(size == 0 ? nullptr : buffer, size, format, args);
    va_end(args);
    if (n < 0) {
        if (size != 0) buffer[0] = '\0';
        return -1;
    }
    return n;
}

}  // namespace hyv
