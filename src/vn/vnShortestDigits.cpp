/*
 * Produces the decimal digits of a double: first the shortest ones that read back to the same
 * value, then those digits cut or padded to a requested count. vnRoundDigits takes care of zero
 * and passes other values to vnDigitsOf, which reads small integers off directly and sends the
 * rest through the Ryu algorithm in vnShortestDigits; vnRoundDecimalDigits then fits the result to
 * n digits. The multiplier tables are compile-time constants, so there is no mutable shared state.
 * The sign is dropped on the way, and the digit functions expect finite input, so a caller sorts
 * out NaN and infinity beforehand, for which vnClassifyDouble gives the class.
 */
#include "vn/vnShortestDigits.h"

#include <array>
#include <bit>
#include <cstring>

#include "vn/vnDigits.h"

namespace {

using u128 = unsigned __int128;

constexpr int kMantissaBits = 52;
constexpr int kBias = 1023;
constexpr int kPow5InvBits = 122;
constexpr int kPow5Bits = 121;
// The largest finite double has e2 = 969, which makes q = 290 in vnShortestDigits, so its index
// stays inside this table.
constexpr int kPow5InvTableSize = 292;
// The smallest subnormals have e2 = -1076 and q = 751, which gives the index i = 1076 - 751 = 325,
// the last entry.
constexpr int kPow5TableSize = 326;

struct Mul128 {
    std::uint64_t lo, hi;
};

// ---------------------------------------------------------------------------
// Multiplier tables, computed by the compiler with small multi-word arithmetic:
// the top 121 bits of 5^i, and 2^(bitlength(5^i) - 1 + 122) / 5^i + 1.

constexpr int kLimbs = 14;  // 5^325 has 755 bits; 2^(674 + 121) for the inverses

// Unsigned multi-word integer, least significant limb first.
struct Big {
    std::uint64_t limb[kLimbs] = {};

    // A carry out of the top limb is dropped, so kLimbs must leave room for the largest product.
    // The table loops multiply once more after their last entry, up to 5^326, which still fits.
    constexpr void MulSmall(std::uint64_t m) {
        u128 carry = 0;
        for (int k = 0; k < kLimbs; ++k) {
            const u128 t = static_cast<u128>(limb[k]) * m + carry;
            limb[k] = static_cast<std::uint64_t>(t);
            carry = t >> 64;
        }
    }
    constexpr int BitLength() const {
        for (int k = kLimbs - 1; k >= 0; --k)
            if (limb[k] != 0) return k * 64 + (64 - std::countl_zero(limb[k]));
        return 0;
    }
    // Positions outside the number read as zero; Extract relies on this when it starts below bit
    // 0.
    constexpr bool Bit(int b) const {
        return b >= 0 && b < kLimbs * 64 && ((limb[b / 64] >> (b % 64)) & 1) != 0;
    }
    constexpr void SetBit(int b) { limb[b / 64] |= std::uint64_t{1} << (b % 64); }
    // Long division from the top limb down. The remainder stays below d, so each partial quotient
    // fits in one limb. d must not be zero.
    constexpr void DivSmall(std::uint64_t d) {
        u128 rem = 0;
        for (int k = kLimbs - 1; k >= 0; --k) {
            const u128 cur = (rem << 64) | limb[k];
            limb[k] = static_cast<std::uint64_t>(cur / d);
            rem = cur % d;
        }
    }
};

// 128 bits of `v` starting at bit `from` (which may be negative: zeros below).
constexpr Mul128 Extract(const Big& v, int from) {
    Mul128 r{0, 0};
    for (int b = 0; b < 128; ++b) {
        if (v.Bit(from + b)) {
            if (b < 64)
                r.lo |= std::uint64_t{1} << b;
            else
                r.hi |= std::uint64_t{1} << (b - 64);
        }
    }
    return r;
}

constexpr std::array<Mul128, kPow5TableSize> MakePow5Table() {
    std::array<Mul128, kPow5TableSize> t{};
    Big p;
    p.limb[0] = 1;
    for (int i = 0; i < kPow5TableSize; ++i) {
        // Aligns the top bit of 5^i with bit 120 of the entry. Small powers are shifted up: 5^0
        // has length 1, so extraction starts at -120 and the single bit lands at 120. Powers
        // longer than 121 bits lose their low bits.
        t[i] = Extract(p, p.BitLength() - kPow5Bits);
        p.MulSmall(5);
    }
    return t;
}

constexpr std::array<Mul128, kPow5InvTableSize> MakePow5InvTable() {
    std::array<Mul128, kPow5InvTableSize> t{};
    Big p;
    p.limb[0] = 1;
    for (int i = 0; i < kPow5InvTableSize; ++i) {
        // floor(2^(len - 1 + 122) / 5^i), dividing by 5 in steps of at most
        // 5^27 (the largest power of five that fits in 64 bits); 2^(len - 1)
        // is below 5^i for i >= 1, so the quotient fits in 122 bits.
        Big q;
        q.SetBit(p.BitLength() - 1 + kPow5InvBits);
        // Dividing in stages and flooring each time gives the same quotient as one floored
        // division by 5^i.
        for (int left = i; left > 0;) {
            const int step = left < 27 ? left : 27;
            std::uint64_t divisor = 1;
            for (int k = 0; k < step; ++k) divisor *= 5;
            q.DivSmall(divisor);
            left -= step;
        }
        u128 v = (static_cast<u128>(q.limb[1]) << 64) | q.limb[0];
        // Rounding the inverse up keeps exact quotients from coming out one too small. With the
        // floored inverse of 5, multiplying by 5 gives slightly less than 2^124, and the shift by
        // 124 would yield 0 instead of 1.
        v += 1;
        t[i] = Mul128{static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64)};
        p.MulSmall(5);
    }
    return t;
}

