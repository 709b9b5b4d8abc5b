/*
 * Turns address text into eight 16-bit groups in one pass of a character-driven state machine, and
 * prints such groups back as text. The entry points refuse unusable input, zero the result and
 * start a Parser, whose Run feeds characters to Step. The handler for the current state extends
 * the open token, a range of the input, or closes it through an End method that checks and stores
 * the value. Groups are written from index 0 upward, and Finish moves them into place once the
 * size of a "::" gap is known. IpAddressFormat works from the stored groups and flags alone.
 */
#include "base/IpAddress.h"

#include <cstdio>
#include <cstring>

namespace hyv {
namespace {

// Decides what the next character may be. In kComponent, kMask and kPort a token is open, so Run
// has to close it when the text ends there; the other states have nothing left to store.
enum State : int {
    kBetween = 0,    // between components (initial)
    kComponent = 1,  // inside a group or octet
    kAfterColon = 2,
    kMask = 4,
    kZone = 5,  // after "%": the zone suffix is skipped
    kPort = 6,
    kAfterBracket = 7,
    kFailed = 8,
};

// Facts gathered during the scan, held in work_ and separate from the IpAddressFlag bits of the
// result although the numbers overlap. A plain IPv4 address sets kIpv4Started as well as
// kPlainIpv4, so code that tells plain from embedded has to test kPlainIpv4 first.
enum WorkingFlag : uint32_t {
    kZeroMarkSeen = 1,
    kError = 2,
    kIpv4Started = 4,
    kPlainIpv4 = 8,
};

// Digits and hex letters are separate classes because the mask and port states take digits alone,
// while a component accepts both.
enum class CharClass { kSpace, kPercent, kDot, kSlash, kColon, kDigit, kHexLetter, kOpen, kClose, kOther };

CharClass Classify(char c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\r':
        case ' ':
            return CharClass::kSpace;
        case '%':
            return CharClass::kPercent;
        case '.':
            return CharClass::kDot;
        case '/':
            return CharClass::kSlash;
        case ':':
            return CharClass::kColon;
        case '[':
            return CharClass::kOpen;
        case ']':
            return CharClass::kClose;
        default:
            break;
    }
    if (c >= '0' && c <= '9') return CharClass::kDigit;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return CharClass::kHexLetter;
    return CharClass::kOther;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Holds one parse: the input and output pointers, the state, and the open token as a start and a
// length. A token is converted only once the character after it is known, since a leading "10" is
// the group 0x10 if a colon follows but the octet 10 if a dot follows. Nothing is reset between
// parses, so an object serves a single Run.
class Parser {
public:
    Parser(const char* text, std::size_t length, IpAddress* out, IpAddressDiagnosticHook hook, void* user)
        : out_(out), input_(text), length_(length), hook_(hook), user_(user) {}

    bool Run() {
        for (pos_ = 0; pos_ < length_ && state_ != kFailed; ++pos_) Step(input_[pos_]);
        if (state_ == kFailed) return false;
        pos_ = length_;
        switch (state_) {
            case kComponent:
                EndComponent();
                break;
            case kMask:
                EndMask();
                break;
            case kPort:
                EndPort();
                break;
            default:
                break;
        }
        // Finish runs even when the closing step above failed; the kError bit then makes it return
        // false at once, without a second report.
        return Finish();
    }

private:
    // Reports the problem, marks the parse as failed and gives false for the caller to pass on.
    bool Fail(int32_t code, const char* message) {
        if (hook_) hook_(code, IpAddressDiagnostic{message, input_, static_cast<uint32_t>(pos_)}, user_);
        // Both marks are needed: kFailed ends the loop in Run, and kError tells Finish about a
        // failure raised after that loop.
        work_ |= kError;
        state_ = kFailed;
        return false;
    }
    void Invalid() { Fail(1, "Invalid input"); }

    void NewTokenHere() {
        token_start_ = pos_;
        token_length_ = 1;
    }
    // Used at separators: the token begins at the next character and stays empty until a digit
    // arrives. When the separator is the last character, the start equals the input length, which
    // TokenInBounds accepts.
    void NewTokenAfter() {
        token_start_ = pos_ + 1;
        token_length_ = 0;
    }

