// The "{}" formatter with the format text and the arguments (texts, signed and unsigned integers)
// from the input, through the same records vnFormatTo builds. The same call into a small and a
// large buffer must count the same total, and the small result must be the start of the large one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vn/vnFormat.h"

namespace {

struct Arguments {
    std::vector<std::string> texts;
    std::vector<const char*> textPointers;
    std::vector<int64_t> signedValues;
    std::vector<uint64_t> unsignedValues;
    std::vector<vnFormatArgEntry> entries;
    std::vector<uint8_t> isInteger;
};

uint64_t Format(const std::string& format, const Arguments& a, char* buffer, uint64_t capacity) {
    vnFormatParseState state{a.isInteger.data(), a.entries.size(), format.c_str(), format.c_str(), 0};
    vnFormatOutput out{a.entries.data(), a.entries.size(), buffer, capacity, 0};
    return vnFormatArgs(state, out);
}

}  // namespace

// Input: the format text, a NUL, one byte for the small buffer's capacity (0 to 40), then the
// arguments: 't' and a text up to a NUL, 'i' and 8 bytes of a signed value, 'u' and 8 bytes of an
// unsigned one; other bytes are skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* end = data + size;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const std::string format(reinterpret_cast<const char*>(data), nul ? nul - data : size);
    const uint8_t* p = nul ? nul + 1 : end;
    const uint64_t smallCapacity = p < end ? *p++ % 41 : 0;

    Arguments a;
    // Every argument's storage is reserved up front, so that the records' pointers stay valid.
    a.texts.reserve(size);
    a.textPointers.reserve(size);
    a.signedValues.reserve(size);
    a.unsignedValues.reserve(size);
    while (p < end && a.entries.size() < 16) {
        const uint8_t kind = *p++;
        if (kind == 't') {
            const uint8_t* textEnd = static_cast<const uint8_t*>(std::memchr(p, 0, end - p));
            if (!textEnd) textEnd = end;
            a.texts.emplace_back(reinterpret_cast<const char*>(p), textEnd - p);
            p = textEnd < end ? textEnd + 1 : end;
            a.textPointers.push_back(a.texts.back().c_str());
            a.entries.push_back({&a.textPointers.back(), -1, vnFormatStringArg});
            a.isInteger.push_back(0);
        } else if ((kind == 'i' || kind == 'u') && end - p >= 8) {
            uint64_t bits;
            std::memcpy(&bits, p, 8);
            p += 8;
            if (kind == 'i') {
                a.signedValues.push_back(static_cast<int64_t>(bits));
                a.entries.push_back({&a.signedValues.back(), a.signedValues.back(), vnFormatSignedArg});
            } else {
                a.unsignedValues.push_back(bits);
                const int64_t asInt = bits > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bits);
                a.entries.push_back({&a.unsignedValues.back(), asInt, vnFormatUnsignedArg});
            }
            a.isInteger.push_back(1);
        }
    }

    // Exact-size buffers, so that a write past the capacity is caught; no buffer at all for a
    // capacity of 0, as a call that only measures passes.
    std::vector<char> large(4096);
    std::unique_ptr<char[]> small(smallCapacity ? new char[smallCapacity] : nullptr);
    const uint64_t totalLarge = Format(format, a, large.data(), large.size());
    const uint64_t totalSmall = Format(format, a, small.get(), smallCapacity);
    if (totalLarge != totalSmall) std::abort();
    const size_t stored = std::strlen(large.data());
    if (stored != (totalLarge < large.size() ? totalLarge : large.size() - 1)) std::abort();
    if (smallCapacity) {
        const size_t cut = std::strlen(small.get());
        if (cut != (totalSmall < smallCapacity ? totalSmall : smallCapacity - 1)) std::abort();
        if (std::memcmp(small.get(), large.data(), cut) != 0) std::abort();
    }
    return 0;
}
