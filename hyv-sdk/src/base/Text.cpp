#include "base/Text.h"

#include "platform/text.h"

// The conversions share the platform layer's UTF-8 code; what is the SDK's own are the rules around
// it: a NUL is refused, a failed conversion leaves the output as it was, and in the other direction
// U+0000 and unpaired surrogates become "?". The platform's side-effect-free forms are used, so no
// last error is set here.

namespace hyv {

std::string FourCCToString(uint32_t code) {
    std::string text;
    int shift = 24;
    while (shift >= 0 && ((code >> shift) & 0xFF) == 0) shift -= 8;
    for (; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        if (c == '\0') break;
        text += c;
    }
    return text;
}

bool IsValidUtf8(const char* text) {
    if (text == nullptr) return false;
    return platform::IsWellFormedUtf8(std::string_view(text));
}

bool IsValidUtf8(std::string_view text) {
    return text.find('\0') == std::string_view::npos && platform::IsWellFormedUtf8(text);
}

bool IsValidCodePoint(uint32_t code_point, uint32_t minimum, uint32_t maximum) {
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
    return code_point >= minimum && code_point <= maximum;
}

bool Utf8ToUtf16(const char* text, std::size_t length, std::u16string& out) {
    if (text == nullptr) return length == 0 ? (out.clear(), true) : false;
    const std::string_view view(text, length);
    if (!IsValidUtf8(view)) return false;
    // Well-formed input converts without replacements.
    out = platform::Utf8ToUtf16(view);
    return true;
}

bool Utf16ToUtf8(std::u16string_view text, std::string& out) {
    // The units to replace are marked in a copy, made only when there is one.
    std::u16string replaced;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            ++i;  // a pair
            continue;
        }
        if (unit == 0 || (unit >= 0xD800 && unit <= 0xDFFF)) {
            if (replaced.empty()) replaced.assign(text);
            replaced[i] = u'?';
        }
    }
    out = platform::Utf16ToUtf8(replaced.empty() ? text : std::u16string_view(replaced));
    return replaced.empty();
}

}  // namespace hyv