constexpr std::array<Mul128, kPow5TableSize> kPow5 = MakePow5Table();
constexpr std::array<Mul128, kPow5InvTableSize> kPow5Inv = MakePow5InvTable();

using vn_detail::kPowersOfTen;

// The first n significant digits of the largest finite double, n = 1..17.
constexpr std::uint64_t kMaxDoublePrefix[18] = {0,
                                                1ull,
                                                17ull,
                                                179ull,
                                                1797ull,
                                                17976ull,
                                                179769ull,
                                                1797693ull,
                                                17976931ull,
                                                179769313ull,
                                                1797693134ull,
                                                17976931348ull,
                                                179769313486ull,
                                                1797693134862ull,
                                                17976931348623ull,
                                                179769313486231ull,
                                                1797693134862315ull,
                                                17976931348623157ull};

// ---------------------------------------------------------------------------
// Ryu helpers.

inline std::uint32_t Pow5Bits(std::int32_t e) {
    // Bit length of 5^e for the small non-negative e used here: e = 3 gives (3652077 >> 19) + 1 =
    // 7, and 125 has 7 bits.
    return static_cast<std::uint32_t>(((e * 1217359) >> 19) + 1);
}
// floor(log10(2^e)) for non-negative e: e = 10 gives 789130 >> 18 = 3, matching 1024.
inline std::uint32_t Log10Pow2(std::int32_t e) { return (static_cast<std::uint32_t>(e) * 78913) >> 18; }
// floor(log10(5^e)) for non-negative e: e = 3 gives 2198769 >> 20 = 2, matching 125.
inline std::uint32_t Log10Pow5(std::int32_t e) { return (static_cast<std::uint32_t>(e) * 732923) >> 20; }

// Division by constants through multiplication with their reciprocals.
inline std::uint64_t Div5(std::uint64_t x) {
    return static_cast<std::uint64_t>((static_cast<u128>(x) * 0xCCCCCCCCCCCCCCCDull) >> 66);
}
inline std::uint64_t Div10(std::uint64_t x) {
    return static_cast<std::uint64_t>((static_cast<u128>(x) * 0xCCCCCCCCCCCCCCCDull) >> 67);
}
inline std::uint64_t Div100(std::uint64_t x) {
    // Divides by 4 with the shift, then by 25 with the reciprocal 2^66 / 25 rounded up.
    return static_cast<std::uint64_t>((static_cast<u128>(x >> 2) * 0x28F5C28F5C28F5C3ull) >> 66);
}

