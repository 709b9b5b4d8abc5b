/*
 * Renders printf-style format texts into an abstract character sink. Run walks the format, copies
 * the literal text between conversions and handles a bare letter after '%' at once. Other
 * conversions are parsed into a vnPrintfSpec, their arguments are read from the va_list as 64-bit
 * values, and Convert picks the integer, string or float routine. Those routines collect the parts
 * of the body in a Field, which adds sign, prefix and padding and passes the result to a Staging
 * buffer in front of the sink. Arguments are consumed strictly in format order (width, precision,
 * value), and the Staging object has to be destroyed before the caller looks at the sink.
 */
#include "vn/vnPrintf.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "vn/vnDigits.h"
#include "vn/vnShortestDigits.h"

namespace {

// Copies n bytes; short copies are done with a few fixed-size moves (which may
// overlap) instead of a call.
inline void CopyBytes(char* dst, const char* src, std::uint64_t n) {
    if (n <= 16) {
        // The first and the last 8 bytes are moved, and the two moves meet or overlap in the
        // middle: for n = 11 they cover bytes 0-7 and 3-10. Both are loaded before either is
        // stored.
        if (n >= 8) {
            std::uint64_t a, b;
            std::memcpy(&a, src, 8);
            std::memcpy(&b, src + n - 8, 8);
            std::memcpy(dst, &a, 8);
            std::memcpy(dst + n - 8, &b, 8);
        } else if (n >= 4) {
            std::uint32_t a, b;
            std::memcpy(&a, src, 4);
            std::memcpy(&b, src + n - 4, 4);
            std::memcpy(dst, &a, 4);
            std::memcpy(dst + n - 4, &b, 4);
        } else if (n != 0) {
            // For 1 to 3 bytes the indices 0, n / 2 and n - 1 reach all of them: 0,0,0 for one
            // byte, 0,1,1 for two and 0,1,2 for three.
            dst[0] = src[0];
            dst[n / 2] = src[n / 2];
            dst[n - 1] = src[n - 1];
        }
        return;
    }
    std::memcpy(dst, src, n);
}

// Collects output in a small buffer on the stack so that a call reaches the
// sink with a few large writes instead of one virtual call per piece. Long
// pieces bypass the buffer.
class Staging {
public:
    // Keeps a reference to the sink, which must therefore outlive this object.
    explicit Staging(vnBaseOutput<char>& out) : out_(out) {}
    // A copy would hold the same pending characters and write them to the sink a second time.
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    // Flushing here delivers the pending text on each way out of the formatting code, the early
    // returns for an invalid format included.
    ~Staging() { Flush(); }

    void Put(char c) {
        if (used_ == kSize) Flush();
        buf_[used_++] = c;
    }
    void Put(const char* p, std::uint64_t n) {
        // What is already staged has to go out first, or the sink would get the pieces in the
        // wrong order. After the flush a piece of more than 128 characters goes straight to the
        // sink and a shorter one starts the empty buffer: with 200 characters staged, a piece of
        // 100 causes one flush and is then staged at the front. A piece of 200 that finds the
        // buffer empty fits and is staged too.
        if (n > kSize - used_) {
            Flush();
            if (n > kSize / 2) {
                out_.Write(p, n);
                return;
            }
        }
        CopyBytes(buf_ + used_, p, n);
        used_ += n;
    }
    void Repeat(char c, std::uint64_t n) {
        if (n == 0) return;
        // Same policy as for text, so a huge width or precision costs one WriteRepeated call and
        // no buffer space.
        if (n > kSize - used_) {
            Flush();
            if (n > kSize / 2) {
                out_.WriteRepeated(c, n);
                return;
            }
        }
        std::memset(buf_ + used_, c, n);
        used_ += n;
    }
    void Flush() {
        // An empty buffer causes no call, so the sink gets no zero-length write from here.
        if (used_ != 0) out_.Write(buf_, used_);
        used_ = 0;
    }

private:
    static constexpr std::uint64_t kSize = 256;
    vnBaseOutput<char>& out_;
    std::uint64_t used_ = 0;
    // Left uninitialised; just the first used_ characters mean anything.
    char buf_[kSize];
};

// A piece of a field body: text, or a character repeated.
struct Piece {
    const char* text;  // null: `fill` repeated `count` times
    std::uint64_t count;
    char fill;
};

// Lays out one field: sign, prefix, padding, body pieces, padding.
class Field {
public:
    // Stores the pointer, not the characters: the caller's buffer must stay alive and unchanged
    // until Emit has run. Empty pieces are dropped, so callers can pass a computed length of 0
    // without a test.
    void Text(const char* p, std::uint64_t n) {
        if (n != 0) Add(Piece{p, n, 0});
    }
    void Zeros(std::uint64_t n) {
        if (n != 0) Add(Piece{nullptr, n, '0'});
    }
    void Char(const char* c) { Add(Piece{c, 1, 0}); }

