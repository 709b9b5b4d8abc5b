#include "vn/vnPath.h"

#include <cstdint>
#include <cstring>

namespace {

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

void vnNormalisePath(char (&destination)[vnNormalisedPathSize], const char* source) {
    constexpr size_t kLimit = vnNormalisedPathSize - 1;
    char out[vnNormalisedPathSize];
    size_t pos = 0;  // logical write position; characters at kLimit and beyond are dropped
    auto put = [&](char c) {
        if (pos < kLimit) out[pos] = c;
        ++pos;
    };

    // Kept components are some ".." first (a ".." is only kept when nothing
    // named is left to remove), then named ones. Only named components whose
    // start is visible need their start for a later ".."; those starting at
    // or after the limit are merely counted.
    uint16_t namedStarts[vnNormalisedPathSize];
    size_t visibleNamed = 0;
    size_t hiddenNamed = 0;
    size_t keptDotDots = 0;
    auto anyKept = [&] { return keptDotDots + visibleNamed + hiddenNamed > 0; };

    const char* p = source ? source : "";
    const bool leadingSeparator = IsSeparator(p[0]);
    const bool doubleLeadingSeparator = leadingSeparator && IsSeparator(p[1]);
    for (size_t index = 0;; ++index) {
        const char* start = p;
        while (*p && !IsSeparator(*p)) ++p;
        const size_t length = static_cast<size_t>(p - start);
        const bool isFinal = *p == '\0';
        const bool isDotDot = length == 2 && start[0] == '.' && start[1] == '.';
        bool isEmpty = length == 0 || (length == 1 && start[0] == '.');

        if (isDotDot && visibleNamed + hiddenNamed > 0) {
            if (hiddenNamed > 0) {
                --hiddenNamed;
                pos = kLimit;
            } else {
                pos = namedStarts[--visibleNamed];
            }
            isEmpty = true;
        }

        if (isEmpty) {
            if (index == 0 && leadingSeparator) {
                put('/');
            } else if (index == 1 && doubleLeadingSeparator) {
                put('/');
            } else if (isFinal && anyKept()) {
                put('/');
            }
        } else {
            const size_t componentStart = pos;
            if (anyKept()) put('/');
            for (size_t i = 0; i < length; ++i) put(start[i]);
            if (isDotDot) {
                ++keptDotDots;
            } else if (componentStart < kLimit) {
                namedStarts[visibleNamed++] = static_cast<uint16_t>(componentStart);
            } else {
                ++hiddenNamed;
            }
        }
        if (isFinal) break;
        ++p;
    }

    const size_t length = pos < kLimit ? pos : kLimit;
    out[length] = '\0';
    if (length >= 3 && out[0] >= 'A' && out[0] <= 'Z' && out[1] == ':' && out[2] == '/') {
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    }
    std::memcpy(destination, out, length + 1);
}
