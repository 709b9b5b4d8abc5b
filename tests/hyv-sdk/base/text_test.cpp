/*
 * Covers the SDK's text helpers: tags of four characters, UTF-8 and UTF-16 conversion, and bounded
 * formatting. The conversions are tried on hand-picked edge cases and then compared with iconv
 * over many short byte sequences, including the way back to UTF-8. Format strings are checked when
 * compiled, while the formatting test covers what remains for run time: truncation, null arguments
 * and refused conversions.
 */
#include "base/Text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"

namespace {

// Takes int so that values above 0x7F can be listed without a narrowing error. It also avoids "\x"
// escapes, which swallow any hex digits that follow them.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// The highest byte comes first: 0x57, 0x6E, 0x36, 0x34 spell "Wn64". Leading zero bytes are
// skipped, so 0x00004142 gives "AB", but a zero after a character ends the text, so 0x41004243
// gives just "A".
TEST(FourCC, Text) {
    EXPECT_EQ(hyv::FourCCToString(0x576E3634), "Wn64");
    EXPECT_EQ(hyv::FourCCToString(0x00004142), "AB");
    EXPECT_EQ(hyv::FourCCToString(0x41004243), "A");
    EXPECT_EQ(hyv::FourCCToString(0x00000041), "A");
    EXPECT_EQ(hyv::FourCCToString(0), "");
}

TEST(Utf8, ValidityTable) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {Bytes({0x7F}), true},
        {Bytes({0xC2, 0x80}), true},               // first two-byte value
        {Bytes({0xDF, 0xBF}), true},               // last two-byte value
        {Bytes({0xC0, 0x80}), false},              // overlong NUL
        {Bytes({0xC1, 0xBF}), false},              // overlong
        {Bytes({0xE0, 0xA0, 0x80}), true},         // U+0800
        {Bytes({0xE0, 0x80, 0x80}), false},        // overlong
        {Bytes({0xE0, 0x9F, 0xBF}), false},        // overlong
        {Bytes({0xE2, 0x82, 0xAC}), true},         // euro sign
        {Bytes({0xED, 0x9F, 0xBF}), true},         // U+D7FF
        {Bytes({0xED, 0xA0, 0x80}), false},        // U+D800, a surrogate
        {Bytes({0xED, 0xBF, 0xBF}), false},        // U+DFFF
        {Bytes({0xEE, 0x80, 0x80}), true},         // U+E000
        {Bytes({0xEF, 0xBF, 0xBF}), true},         // U+FFFF
        {Bytes({0xF0, 0x90, 0x80, 0x80}), true},   // U+10000
        {Bytes({0xF0, 0x8F, 0xBF, 0xBF}), false},  // overlong
        {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},   // U+10FFFF
        {Bytes({0xF4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
        {Bytes({0xF5, 0x80, 0x80, 0x80}), false},
        {Bytes({0xFF}), false},
        {Bytes({0x80}), false},        // lone continuation byte
        {Bytes({0xE2, 0x82}), false},  // cut by the end
        {Bytes({0xF0, 0x9F, 0x98}), false},
        {Bytes({0xC3, 0x28}), false},  // continuation out of range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(hyv::IsValidUtf8(c.bytes.c_str()), c.valid);
        EXPECT_EQ(hyv::IsValidUtf8(std::string_view(c.bytes)), c.valid);
        // Starts with known contents to show that a failed conversion leaves the output as it was.
        std::u16string out = u"untouched";
        EXPECT_EQ(hyv::Utf8ToUtf16(c.bytes, out), c.valid);
        if (!c.valid) {
            EXPECT_EQ(out, u"untouched");
        }
    }
}

TEST(Utf8, NulAndLengthRules) {
    // The NUL-terminated check stops at the first NUL; the counted forms refuse one inside.
    const std::string with_nul = std::string("ab\0cd", 5);
    EXPECT_TRUE(hyv::IsValidUtf8(with_nul.c_str()));
    EXPECT_FALSE(hyv::IsValidUtf8(std::string_view(with_nul)));
    std::u16string out;
    EXPECT_FALSE(hyv::Utf8ToUtf16(with_nul.data(), with_nul.size(), out));
    // A length that ends inside a sequence is refused; bytes past the length are never read.
    const std::string smile = Bytes({0xF0, 0x9F, 0x98, 0x80});
    EXPECT_FALSE(hyv::Utf8ToUtf16(smile.data(), 3, out));
    EXPECT_TRUE(hyv::Utf8ToUtf16(smile.data(), 4, out));
    // U+1F600 becomes a surrogate pair: less 0x10000 it is 0xF600, whose upper bits give 0xD800 +
    // 0x3D and whose lower ten give 0xDC00 + 0x200.
    EXPECT_EQ(out, (std::u16string{0xD83D, 0xDE00}));
    EXPECT_TRUE(hyv::Utf8ToUtf16("abc\xFF", 3, out));
    EXPECT_EQ(out, u"abc");
    // out still holds "abc" here, so the check for empty proves that converting nothing clears it.
    EXPECT_TRUE(hyv::Utf8ToUtf16("", 0, out));
    EXPECT_TRUE(out.empty());
}

TEST(Utf16, ToUtf8) {
    std::string out;
    EXPECT_TRUE(hyv::Utf16ToUtf8(std::u16string{0xD83D, 0xDE00}, out));
    EXPECT_EQ(out, Bytes({0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_TRUE(hyv::Utf16ToUtf8(u"a\u00e9\u20ac\uffff", out));
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF");
    // Unpaired surrogates and U+0000 each become one "?", and the result says so.
    const struct {
        std::u16string in;
        std::string out;
    } replaced[] = {
        {std::u16string{0xDC00}, "?"},
        {std::u16string{0xD800}, "?"},
        {std::u16string{0xD800, u'x'}, "?x"},
        {std::u16string{0xDC00, 0xD800}, "??"},
        {std::u16string{u'a', 0x0000, u'b'}, "a?b"},
    };
    // Here false does not mean that nothing was written, unlike in Utf8ToUtf16: the output is
    // complete apart from the "?" marks. A high surrogate without its partner does not consume the
    // next unit, so the 'x' after 0xD800 survives.
    for (const auto& c : replaced) {
        EXPECT_FALSE(hyv::Utf16ToUtf8(c.in, out));
        EXPECT_EQ(out, c.out);
    }
    EXPECT_TRUE(hyv::Utf16ToUtf8(u"", out));
    EXPECT_TRUE(out.empty());
}

// The SDK's conversions report through their results only: the thread's last error stays, and the
// platform's injected conversion failures are not theirs.
TEST(Utf8, ConversionsLeaveTheLastErrorAlone) {
    // Any nonzero value would do; it only has to be still there after the failing calls below.
    platform::SetLastError(7);
    platform::testing::FailNextConversions(platform::kWinNotEnoughMemory, 1);
    std::u16string wide;
    EXPECT_TRUE(hyv::Utf8ToUtf16("ok", wide));
    EXPECT_FALSE(hyv::Utf8ToUtf16("\xFF", wide));
    std::string narrow;
    EXPECT_FALSE(hyv::Utf16ToUtf8(std::u16string{0xD800}, narrow));
    EXPECT_EQ(platform::GetLastError(), 7u);
    // The SDK's conversions did not use up the injected failure, so it is cleared here, or it
    // would hit a later test that uses the platform's conversions.
    platform::testing::FailNextConversions(0, 0);
}

TEST(CodePoint, Ranges) {
    EXPECT_TRUE(hyv::IsValidCodePoint(0x41, 0, 0x10FFFF));
    EXPECT_FALSE(hyv::IsValidCodePoint(0xD800, 0, 0x10FFFF));
    EXPECT_FALSE(hyv::IsValidCodePoint(0xDFFF, 0, 0x10FFFF));
    EXPECT_FALSE(hyv::IsValidCodePoint(0x110000, 0, 0x10FFFF));
    // The other arguments are the lowest and highest value allowed. 0x7F fits in one byte, so it
    // is refused for the two-byte range from 0x80 to 0x7FF, which is how overlong forms are
    // caught. Surrogates are refused even inside the bounds.
    EXPECT_FALSE(hyv::IsValidCodePoint(0x7F, 0x80, 0x7FF));
}

// glibc's converter as the oracle: it refuses exactly the ill-formed sequences.
class Iconv {
public:
    // Naming the byte order keeps iconv from putting a byte order mark in front of the output.
    Iconv() : cd_(iconv_open("UTF-16LE", "UTF-8")) {}
    ~Iconv() { iconv_close(cd_); }
    std::optional<std::u16string> Convert(const std::string& in) {
        // Returns the converter to its initial state, so that an earlier refused input cannot
        // affect this one.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        // Inputs here have at most four bytes and give at most four units, or 8 bytes, so the
        // buffer cannot run full.
        char out[64];
        char* src = const_cast<char*>(in.data());
        size_t src_left = in.size();
        char* dst = out;
        size_t dst_left = sizeof(out);
        // An input cut off inside a sequence also returns -1, so it counts as refused just like an
        // ill-formed one.
        if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || src_left != 0) {
            return std::nullopt;
        }
        std::u16string result;
        for (char* p = out; p < dst; p += 2) {
            // Joins the low byte and the high byte by hand, so the result does not depend on the
            // host's byte order. The casts keep bytes above 0x7F from being sign-extended.
            result += static_cast<char16_t>(static_cast<unsigned char>(p[0]) |
                                            (static_cast<unsigned char>(p[1]) << 8));
        }
        return result;
    }

private:
    iconv_t cd_;
};

TEST(Utf8, AgreesWithIconvOnEveryShortSequence) {
    Iconv oracle;
    // ASSERT leaves only this lambda, so the loops go on after a mismatch and report the later
    // ones too.
    auto check = [&](const std::string& bytes) {
        const auto expected = oracle.Convert(bytes);
        std::u16string ours;
        const bool ok = hyv::Utf8ToUtf16(bytes, ours);
        ASSERT_EQ(ok, expected.has_value()) << testing::PrintToString(bytes);
        if (ok) {
            ASSERT_EQ(ours, *expected) << testing::PrintToString(bytes);
        }
        ASSERT_EQ(hyv::IsValidUtf8(std::string_view(bytes)), ok);
        if (ok) {
            std::string back;
            ASSERT_TRUE(hyv::Utf16ToUtf8(ours, back));
            ASSERT_EQ(back, bytes);
        }
    };
    // Zero is left out because the two sides differ on it by design: iconv converts a NUL, while
    // the SDK's counted form refuses it.
    for (int a = 1; a < 256; ++a) {
        for (int b = 1; b < 256; ++b) check(Bytes({a, b}));
    }
    for (int a = 0xE0; a <= 0xEF; ++a) {
        for (int b = 1; b < 256; ++b) {
            // The second byte runs through all nonzero values, since its allowed range depends on
            // the lead byte. For the third, values on both sides of the limits 0x80 and 0xBF are
            // enough.
            for (int c : {0x01, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF}) check(Bytes({a, b, c}));
        }
    }
    for (int a = 0xF0; a <= 0xF7; ++a) {
        for (int b = 1; b < 256; ++b) {
            for (int c : {0x7F, 0x80, 0xBF, 0xC0}) {
                for (int d : {0x80, 0xBF, 0xC0}) check(Bytes({a, b, c, d}));
            }
        }
    }
}

// The compile-time check follows the engine, whose "l" is 32 bits: "%ld" of 5000000000 would print
// 705032704, so "l" on an integer never compiles in an SDK format.
using hyv::detail::FormatMatches;
static_assert(FormatMatches<int>("%d") && FormatMatches<unsigned>("%5.3x") && FormatMatches<char>("%c"));
static_assert(FormatMatches<long long>("%lld") && FormatMatches<uint64_t>("%I64u") &&
              FormatMatches<size_t>("%zu"));
static_assert(FormatMatches<int, int, int, long long>("%02i:%02i:%02i.%06lli"));
static_assert(FormatMatches<const char*, char*, std::nullptr_t>("%s%s%s") && FormatMatches<>("100%%"));
// The star takes an int argument of its own before the string.
static_assert(FormatMatches<int, const char*>("%-*s") && FormatMatches<double, float>("%.2f%g"));
// "%n" passes the compile-time check with an int pointer; it is refused only at run time, as the
// last test shows.
static_assert(FormatMatches<const void*, int*>("%p%n"));
static_assert(!FormatMatches<long>("%ld") && !FormatMatches<int>("%ld") && !FormatMatches<long long>("%lu"));
static_assert(!FormatMatches<long long>("%d") && !FormatMatches<int>("%lld") && !FormatMatches<int>("%s"));
static_assert(!FormatMatches<>("%d") && !FormatMatches<int, int>("%d") && !FormatMatches<double>("%Lf"));
static_assert(!FormatMatches<const char*>("%ls") && !FormatMatches<int>("%hc") && !FormatMatches<int>("%k"));
// A null format matches when there are no arguments, which lets the call with no_format below
// compile and return -1.
static_assert(FormatMatches<>(nullptr));

TEST(SNPrintf, BoundsAndResult) {
    char buffer[16];
    EXPECT_EQ(hyv::SNPrintf(buffer, sizeof(buffer), "%s", "123456789012345"), 15);
    EXPECT_STREQ(buffer, "123456789012345");
    // The result is the length the full text would have, 19 + 1 = 20, while the buffer keeps the
    // first 15 characters and the terminator. A result not below the buffer size therefore means
    // truncation.
    EXPECT_EQ(hyv::SNPrintf(buffer, sizeof(buffer), "%s%d", "1234567890123456789", 0), 20);
    EXPECT_STREQ(buffer, "123456789012345");
    std::memset(buffer, 'x', sizeof(buffer));
    // With size 0 nothing is written, not even a terminator, yet the needed length is still
    // returned. A null buffer is accepted only with that size.
    EXPECT_EQ(hyv::SNPrintf(buffer, 0, "%d", 12345), 5);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(hyv::SNPrintf(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(hyv::SNPrintf(nullptr, 4, "%d", 1), -1);
    constexpr const char* no_format = nullptr;  // formats are constants, checked when compiled
    EXPECT_EQ(hyv::SNPrintf(buffer, sizeof(buffer), no_format), -1);
    int count = 0;
    EXPECT_EQ(hyv::SNPrintf(buffer, sizeof(buffer), "ab%n", &count), -1);  // the engine refuses %n
    // The text before the refused conversion has already been written and terminated, so a result
    // of -1 does not mean an untouched buffer.
    EXPECT_STREQ(buffer, "ab");
    EXPECT_EQ(hyv::SNPrintf(buffer, sizeof(buffer), "%02i:%02i:%02i.%06lli", 1, 2, 3, 4LL), 15);
    EXPECT_STREQ(buffer, "01:02:03.000004");
}

}  // namespace