    // The place of the padding depends on its kind: spaces go before the sign, zeros between the
    // prefix and the body. With width 8, sign '-' and body "42" the length is 3 and the pad 5,
    // giving "     -42" with spaces and "-0000042" with zeros. Left alignment overrides zeroPad
    // and puts spaces at the end.
    void Emit(Staging& out, const vnPrintfSpec& spec, char sign, const char* prefix, bool zeroPad) const {
        // A prefix counts as exactly two characters here and in the Put below, so a prefix of
        // another length would break the layout.
        std::uint64_t length = bodyLength_ + (sign != 0 ? 1 : 0) + (prefix != nullptr ? 2 : 0);
        // A width of -1 (none given) becomes 0 and pads nothing; a content longer than the width
        // is not cut.
        const std::uint64_t width = spec.width > 0 ? static_cast<std::uint64_t>(spec.width) : 0;
        const std::uint64_t pad = width > length ? width - length : 0;
        const bool left = (spec.flags & vnPrintfFlag_Left) != 0;
        if (!left && !zeroPad) out.Repeat(' ', pad);
        if (sign != 0) out.Put(sign);
        if (prefix != nullptr) out.Put(prefix, 2);
        if (!left && zeroPad) out.Repeat('0', pad);
        for (int i = 0; i < count_; ++i) {
            const Piece& p = pieces_[i];
            if (p.text != nullptr)
                out.Put(p.text, p.count);
            else
                out.Repeat(p.fill, p.count);
        }
        if (left) out.Repeat(' ', pad);
    }

private:
    void Add(const Piece& p) {
        pieces_[count_++] = p;
        bodyLength_ += p.count;
    }
    // Add does not check the bound. The longest layout built by the routines below has five pieces
    // (digit, point, digits, zeros, exponent); a new layout must stay within ten.
    Piece pieces_[10];
    int count_ = 0;
    std::uint64_t bodyLength_ = 0;
};

using vn_detail::kLowerHexDigits;
using vn_detail::kUpperHexDigits;
using vn_detail::WriteBase2kBackwards;
using vn_detail::WriteDecimalBackwards;

// Returns 0 for "no sign", which Emit tests for. '+' wins over ' ' when both flags are given, and
// a minus wins over both.
char SignOf(bool negative, std::uint8_t flags) {
    if (negative) return '-';
    if ((flags & vnPrintfFlag_Plus) != 0) return '+';
    if ((flags & vnPrintfFlag_Space) != 0) return ' ';
    return 0;
}

bool IsUpper(char conversion) { return conversion >= 'A' && conversion <= 'Z'; }

void ConvertInteger(const vnPrintfSpec& spec, std::uint64_t argument, Staging& out) {
    const char conversion = spec.conversion;
    char sign = 0;
    std::uint64_t value = argument;
    if (conversion == 'd' || conversion == 'i') {
        const bool negative = static_cast<std::int64_t>(argument) < 0;
        // Negated as an unsigned number, because negating the smallest 64-bit value as a signed
        // one would overflow. Here it gives the correct magnitude 2^63.
        if (negative) value = 0 - argument;
        sign = SignOf(negative, spec.flags);
    } else {
        // o, u, x, X, p: narrowed to the width of the argument's kind.
        switch (spec.argKind) {
            // ReadArgument sign-extends the 32-bit kinds, so an int of -1 arrives as sixteen F
            // digits. The mask removes the extension, and "%x" prints ffffffff.
            case vnPrintfArg_Int8:
                value &= 0xFF;
                break;
            case vnPrintfArg_Int16:
                value &= 0xFFFF;
                break;
            case vnPrintfArg_Int:
            case vnPrintfArg_Long:
            case vnPrintfArg_Int32:
                value &= 0xFFFFFFFFu;
                break;
            default:
                break;
        }
    }

    // A copy, because a pointer without a width changes the width and the flags of its field.
    vnPrintfSpec field = spec;
    const char* prefix = nullptr;
    // The longest text is a 64-bit value in octal, which takes 22 digits at 3 bits each. Digits
    // are written backwards from `end`, so `first` marks where they start.
    char buf[32];
    char* const end = buf + sizeof buf;
    char* first;
    switch (conversion) {
        case 'o':
            first = WriteBase2kBackwards(value, end, 3, kLowerHexDigits);
            break;
        case 'x':
            first = WriteBase2kBackwards(value, end, 4, kLowerHexDigits);
            break;
        case 'X':
            first = WriteBase2kBackwards(value, end, 4, kUpperHexDigits);
            break;
        case 'p':
            first = WriteBase2kBackwards(value, end, 4, kLowerHexDigits);
            // Without a width a pointer is filled to 16 characters with zeros: 0x1234 becomes
            // 0000000000001234. With '#' the "0x" counts towards the 16. A precision such as in
            // "%.5p" makes Run set the width to 0, so this default does not apply then.
            if (field.width < 0) {
                field.width = 16;
                field.flags |= vnPrintfFlag_Zero;
            }
            break;
        default:
            first = WriteDecimalBackwards(value, end);
            break;
    }
    if ((conversion == 'x' || conversion == 'p') && (spec.flags & vnPrintfFlag_Alternate) != 0) prefix = "0x";
    if (conversion == 'X' && (spec.flags & vnPrintfFlag_Alternate) != 0) prefix = "0X";

    std::uint64_t length = static_cast<std::uint64_t>(end - first);
    // The precision is the minimum digit count and is 1 when not given.
    const std::uint64_t precision = spec.precision >= 0 ? static_cast<std::uint64_t>(spec.precision) : 1;
    // An explicit precision of 0 prints no digits for the value 0; sign and padding still appear.
    if (precision == 0 && value == 0) length = 0;
    // Zeros that make up the precision belong after the sign and the padding,
    // however many there are.
    Field f;
    // "%.5d" of 42 has length 2, so three zeros come first and the body reads 00042.
    f.Zeros(precision > length ? precision - length : 0);
    f.Text(end - length, length);
    const bool zeroPad = (field.flags & vnPrintfFlag_Zero) != 0 && (field.flags & vnPrintfFlag_Left) == 0;
    f.Emit(out, field, sign, prefix, zeroPad);
}

void ConvertString(const vnPrintfSpec& spec, std::uint64_t argument, Staging& out) {
    const char* s = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(argument));
    std::uint64_t length;
    // A null pointer prints as "(null)", cut by the precision like other text: "%.3s" gives "(nu".
    if (s == nullptr) {
        s = "(null)";
        length = 6;
        if (spec.precision >= 0 && spec.precision < 6) length = static_cast<std::uint64_t>(spec.precision);
    } else if (spec.precision >= 0) {
        // Never reads beyond the precision: the text need not be terminated.
        const void* nul = std::memchr(s, 0, static_cast<std::size_t>(spec.precision));
        length = nul != nullptr ? static_cast<std::uint64_t>(static_cast<const char*>(nul) - s)
                                : static_cast<std::uint64_t>(spec.precision);
    } else {
        length = std::strlen(s);
    }
    Field f;
    f.Text(s, length);
    // Text has no sign or prefix and is padded with spaces even when the '0' flag is set.
    f.Emit(out, spec, 0, nullptr, false);
}