// v / 10^k for k in 0..17, each a division by a constant (a multiplication).
inline std::uint64_t DivPow10(std::uint64_t v, std::int32_t k) {
    switch (k) {
        case 0:
            return v;
        case 1:
            return v / 10ull;
        case 2:
            return v / 100ull;
        case 3:
            return v / 1000ull;
        case 4:
            return v / 10000ull;
        case 5:
            return v / 100000ull;
        case 6:
            return v / 1000000ull;
        case 7:
            return v / 10000000ull;
        case 8:
            return v / 100000000ull;
        case 9:
            return v / 1000000000ull;
        case 10:
            return v / 10000000000ull;
        case 11:
            return v / 100000000000ull;
        case 12:
            return v / 1000000000000ull;
        case 13:
            return v / 10000000000000ull;
        case 14:
            return v / 100000000000000ull;
        case 15:
            return v / 1000000000000000ull;
        case 16:
            return v / 10000000000000000ull;
        default:
            return v / 100000000000000000ull;
    }
}

// Strips factors of five until p are found or one is missing: 50 with p = 2 goes 50, 10, 2 and
// returns true.
inline bool MultipleOfPowerOf5(std::uint64_t value, std::uint32_t p) {
    std::uint32_t count = 0;
    for (;;) {
        const std::uint64_t q = Div5(value);
        if (value - 5 * q != 0) break;
        value = q;
        if (++count >= p) return true;
    }
    return count >= p;
}

// p must be below 64, or the shift is undefined; the caller checks q < 63.
inline bool MultipleOfPowerOf2(std::uint64_t value, std::uint32_t p) {
    return (value & ((std::uint64_t{1} << p) - 1)) == 0;
}

// Returns floor(m * mul / 2^j). j must be at least 64, so the low 64 bits of b0 can be dropped
// without changing the result, and the quotient must fit in 64 bits.
inline std::uint64_t MulShift64(std::uint64_t m, const Mul128& mul, std::int32_t j) {
    const u128 b0 = static_cast<u128>(m) * mul.lo;
    const u128 b2 = static_cast<u128>(m) * mul.hi;
    return static_cast<std::uint64_t>(((b0 >> 64) + b2) >> (j - 64));
}

}  // namespace

std::int32_t vnClassifyDouble(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t high = static_cast<std::uint32_t>(bits >> 32);
    const std::uint32_t low = static_cast<std::uint32_t>(bits);
    const std::uint32_t exponent = (high >> 20) & 0x7FF;
    const std::uint32_t highFraction = high & 0xFFFFF;
    // The sign bit is in neither fraction part, so negative zero is classed as zero too.
    if (exponent == 0) return (highFraction | low) == 0 ? vnDoubleClass_Zero : vnDoubleClass_Subnormal;
    if (exponent != 0x7FF) return vnDoubleClass_Normal;
    if ((highFraction | low) == 0) return vnDoubleClass_Infinity;
    // The top fraction bit marks a quiet NaN. Infinity also has it clear, so it has to be ruled
    // out before this test.
    if ((highFraction & 0x80000) == 0) return vnDoubleClass_SignallingNaN;
    // Matches exactly one pattern, 0xFFF8000000000000: negative, quiet and with no other fraction
    // bit set.
    if ((high & 0x80000000u) != 0 && low == 0 && highFraction == 0x80000)
        return vnDoubleClass_IndeterminateNaN;
    return vnDoubleClass_QuietNaN;
}

std::uint32_t vnDecimalLength(std::uint64_t v) {
    // The argument has at most 17 digits.
    if (v >= kPowersOfTen[16]) return 17;
    return vn_detail::DecimalDigitCount(v);
}