    void Step(char c) {
        const CharClass cls = Classify(c);
        if (cls == CharClass::kOther) return (void)Fail(2, "Invalid input character");
        // Counted before the state handler runs, so the first bracket has already made the count 1
        // when StepBetween compares it.
        if (cls == CharClass::kOpen) ++open_brackets_;
        switch (state_) {
            case kBetween:
                return StepBetween(cls);
            case kComponent:
                return StepComponent(cls);
            case kAfterColon:
                return StepAfterColon(cls);
            case kMask:
                return StepMask(cls);
            case kZone:
                if (cls == CharClass::kSpace) state_ = kBetween;
                if (cls == CharClass::kClose) state_ = kAfterBracket;
                return;
            case kPort:
                return StepPort(cls);
            case kAfterBracket:
                return StepAfterBracket(cls);
            default:
                return;
        }
    }

    // Handles the gaps: the start of the text, the space after a finished part, and the place
    // after a dot inside an IPv4 address. A digit or hex letter opens a group or an octet alike;
    // which of the two it was is settled when the token is closed.
    void StepBetween(CharClass cls) {
        switch (cls) {
            case CharClass::kSpace:
                return;
            case CharClass::kSlash:
                NewTokenAfter();
                state_ = kMask;
                return;
            case CharClass::kDigit:
            case CharClass::kHexLetter:
                NewTokenHere();
                state_ = kComponent;
                return;
            case CharClass::kColon:
                state_ = kAfterColon;
                return;
            case CharClass::kOpen:
                if (open_brackets_ > 1) Fail(12, "Only one set of balanced brackets are allowed");
                return;
            case CharClass::kClose:
                state_ = kAfterBracket;
                return;
            default:
                return Invalid();
        }
    }

    // A separator first closes the open component, and the state moves on only if that worked.
    // Setting the state without the test would overwrite kFailed and let the scan run on after an
    // error. The mask and port handlers follow the same pattern.
    void StepComponent(CharClass cls) {
        switch (cls) {
            case CharClass::kSpace:
                if (EndComponent()) state_ = kBetween;
                return;
            case CharClass::kPercent:
                if (EndComponent()) state_ = kZone;
                return;
            case CharClass::kDot:
                return Ipv4Dot();
            case CharClass::kSlash:
                if (EndComponent()) {
                    NewTokenAfter();
                    state_ = kMask;
                }
                return;
            case CharClass::kDigit:
            case CharClass::kHexLetter:
                ++token_length_;
                return;
            case CharClass::kColon:
                return ColonAfterComponent();
            case CharClass::kClose:
                if (EndComponent()) state_ = kAfterBracket;
                return;
            default:
                return Invalid();
        }
    }

    void StepAfterColon(CharClass cls) {
        switch (cls) {
            case CharClass::kSpace:
                state_ = kBetween;
                return;
            case CharClass::kPercent:
                state_ = kZone;
                return;
            case CharClass::kSlash:
                NewTokenAfter();
                state_ = kMask;
                return;
            case CharClass::kDigit:
            case CharClass::kHexLetter:
                NewTokenHere();
                state_ = kComponent;
                return;
            // A second colon in a row. The state stays kAfterColon, so a third colon lands here
            // again and ZeroMark refuses it.
            case CharClass::kColon:
                return ZeroMark();
            case CharClass::kOpen:
                return (void)Fail(12, "Invalid open bracket after address separator");
            case CharClass::kClose:
                state_ = kAfterBracket;
                return;
            default:
                return Invalid();
        }
    }

    // A colon is refused here, so a port after a mask needs the closing bracket in between, as in
    // "[fe80::/64]:80".
    void StepMask(CharClass cls) {
        switch (cls) {
            case CharClass::kSpace:
                if (EndMask()) state_ = kBetween;
                return;
            case CharClass::kPercent:
                if (EndMask()) state_ = kZone;
                return;
            case CharClass::kDigit:
                ++token_length_;
                return;
            case CharClass::kClose:
                if (EndMask()) state_ = kAfterBracket;
                return;
            default:
                return Invalid();
        }
    }

    void StepPort(CharClass cls) {
        switch (cls) {
            case CharClass::kSpace:
                if (EndPort()) state_ = kBetween;
                return;
            case CharClass::kDigit:
                ++token_length_;
                return;
            default:
                return Invalid();
        }
    }