// Text of a value that is not finite, or null for a finite one.
const char* NonFiniteText(std::int32_t cls, bool upper) {
    // The null result doubles as the test for a finite value in ConvertFloat.
    switch (cls) {
        case vnDoubleClass_Infinity:
            return upper ? "INF" : "inf";
        case vnDoubleClass_QuietNaN:
            return upper ? "NAN" : "nan";
        case vnDoubleClass_SignallingNaN:
            return upper ? "NAN(SNAN)" : "nan(snan)";
        case vnDoubleClass_IndeterminateNaN:
            return upper ? "NAN(IND)" : "nan(ind)";
        default:
            return nullptr;
    }
}

// Takes the raw bits of a finite double and prints lead digit, fraction and binary exponent. It
// works on the bits alone, without decimal digits.
void ConvertHexFloat(const vnPrintfSpec& spec, std::uint64_t bits, char sign, Staging& out) {
    const bool upper = spec.conversion == 'A';
    const char* hex = upper ? kUpperHexDigits : kLowerHexDigits;
    // 13 hex digits hold all 52 fraction bits, so the default shows the value exactly.
    const std::int64_t precision = spec.precision >= 0 ? spec.precision : 13;

    // Without its sign bit a zero of either sign is 0; it skips the block below and keeps lead '0'
    // and exponent 0.
    const std::uint64_t magnitude = bits & ~(std::uint64_t{1} << 63);
    std::uint64_t fraction = 0;  // the fraction bits after the leading digit, left-aligned
    std::int32_t exponent = 0;
    char lead = '0';
    if (magnitude != 0) {
        const std::uint32_t biased = static_cast<std::uint32_t>(magnitude >> 52);
        std::uint64_t m = magnitude & ((std::uint64_t{1} << 52) - 1);
        if (biased == 0) {
            // Subnormal: normalise so that the value reads 1.xxx x 2^exponent.
            const int shift = std::countl_zero(m) - 11;  // moves the top set bit to bit 52
            // `m` is not 0 here, so the shift is at most 52. The smallest subnormal has m = 1 and
            // 63 leading zeros: shift 52, no fraction bits left and an exponent of -1022 - 52 =
            // -1074.
            m = (m << shift) & ((std::uint64_t{1} << 52) - 1);
            exponent = -1022 - shift;
        } else {
            exponent = static_cast<std::int32_t>(biased) - 1023;
        }
        // With the 52 bits at the top of the word, hex digit i sits at bits 60 - 4i and up, and a
        // rounding carry shows as overflow of the addition.
        fraction = m << 12;
        lead = '1';
        // No digit is shown after the lead, so the top fraction bit decides alone: 1.5 prints as
        // 0x2p+0.
        if (precision == 0) {
            if ((fraction >> 63) != 0) lead = '2';
        } else if (precision < 13) {
            // Half a unit of the last digit kept; a carry makes the lead 2.
            const std::uint64_t half = (std::uint64_t{1} << 63) >> (4 * precision);
            // For precision 1, half is 2^59. The value 1.96875 has the fraction F8 followed by
            // zeros; adding 08 at the same place overflows to 0, so the result is 0x2.0p+0. The
            // exponent stays as it is, since a lead of 2 is a valid digit.
            const std::uint64_t sum = fraction + half;
            if (sum < fraction) lead = '2';
            fraction = sum;
        }
    }

    char buf[40];
    char* p = buf;
    *p++ = '0';
    *p++ = upper ? 'X' : 'x';
    *p++ = lead;
    // The 64-bit fraction holds 16 hex digits; a larger index would make the shift count negative.
    // Digits asked for beyond that are added as zeros by the Field.
    const std::int64_t shown = precision < 16 ? precision : 16;
    if (precision > 0) {
        *p++ = '.';
        for (std::int64_t i = 0; i < shown; ++i) *p++ = hex[(fraction >> (60 - 4 * i)) & 0xF];
    }
    // Letter, sign and at most four digits (1074 is the largest magnitude) need six characters.
    char expBuf[8];
    char* e = expBuf;
    *e++ = upper ? 'P' : 'p';
    *e++ = exponent < 0 ? '-' : '+';
    char digits[8];
    char* const dEnd = digits + sizeof digits;
    const char* d =
        WriteDecimalBackwards(static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent), dEnd);
    while (d < dEnd) *e++ = *d++;

    Field f;
    f.Text(buf, static_cast<std::uint64_t>(p - buf));
    f.Zeros(precision > shown ? static_cast<std::uint64_t>(precision - shown) : 0);
    f.Text(expBuf, static_cast<std::uint64_t>(e - expBuf));
    f.Emit(out, spec, sign, nullptr, false);
}

