#include "platform/text.h"

#include <climits>
#include <cstring>

#include "platform/errors.h"

namespace platform {
namespace {

thread_local std::uint32_t injectedError = 0;
thread_local int injectedCount = 0;

// Consumes one pending injected failure; true when the call must fail.
bool TakeInjectedFailure() {
    if (injectedCount <= 0) return false;
    --injectedCount;
    SetLastError(injectedError);
    return true;
}

constexpr char16_t kReplacement = 0xFFFD;

// Decodes UTF-8 into `dst` (up to `cap` units) and returns the number of units
// the whole text needs. Every maximal ill-formed subsequence (Unicode 3.9,
// "U+FFFD substitution of maximal subparts") sets `invalid` and, unless
// `strict`, becomes one U+FFFD; under `strict` decoding stops there.
std::size_t DecodeUtf8(const unsigned char* s, std::size_t n, char16_t* dst, std::size_t cap, bool strict,
                       bool& invalid) {
    std::size_t out = 0;
    std::size_t i = 0;
    auto put = [&](char16_t u) {
        if (out < cap) dst[out] = u;
        ++out;
    };
    while (i < n) {
        // Runs of ASCII are the common case.
        if (s[i] < 0x80) {
            if (out + 8 <= cap) {
                while (i + 8 <= n) {
                    std::uint64_t w;
                    std::memcpy(&w, s + i, 8);
                    if ((w & 0x8080808080808080ull) != 0 || out + 8 > cap) break;
                    for (int k = 0; k < 8; ++k) dst[out + k] = s[i + k];
                    out += 8;
                    i += 8;
                }
            }
            while (i < n && s[i] < 0x80) put(s[i++]);
            continue;
        }
        const unsigned b0 = s[i];
        unsigned need;                  // continuation bytes
        unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        std::uint32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            // A continuation byte without a lead, C0, C1 or F5..FF.
            invalid = true;
            if (strict) return out;
            put(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        unsigned got = 0;
        while (got < need && j < n) {
            const unsigned b = s[j];
            if (b < lo || b > hi) break;
            cp = (cp << 6) | (b & 0x3F);
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++got;
        }
        if (got < need) {
            invalid = true;
            if (strict) return out;
            put(kReplacement);
            i = j;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<char16_t>(0xD800 + (cp >> 10)));
            put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
        i = j;
    }
    return out;
}

// Encodes UTF-16 into `dst` (up to `cap` bytes) and returns the number of bytes
// the whole text needs. An unpaired surrogate sets `invalid` and, unless
// `strict`, becomes U+FFFD; under `strict` encoding stops there.
std::size_t EncodeUtf8(const char16_t* s, std::size_t n, char* dst, std::size_t cap, bool strict,
                       bool& invalid) {
    std::size_t out = 0;
    auto put = [&](unsigned b) {
        if (out < cap) dst[out] = static_cast<char>(b);
        ++out;
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t cp = s[i];
        if (cp < 0x80) {
            put(cp);
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
                ++i;
            } else {
                invalid = true;
                if (strict) return out;
                cp = kReplacement;
            }
        }
        if (cp < 0x800) {
            put(0xC0 | (cp >> 6));
            put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            put(0xE0 | (cp >> 12));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else {
            put(0xF0 | (cp >> 18));
            put(0x80 | ((cp >> 12) & 0x3F));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Checks the arguments shared by both calls and works out the source length.
template <typename In, typename Out>
bool CheckArgs(const In* src, int srcLen, const Out* dst, int dstLen, std::size_t& length) {
    if (src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dst == nullptr && dstLen > 0) ||
        (dstLen > 0 && static_cast<const void*>(src) == static_cast<const void*>(dst))) {
        SetLastError(kWinInvalidParameter);
        return false;
    }
    if (srcLen == -1) {
        std::size_t k = 0;
        while (src[k] != 0) ++k;
        length = k + 1;
    } else {
        length = static_cast<std::size_t>(srcLen);
    }
    return true;
}

// Turns a needed length into the call's result.
int Finish(std::size_t needed, int dstLen, bool failedInvalid) {
    if (failedInvalid) {
        SetLastError(kWinNoUnicodeTranslation);
        return 0;
    }
    if (needed > static_cast<std::size_t>(INT_MAX)) {
        SetLastError(kWinInvalidParameter);
        return 0;
    }
    if (dstLen != 0 && needed > static_cast<std::size_t>(dstLen)) {
        SetLastError(kWinInsufficientBuffer);
        return 0;
    }
    return static_cast<int>(needed);
}

// The two directions behind one interface, for the calls that share their
// rules.
struct FromUtf8 {
    using In = char;
    using Out = char16_t;
    static constexpr std::uint32_t kStrictFlag = kMbErrInvalidChars;
    // Never more units than bytes: every sequence, and every replaced
    // subsequence, yields at most one unit per byte.
    static constexpr std::size_t kMaxPerInput = 1;
    static std::size_t Run(const char* s, std::size_t n, char16_t* dst, std::size_t cap, bool strict,
                           bool& invalid) {
        return DecodeUtf8(reinterpret_cast<const unsigned char*>(s), n, dst, cap, strict, invalid);
    }
};

struct ToUtf8 {
    using In = char16_t;
    using Out = char;
    static constexpr std::uint32_t kStrictFlag = kWcErrInvalidChars;
    // At most three bytes per unit (a pair gives four bytes for two units).
    static constexpr std::size_t kMaxPerInput = 3;
    static std::size_t Run(const char16_t* s, std::size_t n, char* dst, std::size_t cap, bool strict,
                           bool& invalid) {
        return EncodeUtf8(s, n, dst, cap, strict, invalid);
    }
};

// One of the conversion calls.
template <typename Dir>
int ConversionCall(std::uint32_t flags, const typename Dir::In* src, int srcLen, typename Dir::Out* dst,
                   int dstLen) {
    if (TakeInjectedFailure()) return 0;
    if ((flags & ~Dir::kStrictFlag) != 0) {
        SetLastError(kWinInvalidFlags);
        return 0;
    }
    std::size_t length;
    if (!CheckArgs(src, srcLen, dst, dstLen, length)) return 0;
    const bool strict = (flags & Dir::kStrictFlag) != 0;
    bool invalid = false;
    const std::size_t needed = Dir::Run(src, length, dst, static_cast<std::size_t>(dstLen), strict, invalid);
    return Finish(needed, dstLen, strict && invalid);
}

// Converts a whole text into `out`; under `strict` it stops at the first
// ill-formed part.
template <typename Dir>
void ConvertWhole(std::basic_string_view<typename Dir::In> text, std::basic_string<typename Dir::Out>& out,
                  bool strict, bool& invalid) {
    out.resize(text.size() * Dir::kMaxPerInput);
    out.resize(Dir::Run(text.data(), text.size(), out.data(), out.size(), strict, invalid));
}

template <typename Dir>
std::basic_string<typename Dir::Out> ConvertLenient(std::basic_string_view<typename Dir::In> text) {
    std::basic_string<typename Dir::Out> out;
    bool invalid = false;
    ConvertWhole<Dir>(text, out, false, invalid);
    return out;
}

template <typename Dir>
bool ConvertStrict(std::basic_string_view<typename Dir::In> text, std::basic_string<typename Dir::Out>& out) {
    out.clear();
    if (TakeInjectedFailure()) return false;
    bool invalid = false;
    ConvertWhole<Dir>(text, out, true, invalid);
    if (invalid) {
        out.clear();
        SetLastError(kWinNoUnicodeTranslation);
        return false;
    }
    return true;
}

}  // namespace

int Utf8ToWide(std::uint32_t flags, const char* src, int srcLen, char16_t* dst, int dstLen) {
    return ConversionCall<FromUtf8>(flags, src, srcLen, dst, dstLen);
}

int WideToUtf8(std::uint32_t flags, const char16_t* src, int srcLen, char* dst, int dstLen) {
    return ConversionCall<ToUtf8>(flags, src, srcLen, dst, dstLen);
}

std::u16string Utf8ToUtf16(std::string_view text) { return ConvertLenient<FromUtf8>(text); }

std::string Utf16ToUtf8(std::u16string_view text) { return ConvertLenient<ToUtf8>(text); }

bool TryUtf8ToUtf16(std::string_view text, std::u16string& out) { return ConvertStrict<FromUtf8>(text, out); }

bool TryUtf16ToUtf8(std::u16string_view text, std::string& out) { return ConvertStrict<ToUtf8>(text, out); }

bool IsWellFormedUtf8(std::string_view text) {
    bool invalid = false;
    DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0, true, invalid);
    return !invalid;
}

namespace testing {
void FailNextConversions(std::uint32_t error, int count) {
    injectedError = error;
    injectedCount = count > 0 ? count : 0;
}
}  // namespace testing

}  // namespace platform