// Takes the raw fraction and exponent fields of a finite, nonzero double; zero would make the
// lower bound wrap around. Example for 1.5: e2 = -54, q = 36 and e10 = -18, so vr is
// 1500000000000000000 between vm = 1499999999999999888 and vp = 1500000000000000111. Seventeen
// digits can go before the bounds meet, which leaves 15 with exponent -1.
vnDecimalDigits vnShortestDigits(std::uint64_t fractionBits, std::uint32_t biasedExponent) {
    // Step 1: the value is m2 x 2^e2, with two extra bits for the bounds.
    std::int32_t e2;
    std::uint64_t m2;
    if (biasedExponent == 0) {
        // Subnormals have no implicit leading bit and share the exponent of biased value 1. The
        // extra -2 makes up for the factor 4 in mv.
        e2 = 1 - kBias - kMantissaBits - 2;
        m2 = fractionBits;
    } else {
        e2 = static_cast<std::int32_t>(biasedExponent) - kBias - kMantissaBits - 2;
        m2 = (std::uint64_t{1} << kMantissaBits) | fractionBits;
    }
    // A reader that rounds ties to even maps a bound exactly half-way to this double when its
    // mantissa is even, so the bounds then belong to the interval.
    const bool acceptBounds = (m2 & 1) == 0;

    // Step 2: the interval of values that read back to this double is
    // (mm, mp) around mv, scaled by 4; the lower gap is half as wide at a
    // power of two.
    const std::uint64_t mv = 4 * m2;
    // 1 puts the lower bound at mv - 2, 0 at mv - 1. Biased exponent 1 keeps the full width
    // because the subnormals below it have the same spacing.
    const std::uint32_t mmShift = (fractionBits != 0 || biasedExponent <= 1) ? 1 : 0;

    // Step 3: convert the three values to a decimal power base.
    std::uint64_t vr, vp, vm;
    std::int32_t e10;
    bool vmIsTrailingZeros = false;
    bool vrIsTrailingZeros = false;
    if (e2 >= 0) {
        // Stays one power of ten short of the maximum, so that vr keeps an extra digit for step 4
        // to round on; the e2 > 3 test keeps q from going below zero.
        const std::uint32_t q = Log10Pow2(e2) - (e2 > 3 ? 1 : 0);
        e10 = static_cast<std::int32_t>(q);
        const std::int32_t k =
            kPow5InvBits + static_cast<std::int32_t>(Pow5Bits(static_cast<std::int32_t>(q))) - 1;
        // The wanted value is mv * 2^(e2 - q) / 5^q and the table holds 2^k / 5^q, so the
        // remaining right shift is k - e2 + q.
        const std::int32_t i = -e2 + static_cast<std::int32_t>(q) + k;
        const Mul128& mul = kPow5Inv[q];
        vr = MulShift64(mv, mul, i);
        vp = MulShift64(mv + 2, mul, i);
        vm = MulShift64(mv - 1 - mmShift, mul, i);
        if (q <= 21) {
            // At most one of mp, mv and mm is a multiple of 5.
            if (mv - 5 * Div5(mv) == 0) {
                // Since e2 is at least q, the twos of 10^q always divide out and only the factors
                // of five decide whether the quotient is exact.
                vrIsTrailingZeros = MultipleOfPowerOf5(mv, q);
            } else if (acceptBounds) {
                vmIsTrailingZeros = MultipleOfPowerOf5(mv - 1 - mmShift, q);
            } else {
                // The upper bound is excluded here; if vp is exactly that bound, it must step back
                // inside the interval.
                vp -= MultipleOfPowerOf5(mv + 2, q) ? 1 : 0;
            }
        }
    } else {
        const std::uint32_t q = Log10Pow5(-e2) - (-e2 > 1 ? 1 : 0);
        e10 = static_cast<std::int32_t>(q) + e2;
        // The value becomes mv * 5^i / 2^q, so exactness now depends on factors of two. The table
        // holds 5^i / 2^k, which leaves a shift of q - k.
        const std::int32_t i = -e2 - static_cast<std::int32_t>(q);
        const std::int32_t k = static_cast<std::int32_t>(Pow5Bits(i)) - kPow5Bits;
        const std::int32_t j = static_cast<std::int32_t>(q) - k;
        const Mul128& mul = kPow5[i];
        vr = MulShift64(mv, mul, j);
        vp = MulShift64(mv + 2, mul, j);
        vm = MulShift64(mv - 1 - mmShift, mul, j);
        if (q <= 1) {
            // mv = 4 * m2 has at least two trailing zero bits.
            vrIsTrailingZeros = true;
            if (acceptBounds) {
                // The lower bound is even, and so exact after dividing by 2^q, when it is mv - 2;
                // mv - 1 is odd.
                vmIsTrailingZeros = mmShift == 1;
            } else {
                // mv + 2 is even, so vp is the exact upper bound, which is excluded.
                --vp;
            }
        } else if (q < 63) {
            vrIsTrailingZeros = MultipleOfPowerOf2(mv, q);
        }
    }

    // Step 4: remove digits while the interval allows, then round.
    std::int32_t removed = 0;
    std::uint64_t output;
    if (vmIsTrailingZeros || vrIsTrailingZeros) {
        // Rare: the removed digits may all be zero, which decides ties.
        std::uint32_t lastRemovedDigit = 0;
        for (;;) {
            const std::uint64_t vpDiv10 = Div10(vp);
            const std::uint64_t vmDiv10 = Div10(vm);
            // Once both bounds share the same leading digits, dropping another digit would leave
            // the interval.
            if (vpDiv10 <= vmDiv10) break;
            const std::uint32_t vmMod10 = static_cast<std::uint32_t>(vm - 10 * vmDiv10);
            const std::uint64_t vrDiv10 = Div10(vr);
            const std::uint32_t vrMod10 = static_cast<std::uint32_t>(vr - 10 * vrDiv10);
            vmIsTrailingZeros &= vmMod10 == 0;
            // Tests the previously removed digit, not the current one: the newest digit stays in
            // lastRemovedDigit, and the flag covers those below it. Both are needed to recognise
            // an exact half.
            vrIsTrailingZeros &= lastRemovedDigit == 0;
            lastRemovedDigit = vrMod10;
            vr = vrDiv10;
            vp = vpDiv10;
            vm = vmDiv10;
            ++removed;
        }
        // The lower bound itself is exact and allowed, so its trailing zeros can go as well,
        // giving a shorter result than the loop above could.
        if (vmIsTrailingZeros) {
            for (;;) {
                const std::uint64_t vmDiv10 = Div10(vm);
                const std::uint32_t vmMod10 = static_cast<std::uint32_t>(vm - 10 * vmDiv10);
                if (vmMod10 != 0) break;
                const std::uint64_t vpDiv10 = Div10(vp);
                const std::uint64_t vrDiv10 = Div10(vr);
                const std::uint32_t vrMod10 = static_cast<std::uint32_t>(vr - 10 * vrDiv10);
                vrIsTrailingZeros &= lastRemovedDigit == 0;
                lastRemovedDigit = vrMod10;
                vr = vrDiv10;
                vp = vpDiv10;
                vm = vmDiv10;
                ++removed;
            }
        }
        // Exactly half-way: round to even.
        if (vrIsTrailingZeros && lastRemovedDigit == 5 && vr % 2 == 0) lastRemovedDigit = 4;
        // A vr equal to vm has been cut down to the lower bound and must go up by one, unless that
        // bound is exact and accepted.
        output =
            vr + (((vr == vm && (!acceptBounds || !vmIsTrailingZeros)) || lastRemovedDigit >= 5) ? 1 : 0);
    } else {
        // Common case: no tie is possible.
        bool roundUp = false;
        const std::uint64_t vpDiv100 = Div100(vp);
        const std::uint64_t vmDiv100 = Div100(vm);
        // Takes two digits at once when the interval allows it, to save passes through the loop
        // below.
        if (vpDiv100 > vmDiv100) {
            const std::uint64_t vrDiv100 = Div100(vr);
            const std::uint32_t vrMod100 = static_cast<std::uint32_t>(vr - 100 * vrDiv100);
            roundUp = vrMod100 >= 50;
            vr = vrDiv100;
            vp = vpDiv100;
            vm = vmDiv100;
            removed += 2;
        }
        for (;;) {
            const std::uint64_t vpDiv10 = Div10(vp);
            const std::uint64_t vmDiv10 = Div10(vm);
            if (vpDiv10 <= vmDiv10) break;
            const std::uint64_t vrDiv10 = Div10(vr);
            const std::uint32_t vrMod10 = static_cast<std::uint32_t>(vr - 10 * vrDiv10);
            // Overwrites the earlier decision, since only the last digit removed determines the
            // rounding.
            roundUp = vrMod10 >= 5;
            vr = vrDiv10;
            vp = vpDiv10;
            vm = vmDiv10;
            ++removed;
        }
        output = vr + ((vr == vm || roundUp) ? 1 : 0);
    }
    return vnDecimalDigits{output, e10 + removed};
}

