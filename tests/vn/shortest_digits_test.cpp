/*
 * Checks shortest double-to-decimal conversion, digit rounding, digit counting and double
 * classification. The conversion and rounding tests compare with references built on
 * std::to_chars, which writes the fewest digits that still read back as the same double.
 * ReferenceDigits reads that text as an integer with the exponent of its last digit, while
 * ReferenceRound rounds the text itself. Fixed seeds make each random run repeat the same inputs,
 * and the large comparison loops stop at their first mismatch.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vn/vnShortestDigits.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRandomCases = 2'000'000;
#else
constexpr int kRandomCases = 10'000'000;
#endif

// The exponent after the 'e' at `p` (to_chars writes no terminator).
int ParseExponent(const char* p, const char* end) {
    // Skips the 'e', then a plus sign, because from_chars accepts a leading minus but not a plus.
    ++p;
    if (*p == '+') ++p;
    int exponent = 0;
    std::from_chars(p, end, exponent);
    return exponent;
}

// The shortest digits of a positive finite double as the standard library
// writes them: mantissa and exponent of its last digit.
vnDecimalDigits ReferenceDigits(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::uint64_t mantissa = 0;
    int count = 0;
    const char* p = buf;
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (*p == '.') continue;
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
        ++count;
    }
    const int exponent = ParseExponent(p, r.ptr);
    // The printed exponent belongs to the first digit, so it is moved down by the digits after it.
    // 123.456 prints as 1.23456e+02: mantissa 123456, count 6, exponent 2 - 5 = -3.
    return vnDecimalDigits{mantissa, exponent - (count - 1)};
}

// Splits the double into its 52 fraction bits and its biased 11-bit exponent, the form
// vnShortestDigits takes. The 0x7FF mask drops the sign.
vnDecimalDigits Shortest(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    return vnShortestDigits(bits & ((std::uint64_t{1} << 52) - 1),
                            static_cast<std::uint32_t>(bits >> 52) & 0x7FF);
}

// Both fields must match, so equal values in different forms still fail: 100 has to come back as
// 1e2, not 100e0. The false result lets callers stop instead of recording millions of failures.
bool SameDigits(double v) {
    const vnDecimalDigits want = ReferenceDigits(v);
    const vnDecimalDigits got = Shortest(v);
    if (got.mantissa == want.mantissa && got.exponent10 == want.exponent10) return true;
    ADD_FAILURE() << "bits " << std::hex << std::bit_cast<std::uint64_t>(v) << std::dec << ": got "
                  << got.mantissa << "e" << got.exponent10 << ", want " << want.mantissa << "e"
                  << want.exponent10;
    return false;
}

std::vector<double> BoundaryValues() {
    std::vector<double> v = {std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::min(),
                             std::nextafter(std::numeric_limits<double>::min(), 0.0),
                             std::numeric_limits<double>::max(),
                             std::nextafter(std::numeric_limits<double>::max(), 0.0),
                             9007199254740991.0,
                             9007199254740992.0,
                             9007199254740994.0,
                             0.1,
                             0.2,
                             0.3,
                             1.0 / 3.0,
                             2.675,
                             5e-324,
                             1.7976931348623157e308,
                             2.2250738585072014e-308};
    // Covers each power of two a double can hold, subnormals included, with both neighbours. At
    // most powers of two the gap below is half the gap above, so the range of decimals that read
    // back is lopsided.
    for (int e = -1074; e <= 1023; ++e) {
        const double p = std::ldexp(1.0, e);
        v.push_back(p);
        v.push_back(std::nextafter(p, 0.0));
        v.push_back(std::nextafter(p, std::numeric_limits<double>::infinity()));
    }
    // Parsing the text gives the double nearest to each power of ten, which std::pow need not do.
    // The neighbours need many digits where the power itself needs one.
    for (int e = -323; e <= 308; ++e) {
        const std::string text = "1e" + std::to_string(e);
        double p = 0;
        std::from_chars(text.data(), text.data() + text.size(), p);
        v.push_back(p);
        v.push_back(std::nextafter(p, 0.0));
        v.push_back(std::nextafter(p, std::numeric_limits<double>::infinity()));
    }
    for (std::uint64_t i = 1; i < 2000; ++i) v.push_back(static_cast<double>(i));  // small integers
    return v;
}

TEST(ShortestDigits, BoundaryValuesMatchToChars) {
    for (double v : BoundaryValues()) {
        // The lower neighbour of the smallest subnormal is zero, which the shortest-digits
        // comparison does not cover.
        if (v <= 0 || !std::isfinite(v)) continue;
        if (!SameDigits(v)) return;
    }
}

TEST(ShortestDigits, RandomBitPatternsMatchToChars) {
    std::mt19937_64 rng(20261221);
    for (int i = 0; i < kRandomCases; ++i) {
        std::uint64_t bits = rng() & ~(std::uint64_t{1} << 63);
        // An exponent of 0x7FF means infinity or NaN. Clearing its top bit leaves 0x3FF, a value
        // from 1 up to but not including 2.
        if ((bits >> 52) == 0x7FF) bits &= ~(std::uint64_t{1} << 62);  // keep it finite
        if (bits == 0) continue;
        if (!SameDigits(std::bit_cast<double>(bits))) return;
    }
}

TEST(ShortestDigits, RandomSubnormalsAndShortValuesMatchToChars) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < kRandomCases / 20; ++i) {
        // With only fraction bits set the exponent field is zero, so the pattern is a subnormal,
        // or zero when no bit is set.
        const std::uint64_t sub = rng() & ((std::uint64_t{1} << 52) - 1);
        if (sub != 0 && !SameDigits(std::bit_cast<double>(sub))) return;
        // Values with few digits, where ties and trailing zeros decide.
        const double shortValue =
            static_cast<double>(rng() % 100000) * std::pow(10.0, static_cast<int>(rng() % 40) - 20);
        if (shortValue > 0 && !SameDigits(shortValue)) return;
    }
}

// Reference for the rounding: half up on the first dropped digit of the
// shortest form, never past the largest double, zeros beyond the digits.
std::int32_t ReferenceRound(double x, std::uint64_t& digits, int n) {
    if (x == 0) {
        digits = 0;
        return 0;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string text;
    const char* p = buf;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') text += *p;
    // Unlike in ReferenceDigits, this exponent stays that of the first digit.
    int exponent = ParseExponent(p, r.ptr);
    const int length = static_cast<int>(text.size());
    // No digit is kept here. At n == 0 the leading digit is the first one dropped, so 0.5 gives 1
    // and 0.4 gives 0, both with exponent -1 unchanged. A negative n gives 0.
    if (n <= 0) {
        digits = (n == 0 && text[0] >= '5') ? 1 : 0;
        return exponent;
    }
    if (length <= n) {
        text.append(static_cast<std::size_t>(n - length), '0');
        digits = std::stoull(text);
        return exponent;
    }
    // The decision uses the shortest text, not the exact binary value. 2.675 is stored slightly
    // below that decimal, yet with n = 3 the dropped digit is '5' and the result is 268.
    const bool up = text[static_cast<std::size_t>(n)] >= '5';
    text.resize(static_cast<std::size_t>(n));
    digits = std::stoull(text);
    const std::string maxText = "17976931348623157";
    // At exponent 308, rounding up is refused once the kept digits reach the same-length prefix of
    // the largest double. For that double with n = 3, the next digit is 7 but the result stays
    // 179.
    if (up && !(exponent >= 308 && digits >= std::stoull(maxText.substr(0, static_cast<std::size_t>(n))))) {
        ++digits;
        std::uint64_t limit = 1;
        for (int k = 0; k < n; ++k) limit *= 10;
        // A carry through all nines adds a digit, so it is scaled back to n digits. 9.99 with n =
        // 2 goes from 99 to 100, then becomes 10 with exponent 1.
        if (digits == limit) {
            digits = limit / 10;
            ++exponent;
        }
    }
    return exponent;
}

TEST(RoundDigits, Examples) {
    // For positive n, digits holds n digits with the point after the first: 123.456 at n = 2 gives
    // 12 and 2, meaning 1.2e2.
    struct Case {
        double x;
        int n;
        std::uint64_t digits;
        std::int32_t exponent;
    } const cases[] = {
        {1.0, 6, 100000, 0},
        {123.456, 2, 12, 2},
        {9.99, 2, 10, 1},
        {0.001, 3, 100, -3},
        {0.1, 17, 10000000000000000ull, -1},
        {std::numeric_limits<double>::max(), 15, 179769313486231ull, 308},
        {std::numeric_limits<double>::max(), 3, 179, 308},
        {std::numeric_limits<double>::max(), 17, 17976931348623157ull, 308},
        {0.125, 2, 13, -1},
        {2.675, 3, 268, 0},
        {0.5, 0, 1, -1},
        {0.4, 0, 0, -1},
        {7.0, -2, 0, 0},
        {0.0, 5, 0, 0},
        {9007199254740991.0, 17, 90071992547409910ull, 15},
        {1e23, 3, 100, 23},
        {999.5, 3, 100, 3},
    };
    for (const Case& c : cases) {
        // Starts nonzero so that a call leaving digits unwritten fails the cases that expect 0.
        std::uint64_t digits = 12345;
        const std::int32_t exponent = vnRoundDigits(c.x, digits, c.n);
        EXPECT_EQ(digits, c.digits) << c.x << " n=" << c.n;
        EXPECT_EQ(exponent, c.exponent) << c.x << " n=" << c.n;
    }
}

TEST(RoundDigits, RandomValuesMatchReference) {
    std::mt19937_64 rng(99);
    for (int i = 0; i < kRandomCases / 20; ++i) {
        std::uint64_t bits = rng() & ~(std::uint64_t{1} << 63);
        if ((bits >> 52) == 0x7FF) bits &= ~(std::uint64_t{1} << 62);
        // Every fourth value has at most three decimals and lies below 1000, so padding with zeros
        // is exercised as well as rounding of long digit strings.
        const double x =
            (i % 4 == 0) ? static_cast<double>(rng() % 1000000) / 1000 : std::bit_cast<double>(bits);
        // Ranges from -2 to 17, covering the branches that keep no digits and the 17 digits a
        // shortest double can need.
        const int n = static_cast<int>(rng() % 20) - 2;
        std::uint64_t want = 0, got = 0;
        const std::int32_t wantExponent = ReferenceRound(x, want, n);
        const std::int32_t gotExponent = vnRoundDigits(x, got, n);
        ASSERT_EQ(got, want) << std::hex << bits << std::dec << " n=" << n;
        ASSERT_EQ(gotExponent, wantExponent) << x << " n=" << n;
    }
}

TEST(DecimalLength, Boundaries) {
    EXPECT_EQ(vnDecimalLength(0), 1u);
    EXPECT_EQ(vnDecimalLength(9), 1u);
    EXPECT_EQ(vnDecimalLength(10), 2u);
    EXPECT_EQ(vnDecimalLength(99), 2u);
    EXPECT_EQ(vnDecimalLength(9999999999999999ull), 16u);
    EXPECT_EQ(vnDecimalLength(10000000000000000ull), 17u);
    EXPECT_EQ(vnDecimalLength(99999999999999999ull), 17u);
    std::uint64_t p = 1;
    // p is 10^(d-1), the smallest number with d digits, and p - 1 is the largest with one fewer. p
    // = 1 is left out because zero counts as one digit, not none.
    for (std::uint32_t d = 1; d <= 17; ++d, p *= 10) {
        EXPECT_EQ(vnDecimalLength(p), d);
        if (p > 1) {
            EXPECT_EQ(vnDecimalLength(p - 1), d - 1);
        }
    }
}

TEST(ClassifyDouble, Classes) {
    // Expected codes: 0 zero, -2 subnormal, -1 normal, 1 infinity, 3 signalling NaN (top fraction
    // bit clear), 2 quiet NaN. Sign matters only for 0xFFF8000000000000, which alone gives 4; its
    // positive twin and its neighbours with other payload bits give 2.
    struct Case {
        std::uint64_t bits;
        std::int32_t cls;
    } const cases[] = {
        {0x0000000000000000ull, 0},  {0x8000000000000000ull, 0},  {0x0000000000000001ull, -2},
        {0x800FFFFFFFFFFFFFull, -2}, {0x3FF0000000000000ull, -1}, {0xFFEFFFFFFFFFFFFFull, -1},
        {0x7FF0000000000000ull, 1},  {0xFFF0000000000000ull, 1},  {0x7FF0000000000001ull, 3},
        {0xFFF4000000000000ull, 3},  {0x7FF8000000000000ull, 2},  {0xFFF8000000000000ull, 4},
        {0xFFF8000000000001ull, 2},  {0xFFF8000100000000ull, 2},  {0x7FFFFFFFFFFFFFFFull, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vnClassifyDouble(std::bit_cast<double>(c.bits)), c.cls) << std::hex << c.bits;
    // The platform's default NaN (0 / 0 at run time) is the indeterminate one.
    volatile double zero = 0.0;
    // The volatile operand forces a real division. The expected 4 relies on hardware whose default
    // NaN has the sign bit set, as on x86; a positive default NaN would classify as 2.
    EXPECT_EQ(vnClassifyDouble(zero / zero), 4);
}

}  // namespace