void ConvertFloat(const vnPrintfSpec& spec, std::uint64_t bits, Staging& out) {
    const char conversion = spec.conversion;
    const bool upper = IsUpper(conversion);
    // Taken from the sign bit and not from a comparison, so that -0.0 prints its minus.
    const char sign = SignOf((bits >> 63) != 0, spec.flags);
    const double value = std::bit_cast<double>(bits);
    const std::int32_t cls = vnClassifyDouble(value);
    // Infinities and NaNs leave here, before any digit is computed. They keep their sign and are
    // padded with spaces even when the '0' flag is set, since zeros before "inf" would make no
    // sense.
    if (const char* text = NonFiniteText(cls, upper)) {
        Field f;
        f.Text(text, std::strlen(text));
        f.Emit(out, spec, sign, nullptr, false);
        return;
    }
    if (conversion == 'a' || conversion == 'A') {
        ConvertHexFloat(spec, bits, sign, out);
        return;
    }

    const bool alternate = (spec.flags & vnPrintfFlag_Alternate) != 0;
    const bool general = conversion == 'g' || conversion == 'G';
    const std::int64_t precision = spec.precision >= 0 ? spec.precision : 6;
    const double magnitude = std::bit_cast<double>(bits & ~(std::uint64_t{1} << 63));

    // The exponent of the first digit comes from the same digits that are
    // printed, so that it is right just below a power of ten too.
    vnDecimalDigits shortest{0, 0};
    std::int64_t x0 = 0;
    if (cls != vnDoubleClass_Zero) {
        shortest = vnDigitsOf(magnitude);
        // The power of ten of the leading digit: a mantissa of 12345 with exponent10 -1 (1234.5)
        // gives 5 - 1 - 1 = 3. Zero has no leading digit and keeps x0 = 0.
        x0 = static_cast<std::int64_t>(vnDecimalLength(shortest.mantissa)) + shortest.exponent10 - 1;
    }

    bool eStyle = conversion == 'e' || conversion == 'E';
    std::int64_t fraction = precision;
    std::int64_t significant = precision;  // P' of the g style
    // The g style counts significant digits, with 0 taken as 1. With the default 6, 1234.5 has x0
    // = 3 and stays in f style with 6 - 1 - 3 = 2 fraction digits; 1234567 has x0 = 6 and goes to
    // e style with 5.
    if (general) {
        significant = precision == 0 ? 1 : precision;
        if (x0 < -4 || x0 >= significant) {
            eStyle = true;
            fraction = significant - 1;
        } else {
            fraction = significant - 1 - x0;
        }
    }
    // Number of digits to keep, counted from the leading one. "%.2f" of 1234.5 wants 2 + 1 + 3 =
    // 6. In g style both branches give the significant count, so the style can still change after
    // rounding without rounding again.
    std::int64_t wanted = eStyle ? fraction + 1 : fraction + 1 + x0;
    // 17 digits identify a double, so more would bring nothing; the places asked for beyond them
    // are filled with zeros below.
    if (wanted > 17) wanted = 17;
    // A negative count means that the value starts below the last printed place: 1e-300 under "%f"
    // wants 6 + 1 - 300 = -293, which is bounded to -64.
    if (wanted < -64) wanted = -64;
    const std::int32_t n = static_cast<std::int32_t>(wanted);

    std::uint64_t digits = 0;
    std::int64_t exponent = 0;
    if (cls != vnDoubleClass_Zero) exponent = vnRoundDecimalDigits(shortest, digits, n);

    // Rounding can carry into a new leading digit and move the value across a limit of the g
    // style, so the choice is checked again. 0.00009999999 (x0 = -5) rounds to 0.0001 and belongs
    // in f style; 999999.7 (x0 = 5) rounds to 1000000 and becomes 1e+06.
    if (general) {
        if (eStyle && x0 == -5 && exponent == -4) {
            eStyle = false;
        } else if (!eStyle && (exponent < -4 || exponent >= significant)) {
            eStyle = true;
            fraction = significant - 1;
        }
    }

    char buf[24];
    char* const end = buf + sizeof buf;
    const char* text = WriteDecimalBackwards(digits, end);
    std::int64_t length = end - text;
    // A text longer than n starts length - n places higher than the returned exponent says. With n
    // = 0, one digit and an exponent of -7, the exponent becomes -6, and "%f" places a digit 1 as
    // 0.000001.
    if (length > n) exponent += length - n;

    Field f;
    char expBuf[8];
    if (eStyle) {
        std::int64_t textFraction = length - 1;  // digits of the text after the point
        // Plain g drops trailing zeros. The loop ends at index 0, so the digit before the point
        // stays.
        if (general && !alternate)
            while (textFraction > 0 && text[textFraction] == '0') --textFraction;
        f.Text(text, 1);
        std::uint64_t zeros = 0;
        if (general) {
            // With '#', g keeps its zeros and is filled up to the significant count. The e style
            // is filled up to its precision instead.
            if (alternate && significant > length) zeros = static_cast<std::uint64_t>(significant - length);
        } else if (fraction > textFraction) {
            zeros = static_cast<std::uint64_t>(fraction - textFraction);
        }
        const bool point = general && !alternate ? textFraction > 0 : (fraction > 0 || alternate);
        if (point) f.Char(".");
        f.Text(text + 1, static_cast<std::uint64_t>(textFraction));
        f.Zeros(zeros);
        char* e = expBuf;
        *e++ = upper ? 'E' : 'e';
        *e++ = exponent < 0 ? '-' : '+';
        const std::uint64_t absExp = static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent);
        // The exponent has at least two digits, as C requires: e+06, but e+100.
        if (absExp < 10) *e++ = '0';
        char expDigits[8];
        const char* d = WriteDecimalBackwards(absExp, expDigits + sizeof expDigits);
        while (d < expDigits + sizeof expDigits) *e++ = *d++;
        f.Text(expBuf, static_cast<std::uint64_t>(e - expBuf));
    } else {
        // f style: the text has length - 1 - exponent digits after the point.
        std::int64_t textFraction = length - 1 - exponent;
        std::uint64_t integerZeros = 0;
        // The text ends left of the units digit, and the missing integer places become zeros: text
        // "1" with exponent 3 gives 1 - 1 - 3 = -3, so three zeros follow and the number reads
        // 1000.
        if (textFraction < 0) {
            integerZeros = static_cast<std::uint64_t>(-textFraction);
            textFraction = 0;
        }
        std::int64_t kept = length;  // text digits written
        if (general && !alternate) {
            // Stops once no fraction digit is left, so zeros of the integer part survive: 100 is
            // not shortened to 1.
            while (textFraction > 0 && text[kept - 1] == '0') {
                --kept;
                --textFraction;
            }
        }
        std::uint64_t zeros = 0;  // fraction zeros after the text
        if (general) {
            // Integer zeros count as significant digits here. "%#g" of 1 has one digit and gets
            // five more zeros: 1.00000.
            const std::int64_t have = length + static_cast<std::int64_t>(integerZeros);
            if (alternate && significant > have) zeros = static_cast<std::uint64_t>(significant - have);
        } else if (fraction > textFraction) {
            zeros = static_cast<std::uint64_t>(fraction - textFraction);
        }
        // Plain g shows a point when fraction digits remain; the others show it when the precision
        // is above 0 or '#' is given.
        const bool point = general && !alternate ? (textFraction > 0) : (fraction > 0 || alternate);
        // The value is below 1, so zeros stand between the point and the text: text "25" with
        // exponent -3 gets two of them and reads 0.0025.
        if (exponent < 0) {
            f.Text("0", 1);
            if (point || textFraction > 0) f.Char(".");
            f.Zeros(static_cast<std::uint64_t>(-exponent - 1));
            f.Text(text, static_cast<std::uint64_t>(kept));
        } else if (textFraction > 0) {
            // The point falls inside the text, after exponent + 1 digits: "12345" with exponent 3
            // splits into 1234 and 5.
            const std::uint64_t integerDigits = static_cast<std::uint64_t>(exponent + 1);
            f.Text(text, integerDigits);
            f.Char(".");
            f.Text(text + integerDigits, static_cast<std::uint64_t>(kept) - integerDigits);
        } else {
            f.Text(text, static_cast<std::uint64_t>(kept));
            f.Zeros(integerZeros);
            if (point) f.Char(".");
        }
        f.Zeros(zeros);
    }
    // Left alignment cancels the '0' flag, because zeros after a number would change its value.
    const bool zeroPad = (spec.flags & vnPrintfFlag_Zero) != 0 && (spec.flags & vnPrintfFlag_Left) == 0;
    f.Emit(out, spec, sign, nullptr, zeroPad);
}

