// The printf engine with the format text and the arguments from the input, called the way the
// SDK's SNPrintf calls it (a bounded buffer sink), into a small and a large buffer: both must count
// the same total and the small text must be the start of the large one.
//
// Input: the format text, a NUL, then 8 bytes for each argument in turn. The arguments are handed
// over in a va_list built here (x86-64 System V: every argument in the overflow area, 8 bytes each,
// whatever its type), so integers, doubles and widths take their bits straight from the input.
// Only the text conversions need a real pointer: a small scan finds them (any '%' followed by
// flags, digits, '*', '.', length letters and then 's' or 'S') and gives them a readable text;
// wherever the engine refuses a conversion it stops reading arguments, so a scan that sees more
// conversions than the engine does is harmless.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/vnOutput.h"
#include "vn/vnPrintf.h"

#if !defined(__x86_64__)
#error "the argument list of this target is built for x86-64"
#endif

namespace {

constexpr size_t kSlots = 64;

struct VaListTag {  // the layout of one x86-64 System V va_list element
    unsigned gpOffset;
    unsigned fpOffset;
    void* overflowArea;
    void* registerArea;
};
static_assert(sizeof(VaListTag) == sizeof(va_list));

bool IsSpecCharacter(char c) {
    return std::strchr("-+ #0123456789*.hlLqtwzjI", c) != nullptr && c != '\0';
}

uint32_t Run(const char* format, uint64_t* slots, char* buffer, uint64_t capacity, uint64_t* total) {
    VaListTag tag{48, 176, slots, nullptr};  // both register areas used up
    va_list args;
    std::memcpy(&args, &tag, sizeof tag);
    vnSNPrintfOutput<char> out(buffer, capacity);
    const uint32_t result = vnVPrintf(format, args, 0, out);
    *total = out.total;
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const void* nul = std::memchr(data, 0, size);
    const size_t formatLength = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    std::string format(reinterpret_cast<const char*>(data), formatLength);
    const uint8_t* argBytes = data + formatLength + (nul ? 1 : 0);
    size_t argSize = size - formatLength - (nul ? 1 : 0);

    // A text for %s and %S: narrow characters, then enough NULs to end it as a wide text too.
    alignas(4) static char text[64];
    std::memset(text, 0, sizeof text);
    std::memcpy(text, "text\xc3\xa9", 6);

    uint64_t slots[kSlots] = {};
    for (size_t i = 0; i < kSlots && argSize > 0; ++i) {
        const size_t n = argSize < 8 ? argSize : 8;
        std::memcpy(&slots[i], argBytes, n);
        argBytes += n;
        argSize -= n;
    }
    size_t slot = 0;
    for (size_t i = 0; i < format.size() && slot < kSlots; ++i) {
        if (format[i] != '%') continue;
        size_t j = i + 1;
        for (; j < format.size() && IsSpecCharacter(format[j]); ++j)
            if (format[j] == '*') ++slot;
        if (j == format.size()) break;
        if (format[j] == '%') {
            i = j;
            continue;
        }
        if (slot >= kSlots) break;
        if (format[j] == 's' || format[j] == 'S') slots[slot] = reinterpret_cast<uintptr_t>(text);
        ++slot;
        i = j;
    }
    // More conversions than slots could read past them: such formats are not tried.
    if (slot >= kSlots) return 0;

    std::vector<char> large(8192);
    char small[24];
    uint64_t totalLarge = 0, totalSmall = 0;
    const uint32_t r1 = Run(format.c_str(), slots, large.data(), large.size(), &totalLarge);
    const uint32_t r2 = Run(format.c_str(), slots, small, sizeof small, &totalSmall);
    if (r1 != r2 || (r1 != 0 && r1 != vnPrintfInvalidFormat)) std::abort();
    if (totalLarge != totalSmall) std::abort();
    const uint64_t cut = totalSmall < sizeof small ? totalSmall : sizeof small;
    if (std::memcmp(small, large.data(), cut) != 0) std::abort();
    return 0;
}
