#include "base/Text.h"

namespace hyv {
namespace {

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes available), or 0 when the
// bytes there are not one. The rows are those of the Unicode Standard's table of well-formed byte
// sequences: the second byte's range depends on the lead byte so that overlong forms, surrogates
// and values above U+10FFFF are all refused.
std::size_t SequenceLength(const unsigned char* p, std::size_t left) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length) return 0;
    if (p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return length;
}

// Checks `text` (which holds no NUL) and counts the UTF-16 units it needs.
bool Measure(const unsigned char* p, std::size_t length, std::size_t* units) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < length;) {
        if (p[i] == 0) return false;
        const std::size_t len = SequenceLength(p + i, length - i);
        if (len == 0) return false;
        n += (len == 4) ? 2 : 1;
        i += len;
    }
    *units = n;
    return true;
}

void AppendUtf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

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
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        // A NUL fails every continuation-byte test, and the bytes of a sequence are tested in
        // order, so the scan never reads past the terminator.
        const std::size_t len = SequenceLength(p, 4);
        if (len == 0) return false;
        p += len;
    }
    return true;
}

bool IsValidUtf8(std::string_view text) {
    std::size_t units = 0;
    return Measure(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &units);
}

bool IsValidCodePoint(uint32_t code_point, uint32_t minimum, uint32_t maximum) {
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
    return code_point >= minimum && code_point <= maximum;
}

bool Utf8ToUtf16(const char* text, std::size_t length, std::u16string& out) {
    if (text == nullptr) return length == 0 ? (out.clear(), true) : false;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t units = 0;
    if (!Measure(p, length, &units)) return false;
    out.clear();
    out.reserve(units);
    for (std::size_t i = 0; i < length;) {
        const unsigned char lead = p[i];
        uint32_t cp;
        std::size_t len;
        if (lead < 0x80) {
            cp = lead;
            len = 1;
        } else if (lead < 0xE0) {
            cp = lead & 0x1F;
            len = 2;
        } else if (lead < 0xF0) {
            cp = lead & 0x0F;
            len = 3;
        } else {
            cp = lead & 0x07;
            len = 4;
        }
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        i += len;
        if (cp <= 0xFFFF) {
            out += static_cast<char16_t>(cp);
        } else {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    return true;
}

bool Utf16ToUtf8(std::u16string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() * 3);
    bool clean = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        }
        if (cp == 0 || !IsValidCodePoint(cp, 0, 0x10FFFF)) {
            out += '?';
            clean = false;
        } else {
            AppendUtf8(cp, out);
        }
    }
    return clean;
}

}  // namespace hyv