// Expects width and precision already resolved, with -1 for "not given", and the argument in the
// form ReadArgument produces.
void Convert(const vnPrintfSpec& spec, std::uint64_t argument, Staging& out) {
    switch (spec.conversion) {
        case 'c':
            out.Put(static_cast<char>(argument & 0xFF));
            return;
        case 'C': {
            const std::uint32_t code = static_cast<std::uint32_t>(argument & 0xFFFF);
            // The sink takes 8-bit characters, so a code above 255 is replaced by '*'.
            out.Put(code <= 255 ? static_cast<char>(code) : '*');
            return;
        }
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        case 'p':
            ConvertInteger(spec, argument, out);
            return;
        case 's':
            if (spec.argKind == vnPrintfArg_WideString) break;  // "%ls" is "%S"
            ConvertString(spec, argument, out);
            return;
        case 'a':
        case 'A':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            ConvertFloat(spec, argument, out);
            return;
        default:
            break;
    }
    // '%', S and anything else: the letter itself.
    out.Put(spec.argKind == vnPrintfArg_WideString ? 'S' : spec.conversion);
}

// The argument kind of a conversion letter with a length modifier; 0 for a
// combination that is not allowed.
std::uint32_t ArgKind(char conversion, std::uint32_t modifier) {
    // Run turns the 0 into vnPrintfInvalidFormat, so a real kind must not be 0. Letters not
    // listed, 'n' among them, are rejected this way, and so is the modifier 'L', which is parsed
    // but accepted by no conversion.
    switch (conversion) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            switch (modifier) {
                case vnPrintfLength_None:
                    return vnPrintfArg_Int;
                case vnPrintfLength_h:
                    return vnPrintfArg_Int16;
                case vnPrintfLength_hh:
                    return vnPrintfArg_Int8;
                case vnPrintfLength_l:
                    return vnPrintfArg_Long;
                case vnPrintfLength_I32:
                    return vnPrintfArg_Int32;
                case vnPrintfLength_ll:
                case vnPrintfLength_q:
                    return vnPrintfArg_LongLong;
                case vnPrintfLength_I:
                case vnPrintfLength_z:
                    return vnPrintfArg_Size;
                case vnPrintfLength_I64:
                    return vnPrintfArg_Int64;
                case vnPrintfLength_j:
                    return vnPrintfArg_IntMax;
                case vnPrintfLength_t:
                    return vnPrintfArg_PtrDiff;
                default:
                    return 0;
            }
        case 'a':
        case 'A':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            return (modifier == vnPrintfLength_None || modifier == vnPrintfLength_l) ? vnPrintfArg_Double : 0;
        case 'c':
            return (modifier == vnPrintfLength_None || modifier == vnPrintfLength_h) ? vnPrintfArg_Int8 : 0;
        case 'C':
            return (modifier == vnPrintfLength_None || modifier == vnPrintfLength_l) ? vnPrintfArg_WideChar
                                                                                     : 0;
        case 's':
            if (modifier == vnPrintfLength_None || modifier == vnPrintfLength_h) return vnPrintfArg_String;
            return modifier == vnPrintfLength_l ? vnPrintfArg_WideString : 0;
        case 'S':
            return (modifier == vnPrintfLength_None || modifier == vnPrintfLength_l) ? vnPrintfArg_WideString
                                                                                     : 0;
        case 'p':
            return modifier == vnPrintfLength_None ? vnPrintfArg_Pointer : 0;
        default:
            return 0;
    }
}

