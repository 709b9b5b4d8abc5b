#pragma once

// Small text helpers the SDK shares: four-character codes, UTF-8 validation, UTF-8 <-> UTF-16
// conversion (wide text is char16_t) and a bounded formatted print.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hyv {

// The text of a four-character code: its bytes most significant first, leading zero bytes skipped,
// ending at the next zero byte. 0x576E3634 gives "Wn64"; 0x00004142 "AB"; 0x41004243 "A"; 0 "".
std::string FourCCToString(uint32_t code);

// The four-character code of a text: each byte shifted in from the right (value * 256 + byte, in
// 32-bit arithmetic), so "ab" gives 0x6162, the empty text 0, and of a longer text only the last
// four bytes remain.
constexpr uint32_t StringToFourCC(std::string_view text) {
    uint32_t code = 0;
    for (char c : text) code = code * 256u + static_cast<uint8_t>(c);
    return code;
}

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

// printf-style formatting into `buffer` of `size` bytes. Returns the full length of the result
// (without the NUL), even when it was cut; -1 for a null format, a null buffer with a non-zero size
// or a format the engine cannot parse. With a non-zero size the buffer always ends with a NUL
// (the text is cut to size - 1 characters); size 0 writes nothing.
int32_t SNPrintf(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace hyv
