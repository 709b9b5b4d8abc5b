// UTF-8 <-> UTF-16 conversion with the rules of the Windows conversion calls
// for code page 65001. Wide text is char16_t.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::uint32_t kCodePageUtf8 = 65001;
// Flag of Utf8ToWide: fail with kWinNoUnicodeTranslation on ill-formed input
// instead of replacing it.
inline constexpr std::uint32_t kMbErrInvalidChars = 0x08;
// Flag of WideToUtf8: fail with kWinNoUnicodeTranslation on an unpaired
// surrogate instead of replacing it.
inline constexpr std::uint32_t kWcErrInvalidChars = 0x80;

// The UTF-8 -> UTF-16 call. `srcLen` is a length in bytes, or -1 for a
// NUL-terminated text (the terminator is converted and counted too). With
// `dstLen` 0 the units needed are returned and nothing is written; otherwise
// the units written. Returns 0 on failure and sets the last error:
//   kWinInvalidParameter   null source, `srcLen` 0 or below -1, `dstLen` < 0,
//                          null destination with `dstLen` > 0;
//   kWinInvalidFlags       any flag other than kMbErrInvalidChars;
//   kWinInsufficientBuffer the result does not fit (the buffer holds the part
//                          that fitted);
//   kWinNoUnicodeTranslation ill-formed input with kMbErrInvalidChars.
// Without that flag every maximal ill-formed subsequence becomes U+FFFD.
int Utf8ToWide(std::uint32_t flags, const char* src, int srcLen, char16_t* dst, int dstLen);

// The UTF-16 -> UTF-8 call, with the same length, size-query and error rules
// (`srcLen` in units, `dstLen` in bytes). An unpaired surrogate becomes U+FFFD
// (EF BF BD), or fails with kWinNoUnicodeTranslation under kWcErrInvalidChars.
int WideToUtf8(std::uint32_t flags, const char16_t* src, int srcLen, char* dst, int dstLen);

// Whole-string forms. Empty input converts to empty output.
// Lenient: ill-formed input is replaced by U+FFFD; these never fail.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// Strict: false (last error kWinNoUnicodeTranslation) for ill-formed input, with
// `out` emptied; true and the converted text otherwise.
bool TryUtf8ToUtf16(std::string_view text, std::u16string& out);
bool TryUtf16ToUtf8(std::u16string_view text, std::string& out);

// True when `text` is well-formed UTF-8 (the test the strict forms make; a NUL
// byte is well-formed). Sets no last error and is not affected by the test
// seam, for callers with error rules of their own.
bool IsWellFormedUtf8(std::string_view text);

// Test seam: the next `count` calls of Utf8ToWide, WideToUtf8, TryUtf8ToUtf16
// or TryUtf16ToUtf8 made on the calling thread fail with `error` (0 output,
// last error set). A count of 0 clears a pending injection.
namespace testing {
void FailNextConversions(std::uint32_t error, int count = 1);
}  // namespace testing

}  // namespace platform