// Reads the argument of a conversion by its kind. On this platform each
// argument is read with the type it was passed as; 32-bit kinds are
// sign-extended to 64 bits.
std::uint64_t ReadArgument(std::uint32_t kind, va_list& ap) {
    // The list is passed by reference so that the caller's position moves on with each read. An
    // unknown kind returns 0 and consumes nothing.
    switch (kind) {
        case vnPrintfArg_Int8:
        case vnPrintfArg_WideChar:
        case vnPrintfArg_Int16:
        case vnPrintfArg_Int:
        case vnPrintfArg_Long:
        case vnPrintfArg_Int32:
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(va_arg(ap, int)));
        case vnPrintfArg_LongLong:
        case vnPrintfArg_Int64:
            return va_arg(ap, unsigned long long);
        case vnPrintfArg_Size:
            return va_arg(ap, std::size_t);
        case vnPrintfArg_IntMax:
            return static_cast<std::uint64_t>(va_arg(ap, std::intmax_t));
        case vnPrintfArg_PtrDiff:
            return static_cast<std::uint64_t>(va_arg(ap, std::ptrdiff_t));
        case vnPrintfArg_Double:
            // The double travels as its bit pattern, which ConvertFloat turns back into a value.
            return std::bit_cast<std::uint64_t>(va_arg(ap, double));
        case vnPrintfArg_String:
        case vnPrintfArg_WideString:
        case vnPrintfArg_Pointer:
            return reinterpret_cast<std::uintptr_t>(va_arg(ap, const void*));
        default:
            return 0;
    }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first '%' or the terminating NUL at or after p.
const char* FindPercentOrEnd(const char* p) {
    // Text between conversions is mostly short; long runs go to the library.
    for (int i = 0; i < 8; ++i, ++p)
        if (*p == 0 || *p == '%') return p;
#if defined(__GLIBC__)
    // A GNU extension that returns the address of the terminating NUL when there is no '%', which
    // is the same result as the plain loop gives.
    return ::strchrnul(p, '%');
#else
    while (*p != 0 && *p != '%') ++p;
    return p;
#endif
}