    // The bracket has closed the address, so a colon now introduces the port instead of another
    // group, as in "[::1]:443".
    void StepAfterBracket(CharClass cls) {
        switch (cls) {
            case CharClass::kSpace:
                return;
            case CharClass::kColon:
                NewTokenAfter();
                state_ = kPort;
                return;
            default:
                return Invalid();
        }
    }

    void ColonAfterComponent() {
        if (work_ & kPlainIpv4) {
            if (!EndOctet()) return;
            NewTokenAfter();
            state_ = kPort;
        } else if (work_ & kIpv4Started) {
            Fail(11, "IPv4 embedding only allowed in last 32 address bits");
        } else if (EndGroup()) {
            state_ = kAfterColon;
        }
    }

    // Notes how many groups precede the "::" without writing zeros, because the size of the gap
    // depends on the groups still to come. For "1::2" zero_mark_ is 1.
    void ZeroMark() {
        if (work_ & kZeroMarkSeen) return (void)Fail(13, "Only one abbreviation of zeros is allowed");
        work_ |= kZeroMarkSeen;
        zero_mark_ = group_count_;
    }

    void Ipv4Dot() {
        if (!(work_ & kIpv4Started)) {
            ipv4_start_ = group_count_;
            // The octets fill two groups, at the latest those at index 6 and 7, so seven groups
            // already written leave no room.
            if (group_count_ >= 7) return (void)Fail(10, "IPv4 embedding requires 32 bits of address space");
            if (!(work_ & kZeroMarkSeen) && group_count_ == 0) work_ |= kPlainIpv4;
            work_ |= kIpv4Started;
            // Both groups are reserved at once, because EndOctet does not touch group_count_.
            group_count_ += 2;
        }
        // The next digit opens the following octet from kBetween, and kIpv4Started makes
        // EndComponent treat it as an octet even when no dot follows it.
        if (EndOctet()) state_ = kBetween;
    }

    bool EndComponent() { return (work_ & kIpv4Started) ? EndOctet() : EndGroup(); }

    // The token's decimal value, saturated so that a long run of digits reads as too large instead
    // of wrapping to a small number. False when the token holds another character.
    bool DecimalToken(uint64_t* value) const {
        uint64_t v = 0;
        for (std::size_t i = 0; i < token_length_; ++i) {
            const char c = input_[token_start_ + i];
            if (c < '0' || c > '9') return false;
            // The limit leaves room for one more digit: 1844674407370955160 * 10 + 9 still fits in
            // 64 bits. Once the value is UINT64_MAX it stays there.
            v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<uint64_t>(c - '0');
        }
        *value = v;
        return true;
    }

    // The start is compared first, so the subtraction cannot wrap.
    bool TokenInBounds() const { return token_start_ <= length_ && token_length_ <= length_ - token_start_; }

    bool EndOctet() {
        if (!TokenInBounds()) return Fail(14, "Invalid token");
        uint64_t value = 0;
        if (!DecimalToken(&value)) return Fail(1, "Non-decimal in token input");
        if (octet_count_ >= 4) return Fail(5, "Only 4 8bit components are allowed in an IPv4 embedding");
        if (value > 255) return Fail(7, "IPv4 address components must be <= 255");
        if (ipv4_start_ >= 7) return Fail(10, "IPv4 embedding must have at least 32bits");
        // The checks above bound this index: ipv4_start_ is at most 6 and octet_count_ at most 3,
        // which makes 7 the highest group.
        uint16_t& group = out_->groups[ipv4_start_ + octet_count_ / 2];
        if (octet_count_ % 2 == 0) {
            group = static_cast<uint16_t>((group & 0x00ff) | (value << 8));
        } else {
            group = static_cast<uint16_t>((group & 0xff00) | value);
        }
        ++octet_count_;
        return true;
    }

