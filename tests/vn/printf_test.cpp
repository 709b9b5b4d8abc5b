/*
 * Checks a printf engine that writes to a sink and follows its own rules where they differ from
 * the C library. Tables fix the expected text for single conversions, invalid formats and sinks. A
 * list of deliberate differences shows that glibc prints something else for the same call. Finally
 * a seeded generator builds formats and values that steer clear of those differences, and the text
 * from both sides must match. A new deliberate difference therefore needs both a table entry and a
 * restriction in the generator.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vn/vnOutput.h"
#include "vn/vnPrintf.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Fewer cases under AddressSanitizer, where each one takes longer.
constexpr int kAgreementCases = 300'000;
#else
constexpr int kAgreementCases = 1'000'000;
#endif

// The text that reached the sink and the returned code: 0 for success, 87 for an invalid format.
// Text written before an error is kept.
struct Result {
    std::string text;
    std::uint32_t code;
};

Result VFormat(const char* format, va_list ap) {
    // The buffer is shared by all calls, so the text is copied into the result before the next
    // call overwrites it. This also means that only one thread may format at a time.
    static char buf[8192];
    vnSNPrintfOutput<char> out(buf, sizeof buf);
    const std::uint32_t code = vnVPrintf(format, ap, 0, out);
    // The sink goes on counting when it is full, so a larger total shows that the text was cut and
    // the comparison would mislead.
    EXPECT_LE(out.total, sizeof buf);
    return Result{std::string(buf, out.Stored()), code};
}

// A C variadic function, so arguments get the default promotions, as for printf itself: a `char`
// or `short` arrives as `int`, a `float` as `double`.
Result Format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Result r = VFormat(format, ap);
    va_end(ap);
    return r;
}

std::string Glibc(const char* format, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // A negative result means that the format was refused and gives an empty string. Otherwise `n`
    // is the full length even if the text was cut, so callers must keep the output below 8192
    // characters.
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Builds a double from its bit pattern, which is the way to choose the sign and payload of a NaN.
double Bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// Single conversions with one argument of a given type.
template <typename T>
void ExpectFormat(const char* format, T value, const std::string& expected) {
    // `value` goes through a variadic call, so T must have the size that the conversion reads;
    // nothing converts it on the way.
    const Result r = Format(format, value);
    EXPECT_EQ(r.code, 0u) << format;
    EXPECT_EQ(r.text, expected) << format;
}

TEST(Printf, Integers) {
    ExpectFormat("%5d", 42, "   42");
    ExpectFormat("%-5d|", 42, "42   |");
    ExpectFormat("%05d", -42, "-0042");
    ExpectFormat("%+d", 5, "+5");
    ExpectFormat("% d", 5, " 5");
    // A zero value with precision zero has no digits at all.
    ExpectFormat("%.0d", 0, "");
    ExpectFormat("%.40d", 7, std::string(39, '0') + "7");
    // The unsigned conversions narrow the value: 300 - 256 = 44, and 70000 - 65536 = 4464 for
    // "hu". The signed ones do not, so "%hhd" below prints 300.
    ExpectFormat("%hhu", 300, "44");
    ExpectFormat("%hhd", 300, "300");
    ExpectFormat("%hu", 70000, "4464");
    ExpectFormat("%hx", -1, "ffff");
    ExpectFormat("%#x", 255, "0xff");
    // The prefix counts towards the width: two spaces and four characters make 6. With the '0'
    // flag the zeros go after the prefix.
    ExpectFormat("%#6x", 255, "  0xff");
    ExpectFormat("%#06x", 255, "0x00ff");
    ExpectFormat("%#X", 255, "0XFF");
    ExpectFormat("%o", 8, "10");
    ExpectFormat("%u", -1, "4294967295");
    ExpectFormat("%ld", -1, "-1");
    ExpectFormat("%lu", -1, "4294967295");
    // "l" reads 32 bits whatever was passed: a 64-bit value keeps its low half.
    ExpectFormat("%ld", 5000000000LL, "705032704");
    ExpectFormat("%wd", -7, "-7");
    ExpectFormat("%I32u", -1, "4294967295");
    ExpectFormat("%lld", std::numeric_limits<long long>::min(), "-9223372036854775808");
    ExpectFormat("%llu", ~0ull, "18446744073709551615");
    ExpectFormat("%qd", -5ll, "-5");
    ExpectFormat("%I64x", 0x123456789abcdefull, "123456789abcdef");
    // A lone 'I' reads a pointer-sized value; 2^40 would be lost in 32 bits.
    ExpectFormat("%Id", static_cast<std::size_t>(1) << 40, "1099511627776");
    ExpectFormat("%zu", ~static_cast<std::size_t>(0), "18446744073709551615");
    ExpectFormat("%jd", static_cast<std::intmax_t>(-3), "-3");
    ExpectFormat("%td", static_cast<std::ptrdiff_t>(-4), "-4");
    ExpectFormat("%llo", ~0ull, "1777777777777777777777");
    // A pointer is padded with zeros to 16 places and has no prefix. With '#' the prefix takes two
    // of these places. A width in the format replaces the zero padding by spaces.
    ExpectFormat("%p", reinterpret_cast<void*>(0x1234), "0000000000001234");
    ExpectFormat("%#p", reinterpret_cast<void*>(0x1234), "0x00000000001234");
    ExpectFormat("%20p", reinterpret_cast<void*>(0xabc), "                 abc");
}

TEST(Printf, PrecisionAbove31KeepsSignAndPaddingFirst) {
    // The zeros of a long precision follow the padding and the sign.
    ExpectFormat("%+45.40d", 7, "    +" + std::string(39, '0') + "7");
    // The sign and 40 digits take 41 places, which leaves four spaces on the right.
    ExpectFormat("%-45.40d|", -7, "-" + std::string(39, '0') + "7    |");
    ExpectFormat("%#45.35x", 255, "        0x" + std::string(33, '0') + "ff");
    ExpectFormat("%45.40d", 7, "     " + std::string(39, '0') + "7");
}

TEST(Printf, CharactersAndStrings) {
    ExpectFormat("%c", 'a', "a");
    // A width has no effect on a character, whether aligned right or left.
    ExpectFormat("%5c", 'a', "a");
    ExpectFormat("%-5c|", 'a', "a|");
    // Only the low byte counts: 0x141 becomes 0x41.
    ExpectFormat("%hc", 0x141, "A");
    ExpectFormat("%C", 0x41, "A");
    // A wide character that does not fit one byte is replaced by '*'. 0xE9 fits and comes out as
    // that single byte.
    ExpectFormat("%C", 0x100, "*");
    ExpectFormat("%lC", 0xE9, "\xE9");
    // A wide string is not printed: the output is the letter "S", whatever the text is.
    ExpectFormat("%S", static_cast<const void*>(u"wide"), "S");
    ExpectFormat("%ls", static_cast<const void*>(u"wide"), "S");
    ExpectFormat("%s", static_cast<const char*>(nullptr), "(null)");
    // The precision also cuts the replacement text for a null pointer.
    ExpectFormat("%.3s", static_cast<const char*>(nullptr), "(nu");
    ExpectFormat("%.6s", static_cast<const char*>(nullptr), "(null)");
    ExpectFormat("%8s", static_cast<const char*>(nullptr), "  (null)");
    // The '0' flag pads text with spaces.
    ExpectFormat("%08s", "ab", "      ab");
    ExpectFormat("%+s", "ab", "ab");
    ExpectFormat("%hs", "ab", "ab");
    // "%%" takes no argument; the 0 is passed only because the helper needs a value.
    ExpectFormat("%%", 0, "%");
    // A precision bounds the read: the text need not be terminated.
    const char unterminated[3] = {'x', 'y', 'z'};
    ExpectFormat("%.3s", static_cast<const char*>(unterminated), "xyz");
}

// Decimal output starts from the shortest digits that identify the double and rounds those, with
// halves going up. 2.675 is stored slightly below its name, but its shortest digits are "2675", so
// two places give 2.68. Past the shortest digits there are only zeros, as in 0.1 with 20 places.
// The largest double is an exception: rounding 1.7976e308 up would leave the range of a double, so
// its digits are cut to 1.79 or 1.797.
TEST(Printf, FloatingPoint) {
    // Hexadecimal output has 13 fraction digits by default. A carry goes into the leading digit
    // and the exponent stays, so 1.5 without fraction digits is "0x2p+0". The '0' flag pads
    // hexadecimal values and infinities with spaces.
    struct Case {
        const char* format;
        double value;
        const char* expected;
    } const cases[] = {
        {"%f", 1.5, "1.500000"},
        {"%.2f", 0.125, "0.13"},
        {"%.2f", 2.675, "2.68"},
        {"%.0f", 0.5, "1"},
        {"%.0f", 2.5, "3"},
        {"%.2f", 0.004, "0.00"},
        {"%.20f", 0.1, "0.10000000000000000000"},
        {"%e", 0.0, "0.000000e+00"},
        {"%e", 1e-100, "1.000000e-100"},
        {"%14e|", 1e-100, " 1.000000e-100|"},
        {"%E", 12345.0, "1.234500E+04"},
        {"%g", 100000.0, "100000"},
        {"%g", 1000000.0, "1e+06"},
        {"%g", 0.0001, "0.0001"},
        {"%g", 0.00001, "1e-05"},
        {"%#g", 1.0, "1.00000"},
        {"%.20g", 1e19, "10000000000000000000"},
        {"%f", -0.0, "-0.000000"},
        {"%f", INFINITY, "inf"},
        {"%5F", NAN, "  NAN"},
        {"%+f", INFINITY, "+inf"},
        {"%-6e|", -INFINITY, "-inf  |"},
        {"%06f", INFINITY, "   inf"},
        {"%a", 1.0, "0x1.0000000000000p+0"},
        {"%.0a", 1.5, "0x2p+0"},
        {"%.1a", 1.99, "0x2.0p+0"},
        {"%A", 0.0, "0X0.0000000000000P+0"},
        {"%a", -2.5, "-0x1.4000000000000p+1"},
        {"%025a", 1.0, "     0x1.0000000000000p+0"},
        {"%.3a", 1.0 / 3.0, "0x1.555p-2"},
        {"%.2e", std::numeric_limits<double>::max(), "1.79e+308"},
        {"%.3e", std::numeric_limits<double>::max(), "1.797e+308"},
        {"%08.3f", -0.005, "-000.005"},
        {"%#.0f", 3.0, "3."},
        {"%#.0e", 3.0, "3.e+00"},
        {"%#g", 9.999996, "10.0000"},
        {"%g", 9.999996, "10"},
        {"%g", 0.000099999999, "0.0001"},
        {"%G", 1e-10, "1E-10"},
        {"%g", 0.0, "0"},
        {"%#g", 0.0, "0.00000"},
        {"%.3g", 1234.5, "1.23e+03"},
        {"%.0g", 0.5, "0.5"},
        {"%e", 1e300 * 10, "1.000000e+301"},
        {"%f", 1e23, "100000000000000000000000.000000"},
        {"%.17g", 0.1, "0.1"},
        {"%.17e", 0.1, "1.00000000000000000e-01"},
    };
    // For 'g' the choice between fixed and exponent form is made after rounding. 9.999996 rounds
    // to 10 at six digits, and 0.000099999999 rounds to 0.0001, which is still just large enough
    // for the fixed form.
    for (const Case& c : cases) ExpectFormat(c.format, c.value, c.expected);
}

TEST(Printf, FractionDigitsRightJustBelowAPowerOfTen) {
    // log10 of this value rounds up to -1 in double precision.
    ExpectFormat("%.16f", 0.09999999999999999, "0.1000000000000000");
    // The shortest form is sixteen nines behind one zero, so 17 places show it in full and 16
    // places round up to 0.1. Taking the exponent from log10 would put the first digit one place
    // too far left.
    ExpectFormat("%.17f", 0.09999999999999999, "0.09999999999999999");
    ExpectFormat("%.15e", 0.09999999999999999, "9.999999999999999e-02");
}

TEST(Printf, HexFloatOfSubnormalsAndLongPrecisions) {
    // Subnormals are written normalised, with a leading 1. The smallest is 2^-1074, and the lower
    // exponent makes up for the missing hidden bit.
    ExpectFormat("%a", 4.9e-324, "0x1.0000000000000p-1074");
    ExpectFormat("%a", std::nextafter(std::numeric_limits<double>::min(), 0.0), "0x1.ffffffffffffep-1023");
    // This is 1.5 * 2^-1073, a tie that goes up to 2 without changing the exponent.
    ExpectFormat("%.0a", 3 * 4.9e-324, "0x2p-1073");
    ExpectFormat("%.20a", 1.0, "0x1.00000000000000000000p+0");
    // The set bit of 2^-52 is the last of the 13 real digits; the three places after it are filled
    // with zeros.
    ExpectFormat("%.16a", 1.0 + std::ldexp(1.0, -52), "0x1.0000000000001000p+0");
    ExpectFormat("%.13a", std::numeric_limits<double>::max(), "0x1.fffffffffffffp+1023");
    // The carry gives a leading 2 and keeps the exponent at 1023, so the largest double does not
    // turn into infinity.
    ExpectFormat("%.1a", std::numeric_limits<double>::max(), "0x2.0p+1023");
}

TEST(Printf, NotANumberForms) {
    // `volatile` keeps the compiler from folding the division, so the NaN is the one that the
    // processor produces at run time.
    volatile double zero = 0.0;
    const double defaultNaN = zero / zero;  // sign set, quiet bit only
    ExpectFormat("%f", defaultNaN, "-nan(ind)");
    ExpectFormat("%E", defaultNaN, "-NAN(IND)");
    // Three things choose the text: a clear quiet bit gives "(snan)", the sign with only the quiet
    // bit set gives "(ind)", and other quiet NaNs are plain. So 0xFFF8000000000001, which has one
    // more payload bit, is "-nan".
    ExpectFormat("%g", Bits(0x7FF0000000000001ull), "nan(snan)");
    ExpectFormat("%G", Bits(0xFFF0000000000001ull), "-NAN(SNAN)");
    ExpectFormat("%e", Bits(0x7FF8000000000000ull), "nan");
    ExpectFormat("%e", Bits(0xFFF8000000000001ull), "-nan");
    ExpectFormat("%a", Bits(0x7FF8000000000000ull), "nan");
    ExpectFormat("%A", -INFINITY, "-INF");
    ExpectFormat("%12f|", defaultNaN, "   -nan(ind)|");
}

TEST(Printf, ArgumentsComeFromTheListInOrder) {
    // Mixes 32-bit and 64-bit integers, pointers and doubles, with widths and precisions taken
    // from the list in between. Reading one argument with the wrong size or kind would shift those
    // after it. There are more arguments than the usual 64-bit calling conventions pass in
    // registers, so the ones on the stack are covered too. "%-*.*s" takes width 5 and precision 2
    // before "eight" and gives "ei" and three spaces.
    const Result r = Format("%d|%lld|%s|%.2f|%c|%zu|%*d|%-*.*s|%hd|%e|%I64u|%u", -1, -2ll, "three", 4.0, '5',
                            std::size_t{6}, 4, 7, 5, 2, "eight", 9, 1e10, 11ull, 12u);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.text, "-1|-2|three|4.00|5|6|   7|ei   |9|1.000000e+10|11|12");
    // A negative width from the list pads nothing; a negative precision is none.
    EXPECT_EQ(Format("%*d|%.*f|%.*d", -5, 42, -3, 1.5, -1, 0).text, "42|1.500000|0");
}

TEST(Printf, InvalidFormatsReturn87AndKeepWhatCameBefore) {
    // The list covers refused features (%n, positional arguments), parts in the wrong order (a
    // flag after the width, a width after the modifier), doubled parts, numbers of 2147483640 and
    // above, unknown letters, and modifiers that do not suit the conversion. The last depends on
    // the pair: "hf" and "lc" are refused, while "hs" and "lC" are accepted elsewhere.
    const char* const invalid[] = {
        "ab%n",           "ab%1$d",          "ab%5%",   "ab%Lf",   "ab%*5d",   "ab%lh",   "ab%I16d",
        "ab%{",           "ab%5-d",          "ab%hhhd", "ab%llld", "ab%.5.3d", "ab%l5d",  "ab%*$d",
        "ab%2147483640d", "ab%.2147483640d", "ab%\x7f", "ab%\x1f", "ab%zz",    "ab%lc",   "ab%hC",
        "ab%lp",          "ab%hf",           "ab%hhs",  "ab%k",    "ab%5 d",   "ab%.3-d", "ab%l-d",
        "ab%ld%5*d",      "ab%I3d",          "ab%wld",  "ab%l.2d",
    };
    for (const char* format : invalid) {
        const Result r = Format(format, 1, 2, 3);
        EXPECT_EQ(r.code, 87u) << format;
        // Only the start is compared, because "ab%ld%5*d" has also written its first number before
        // the error is found.
        EXPECT_EQ(r.text.substr(0, 2), "ab") << format;
    }
    // The biggest number that is still accepted.
    vnSNPrintfOutput<char> counter(nullptr, 0);
    // A sink without a buffer makes this possible: over two billion zeros are counted without
    // being stored.
    EXPECT_EQ(vnPrintf(counter, "%.2147483639d", 0), 0u);
    EXPECT_EQ(counter.total, 2147483639u);
    // A conversion left open at the end is dropped; null and empty formats.
    EXPECT_EQ(Format("abc%5").text, "abc");
    // An unfinished conversion at the end is not an error.
    EXPECT_EQ(Format("abc%-").code, 0u);
    EXPECT_EQ(Format("").text, "");
    EXPECT_EQ(Format(nullptr).code, 0u);
}

TEST(Printf, SinkStoresUpToCapacityAndCountsEverything) {
    char buf[8];
    // The '#' fill shows any write past the capacity, and a NUL, which the sink must not add.
    std::memset(buf, '#', sizeof buf);
    vnSNPrintfOutput<char> out(buf, 4);
    EXPECT_EQ(vnPrintf(out, "%s%d", "abcdefghij", 12), 0u);
    EXPECT_EQ(out.total, 12u);
    EXPECT_EQ(out.Stored(), 4u);
    EXPECT_EQ(std::string(buf, 5), "abcd#");  // no NUL, nothing beyond the capacity

    // A null buffer stores nothing, whatever capacity is given, but the counting goes on.
    vnSNPrintfOutput<char> counter(nullptr, 100);
    EXPECT_EQ(vnPrintf(counter, "%s|%300d|%.1000f", "xyz", 1, 1.0), 0u);
    // "xyz", a bar, 300 places, a bar, then "1." with 1000 zeros, which makes 1002.
    EXPECT_EQ(counter.total, 3u + 1 + 300 + 1 + 1002);
    EXPECT_EQ(counter.Stored(), 0u);

    // Sinks keep their position across calls.
    char buf2[16];
    vnSNPrintfOutput<char> twice(buf2, sizeof buf2);
    vnPrintf(twice, "%d", 12);
    vnPrintf(twice, "%s", "ab");
    EXPECT_EQ(std::string(buf2, twice.Stored()), "12ab");
}

// Records every call, to check what reaches a sink of its own.
class RecordingSink final : public vnBaseOutput<char> {
public:
    void Write(const char* data, std::uint64_t count) override { text.append(data, count); }
    // Padding and zeros can arrive as a count instead of as data. The string's append takes the
    // count first, so the two arguments change places.
    void WriteRepeated(char c, std::uint64_t count) override { text.append(count, c); }
    std::string text;
};

TEST(Printf, LongOutputReachesTheSinkInFull) {
    RecordingSink sink;
    std::string longText(5000, 'q');
    // The "%n" comes last on purpose: its error must not take back the output before it. Both the
    // text and the padding are several thousand characters long, so a fixed-size intermediate
    // buffer that cut them would show.
    EXPECT_EQ(vnPrintf(sink, "%s%5000d%s%n", longText.c_str(), 7, "end", nullptr), 87u);
    EXPECT_EQ(sink.text, longText + std::string(4999, ' ') + "7end");
}

TEST(Printf, ConvertTakesThe64BitsOfTheArgument) {
    // In order: width, precision, conversion letter, argument kind, length modifier and flags. A
    // width or precision of -1 means that none was given.
    vnPrintfSpec spec{-1, -1, 'u', vnPrintfArg_Long, vnPrintfLength_l, 0};
    RecordingSink sink;
    vnPrintfConvert(spec, (std::uint64_t{1} << 32) + 5, sink);  // 'l' is 32 bits
    spec.conversion = 'd';
    spec.argKind = vnPrintfArg_LongLong;
    spec.lengthModifier = vnPrintfLength_ll;
    spec.width = 6;
    vnPrintfConvert(spec, static_cast<std::uint64_t>(-12), sink);
    spec = vnPrintfSpec{-1, 2, 'f', vnPrintfArg_Double, 0, vnPrintfFlag_Plus};
    // A double is passed as its bit pattern, not converted to an integer, because the argument is
    // always 64 raw bits. The flag and precision 2 give "+2.50".
    vnPrintfConvert(spec, std::bit_cast<std::uint64_t>(2.5), sink);
    EXPECT_EQ(sink.text, "5   -12+2.50");
}

// Deliberate differences from the C library: our form, and proof that glibc
// prints something else for the same call.
TEST(Printf, DeliberateDifferencesFromGlibc) {
    // For these, glibc narrows "hhd" and "hd", gives octal 8 the prefix '0', leaves out the prefix
    // of a hexadecimal zero, pads characters, and ignores the '0' flag when a precision is given.
    struct IntCase {
        const char* format;
        int value;
        const char* ours;
    } const ints[] = {
        {"%hhd", 300, "300"},      {"%hd", 70000, "70000"}, {"%#o", 8, "10"},
        {"%#x", 0, "0x0"},         {"%#.0x", 0, "0x"},      {"%5c", 'a', "a"},
        {"%08.3d", 5, "00000005"}, {"%C", 0x41, "A"},       {"%-05c|", 'b', "b|"},
    };
    for (const IntCase& c : ints) {
        EXPECT_EQ(Format(c.format, c.value).text, c.ours) << c.format;
        // glibc prints "A" for this value too, so there is no difference to prove for 'C'.
        if (std::strchr(c.format, 'C') == nullptr) {
            EXPECT_NE(Glibc(c.format, c.value), c.ours) << c.format;
        }
    }
    // glibc rounds the exact binary value, with ties going to the even digit. So 0.125 gives it
    // 0.12, and 0.1 shows nonzero digits from the 18th place on. 1.03125 is 0x1.08, halfway
    // between 0x1.0 and 0x1.1: here it goes up, in glibc down to the even digit.
    struct DoubleCase {
        const char* format;
        double value;
        const char* ours;
    } const doubles[] = {
        {"%.2f", 2.675, "2.68"},
        {"%.2f", 0.125, "0.13"},
        {"%.0f", 0.5, "1"},
        {"%.0f", 2.5, "3"},
        {"%.20f", 0.1, "0.10000000000000000000"},
        {"%.25g", 0.1, "0.1"},
        {"%.2e", std::numeric_limits<double>::max(), "1.79e+308"},
        {"%a", 1.0, "0x1.0000000000000p+0"},
        {"%a", 4.9e-324, "0x1.0000000000000p-1074"},
        {"%010a", 1.0, "0x1.0000000000000p+0"},
        {"%#.0a", 1.0, "0x1p+0"},
        {"%.1a", 1.03125, "0x1.1p+0"},  // a tie, rounded up
        {"%f", Bits(0xFFF8000000000000ull), "-nan(ind)"},
        {"%f", Bits(0x7FF0000000000001ull), "nan(snan)"},
        {"%f", 1e23, "100000000000000000000000.000000"},
    };
    for (const DoubleCase& c : doubles) {
        EXPECT_EQ(Format(c.format, c.value).text, c.ours) << c.format;
        EXPECT_NE(Glibc(c.format, c.value), c.ours) << c.format;
    }
    EXPECT_EQ(Format("%p", reinterpret_cast<void*>(0x1234)).text, "0000000000001234");
    EXPECT_EQ(Glibc("%p", reinterpret_cast<void*>(0x1234)), "0x1234");
    EXPECT_EQ(Format("%.3s", static_cast<const char*>(nullptr)).text, "(nu");
    EXPECT_EQ(Format("%*d|", -5, 42).text, "42|");
    // glibc reads a negative width as the '-' flag with width 5; here it is dropped.
    EXPECT_EQ(Glibc("%*d|", -5, 42), "42   |");
    EXPECT_EQ(Format("%S", static_cast<const void*>(u"x")).text, "S");
    EXPECT_EQ(Format("%n", nullptr).code, 87u);
    EXPECT_EQ(Format("%1$d", 1).code, 87u);
}

// ---------------------------------------------------------------------------
// Agreement with glibc over generated formats and values, restricted to where
// the two are meant to agree.

enum class ArgType { Int, LongLong, Size, IntMax, PtrDiff, Double, String };

// One test call: the format and the argument for it. `type` tells which C type to pass and whether
// the value is in `integer`, `real` or `text`.
struct Generated {
    std::string format;
    ArgType type;
    // Set when the format contains a '*'. Only then are `width` and `precision` passed as
    // arguments; otherwise the numbers are already part of the format.
    bool starWidth = false, starPrecision = false;
    int width = 0, precision = 0;
    long long integer = 0;
    double real = 0;
    std::string text;
};

// Makes the same call on both sides and returns the text from glibc; ours comes back through the
// references. C variadic arguments cannot be put together at run time, so each combination of
// starred width and precision has its own branch. The width always goes before the precision, and
// both before the value.
template <typename T>
std::string CallBoth(const Generated& g, T value, std::string& ours, std::uint32_t& code) {
    const char* f = g.format.c_str();
    Result r;
    std::string theirs;
    if (g.starWidth && g.starPrecision) {
        r = Format(f, g.width, g.precision, value);
        theirs = Glibc(f, g.width, g.precision, value);
    } else if (g.starWidth) {
        r = Format(f, g.width, value);
        theirs = Glibc(f, g.width, value);
    } else if (g.starPrecision) {
        r = Format(f, g.precision, value);
        theirs = Glibc(f, g.precision, value);
    } else {
        r = Format(f, value);
        theirs = Glibc(f, value);
    }
    ours = r.text;
    code = r.code;
    return theirs;
}

// Makes random test calls on which both libraries should agree. Each kind of value has its own
// method, which leaves out the flags, modifiers and values where the results differ on purpose.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    Generated Next() {
        // Weighted choice: four in ten are integers, one is text, two are rounded reals, two are
        // exact reals, and one is a special value.
        switch (Pick(10)) {
            case 0:
            case 1:
            case 2:
            case 3:
                return Integer();
            case 4:
                return Text();
            case 5:
            case 6:
                return RoundedReal();
            case 7:
            case 8:
                return ExactReal();
            default:
                return Special();
        }
    }

private:
    // Gives 0 to n - 1, so `n` must not be 0.
    std::uint64_t Pick(std::uint64_t n) { return rng_() % n; }

    // Literal text around the conversion, '%%' included.
    std::string Literal() {
        static const char* const pieces[] = {"", "", "x", "ab ", "[", "%%", " = ", "\t"};
        return pieces[Pick(8)];
    }

    // Each allowed flag is taken with a chance of one in four and at most once. The flags keep the
    // order of `allowed`, which the string edits in Integer depend on only for the total length.
    std::string Flags(const char* allowed) {
        std::string flags;
        for (const char* a = allowed; *a != 0; ++a)
            if (Pick(4) == 0) flags += *a;
        return flags;
    }

    // Width and precision, as numbers or '*'.
    void WidthPrecision(Generated& g, std::string& spec, bool allowPrecision, int maxPrecision) {
        if (Pick(2) == 0) {
            g.width = static_cast<int>(Pick(40));
            if (Pick(4) == 0) {
                g.starWidth = true;
                spec += '*';
            } else {
                // A written width of 0 would be read as the '0' flag. Through '*' a width of 0 is
                // unambiguous and stays.
                if (g.width == 0) g.width = 1;
                spec += std::to_string(g.width);
            }
        }
        if (allowPrecision && Pick(2) == 0) {
            // The + 1 makes `maxPrecision` itself possible.
            g.precision = static_cast<int>(Pick(static_cast<std::uint64_t>(maxPrecision) + 1));
            spec += '.';
            if (Pick(4) == 0) {
                g.starPrecision = true;
                spec += '*';
            } else {
                spec += std::to_string(g.precision);
            }
        }
    }

    // Mixes single digits, values on both sides of zero, full 64-bit patterns, the two extremes
    // and small negative numbers, so that edge cases turn up often.
    long long Value(int bits) {
        long long v;
        switch (Pick(5)) {
            case 0:
                v = static_cast<long long>(Pick(10));
                break;
            case 1:
                v = static_cast<long long>(Pick(100000)) - 50000;
                break;
            case 2:
                v = static_cast<long long>(rng_());
                break;
            case 3:
                v = (Pick(2) == 0) ? std::numeric_limits<long long>::min()
                                   : std::numeric_limits<long long>::max();
                break;
            default:
                v = -static_cast<long long>(Pick(1000));
                break;
        }
        // Keeps the low 32 bits, so the 64-bit minimum becomes 0 and the maximum becomes -1.
        if (bits == 32) v = static_cast<int>(v);
        return v;
    }

    Generated Integer() {
        Generated g;
        static const char conversions[] = "diuoxX";
        const char conversion = conversions[Pick(6)];
        const bool isSigned = conversion == 'd' || conversion == 'i';
        // '#' differs for o and for zero; the '0' flag with a precision differs.
        std::string flags = Flags(conversion == 'o' ? "-+ 0" : "-+ 0#");
        std::string spec = "%" + flags;
        WidthPrecision(g, spec, true, 45);
        const bool hasPrecision = spec.find('.') != std::string::npos;
        if (hasPrecision && flags.find('0') != std::string::npos) {
            flags.erase(flags.find('0'), 1);
            // `flags` is already one character shorter, so the last + 1 skips the removed '0' in
            // the old text. With "%-0" and "12.5", `flags` is now "-", the cut starts at position
            // 3 and the result is "%-12.5".
            spec = "%" + flags + spec.substr(1 + flags.size() + 1);
        }
        static const char* const modifiers[] = {"", "ll", "z", "j", "t", "q", "h", "hh"};
        // The signed conversions use only the first six entries, because "hd" and "hhd" do not
        // narrow here as they do in glibc. The order of the table matters for this.
        std::string modifier = modifiers[Pick(isSigned ? 6 : 8)];
        spec += modifier + conversion;
        // Values for 'h' and 'hh' are passed as `int` as well, since a variadic call promotes
        // smaller types.
        if (modifier.empty() || modifier[0] == 'h') {
            g.type = ArgType::Int;
            g.integer = Value(32);
        } else {
            g.type = modifier == "z"   ? ArgType::Size
                     : modifier == "j" ? ArgType::IntMax
                     : modifier == "t" ? ArgType::PtrDiff
                                       : ArgType::LongLong;
            g.integer = Value(64);
        }
        // '#' with a zero value differs; look at the value as narrowed.
        std::uint64_t narrowed = static_cast<std::uint64_t>(g.integer);
        if (modifier == "h") narrowed &= 0xFFFF;
        if (modifier == "hh") narrowed &= 0xFF;
        // 65536 with "%#hx" is printed as zero although the argument is not zero, so the test uses
        // the narrowed value. Replacing it by 1 keeps the '#' flag covered.
        if (flags.find('#') != std::string::npos && narrowed == 0) g.integer = 1;
        g.format = Literal() + spec + Literal();
        return g;
    }

    Generated Text() {
        Generated g;
        if (Pick(4) == 0) {
            // A character, which takes no width here.
            g.type = ArgType::Int;
            // Printable ASCII, 32 to 126. No width is added, because glibc would apply it.
            g.integer = static_cast<long long>(32 + Pick(95));
            g.format = Literal() + "%" + Flags("-+ #") + (Pick(2) == 0 ? "c" : "hc") + Literal();
            return g;
        }
        g.type = ArgType::String;
        std::string spec = "%" + Flags("-");
        WidthPrecision(g, spec, true, 12);
        spec += 's';
        // The last text contains two-byte characters. A precision counts bytes on both sides and
        // may cut one in half.
        static const char* const texts[] = {"", "a", "hello", "a longer piece of text", "\xC3\xA9t\xC3\xA9"};
        g.text = texts[Pick(5)];
        g.format = Literal() + spec + Literal();
        return g;
    }

    char RealConversion() {
        static const char conversions[] = "eEfFgG";
        return conversions[Pick(6)];
    }

    // Digits of a double as the standard library gives them: count and the
    // exponent of the first digit.
    static void ShortestForm(double v, int& digits, int& exponent) {
        char buf[64];
        // Without a precision, to_chars gives the fewest digits that read back as the same double.
        // "1.25e+03" is counted as 3 digits with exponent 3.
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        digits = 0;
        const char* p = buf;
        for (; p < r.ptr && *p != 'e'; ++p)
            if (*p != '.') ++digits;
        ++p;
        // from_chars accepts a minus sign but no plus sign, so the plus is skipped first.
        if (*p == '+') ++p;
        std::from_chars(p, r.ptr, exponent);
    }

    // A value with 16 or 17 significant digits printed with at most 14: no
    // rounding tie is possible, so rounding the shortest digits and rounding
    // the exact value agree.
    Generated RoundedReal() {
        Generated g;
        g.type = ArgType::Double;
        int digits = 0, exponent = 0;
        // Repeats until the shortest form has at least 16 digits. Values from 1e308 upwards are
        // left out because rounding near the largest double follows a rule of its own here.
        do {
            // The top 52 random bits give a fraction in [0, 1), which is stretched to a mantissa
            // from 1 up to 10.
            const double mantissa = 1.0 + std::ldexp(static_cast<double>(rng_() >> 12), -52) * 9.0;
            g.real = mantissa * std::pow(10.0, static_cast<int>(Pick(61)) - 30);
            // Now and then takes any positive finite double. The mask clears the sign and one
            // exponent bit, so the exponent cannot be all ones, which would mean infinity or NaN.
            if (Pick(8) == 0) g.real = std::bit_cast<double>(rng_() & 0x7FEFFFFFFFFFFFFFull);
            ShortestForm(g.real, digits, exponent);
        } while (digits < 16 || exponent >= 308 || g.real == 0);
        if (Pick(2) == 0) g.real = -g.real;
        const char conversion = RealConversion();
        std::string spec = "%" + Flags("-+ 0#");
        int maxPrecision;
        switch (conversion) {
            case 'e':
            case 'E':
                // One digit before the point and 13 after it make 14.
                maxPrecision = 13;
                break;
            case 'f':
            case 'F':
                // A value with exponent 3 has four digits before the point, so 10 decimals bring
                // it to 14. From exponent 14 on the result is negative, and the value is given up
                // below.
                maxPrecision = 13 - exponent;
                break;
            default:
                // For 'g' the precision counts all significant digits, so it is the limit itself.
                maxPrecision = 14;
                break;
        }
        if (maxPrecision < 0 || maxPrecision > 60) {
            // Starts over with a new value; nothing chosen so far is kept.
            return RoundedReal();
        }
        // Without a precision the default (6) applies, which fits for e and g.
        const bool needPrecision = (conversion == 'f' || conversion == 'F') && maxPrecision < 6;
        WidthPrecision(g, spec, true, maxPrecision);
        if (needPrecision && spec.find('.') == std::string::npos)
            spec += "." + std::to_string(Pick(maxPrecision + 1));
        if (Pick(4) == 0) spec += 'l';  // "%lf" is "%f"
        spec += conversion;
        g.format = Literal() + spec + Literal();
        return g;
    }

    // An exactly representable value with few digits, printed with enough
    // digits that nothing is rounded.
    Generated ExactReal() {
        Generated g;
        g.type = ArgType::Double;
        switch (Pick(3)) {
            case 0:
                // Integers below 10^15 are exact in a double, which holds every integer up to
                // 2^53.
                g.real = static_cast<double>(Pick(1000000000000000ull));
                break;
            case 1:
                // An integer below 2^20 divided by at most 1024, so there are no more than ten
                // decimals.
                g.real = std::ldexp(static_cast<double>(Pick(1 << 20)), -static_cast<int>(Pick(11)));
                break;
            default:
                g.real = static_cast<double>(Pick(100)) * std::pow(10.0, static_cast<int>(Pick(10)));
                break;
        }
        if (Pick(2) == 0) g.real = -g.real;
        // The defaults describe zero, which has one digit and exponent 0.
        int digits = 1, exponent = 0;
        if (g.real != 0) ShortestForm(g.real, digits, exponent);
        const char conversion = RealConversion();
        // The smallest precision that shows the whole value. 12.5 has 3 digits and exponent 1, so
        // it needs 2 for "1.25e+01", 1 for "12.5" in fixed form and 3 for 'g'.
        int needed;
        switch (conversion) {
            case 'e':
            case 'E':
                needed = digits - 1;
                break;
            case 'f':
            case 'F':
                needed = std::max(0, digits - 1 - exponent);
                break;
            default:
                needed = digits;
                break;
        }
        std::string spec = "%" + Flags("-+ 0#");
        if (Pick(2) == 0) {
            g.width = static_cast<int>(Pick(40));
            // Written as 1 to 40, so that a 0 cannot be read as a flag. The width is always
            // literal here, and `g.width` itself is not passed on.
            spec += std::to_string(g.width + 1);
        }
        // Up to 24 places more than needed. Both sides must fill them with zeros, since the value
        // has no further digits.
        g.precision = needed + static_cast<int>(Pick(25));
        if (Pick(4) == 0) {
            g.starPrecision = true;
            spec += ".*";
        } else {
            spec += "." + std::to_string(g.precision);
        }
        if (Pick(4) == 0) spec += 'l';  // "%lf" is "%f"
        spec += conversion;
        g.format = Literal() + spec + Literal();
        return g;
    }

    // Zero, infinity, a positive NaN, and hexadecimal floating point where no
    // rounding tie can occur.
    Generated Special() {
        Generated g;
        g.type = ArgType::Double;
        std::string spec;
        if (Pick(2) == 0) {
            // The NaN is positive because the default negative one is written "-nan(ind)" here.
            static const double values[] = {0.0, -0.0, INFINITY, -INFINITY, NAN};
            g.real = values[Pick(5)];
            spec = "%" + Flags(g.real == 0 ? "-+ #0" : "-+ #");
            WidthPrecision(g, spec, true, 30);
            spec += RealConversion();
        } else {
            std::uint64_t bits;
            do {
                bits = rng_() & 0x7FEFFFFFFFFFFFFFull;
            } while ((bits >> 52) == 0);  // glibc writes subnormals unnormalised
            // The sign is set after the loop, whose test for a zero exponent field would take a
            // set sign bit for part of the exponent.
            if (Pick(2) == 0) bits |= 1ull << 63;
            g.real = std::bit_cast<double>(bits);
            // '#' and '0' are left out: for hexadecimal values they give different results in the
            // two libraries.
            spec = "%" + Flags("-+ ");
            if (Pick(2) == 0) {
                g.width = static_cast<int>(Pick(40));
                spec += std::to_string(g.width + 1);
            }
            // A precision is always written, because glibc drops trailing zeros without one and
            // this engine prints 13 digits.
            g.precision = static_cast<int>(Pick(20));
            if (g.precision < 13) {
                // Skip exact ties: the dropped bits are exactly one half.
                const std::uint64_t fraction = (bits & ((1ull << 52) - 1)) << 12;
                // `fraction` has its 52 bits at the top of the word, and each printed digit shifts
                // out four of them. What remains is the part to be rounded away, and a single top
                // bit is exactly one half. For 1.5 with precision 0 that is the case, so the
                // precision becomes 13 and nothing is dropped.
                const std::uint64_t dropped = g.precision == 0 ? fraction : fraction << (4 * g.precision);
                if (dropped == (1ull << 63)) g.precision = 13;
            }
            spec += "." + std::to_string(g.precision) + (Pick(2) == 0 ? 'a' : 'A');
        }
        g.format = Literal() + spec + Literal();
        return g;
    }

    // The only state. Every choice draws from it, so adding or moving a Pick changes all cases
    // after it for the same seed.
    std::mt19937_64 rng_;
};

TEST(Printf, AgreesWithGlibcOnGeneratedCases) {
    // The fixed seed makes a failing case come back on the next run.
    Generator gen(20261221);
    int failures = 0;
    // Stops after 20 failures, so that one broken rule does not flood the log.
    for (int i = 0; i < kAgreementCases && failures < 20; ++i) {
        const Generated g = gen.Next();
        std::string ours, theirs;
        std::uint32_t code = 0;
        // The value is cast to the exact type that the length modifier stands for, because a
        // variadic call passes whatever type it is given.
        switch (g.type) {
            case ArgType::Int:
                theirs = CallBoth(g, static_cast<int>(g.integer), ours, code);
                break;
            case ArgType::LongLong:
                theirs = CallBoth(g, g.integer, ours, code);
                break;
            case ArgType::Size:
                theirs = CallBoth(g, static_cast<std::size_t>(g.integer), ours, code);
                break;
            case ArgType::IntMax:
                theirs = CallBoth(g, static_cast<std::intmax_t>(g.integer), ours, code);
                break;
            case ArgType::PtrDiff:
                theirs = CallBoth(g, static_cast<std::ptrdiff_t>(g.integer), ours, code);
                break;
            case ArgType::Double:
                theirs = CallBoth(g, g.real, ours, code);
                break;
            case ArgType::String:
                // The pointer belongs to `g`, which lives to the end of this round and so outlasts
                // both calls.
                theirs = CallBoth(g, g.text.c_str(), ours, code);
                break;
        }
        // The code is checked as well, so a refused format fails even if the texts happen to be
        // equal.
        if (code != 0 || ours != theirs) {
            ++failures;
            // The real value is logged as its bit pattern, which gives back the exact double; a
            // decimal print could hide the last digits or the kind of NaN.
            ADD_FAILURE() << "format \"" << g.format << "\" integer " << g.integer << " real "
                          << std::bit_cast<std::uint64_t>(g.real) << " width " << g.width << " precision "
                          << g.precision << ": ours \"" << ours << "\" (" << code << "), glibc \"" << theirs
                          << "\"";
        }
    }
}

}  // namespace