// The most common conversions written straight away when nothing stands
// between the '%' and the letter; the result is that of the general path.
bool PlainConversion(char c, va_list& ap, Staging& out) {
    // A false return has read no argument and written nothing, so Run can parse the same
    // conversion again from its first character.
    char buf[24];
    char* const end = buf + sizeof buf;
    const char* first;
    switch (c) {
        case 'd':
        case 'i': {
            const int v = va_arg(ap, int);
            // Widened to 64 bits before the negation, so that the smallest int, -2147483648, gets
            // the magnitude 2147483648 without overflow.
            const std::uint64_t magnitude = v < 0
                                                ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v))
                                                : static_cast<std::uint64_t>(v);
            char* f = WriteDecimalBackwards(magnitude, end);
            if (v < 0) *--f = '-';
            first = f;
            break;
        }
        case 'u':
            // The cast to unsigned keeps the upper 32 bits clear: -1 prints as 4294967295.
            first = WriteDecimalBackwards(static_cast<unsigned>(va_arg(ap, int)), end);
            break;
        case 'x':
            first = WriteBase2kBackwards(static_cast<unsigned>(va_arg(ap, int)), end, 4, kLowerHexDigits);
            break;
        case 'X':
            first = WriteBase2kBackwards(static_cast<unsigned>(va_arg(ap, int)), end, 4, kUpperHexDigits);
            break;
        case 'c':
            out.Put(static_cast<char>(va_arg(ap, int) & 0xFF));
            return true;
        case 's': {
            const char* text = va_arg(ap, const char*);
            if (text == nullptr) text = "(null)";
            out.Put(text, std::strlen(text));
            return true;
        }
        default:
            return false;
    }
    out.Put(first, static_cast<std::uint64_t>(end - first));
    return true;
}