    // The value is limited, not the number of digits, so "1" and "00001" both give 1.
    bool EndGroup() {
        if (!TokenInBounds()) return Fail(15, "Invalid token");
        uint64_t value = 0;
        for (std::size_t i = 0; i < token_length_; ++i) {
            const int digit = HexValue(input_[token_start_ + i]);
            if (digit < 0) return Fail(1, "Non-hexidecimal token input");
            // Growth stops once the value passes 32 bits, so a long run of digits cannot wrap
            // round to a number that passes the 65535 check.
            value = value > 0xffffffffu ? value : value * 16 + static_cast<uint64_t>(digit);
        }
        if (group_count_ >= 8) return Fail(4, "Only 8 16bit components are allowed");
        if (value > 65535) return Fail(6, "IPv6 address components must be <= 65535");
        out_->groups[group_count_++] = static_cast<uint16_t>(value);
        return true;
    }

    bool EndMask() {
        if (!TokenInBounds()) return Fail(14, "Invalid token");
        uint64_t value = 0;
        if (!DecimalToken(&value)) return Fail(1, "Non-decimal in token input");
        if (value > 128) return Fail(9, "CIDR mask must be between 0 and 128 bits");
        out_->mask = static_cast<uint32_t>(value);
        out_->flags |= kIpAddressHasMask;
        return true;
    }

    bool EndPort() {
        if (!TokenInBounds()) return Fail(14, "Invalid token");
        uint64_t value = 0;
        if (!DecimalToken(&value)) return Fail(1, "Non-decimal in token input");
        if (value > 65535) return Fail(8, "Port must be between 0 and 65535");
        out_->port = static_cast<uint16_t>(value);
        out_->flags |= kIpAddressHasPort;
        return true;
    }

    // Makes the checks that need the whole text. Plain IPv4 returns early: it fills groups 0 and
    // 1, and the other six keep the zeros written before the parse.
    bool Finish() {
        if (work_ & kError) return false;
        if (work_ & kPlainIpv4) {
            if (octet_count_ != 4) return Fail(5, "IPv4 compatible address was used but required 4 octets");
            out_->flags |= kIpAddressPlainIpv4;
            return true;
        }
        if (work_ & kIpv4Started) {
            if (octet_count_ != 4) return Fail(5, "IPv4 address embedding was used but required 4 octets");
            out_->flags |= kIpAddressEmbeddedIpv4;
        }
        if (work_ & kZeroMarkSeen) {
            // The groups written after the mark move to the end; those between become zero.
            const std::size_t tail = group_count_ - zero_mark_;
            const std::size_t shift = 8 - group_count_;
            // Copies from the last group downward, because source and target ranges can overlap
            // and an upward copy could overwrite a group not yet moved.
            for (std::size_t i = 0; i < tail; ++i) {
                const std::size_t from = group_count_ - 1 - i;
                out_->groups[from + shift] = out_->groups[from];
            }
            for (std::size_t i = 0; i < shift; ++i) out_->groups[zero_mark_ + i] = 0;
            return true;
        }
        // Without a "::" all eight groups have to be present; an embedded IPv4 part has already
        // counted as two.
        if (group_count_ < 8) return Fail(4, "Invalid component count");
        return true;
    }

    IpAddress* out_;
    const char* input_;
    std::size_t length_;
    IpAddressDiagnosticHook hook_;
    void* user_;

    State state_ = kBetween;
    std::size_t pos_ = 0;
    std::size_t group_count_ = 0;
    std::size_t token_start_ = 0;
    std::size_t token_length_ = 0;
    std::size_t open_brackets_ = 0;
    // Groups written before the "::"; it has a meaning only when kZeroMarkSeen is set.
    std::size_t zero_mark_ = 0;
    std::size_t ipv4_start_ = 0;
    std::size_t octet_count_ = 0;
    uint32_t work_ = 0;
};

void IgnoreDiagnostic(int32_t, const IpAddressDiagnostic&, void*) {}

}  // namespace

bool IpAddressParseWithHook(const char* text, std::size_t length, IpAddress* out,
                            IpAddressDiagnosticHook hook, void* user) {
    // Nothing past `length` is read, not even the first character of an empty input.
    if (text == nullptr || length == 0 || text[0] == '\0' || out == nullptr) {
        if (hook) hook(1, IpAddressDiagnostic{"Invalid input", text, 0}, user);
        return false;
    }
    // The caller's bound is tested, not the length of the text, so passing the size of a larger
    // buffer is refused even when the text in it is short.
    if (length > kIpAddressMaxTextLength) {
        if (hook) hook(0, IpAddressDiagnostic{"Input string size exceeded", text, 0}, user);
        return false;
    }
    // Comes after the refusals, so those leave *out untouched. The zeros matter: the flags are
    // OR-ed in, EndOctet keeps the other byte of its group, and plain IPv4 leaves six groups
    // unwritten.
    std::memset(out, 0, sizeof(*out));
    return Parser(text, strnlen(text, length), out, hook, user).Run();
}

bool IpAddressParse(const char* text, std::size_t length, IpAddress* out) {
    return IpAddressParseWithHook(text, length, out, IgnoreDiagnostic, nullptr);
}

std::size_t IpAddressFormat(const IpAddress* address, char* buffer, std::size_t size) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    if (address == nullptr || buffer == nullptr || size < 4) return 0;
    const uint16_t* g = address->groups;
    const bool has_port = (address->flags & kIpAddressHasPort) != 0;

