// Digits of unsigned integers, shared by the formatters: the digit-pair table,
// the powers of ten, the decimal digit count and the decimal, binary, octal and
// hexadecimal writers. Internal to vn.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace vn_detail {

// "00", "01", ... "99": two digits per step of the writer.
inline constexpr char kDigitPairs[] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

// 10^0 to 10^19, every power of ten a 64-bit value holds.
inline constexpr std::uint64_t kPowersOfTen[20] = {1ull,
                                                   10ull,
                                                   100ull,
                                                   1000ull,
                                                   10000ull,
                                                   100000ull,
                                                   1000000ull,
                                                   10000000ull,
                                                   100000000ull,
                                                   1000000000ull,
                                                   10000000000ull,
                                                   100000000000ull,
                                                   1000000000000ull,
                                                   10000000000000ull,
                                                   100000000000000ull,
                                                   1000000000000000ull,
                                                   10000000000000000ull,
                                                   100000000000000000ull,
                                                   1000000000000000000ull,
                                                   10000000000000000000ull};

// Number of decimal digits of `v` (1 to 20): an estimate from the bit length
// (log10(2) ~ 1233 / 4096) corrected by one comparison. v | 1 compares like v
// against every power of ten and counts 0 as a digit.
inline std::uint32_t DecimalDigitCount(std::uint64_t v) {
    const std::uint64_t w = v | 1;
    const std::uint32_t bits = 64 - static_cast<std::uint32_t>(std::countl_zero(w));
    const std::uint32_t guess = (bits * 1233) >> 12;  // floor(log10(2^bits))
    return guess + (w >= kPowersOfTen[guess] ? 1 : 0);
}

// Writes `v` in decimal so that it ends just before `end`; returns its first
// character.
inline char* WriteDecimalBackwards(std::uint64_t v, char* end) {
    char* p = end;
    while (v >= 100) {
        const std::uint64_t q = v / 100;  // a multiplication by the reciprocal, no division instruction
        const auto r = static_cast<unsigned>(v - q * 100);
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * r, 2);
        v = q;
    }
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * v, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return p;
}

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Writes `v` with `shift` bits per digit (1, 3 or 4) taken from `digits` so that
// it ends just before `end`; returns its first character.
inline char* WriteBase2kBackwards(std::uint64_t v, char* end, unsigned shift, const char* digits) {
    char* p = end;
    const std::uint64_t mask = (std::uint64_t{1} << shift) - 1;
    do {
        *--p = digits[v & mask];
        v >>= shift;
    } while (v != 0);
    return p;
}

}  // namespace vn_detail