std::uint32_t Run(const char* format, va_list& ap, Staging& out) {
    const char* p = format;
    for (;;) {
        // Literal text up to the next conversion.
        const char* q = FindPercentOrEnd(p);
        if (q != p) out.Put(p, static_cast<std::uint64_t>(q - p));
        if (*q == 0) return 0;
        const char* const start = q;  // the '%'
        p = q + 1;
        // `p` is at the character after the '%'. At the end of the format that is the NUL, which
        // is refused here and handled by the loop below.
        if (PlainConversion(*p, ap, out)) {
            ++p;
            continue;
        }

        // In width and precision -1 means "not given" and -2 means "'*', still to be read from the
        // arguments".
        vnPrintfSpec spec{-1, -1, 0, 0, vnPrintfLength_None, 0};
        bool dot = false;  // a '.' was read
        bool precisionSet = false;
        bool modifier = false;  // a length modifier was read
        char lastModifier = 0;
        // Takes one element of the conversion per round: `continue` goes on to the next element,
        // and leaving the switch by `break` ends the conversion.
        for (;;) {
            const char c = *p;
            if (c == 0) return 0;  // an unfinished conversion at the end is dropped
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7A)
                return vnPrintfInvalidFormat;
            std::uint8_t flag = 0;
            switch (c) {
                case '-':
                    flag = vnPrintfFlag_Left;
                    break;
                case '+':
                    flag = vnPrintfFlag_Plus;
                    break;
                case ' ':
                    flag = vnPrintfFlag_Space;
                    break;
                case '#':
                    flag = vnPrintfFlag_Alternate;
                    break;
                case '0':
                    // A '0' is a flag just while no width has been read. In "%10d" the number loop
                    // below takes it, and in "%.05d" the '.' has already set the width to 0, so it
                    // starts the precision.
                    if (spec.width == -1) flag = vnPrintfFlag_Zero;
                    break;
                default:
                    break;
            }
            if (flag != 0) {
                // Flags have to come before width, precision and length modifier.
                if (spec.width != -1 || dot || modifier) return vnPrintfInvalidFormat;
                spec.flags |= flag;
                ++p;
                continue;
            }
            if (IsDigit(c) || c == '*') {
                std::int32_t number;
                if (c == '*') {
                    // The argument is read later, at the conversion letter, so that a conversion
                    // rejected before that consumes none.
                    number = -2;
                    ++p;
                    if (IsDigit(*p)) return vnPrintfInvalidFormat;
                } else {
                    number = c - '0';
                    ++p;
                    while (IsDigit(*p)) {
                        // 214748364 is INT32_MAX / 10. The largest number let through, 214748363,
                        // grows to at most 2147483639 and cannot overflow.
                        if (number >= 214748364) return vnPrintfInvalidFormat;
                        number = number * 10 + (*p - '0');
                        ++p;
                    }
                }
                if (*p == '$') return vnPrintfInvalidFormat;  // no positional arguments
                if (modifier) return vnPrintfInvalidFormat;
                if (dot) {
                    if (precisionSet) return vnPrintfInvalidFormat;
                    spec.precision = number;
                    precisionSet = true;
                } else {
                    if (spec.width != -1) return vnPrintfInvalidFormat;
                    spec.width = number;
                }
                continue;
            }
            switch (c) {
                case '.':
                    if (dot || modifier) return vnPrintfInvalidFormat;
                    dot = true;
                    // A width of 0 pads nothing, but it marks the width as passed: a later flag is
                    // rejected and a '0' counts as a digit.
                    if (spec.width == -1) spec.width = 0;
                    ++p;
                    // A '.' without a number means precision 0.
                    if (!IsDigit(*p) && *p != '*') {
                        spec.precision = 0;
                        precisionSet = true;
                    }
                    continue;
                case 'h':
                case 'l':
                    if (modifier) {
                        // A second 'h' or 'l' must repeat the first one directly. "hl" fails here,
                        // and so does "wl", because 'w' is remembered under its own letter; a
                        // third letter as in "lll" fails in the chain below.
                        if (lastModifier != c || p[-1] != c) return vnPrintfInvalidFormat;
                        if (c == 'h' && spec.lengthModifier == vnPrintfLength_h) {
                            spec.lengthModifier = vnPrintfLength_hh;
                        } else if (c == 'l' && spec.lengthModifier == vnPrintfLength_l) {
                            spec.lengthModifier = vnPrintfLength_ll;
                        } else {
                            return vnPrintfInvalidFormat;
                        }
                    } else {
                        spec.lengthModifier = c == 'h' ? vnPrintfLength_h : vnPrintfLength_l;
                    }
                    modifier = true;
                    lastModifier = c;
                    ++p;
                    continue;
                case 'L':
                case 'q':
                case 't':
                case 'w':
                case 'z':
                case 'j':
                    if (modifier) return vnPrintfInvalidFormat;
                    modifier = true;
                    lastModifier = c;
                    switch (c) {
                        case 'L':
                            spec.lengthModifier = vnPrintfLength_L;
                            break;
                        case 'q':
                            spec.lengthModifier = vnPrintfLength_q;
                            break;
                        case 't':
                            spec.lengthModifier = vnPrintfLength_t;
                            break;
                        case 'w':
                            spec.lengthModifier = vnPrintfLength_l;
                            break;
                        case 'z':
                            spec.lengthModifier = vnPrintfLength_z;
                            break;
                        default:
                            spec.lengthModifier = vnPrintfLength_j;
                            break;
                    }
                    ++p;
                    continue;
                case 'I':
                    if (modifier) return vnPrintfInvalidFormat;
                    modifier = true;
                    lastModifier = c;
                    ++p;
                    // p[1] is read after p[0] has matched, so the test does not run past the
                    // terminating NUL.
                    if (p[0] == '3' && p[1] == '2') {
                        spec.lengthModifier = vnPrintfLength_I32;
                        p += 2;
                    } else if (p[0] == '6' && p[1] == '4') {
                        spec.lengthModifier = vnPrintfLength_I64;
                        p += 2;
                    } else if (IsDigit(*p)) {
                        return vnPrintfInvalidFormat;
                    } else {
                        spec.lengthModifier = vnPrintfLength_I;
                    }
                    continue;
                case '%':
                    // "%%" must be written without anything in between; "%5%" is invalid.
                    if (p != start + 1) return vnPrintfInvalidFormat;
                    out.Put('%');
                    ++p;
                    break;
                default: {
                    const std::uint32_t kind = ArgKind(c, spec.lengthModifier);
                    if (kind == 0) return vnPrintfInvalidFormat;
                    spec.conversion = c;
                    spec.argKind = kind;
                    // C passes the '*' width first, then the '*' precision, then the value.
                    // Another order of these reads would give each of them the wrong argument.
                    if (spec.width == -2) {
                        spec.width = va_arg(ap, int);
                        if (spec.width < 0) spec.width = -1;  // pads nothing; not the '-' flag
                    }
                    if (spec.precision == -2) {
                        spec.precision = va_arg(ap, int);
                        // A negative precision argument counts as if no precision had been given,
                        // as in C.
                        if (spec.precision < 0) spec.precision = -1;
                    }
                    Convert(spec, ReadArgument(kind, ap), out);
                    ++p;
                    break;
                }
            }
            break;  // the conversion is complete
        }
    }
}

}  // namespace

std::uint32_t vnVPrintf(const char* format, va_list args, std::uint32_t /*reserved*/,
                        vnBaseOutput<char>& out) {
    if (format == nullptr || *format == 0) return 0;
    va_list ap;
    // Run needs a real va_list to bind its reference to; where va_list is an array type, the
    // parameter `args` is just a pointer. The copy also leaves the caller's list where it was.
    va_copy(ap, args);
    std::uint32_t result;
    {
        // The inner scope ends the life of the buffer before the return, so the sink is complete
        // by then. After an invalid conversion it holds the text produced up to that point.
        Staging staging(out);
        result = Run(format, ap, staging);
    }
    va_end(ap);
    return result;
}

std::uint32_t vnPrintf(vnBaseOutput<char>& out, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::uint32_t result = vnVPrintf(format, ap, 0, out);
    va_end(ap);
    return result;
}

// Formats one value without a format text. The argument must have the form ReadArgument gives:
// integers widened to 64 bits, a double as its bits, a pointer as its address.
void vnPrintfConvert(const vnPrintfSpec& spec, std::uint64_t argument, vnBaseOutput<char>& out) {
    vnPrintfSpec s = spec;
    // There is no argument list here to read a '*' from, so negative values, -2 included, are
    // reduced to "not given".
    if (s.width < 0) s.width = -1;
    if (s.precision < 0) s.precision = -1;
    Staging staging(out);
    Convert(s, argument, staging);
}