vnDecimalDigits vnDigitsOf(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= ~(std::uint64_t{1} << 63);
    const std::uint32_t biasedExponent = static_cast<std::uint32_t>(bits >> kMantissaBits);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << kMantissaBits) - 1);
    const std::int32_t shift =
        1075 - static_cast<std::int32_t>(biasedExponent);  // fraction bits below the point
    // The range test comes first because it keeps shift within 0..52; outside it the mask would
    // shift by an invalid amount.
    if (biasedExponent >= 1023 && biasedExponent <= 1075 &&
        (fraction & ((std::uint64_t{1} << shift) - 1)) == 0) {
        // An integer below 2^53: its own digits, trailing zeros moved out.
        std::uint64_t m = ((std::uint64_t{1} << kMantissaBits) | fraction) >> shift;
        std::int32_t e = 0;
        // Ends because m is at least 1 here. 1200 becomes 12 with e = 2.
        for (;;) {
            const std::uint64_t q = Div10(m);
            if (m - 10 * q != 0) break;
            m = q;
            ++e;
        }
        return vnDecimalDigits{m, e};
    }
    return vnShortestDigits(fraction, biasedExponent);
}

// Puts n significant digits into `digits` and returns the decimal exponent of the first one. 15 x
// 10^-1 gives 1500 for n = 4 and 2 for n = 1, both with exponent 0. With n = 0 the result is 1 or
// 0, depending on whether the first digit is at least 5; a negative n gives 0.
std::int32_t vnRoundDecimalDigits(vnDecimalDigits d, std::uint64_t& digits, std::int32_t n) {
    const std::int32_t length = static_cast<std::int32_t>(vnDecimalLength(d.mantissa));
    std::int32_t exponent = length + d.exponent10 - 1;
    if (length < n) {
        digits = d.mantissa * kPowersOfTen[n - length];
    } else if (length > n) {
        const std::int32_t drop = length - n;
        // The mantissa has at most 17 digits, so nothing would be left; this also keeps DivPow10
        // within its range.
        if (drop - 1 >= 18) {
            digits = 0;
        } else {
            // Keeps one digit beyond those wanted, to decide the rounding: 12345 with n = 3 gives
            // q = 1234, digits 123 and a remainder of 4, so it stays 123.
            const std::uint64_t q = DivPow10(d.mantissa, drop - 1);
            digits = Div10(q);
            if (q - 10 * digits >= 5) {
                // Never round up to a value beyond the largest finite double.
                const bool capped = n >= 1 && exponent >= 308 && digits >= kMaxDoublePrefix[n];
                if (!capped) {
                    ++digits;
                    // A carry through all nines adds a digit: 996 x 10^-2 with n = 2 goes from 99
                    // to 100, is stored as 10, and the exponent rises from 0 to 1. For n = 0 the
                    // test is skipped, since n - 1 would index before the table.
                    if (n >= 1 && digits == kPowersOfTen[n]) {
                        digits = kPowersOfTen[n - 1];
                        ++exponent;
                    }
                }
            }
        }
    } else {
        digits = d.mantissa;
    }
    return exponent;
}

std::int32_t vnRoundDigits(double x, std::uint64_t& digits, std::int32_t n) {
    // Also true for negative zero. Zero has to stop here, as the interval arithmetic in
    // vnShortestDigits needs a nonzero mantissa.
    if (x == 0) {
        digits = 0;
        return 0;
    }
    return vnRoundDecimalDigits(vnDigitsOf(x), digits, n);
}
