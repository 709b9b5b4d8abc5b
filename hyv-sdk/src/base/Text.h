#pragma once

// Small text helpers the SDK shares: four-character codes, UTF-8 validation, UTF-8 <-> UTF-16
// conversion (wide text is char16_t) and a bounded formatted print.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace hyv {

// The text of a four-character code: its bytes most significant first, leading zero bytes skipped,
// ending at the next zero byte. 0x576E3634 gives "Wn64"; 0x00004142 "AB"; 0x41004243 "A"; 0 "".
std::string FourCCToString(uint32_t code);

// True when every byte sequence up to the first NUL is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short). Empty text is valid.
bool IsValidUtf8(const char* text);
// The same test over exactly `text` (a NUL inside it is refused).
bool IsValidUtf8(std::string_view text);

// False for the surrogate range D800..DFFF and for values outside [minimum, maximum].
bool IsValidCodePoint(uint32_t code_point, uint32_t minimum, uint32_t maximum);

// Converts the first `length` bytes of `text` to UTF-16 (code points above U+FFFF become surrogate
// pairs). Ill-formed input is refused, never replaced: false when the bytes are not well-formed
// UTF-8, hold a NUL or end inside a sequence; `out` is then left as it was. No byte beyond
// `length` is read.
bool Utf8ToUtf16(const char* text, std::size_t length, std::u16string& out);
inline bool Utf8ToUtf16(std::string_view text, std::u16string& out) {
    return Utf8ToUtf16(text.data(), text.size(), out);
}

// Replaces `out` with the UTF-8 form of `text`. A high surrogate followed by a low one is combined;
// any other surrogate unit and a U+0000 unit are each written as one "?". Returns true when nothing
// had to be replaced, so that a caller that must not work on altered text can refuse it.
bool Utf16ToUtf8(std::u16string_view text, std::string& out);

namespace detail {

enum class FormatArg { kInt32, kInt64, kString, kPointer, kDouble };

template <typename T>
constexpr bool ArgIs(FormatArg kind) {
    using D = std::decay_t<T>;
    switch (kind) {
        case FormatArg::kInt32:
            return std::is_integral_v<D> && sizeof(D) <= 4;
        case FormatArg::kInt64:
            return std::is_integral_v<D> && sizeof(D) == 8;
        case FormatArg::kString:
            return std::is_same_v<D, char*> || std::is_same_v<D, const char*> || std::is_null_pointer_v<D>;
        case FormatArg::kPointer:
            return std::is_pointer_v<D> || std::is_null_pointer_v<D>;
        case FormatArg::kDouble:
            return std::is_same_v<D, double> || std::is_same_v<D, float>;
    }
    return false;
}

// Whether a format suits the arguments as the SDK's printf engine reads them. The compiler's own
// printf check follows this system's C library, whose "l" is 64 bits, while the engine reads "l"
// as 32 bits: "l" on an integer is refused, and so is anything the engine would read otherwise
// than its argument was passed (64-bit integers take "ll", "I64" or "z"). A null format is left
// to the call, which refuses it.
template <typename... Args>
constexpr bool FormatMatches(const char* f) {
    if (f == nullptr) return true;
    constexpr bool (*kArgs[])(FormatArg) = {&ArgIs<Args>..., nullptr};
    std::size_t next = 0;
    auto take = [&](FormatArg kind) { return next < sizeof...(Args) && kArgs[next++](kind); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (const char* p = f; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
        if (*p == '*') {
            if (!take(FormatArg::kInt32)) return false;
            ++p;
        }
        while (digit(*p)) ++p;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                if (!take(FormatArg::kInt32)) return false;
                ++p;
            }
            while (digit(*p)) ++p;
        }
        bool wide = false;  // a 64-bit integer
        bool modified = true;
        if (p[0] == 'h') {
            p += p[1] == 'h' ? 2 : 1;
        } else if (p[0] == 'l') {
            if (p[1] != 'l') return false;  // 32 bits in the engine, 64 for the compiler
            p += 2;
            wide = true;
        } else if (p[0] == 'z') {
            p += 1;
            wide = sizeof(std::size_t) == 8;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            p += 3;
            wide = true;
        } else {
            modified = false;
        }
        switch (*p) {
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                if (!take(wide ? FormatArg::kInt64 : FormatArg::kInt32)) return false;
                break;
            case 'c':
                if (modified || !take(FormatArg::kInt32)) return false;
                break;
            case 's':
                if (modified || !take(FormatArg::kString)) return false;
                break;
            case 'p':
            case 'n':  // refused by the engine when the call runs
                if (modified || !take(FormatArg::kPointer)) return false;
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (modified || !take(FormatArg::kDouble)) return false;
                break;
            default:
                return false;  // wide text and the rest: nothing the SDK formats
        }
    }
    return next == sizeof...(Args);
}

// Deliberately not constexpr: reaching it in a constant evaluation stops the build there.
void FormatDoesNotSuitItsArgumentsForTheSdkEngine();

int32_t FormatInto(char* buffer, std::size_t size, const char* format, ...);

}  // namespace detail

// A format text checked at compile time against the argument types (see FormatMatches).
template <typename... Args>
struct SdkFormat {
    consteval SdkFormat(const char* format) : text(format) {
        if (!detail::FormatMatches<Args...>(format)) detail::FormatDoesNotSuitItsArgumentsForTheSdkEngine();
    }
    const char* text;
};

// printf-style formatting into `buffer` of `size` bytes. Returns the full length of the result
// (without the NUL), even when it was cut; -1 for a null format, a null buffer with a non-zero size
// or a format the engine cannot parse. With a non-zero size the buffer always ends with a NUL
// (the text is cut to size - 1 characters); size 0 writes nothing. The format is a constant,
// checked against the arguments when the call is compiled.
template <typename... Args>
int32_t SNPrintf(char* buffer, std::size_t size, SdkFormat<std::type_identity_t<Args>...> format,
                 Args... args) {
    return detail::FormatInto(buffer, size, format.text, args...);
}

}  // namespace hyv
