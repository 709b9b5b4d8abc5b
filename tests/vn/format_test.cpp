// The "{}" formatter: its own rules, and {fmt} as the oracle for the string
// fields both accept.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "vn/vnFormat.h"

namespace {

// Formats into a generous buffer and checks that the result is NUL-terminated
// and that the total matches.
template <typename... Args>
std::string Format(const char* format, const Args&... args) {
    // The 'Z' fill makes sure that the NUL ending `result` was written by the formatter and not
    // left over. The total counts characters without the NUL, so output of 512 or more characters
    // fails the check: the text is cut at 511 while the total goes on.
    char buffer[512];
    std::memset(buffer, 'Z', sizeof buffer);
    const std::uint64_t total = vnFormatTo(buffer, sizeof buffer, format, args...);
    const std::string result(buffer);
    EXPECT_EQ(total, result.size()) << format;
    return result;
}

// A format and the text it must give when "abc" is the only argument.
struct StringCase {
    const char* format;
    const char* expected;
};

TEST(BraceFormat, LiteralBracesAndStops) {
    // A field that cannot be parsed, or that names an argument that was not passed, comes out as
    // written, and so does the text after it. With one argument, "{1}" is out of range, so "<{}>
    // {1} tail" gives "<abc> {1} tail". A doubled brace gives one brace, while a lone '}' or a '{'
    // at the end stands for itself. A width or precision too large to hold makes the field invalid
    // and is not clamped.
    const StringCase cases[] = {
        {"{{}}", "{}"},
        {"a}b", "a}b"},
        {"x{", "x{"},
        {"a{{b}}c", "a{b}c"},
        {"", ""},
        {"plain text", "plain text"},
        {"{1}", "{1}"},
        {"<{}> {1} tail", "<abc> {1} tail"},
        {"{01}", "{01}"},
        {"{0x}", "{0x}"},
        {"{a}", "{a}"},
        {"{:00}rest", "{:00}rest"},
        {"{:.}", "{:.}"},
        {"{:.x}", "{:.x}"},
        {"{:{}}", "{:{}}"},    // the nested argument is not a number
        {"{:{<5}", "{:{<5}"},  // a fill of '{' is invalid
        {"{:q}", "{:q}"},
        {"{:ss}", "{:ss}"},
        {"ok {} then } lone", "ok abc then } lone"},
        {"{} {", "abc {"},
        {"{:99999999999999999999999}", "{:99999999999999999999999}"},    // width overflows
        {"{:.99999999999999999999999}", "{:.99999999999999999999999}"},  // precision overflows
    };
    for (const auto& c : cases) EXPECT_EQ(Format(c.format, "abc"), c.expected) << c.format;
}

TEST(BraceFormat, StringFieldsOfThePart) {
    // Text is left-aligned by default, and the flags '0', '+', '#' and 'L' are accepted without
    // effect. Centring puts the odd space on the right: "{:^6}" pads "abc" with one before and two
    // after. In "{:<<6}" the first '<' is the fill, because an alignment follows it. '}' cannot be
    // a fill, so "{:}>5}" is the field "{:}" followed by the plain text ">5}".
    const StringCase cases[] = {
        {"{:>6}", "   abc"},  {"{:*^7}", "**abc**"}, {"{:.2}", "ab"},   {"{:.0}", ""},
        {"{:5}", "abc  "},    {"{:05}", "abc  "},    {"{:+}", "abc"},   {"{:#}", "abc"},
        {"{:d}", "abc"},      {"{:s}", "abc"},       {"{:L}", "abc"},   {"{:^6}", " abc  "},
        {"{:<<6}", "abc<<<"}, {"{:}>5}", "abc>5}"},  {"{:.10}", "abc"}, {"{:2}", "abc"},
        {"{:.02}", "ab"},  // a precision may start with zeros
    };
    for (const auto& c : cases) EXPECT_EQ(Format(c.format, "abc"), c.expected) << c.format;
    EXPECT_EQ(Format("Argument must be of type '{}'.", "string"), "Argument must be of type 'string'.");
}

// A null text is written like a null pointer but padded like text: left-aligned by default, and
// with spaces even when the '0' flag is set.
TEST(BraceFormat, NullTextIsZeroInHex) {
    const char* none = nullptr;
    EXPECT_EQ(Format("{}", none), "0x0");
    EXPECT_EQ(Format("{:>5}", none), "  0x0");
    EXPECT_EQ(Format("{:5}|", none), "0x0  |");
    EXPECT_EQ(Format("{:05}", none), "0x0  ");
}

TEST(BraceFormat, NestedWidthAndPrecision) {
    EXPECT_EQ(Format("{:{}}|", "ab", 5), "ab   |");
    EXPECT_EQ(Format("{0:>{1}}|", "ab", 4), "  ab|");
    EXPECT_EQ(Format("{:.{}}|", "abcdef", 3), "abc|");
    // The references are taken in order: value, width 5, precision 2. The precision cuts the text
    // to "ab" first, then the width pads it to five.
    EXPECT_EQ(Format("{:{}.{}}|", "abcdef", 5, 2), "ab   |");
    // A nested value below 1 leaves the literal value (none) in place.
    EXPECT_EQ(Format("{:.{}}|", "abcdef", 0), "abcdef|");
    // A negative width is dropped; it does not turn into left alignment as in printf.
    EXPECT_EQ(Format("{:{}}|", "ab", -3), "ab|");
    // The automatic counter counts nested automatic references too.
    EXPECT_EQ(Format("{:{}} {}", "a", 3, 7), "a   7");
    // A nested reference to a text is invalid.
    EXPECT_EQ(Format("{:{1}}", "ab", "x"), "{:{1}}");
    // An out-of-range nested reference makes the whole field literal, even though its value
    // exists.
    EXPECT_EQ(Format("{:{5}}", "ab", 3), "{:{5}}");
}

// The total of a result longer than a 64-bit count can hold stays at the largest count.
TEST(BraceFormat, HugeNestedWidthsSaturateTheTotal) {
    char buffer[8];
    // Each case gets "x" and a width of UINT64_MAX. Two fields of 2^63 - 1 add up to 2^64 - 2,
    // which still fits; "ab" after them would reach 2^64, so the total stops at UINT64_MAX.
    const struct {
        const char* format;
        std::uint64_t total;
    } cases[] = {
        // A nested width is held at 2^63 - 1.
        {"{0:{1}}", 9223372036854775807u},
        {"{0:{1}}ab", 9223372036854775809u},
        {"{0:>{1}}{0:<{1}}", UINT64_MAX - 1},
        {"{0:{1}}{0:{1}}ab", UINT64_MAX},  // 2^64: was 0
        {"{0:{1}}{0:{1}}{0:{1}}", UINT64_MAX},
    };
    for (const auto& c : cases) {
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(vnFormatTo(buffer, sizeof buffer, c.format, "x", UINT64_MAX), c.total) << c.format;
        // The buffer still gets seven characters and the NUL. The padding has to be counted in
        // bulk, since stepping through 2^63 characters would not finish.
        EXPECT_EQ(std::strlen(buffer), sizeof buffer - 1) << c.format;
    }
}

TEST(BraceFormat, BoundedBuffer) {
    char buffer[8];
    std::memset(buffer, 'Z', sizeof buffer);
    // The capacity includes the NUL: 4 leaves room for three characters, while the return value is
    // the length of the uncut text. The byte after the capacity must keep its 'Z'.
    EXPECT_EQ(vnFormatTo(buffer, 4, "abcdef"), 6u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'Z');

    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(vnFormatTo(buffer, 1, "ab{}cd", "xyz"), 7u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'Z');

    std::memset(buffer, 'Z', sizeof buffer);
    // With capacity 0 not even a NUL is written, but the count is complete: 2 + 9 + 2 = 13.
    EXPECT_EQ(vnFormatTo(buffer, 0, "ab{:>9}cd", "xyz"), 13u);
    EXPECT_EQ(buffer[0], 'Z');
    // No buffer at all: only the count (found by fuzzing: the fields passed the null on).
    EXPECT_EQ(vnFormatTo(nullptr, 0, "ab{:>9}cd{:x}", "xyz", 255), 15u);

    // Cuts inside padded fields keep the NUL and the count.
    const struct {
        const char* format;
        // Includes the NUL. "{:^7}" with capacity 6 keeps the first five characters of "  abc  "
        // and still counts 7.
        std::uint64_t capacity;
        const char* expected;
        std::uint64_t total;
    } cases[] = {
        {"{:>6}", 3, "  ", 6},       {"{:>6}", 5, "   a", 6},    {"{:^7}", 6, "  abc", 7},
        {"{:<7}", 6, "abc  ", 7},    {"x{:>6}", 7, "x   ab", 7}, {"{}{}", 5, "abca", 6},
        {"{:*^7}", 8, "**abc**", 7},
    };
    for (const auto& c : cases) {
        std::memset(buffer, 'Z', sizeof buffer);
        const char* text2 = "abc";
        std::uint64_t total = 0;
        // Only this format takes two arguments, and the argument list is fixed at compile time, so
        // it needs its own call.
        if (std::strcmp(c.format, "{}{}") == 0) {
            total = vnFormatTo(buffer, c.capacity, c.format, text2, text2);
        } else {
            total = vnFormatTo(buffer, c.capacity, c.format, text2);
        }
        EXPECT_STREQ(buffer, c.expected) << c.format << " cap " << c.capacity;
        EXPECT_EQ(total, c.total) << c.format;
    }
}

// Numbers are right-aligned by default, unlike text. A prefix counts towards the width, and zero
// padding goes between prefix and digits: "{:#010x}" of 255 is "0x", six zeros and "ff". The octal
// prefix is a single '0', which the value 0 does not get twice.
TEST(BraceFormat, IntegerFields) {
    EXPECT_EQ(Format("{}", 42), "42");  // an unset sign writes nothing
    EXPECT_EQ(Format("{:+}", 42), "+42");
    EXPECT_EQ(Format("{: }", 42), " 42");
    EXPECT_EQ(Format("{:-}", 42), "42");
    EXPECT_EQ(Format("{}", -42), "-42");
    EXPECT_EQ(Format("{:#b}", 5u), "0b101");
    EXPECT_EQ(Format("{:#B}", 5u), "0B101");
    EXPECT_EQ(Format("{:#o}", 8u), "010");
    EXPECT_EQ(Format("{:#o}", 0u), "0");
    EXPECT_EQ(Format("{:#x}", 255u), "0xff");
    EXPECT_EQ(Format("{:#X}", 255u), "0XFF");
    EXPECT_EQ(Format("{:#010x}", 255u), "0x000000ff");
    EXPECT_EQ(Format("{:c}", 65), "A");
    EXPECT_EQ(Format("{:c}", 7), "7");  // outside 32-126: decimal
    EXPECT_EQ(Format("{:5}|", 42), "   42|");
    EXPECT_EQ(Format("{:<5}|", 42), "42   |");
    EXPECT_EQ(Format("{}", UINT64_MAX), "18446744073709551615");
    // The magnitude of INT64_MIN does not fit a signed 64-bit integer, so negating it as one would
    // overflow.
    EXPECT_EQ(Format("{}", INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Format("{:o}", UINT64_MAX), "1777777777777777777777");
    EXPECT_EQ(Format("{:b}", 0u), "0");
}

TEST(BraceFormat, DecimalWriters) {
    char buffer[32];
    const struct {
        std::uint64_t value;
        const char* digits;
    } cases[] = {
        {0, "0"},
        {9, "9"},
        {10, "10"},
        {99, "99"},
        {100, "100"},
        {10000000000000000000ull, "10000000000000000000"},
        {UINT64_MAX, "18446744073709551615"},
    };
    for (const auto& c : cases) {
        const std::uint64_t n = vnFormatDecimal(buffer, sizeof buffer, c.value);
        // The text is built from the returned length, so this check does not rely on a NUL.
        EXPECT_EQ(std::string(buffer, n), c.digits);
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; ++i) {
        // The random shift spreads the values over all lengths; unshifted 64-bit numbers nearly
        // all have 19 or 20 digits.
        const std::uint64_t v = rng() >> (rng() % 64);
        const std::uint64_t n = vnFormatDecimal(buffer, sizeof buffer, v);
        ASSERT_EQ(std::string(buffer, n), std::to_string(v));
    }
    EXPECT_EQ(vnFormatDecimalBounded(buffer, 3, 12345), 5u);
    EXPECT_STREQ(buffer, "12");
    // The largest value has 20 digits, so capacity 20 loses the last one to the NUL and 21 is the
    // smallest that holds it.
    EXPECT_EQ(vnFormatDecimalBounded(buffer, 20, UINT64_MAX), 20u);
    EXPECT_STREQ(buffer, "1844674407370955161");
    EXPECT_EQ(vnFormatDecimalBounded(buffer, 21, UINT64_MAX), 20u);
    EXPECT_STREQ(buffer, "18446744073709551615");
    EXPECT_EQ(vnStrCopyBounded(buffer, 0, "abc"), 3u);
    EXPECT_EQ(vnStrCopyBounded(buffer, 2, "abc"), 3u);
    EXPECT_STREQ(buffer, "a");
}

// {fmt} as the oracle: every string field that both accept must give the same
// text, for many generated field specs, texts, and positional mixes.
TEST(BraceFormat, AgreesWithFmtOnStringFields) {
    std::mt19937 rng(12345);
    const char* texts[] = {"", "a", "abc", "hello world", "0123456789abcdefghij", "with {braces}"};
    const char fills[] = {' ', '*', '-', '0', '#', '<', 'x'};
    const char aligns[] = {'<', '^', '>'};
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string spec;
        const int form = static_cast<int>(rng() % 4);
        // A fill is only valid together with an alignment, so it is generated only inside this
        // branch.
        if (form >= 1) {
            if (rng() % 2) spec += fills[rng() % sizeof fills];
            spec += aligns[rng() % sizeof aligns];
        }
        // Widths start at 1, because a leading 0 would be read as the zero flag.
        if (rng() % 2) spec += std::to_string(1 + rng() % 25);
        if (rng() % 3 == 0) spec += "." + std::to_string(rng() % 12);
        if (rng() % 4 == 0) spec += "s";
        // An empty spec is tried both as "{}" and as "{:}".
        const std::string field = spec.empty() && rng() % 2 ? "{}" : "{:" + spec + "}";
        // Using the field twice also checks that the automatic counter moves on to the second
        // argument.
        const std::string format = "[" + field + "|" + field + "]";
        const char* a = texts[rng() % std::size(texts)];
        const char* b = texts[rng() % std::size(texts)];
        std::string expected = fmt::format(fmt::runtime(format), a, b);
        EXPECT_EQ(Format(format.c_str(), a, b), expected) << format;
        ++checked;
    }
    const struct {
        const char* format;
    } fixed[] = {{"{0}{0}"}, {"{1}-{0}"}, {"{:{}}|"}, {"{0:>{1}}|"}, {"{:.{}}|"}, {"{{{}}}"}, {"}}{}{{"}};
    for (const auto& f : fixed) {
        EXPECT_EQ(Format(f.format, "abcdef", 4), fmt::format(fmt::runtime(f.format), "abcdef", 4))
            << f.format;
    }
    // Truncation: format_to_n keeps the same prefix and counts the same total.
    for (std::uint64_t cap = 1; cap < 20; ++cap) {
        char mine[32];
        char theirs[32];
        const std::uint64_t total = vnFormatTo(mine, cap, "{:*^9}/{:>4}", "abc", "de");
        // vnFormatTo keeps one place for the NUL and format_to_n writes none, hence `cap - 1`. The
        // full text has 14 characters, so capacities up to 14 cut it and the larger ones do not.
        const auto r = fmt::format_to_n(theirs, cap - 1, "{:*^9}/{:>4}", "abc", "de");
        EXPECT_EQ(total, static_cast<std::uint64_t>(r.size));
        EXPECT_EQ(std::string(mine), std::string(theirs, r.out)) << cap;
    }
    EXPECT_GT(checked, 0);
}

TEST(BraceFormat, AgreesWithFmtOnIntegerFields) {
    std::mt19937_64 rng(99);
    // The type 'c' is left out: for values outside 32-126 this formatter falls back to decimal.
    const char* types[] = {"", "d", "x", "X", "b", "B", "o"};
    for (int i = 0; i < 20000; ++i) {
        std::string spec;
        if (rng() % 3 == 0) spec += "+- "[rng() % 3];
        if (rng() % 3 == 0) spec += "#";
        if (rng() % 3 == 0) spec += "0";
        if (rng() % 2) spec += std::to_string(1 + rng() % 30);
        spec += types[rng() % std::size(types)];
        const std::string format = "{:" + spec + "}";
        // The arithmetic shift keeps the sign and varies the magnitude, so short and negative
        // numbers are covered too.
        const std::int64_t v = static_cast<std::int64_t>(rng()) >> (rng() % 64);
        EXPECT_EQ(Format(format.c_str(), v), fmt::format(fmt::runtime(format), v)) << format << " " << v;
    }
}

}  // namespace
