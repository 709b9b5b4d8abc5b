// Decimal digits of a double: classification, the shortest round-trip digits
// (Ryu) and rounding of those digits to a number of significant digits.
#pragma once

#include <cstdint>

// Classes returned by vnClassifyDouble.
enum : std::int32_t {
    vnDoubleClass_Subnormal = -2,
    vnDoubleClass_Normal = -1,
    vnDoubleClass_Zero = 0,
    vnDoubleClass_Infinity = 1,
    vnDoubleClass_QuietNaN = 2,
    vnDoubleClass_SignallingNaN = 3,
    vnDoubleClass_IndeterminateNaN = 4,  // exactly 0xFFF8000000000000
};

// A value that equals mantissa x 10^exponent10.
struct vnDecimalDigits {
    std::uint64_t mantissa;
    std::int32_t exponent10;
};

// The class of a double (above); either sign of zero is zero.
std::int32_t vnClassifyDouble(double value);

// Decimal digits of v, 1 for 0..9 up to 17 for every v of 10^16 or more.
std::uint32_t vnDecimalLength(std::uint64_t v);

// The shortest decimal representation that reads back to the positive finite
// double with these 52 fraction bits and biased exponent; among equally short
// ones the correctly rounded one.
vnDecimalDigits vnShortestDigits(std::uint64_t fractionBits, std::uint32_t biasedExponent);

// The digits the rounding below starts from, for a finite x above zero: an
// integer below 2^53 gives its own digits (trailing zeros moved into the
// exponent), anything else its shortest digits.
vnDecimalDigits vnDigitsOf(double x);

// Rounds digits obtained from vnDigitsOf (mantissa not zero) to `n`
// significant digits; see vnRoundDigits, which is this applied to vnDigitsOf.
std::int32_t vnRoundDecimalDigits(vnDecimalDigits d, std::uint64_t& digits, std::int32_t n);

// The first `n` significant decimal digits of x (finite, not negative) rounded
// half away from zero on its shortest representation: exactly n digits when n
// is at least 1, zero-padded beyond the 17 the value gives. Returns the decimal
// exponent of the first digit. n may be 0 or negative: digits is then 0, or 1
// when n is 0 and the first digit is 5 or more. Never rounds past the largest
// finite double.
std::int32_t vnRoundDigits(double x, std::uint64_t& digits, std::int32_t n);
