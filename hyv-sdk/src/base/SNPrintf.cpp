#include <cstdarg>

#include "base/Text.h"
#include "vn/vnOutput.h"
#include "vn/vnPrintf.h"

namespace hyv {

int32_t detail::FormatInto(char* buffer, std::size_t size, const char* format, ...) {
    if (format == nullptr || (buffer == nullptr && size != 0)) return -1;
    vnSNPrintfOutput<char> out(buffer, size);
    va_list args;
    va_start(args, format);
    const uint32_t result = vnVPrintf(format, args, 0, out);
    va_end(args);
    if (size != 0) {
        // The output writes no terminator of its own: it goes after the text, or at the last byte
        // when the text was cut.
        buffer[out.total < size ? out.total : size - 1] = '\0';
    }
    if (result != 0) return -1;
    return static_cast<int32_t>(out.total);
}

}  // namespace hyv