    if (address->flags & kIpAddressPlainIpv4) {
        char text[32];
        int n = has_port ? std::snprintf(text, sizeof(text), "%d.%d.%d.%d:%d", g[0] >> 8, g[0] & 0xff,
                                         g[1] >> 8, g[1] & 0xff, static_cast<int>(address->port))
                         : std::snprintf(text, sizeof(text), "%d.%d.%d.%d", g[0] >> 8, g[0] & 0xff, g[1] >> 8,
                                         g[1] & 0xff);
        std::size_t length = n < 0 ? 0 : static_cast<std::size_t>(n);
        if (length > size - 1) length = size - 1;
        std::memcpy(buffer, text, length);
        buffer[length] = '\0';
        return length;
    }

    // The longest run of zero groups is shortened to "::" (the first of equal runs; never a lone
    // zero group).
    std::size_t run_start = 8, run_length = 0;
    for (std::size_t i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > run_length) {
            run_start = i;
            run_length = j - i;
        }
        i = j;
    }
    // 8 stands for no run: the printing loop stops before that index, so the comparison there
    // cannot match.
    if (run_length < 2) run_start = 8;

    // At most 51 characters: "[" eight groups of four hex digits and seven colons "/128]:65535".
    char text[64];
    std::size_t n = 0;
    auto put = [&](const char* piece) {
        while (*piece != '\0') text[n++] = *piece++;
    };
    char piece[22];
    // Brackets appear only together with a port, whose colon would otherwise read as one more
    // group separator.
    if (has_port) put("[");
    for (std::size_t i = 0; i < 8;) {
        if (i == run_start) {
            // A group printed before the run has already added its own colon, so one more
            // completes the "::". A run at index 0 has no group before it and brings both.
            put(i == 0 ? "::" : ":");
            i += run_length;
            continue;
        }
        if (i == 6 && (address->flags & kIpAddressEmbeddedIpv4)) {
            std::snprintf(piece, sizeof(piece), "%d.%d.%d.%d", g[6] >> 8, g[6] & 0xff, g[7] >> 8,
                          g[7] & 0xff);
            put(piece);
            break;
        }
        // The group in lower-case hexadecimal without leading zeros.
        static constexpr char kHex[] = "0123456789abcdef";
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (g[i] >> shift) & 0xF;
            // Zeros are skipped until a digit has been printed, but the last digit is printed
            // regardless: 0x00a0 gives "a0" and 0 gives "0".
            if (digit != 0 || started || shift == 0) {
                text[n++] = kHex[digit];
                started = true;
            }
        }
        if (i != 7) text[n++] = ':';
        ++i;
    }
    // Printed before the closing bracket, the place where the parser accepts a mask when a port
    // follows.
    if (address->flags & kIpAddressHasMask) {
        std::snprintf(piece, sizeof(piece), "/%u", address->mask);
        put(piece);
    }
    if (has_port) {
        std::snprintf(piece, sizeof(piece), "]:%hu", address->port);
        put(piece);
    }
    // The text must be shorter than size - 1 characters.
    if (n + 1 >= size) return 0;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return n;
}

std::string IpAddressToText(const IpAddress& address) {
    char buffer[kIpAddressMaxTextLength];
    const std::size_t n = IpAddressFormat(&address, buffer, sizeof(buffer));
    return n == 0 ? std::string() : std::string(buffer, strnlen(buffer, sizeof(buffer)));
}

}  // namespace hyv
