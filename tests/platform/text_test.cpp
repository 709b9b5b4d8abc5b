/*
 * Checks UTF-8 and UTF-16 conversion through three kinds of call: string functions that replace
 * ill-formed input, Try functions that refuse it, and buffer calls that return a length and leave
 * an error code behind. Hand-written tables pin the boundary values first, then random strings go
 * to a Python child process whose decoders give the expected answer. The last-error value and the
 * count of injected failures outlive a single call, so the order of calls inside a test matters.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "jvo/TempDir.h"
#include "platform/errors.h"

namespace {

// Takes raw code units so that a table can hold lone surrogates and embedded zeros. Units({'a', 0,
// 'b'}) has three units, while a string built from a plain literal pointer would stop at the zero.
std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

// The rows sit on both sides of each change in encoded length (0x7F/0x80, 0x7FF/0x800,
// 0xFFFF/0x10000) and of the surrogate gap. For U+1F600, subtracting 0x10000 leaves 0xF600; its
// upper bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
TEST(Text, ValidTextConvertsBothWays) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } const cases[] = {
        {"", u""},
        {"plain ascii", u"plain ascii"},
        {"\x7F", Units({0x7F})},
        {"\xC2\x80", Units({0x80})},
        {"\xDF\xBF", Units({0x7FF})},
        {"\xE0\xA0\x80", Units({0x800})},
        {"\xED\x9F\xBF", Units({0xD7FF})},
        {"\xEE\x80\x80", Units({0xE000})},
        {"\xEF\xBF\xBF", Units({0xFFFF})},
        {"\xF0\x90\x80\x80", Units({0xD800, 0xDC00})},
        {"\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF})},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80!", Units({'c', 'a', 'f', 0xE9, ' ', 0xD83D, 0xDE00, '!'})},
        {std::string("a\0b", 3), Units({'a', 0, 'b'})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(platform::Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
        std::u16string wide;
        std::string narrow;
        EXPECT_TRUE(platform::TryUtf8ToUtf16(c.utf8, wide));
        EXPECT_EQ(wide, c.utf16);
        EXPECT_TRUE(platform::TryUtf16ToUtf8(c.utf16, narrow));
        EXPECT_EQ(narrow, c.utf8);
        EXPECT_TRUE(platform::IsWellFormedUtf8(c.utf8));
    }
}

// One replacement stands for the longest prefix that could still have become a character. E2 82 is
// such a prefix and yields one, but A0 can't follow ED, so ED A0 80 yields three.
TEST(Text, IllFormedInputIsReplacedOrRefused) {
    const char16_t R = 0xFFFD;
    struct Case {
        std::string utf8;
        std::u16string replaced;
    } const cases[] = {
        {"\x80", Units({R})},
        {"\xC0\x80", Units({R, R})},  // overlong NUL
        {"\xC1\xBF", Units({R, R})},
        {"\xE0\x80\x80", Units({R, R, R})},         // overlong
        {"\xED\xA0\x80", Units({R, R, R})},         // an encoded surrogate
        {"\xF4\x90\x80\x80", Units({R, R, R, R})},  // above U+10FFFF
        {"\xF5\x80", Units({R, R})},
        {"\xFF", Units({R})},
        {"\xE2\x82", Units({R})},  // cut at the end: one replacement
        {"\xF0\x9F\x98", Units({R})},
        {"\xE2\x82x", Units({R, 'x'})},
        {"a\xC3", Units({'a', R})},
        {"\xF0\x9F\x98\x80\x80", Units({0xD83D, 0xDE00, R})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Utf8ToUtf16(c.utf8), c.replaced);
        // Filled beforehand so that the empty check proves a refusal clears the output instead of
        // leaving the old text.
        std::u16string wide = u"keep";
        platform::SetLastError(0);
        EXPECT_FALSE(platform::TryUtf8ToUtf16(c.utf8, wide));
        EXPECT_TRUE(wide.empty());
        EXPECT_EQ(platform::GetLastError(), platform::kWinNoUnicodeTranslation);
        // Reset again, because the refused conversion has just set the error; the zero below then
        // shows that the check itself doesn't touch it.
        platform::SetLastError(0);
        EXPECT_FALSE(platform::IsWellFormedUtf8(c.utf8));
        EXPECT_EQ(platform::GetLastError(), 0u);
    }
    // A surrogate without its partner becomes the three bytes EF BF BD. In D83D D83D DE00 only the
    // first unit is lost, since the second still pairs with DE00. The literal ending in "b" is
    // split because b is a hex digit and would be read as part of the escape.
    struct WideCase {
        std::u16string utf16;
        std::string replaced;
    } const wideCases[] = {
        {Units({0xD800}), "\xEF\xBF\xBD"},
        {Units({0xDC00}), "\xEF\xBF\xBD"},
        {Units({0xDC00, 0xD800}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {Units({'a', 0xD83D, 'b'}),
         "a\xEF\xBF\xBD"
         "b"},
        {Units({0xD83D, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const WideCase& c : wideCases) {
        EXPECT_EQ(platform::Utf16ToUtf8(c.utf16), c.replaced);
        std::string narrow = "keep";
        EXPECT_FALSE(platform::TryUtf16ToUtf8(c.utf16, narrow));
        EXPECT_TRUE(narrow.empty());
        EXPECT_EQ(platform::GetLastError(), platform::kWinNoUnicodeTranslation);
    }
}

TEST(Text, ConversionCallsFollowTheWindowsRules) {
    char16_t wide[16];
    char narrow[16];
    // Size queries, with and without the terminator.
    EXPECT_EQ(platform::Utf8ToWide(0, "h\xC3\xA9", -1, nullptr, 0), 3);
    // An explicit length counts only the bytes given, so three bytes make two units; with -1 the
    // terminator is converted as well and the answer is 3.
    EXPECT_EQ(platform::Utf8ToWide(0, "h\xC3\xA9", 3, nullptr, 0), 2);
    EXPECT_EQ(platform::WideToUtf8(0, u"h\u00e9", -1, nullptr, 0), 4);
    // A converted terminator is written too.
    EXPECT_EQ(platform::Utf8ToWide(0, "ab", -1, wide, 16), 3);
    EXPECT_EQ(std::u16string(wide, 3), Units({'a', 'b', 0}));
    // Four bytes for the surrogate pair plus one for the terminator.
    EXPECT_EQ(platform::WideToUtf8(0, u"\U0001F600", -1, narrow, 16), 5);
    EXPECT_EQ(std::string(narrow, 5), std::string("\xF0\x9F\x98\x80\0", 5));

    struct Failure {
        int result;
        std::uint32_t error;
    };
    // Clears the error before the call and reads it straight after, so each entry carries the code
    // of its own call and not one left by an earlier entry.
    auto call = [](auto f) {
        platform::SetLastError(0);
        const int r = f();
        return Failure{r, platform::GetLastError()};
    };
    const Failure failures[] = {
        call([&] { return platform::Utf8ToWide(0, "abc", 3, wide, 2); }),   // too small
        call([&] { return platform::Utf8ToWide(0, "abc", 0, wide, 16); }),  // empty source
        call([&] { return platform::Utf8ToWide(0, nullptr, 3, wide, 16); }),
        call([&] { return platform::Utf8ToWide(0, "abc", -2, wide, 16); }),
        call([&] { return platform::Utf8ToWide(0, "abc", 3, nullptr, 4); }),
        call([&] { return platform::Utf8ToWide(0, "abc", 3, wide, -1); }),
        call([&] { return platform::Utf8ToWide(0x1, "abc", 3, wide, 16); }),  // unknown flag
        call([&] { return platform::Utf8ToWide(platform::kMbErrInvalidChars, "a\xFF", 2, wide, 16); }),
        call([&] { return platform::WideToUtf8(0, u"\u00e9", 1, narrow, 1); }),  // too small
        call([&] { return platform::WideToUtf8(0, u"a", 0, narrow, 16); }),
        call([&] { return platform::WideToUtf8(0x8, u"a", 1, narrow, 16); }),
        call([&] { return platform::WideToUtf8(platform::kWcErrInvalidChars, u"\xD800", 1, narrow, 16); }),
    };
    // Paired with the calls above by position, so a call added there needs its code at the same
    // index here. 122 goes with a short buffer, 87 with a bad argument, 1004 with an unknown flag
    // and 1113 with ill-formed text under the strict flag.
    const std::uint32_t expected[] = {122, 87, 87, 87, 87, 87, 1004, 1113, 122, 87, 1004, 1113};
    for (std::size_t i = 0; i < std::size(failures); ++i) {
        EXPECT_EQ(failures[i].result, 0) << i;
        EXPECT_EQ(failures[i].error, expected[i]) << i;
    }
    // Without the strict flag the same input converts with replacements.
    EXPECT_EQ(platform::Utf8ToWide(0, "a\xFF", 2, wide, 16), 2);
    EXPECT_EQ(wide[1], 0xFFFD);
    EXPECT_EQ(platform::WideToUtf8(0, u"\xD800", 1, narrow, 16), 3);
}

TEST(Text, InjectedFailures) {
    char16_t wide[8];
    // Both conversion directions draw on the same count: the first call and the Try call use up
    // the two failures, and the third call succeeds.
    platform::testing::FailNextConversions(platform::kWinNotEnoughMemory, 2);
    EXPECT_EQ(platform::Utf8ToWide(0, "a", 1, wide, 8), 0);
    EXPECT_EQ(platform::GetLastError(), platform::kWinNotEnoughMemory);
    std::string out;
    EXPECT_FALSE(platform::TryUtf16ToUtf8(u"a", out));
    EXPECT_EQ(platform::Utf8ToWide(0, "a", 1, wide, 8), 1);
    // These failures must still be pending after the well-formedness check and gone after the call
    // with zeros, or the last conversion would return 0.
    platform::testing::FailNextConversions(5, 3);
    EXPECT_TRUE(platform::IsWellFormedUtf8("a"));  // not a conversion: takes no injected failure
    platform::testing::FailNextConversions(0, 0);  // cleared
    EXPECT_EQ(platform::Utf8ToWide(0, "a", 1, wide, 8), 1);
}

// Python's codecs (maximal-subpart replacement) as the oracle on random input.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned here: a negative char would index before the digits. 0xC3 becomes
    // digits[12] and digits[3], "c3".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(Text, RandomInputMatchesPythonCodecs) {
    std::mt19937_64 rng(42);
    std::vector<std::string> utf8Inputs;
    std::vector<std::u16string> utf16Inputs;
    // Bytes at the edges of the lead and continuation ranges, so that short random strings often
    // come close to valid sequences.
    static const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                                0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                                0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        const int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) s += static_cast<char>(interesting[rng() % sizeof interesting]);
        utf8Inputs.push_back(s);
        std::u16string w;
        for (int k = 0; k < n; ++k) {
            // Values 0 and 1 force a high or a low surrogate, 2 gives ASCII including zero, and
            // the rest spread over 1 to 0xFFFF, which can hit surrogates too.
            const std::uint64_t r = rng() % 6;
            w += static_cast<char16_t>(r == 0   ? 0xD800 + rng() % 0x400
                                       : r == 1 ? 0xDC00 + rng() % 0x400
                                       : r == 2 ? rng() % 0x80
                                                : 1 + rng() % 0xFFFF);
        }
        utf16Inputs.push_back(w);
    }
    const kst_test::TempDir dir;
    const std::string path = dir / "inputs";
    {
        // The enclosing block closes the stream, so the data is on disk before the child opens the
        // file.
        std::ofstream in(path);
        for (const std::string& s : utf8Inputs) in << "8 " << Hex(s) << "\n";
        for (const std::u16string& w : utf16Inputs) {
            // Low byte first, to match the utf-16-le codec: 0x00E9 is written as "e900".
            std::string le;
            for (char16_t u : w) {
                le += static_cast<char>(u & 0xFF);
                le += static_cast<char>(u >> 8);
            }
            in << "16 " << Hex(le) << "\n";
        }
    }
    // Prints exactly one line for each input line. An empty string arrives as "8 ", is stripped to
    // "8", and partition then gives empty data and an empty output line, so the indexes stay in
    // step.
    const std::string script =
        "import sys\n"
        "for line in open(sys.argv[1]):\n"
        "    kind, _, data = line.strip().partition(' ')\n"
        "    b = bytes.fromhex(data)\n"
        "    if kind == '8':\n"
        "        print(b.decode('utf-8', 'replace').encode('utf-16-le', 'surrogatepass').hex())\n"
        "    else:\n"
        "        print(b.decode('utf-16-le', 'replace').encode('utf-8').hex())\n";
    // The script travels in an environment variable, because the shell doesn't parse quotes again
    // in an expanded value.
    const std::string command = std::string(KST_SYSTEM_PYTHON) + " -c \"$KST_TEXT_SCRIPT\" " + path;
    ::setenv("KST_TEXT_SCRIPT", script.c_str(), 1);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    char buf[4096];
    // Inputs have at most 11 units, so the longest answer is 11 * 3 * 2 = 66 hex digits and one
    // read takes in a whole line.
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.push_back(line);
    }
    EXPECT_EQ(::pclose(pipe), 0);
    // Fatal on purpose, since the loops below index lines without a bounds check.
    ASSERT_EQ(lines.size(), utf8Inputs.size() + utf16Inputs.size());

    for (std::size_t i = 0; i < utf8Inputs.size(); ++i) {
        const std::u16string ours = platform::Utf8ToUtf16(utf8Inputs[i]);
        std::string le;
        for (char16_t u : ours) {
            le += static_cast<char>(u & 0xFF);
            le += static_cast<char>(u >> 8);
        }
        ASSERT_EQ(Hex(le), lines[i]) << "utf-8 input " << Hex(utf8Inputs[i]);
    }
    for (std::size_t i = 0; i < utf16Inputs.size(); ++i) {
        // The UTF-16 answers follow the 3000 UTF-8 ones, hence the offset.
        ASSERT_EQ(Hex(platform::Utf16ToUtf8(utf16Inputs[i])), lines[utf8Inputs.size() + i])
            << "utf-16 input " << i;
    }
}

}  // namespace
