/*
 * Checks the parser and printer for IPv4 and IPv6 text, first with tables of fixed cases and then
 * against the C library on random addresses. A hook passed to the parser collects the diagnostic
 * code and message, so a rejected text must fail for the expected reason. Parsed flags drive the
 * printer, which uses them to choose dotted, bracketed, port and mask forms. The random tests go
 * both ways: the library's text is parsed, and the printed text is read back by the library.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/IpAddress.h"

namespace {

// Collects what the parser reports during one or more calls. The entries add up, so a test can
// also check how many diagnostics were given.
struct Diagnostics {
    std::vector<int32_t> codes;
    std::vector<std::string> messages;
    // A static member has no object of its own, so the caller passes its Diagnostics through the
    // user pointer and it is cast back here.
    static void Hook(int32_t code, const hyv::IpAddressDiagnostic& d, void* user) {
        auto* self = static_cast<Diagnostics*>(user);
        self->codes.push_back(code);
        self->messages.push_back(d.message);
    }
};

using Groups = std::array<uint16_t, 8>;

// Copies the plain array into a std::array, which can be compared with == and is printed by gtest
// when a check fails.
Groups GroupsOf(const hyv::IpAddress& a) {
    Groups g;
    std::copy(std::begin(a.groups), std::end(a.groups), g.begin());
    return g;
}

struct ParseCase {
    std::string text;
    bool ok;
    Groups groups;        // checked when ok
    uint32_t flags;       // checked when ok
    // A colon with nothing after it still sets the port flag and leaves 0 here, so the flag and
    // not the number tells whether a port was written.
    uint16_t port;        // checked when ok
    uint32_t mask;        // checked when ok
    // One code can cover several messages: 5 stands for both too few and too many octets. That is
    // why the message is compared as well.
    int32_t code;         // the diagnostic, checked when !ok
    const char* message;  // checked when !ok and not null
};

TEST(IpAddressParse, EdgeCases) {
    // The address has 39 characters (8 groups of 4 digits and 7 colons); 27 spaces bring it to 66,
    // the longest accepted input. One more space makes 67, which is refused for its length alone.
    const std::string sixty_six = "0000:0000:0000:0000:0000:0000:0000:0001" + std::string(27, ' ');
    // The last octet would be 1, but the text has 307 characters.
    const std::string hundreds_of_digits = "1.2.3." + std::string(300, '0') + "1";
    // With 46 characters this passes the length limit and is really scanned. Forty nines exceed
    // even 64 bits, so the range check must hold without the value wrapping around to something
    // small.
    const std::string long_octet = "1.2.3." + std::string(40, '9');
    const ParseCase cases[] = {
        // The worked examples.
        {"192.0.2.7", true, {0xc000, 0x0207}, 8, 0, 0, 0, nullptr},
        {"[2001:db8::1]:443", true, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 1, 443, 0, 0, nullptr},
        {"::ffff:192.0.2.7", true, {0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0207}, 4, 0, 0, 0, nullptr},
        {"fe80::1%4", true, {0xfe80, 0, 0, 0, 0, 0, 0, 1}, 0, 0, 0, 0, nullptr},
        {"fe80::1%eth0", false, {}, 0, 0, 0, 2, "Invalid input character"},
        {"::", true, {}, 0, 0, 0, 0, nullptr},
        {"1::", true, {1}, 0, 0, 0, 0, nullptr},
        // Lengths.
        {sixty_six, true, {0, 0, 0, 0, 0, 0, 0, 1}, 0, 0, 0, 0, nullptr},
        {sixty_six + " ", false, {}, 0, 0, 0, 0, "Input string size exceeded"},
        {"", false, {}, 0, 0, 0, 1, "Invalid input"},
        // IPv4.
        {"1.2.3", false, {}, 0, 0, 0, 5, "IPv4 compatible address was used but required 4 octets"},
        {"1.2.3.4.5", false, {}, 0, 0, 0, 5, "Only 4 8bit components are allowed in an IPv4 embedding"},
        {"1.2.3.256", false, {}, 0, 0, 0, 7, "IPv4 address components must be <= 255"},
        {"1.2.3.4:80", true, {0x0102, 0x0304}, 9, 80, 0, 0, nullptr},
        {"1.2.3.4:70000", false, {}, 0, 0, 0, 8, "Port must be between 0 and 65535"},
        {"1.2.3.4:", true, {0x0102, 0x0304}, 9, 0, 0, 0, nullptr},
        {hundreds_of_digits, false, {}, 0, 0, 0, 0, nullptr},  // too long, refused before scanning
        {long_octet, false, {}, 0, 0, 0, 7, "IPv4 address components must be <= 255"},
        {"1.2.3.a", false, {}, 0, 0, 0, 1, "Non-decimal in token input"},
        {"1..2.3", false, {}, 0, 0, 0, 1, "Invalid input"},
        // IPv6.
        {"1:2:3:4:5:6:7", false, {}, 0, 0, 0, 4, "Invalid component count"},
        {"1:2:3:4:5:6:7:8", true, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 0, 0, 0, nullptr},
        {"1:2:3:4:5:6:7:8:9", false, {}, 0, 0, 0, 4, "Only 8 16bit components are allowed"},
        {"1::2::3", false, {}, 0, 0, 0, 13, "Only one abbreviation of zeros is allowed"},
        {"::1/128", true, {0, 0, 0, 0, 0, 0, 0, 1}, 2, 0, 128, 0, nullptr},
        {"::1/129", false, {}, 0, 0, 0, 9, "CIDR mask must be between 0 and 128 bits"},
        {"10000::1", false, {}, 0, 0, 0, 6, "IPv6 address components must be <= 65535"},
        {"fffff::1", false, {}, 0, 0, 0, 6, "IPv6 address components must be <= 65535"},
        {"1000000000000000001::1", false, {}, 0, 0, 0, 6, "IPv6 address components must be <= 65535"},
        {"::1.2.3.4:5", false, {}, 0, 0, 0, 11, "IPv4 embedding only allowed in last 32 address bits"},
        {"1:2:3:4:5:6:7:1.2.3.4", false, {}, 0, 0, 0, 10, "IPv4 embedding requires 32 bits of address space"},
        {"::1.2.3", false, {}, 0, 0, 0, 5, "IPv4 address embedding was used but required 4 octets"},
        {"[[::1]", false, {}, 0, 0, 0, 12, "Only one set of balanced brackets are allowed"},
        {"1:[::1]", false, {}, 0, 0, 0, 12, "Invalid open bracket after address separator"},
        {"::1]:80", true, {0, 0, 0, 0, 0, 0, 0, 1}, 1, 80, 0, 0, nullptr},  // a "]" needs no "["
        {"[::1]:", true, {0, 0, 0, 0, 0, 0, 0, 1}, 1, 0, 0, 0, nullptr},
        {"[::1]:x", false, {}, 0, 0, 0, 2, "Invalid input character"},
        {"[::1]1", false, {}, 0, 0, 0, 1, "Invalid input"},
        {" ::1 ", true, {0, 0, 0, 0, 0, 0, 0, 1}, 0, 0, 0, 0, nullptr},
        {"1:2:3:4:5:6:1.2.3.4", true, {1, 2, 3, 4, 5, 6, 0x0102, 0x0304}, 4, 0, 0, 0, nullptr},
        {"[::ffff:1.2.3.4/96]:8080", true, {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, 7, 8080, 96, 0, nullptr},
        {"%1", false, {}, 0, 0, 0, 1, "Invalid input"},
        {"1.2.3.4%1", true, {0x0102, 0x0304}, 8, 0, 0, 0, nullptr},
        {"1.2.3.4/24", true, {0x0102, 0x0304}, 10, 0, 24, 0, nullptr},
        {"1g::", false, {}, 0, 0, 0, 2, "Invalid input character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        hyv::IpAddress a;
        Diagnostics d;
        const bool ok =
            hyv::IpAddressParseWithHook(c.text.c_str(), c.text.size(), &a, &Diagnostics::Hook, &d);
        // Stops at a wrong result because the checks below depend on it; after an unexpected
        // failure there are no parsed fields to compare.
        ASSERT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_TRUE(d.codes.empty());
            EXPECT_EQ(GroupsOf(a), c.groups);
            EXPECT_EQ(a.flags, c.flags);
            EXPECT_EQ(a.port, c.port);
            EXPECT_EQ(a.mask, c.mask);
            // The public entry point agrees.
            hyv::IpAddress b;
            EXPECT_TRUE(hyv::IpAddressParse(c.text.c_str(), c.text.size(), &b));
        } else {
            // A rejected text must yield exactly one diagnostic, so the parser has to stop at the
            // first fault. The assertion also protects the index below.
            ASSERT_EQ(d.codes.size(), 1u);
            EXPECT_EQ(d.codes[0], c.code);
            // A null message in the table means that only the code is compared.
            if (c.message) {
                EXPECT_EQ(d.messages[0], c.message);
            }
        }
    }
}

// At most `length` characters are read: the texts end right before a page that may not be read.
TEST(IpAddressParse, ReadsNothingPastTheLength) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    // Start of the second page, which is made unreadable below. Reading a single byte from here on
    // ends the process instead of passing unnoticed.
    char* guard = static_cast<char*>(map) + page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    const struct {
        std::string text;
        bool ok;
        int32_t code;
    } cases[] = {{"", false, 1}, {"1.2.3.4", true, 0}, {"::1", true, 0}, {"[::1]:80", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Places the last character directly before the guard page, with no terminator after it.
        // For the empty text the pointer is the guard page itself, so not even the first character
        // may be read.
        char* text = guard - c.text.size();
        std::memcpy(text, c.text.data(), c.text.size());
        hyv::IpAddress a;
        Diagnostics d;
        EXPECT_EQ(hyv::IpAddressParseWithHook(text, c.text.size(), &a, &Diagnostics::Hook, &d), c.ok);
        if (!c.ok) {
            EXPECT_EQ(d.codes, std::vector<int32_t>{c.code});
        }
        hyv::IpAddress b;
        EXPECT_EQ(hyv::IpAddressParse(text, c.text.size(), &b), c.ok);
    }
    munmap(map, 2 * page);
}

TEST(IpAddressParse, StopsAtNulAndRefusesNullArguments) {
    hyv::IpAddress a;
    // The length of 15 covers the NUL and "garbage" behind it. The parse succeeds only because it
    // ends at the NUL after seven characters.
    EXPECT_TRUE(hyv::IpAddressParse("1.2.3.4\0garbage", 15, &a));
    EXPECT_EQ(a.groups[1], 0x0304);
    // The string goes on, but a length of 5 leaves three octets, one too few.
    EXPECT_FALSE(hyv::IpAddressParse("1.2.3.4", 5, &a));  // "1.2.3" only
    Diagnostics d;
    EXPECT_FALSE(hyv::IpAddressParseWithHook(nullptr, 4, &a, &Diagnostics::Hook, &d));
    EXPECT_FALSE(hyv::IpAddressParseWithHook("::1", 3, nullptr, &Diagnostics::Hook, &d));
    // The null text and the null result each report code 1 to the same collector, hence two
    // entries.
    EXPECT_EQ(d.codes, (std::vector<int32_t>{1, 1}));
}

// Builds an address without the parser, so the printer is tested on its own. Groups left out of
// the list are zero, which lets plain IPv4 be written with two values.
hyv::IpAddress Make(Groups g, uint32_t flags = 0, uint16_t port = 0, uint32_t mask = 0) {
    hyv::IpAddress a{};
    std::copy(g.begin(), g.end(), a.groups);
    a.flags = flags;
    a.port = port;
    a.mask = mask;
    return a;
}

TEST(IpAddressFormat, Forms) {
    EXPECT_EQ(hyv::IpAddressToText(Make({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})), "2001:db8::1");
    EXPECT_EQ(hyv::IpAddressToText(Make({})), "::");
    EXPECT_EQ(hyv::IpAddressToText(Make({1})), "1::");
    EXPECT_EQ(hyv::IpAddressToText(Make({1, 0, 1, 1, 1, 1, 1, 1})), "1:0:1:1:1:1:1:1");  // a lone zero stays
    EXPECT_EQ(hyv::IpAddressToText(Make({1, 0, 0, 1, 0, 0, 1, 1})), "1::1:0:0:1:1");  // the first equal run
    EXPECT_EQ(hyv::IpAddressToText(Make({1, 0, 0, 1, 0, 0, 0, 1})), "1:0:0:1::1");    // the longest run
    EXPECT_EQ(hyv::IpAddressToText(Make({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0207}, 4)), "::ffff:192.0.2.7");
    EXPECT_EQ(hyv::IpAddressToText(Make({0xc000, 0x0207}, 8)), "192.0.2.7");
    EXPECT_EQ(hyv::IpAddressToText(Make({0xc000, 0x0207}, 9, 443)), "192.0.2.7:443");
    EXPECT_EQ(hyv::IpAddressToText(Make({0, 0, 0, 0, 0, 0, 0, 1}, 1, 443)), "[::1]:443");
    // Flags 3 are 1 + 2, port and mask together. The mask goes inside the brackets and the port
    // after them; with the mask alone, as in the next case, no brackets are printed.
    EXPECT_EQ(hyv::IpAddressToText(Make({0, 0, 0, 0, 0, 0, 0, 1}, 3, 443, 64)), "[::1/64]:443");
    EXPECT_EQ(hyv::IpAddressToText(Make({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 2, 0, 10)), "fe80::1/10");
    const Groups all_ones = {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff};
    // Full groups, a three-digit mask and a five-digit port make 39 + 4 + 6 characters plus two
    // brackets, 51 in all.
    EXPECT_EQ(hyv::IpAddressToText(Make(all_ones, 3, 65535, 128)),
              "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128]:65535");
}

TEST(IpAddressFormat, BufferLimits) {
    char buffer[64];
    const hyv::IpAddress v6 = Make({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});  // 11 characters
    // A size of 13 allows fewer than 12 characters, and the 11 of this address fit. The return
    // value leaves out the terminator.
    EXPECT_EQ(hyv::IpAddressFormat(&v6, buffer, 13), 11u);
    EXPECT_STREQ(buffer, "2001:db8::1");
    // IPv6 text must be shorter than size - 1: exactly size - 1 characters do not fit.
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(hyv::IpAddressFormat(&v6, buffer, 12), 0u);
    EXPECT_STREQ(buffer, "");
    // Plain IPv4 is cut to fit instead.
    const hyv::IpAddress v4 = Make({0xc000, 0x0207}, 9, 443);
    EXPECT_EQ(hyv::IpAddressFormat(&v4, buffer, 8), 7u);
    EXPECT_STREQ(buffer, "192.0.2");
    // Filled with 'x' again so that the check below proves the terminator was written by this
    // call.
    std::memset(buffer, 'x', sizeof(buffer));
    // So small a buffer gets an empty string and a result of 0, not the two characters that would
    // fit.
    EXPECT_EQ(hyv::IpAddressFormat(&v4, buffer, 3), 0u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(hyv::IpAddressFormat(nullptr, buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(hyv::IpAddressFormat(&v4, nullptr, sizeof(buffer)), 0u);
}

// Addresses with runs of zero groups of every length, so that the shortening is exercised.
Groups RandomGroups(std::mt19937_64& rng) {
    Groups g;
    for (auto& x : g) {
        // Half of the groups are zero, which makes runs frequent. A quarter are below 16 and print
        // as one digit, and the rest take any 16-bit value.
        switch (rng() % 4) {
            case 0:
            case 1:
                x = 0;
                break;
            case 2:
                x = static_cast<uint16_t>(rng() % 16);
                break;
            default:
                x = static_cast<uint16_t>(rng());
        }
    }
    return g;
}

// glibc prints these two families in dotted form, which this printer does only when the parse saw a
// dotted tail; they are compared through the parse only.
bool GlibcPrintsDotted(const Groups& g) {
    const bool first_five_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
    if (!first_five_zero) return false;
    if (g[5] == 0xffff) return true;
    // Groups that make up "::" or "::1" are not counted as dotted and stay in the text comparison.
    // A true result only skips that comparison; reading the text back with inet_pton is still
    // checked.
    return g[5] == 0 && (g[6] != 0 || g[7] > 1);
}

TEST(IpAddressDifferential, Ipv6AgainstInetPtonAndNtop) {
    // The fixed seed gives the same addresses on each run, so a failure can be repeated.
    std::mt19937_64 rng(20261221);
    for (int i = 0; i < 20000; ++i) {
        const Groups g = RandomGroups(rng);
        in6_addr bin{};
        for (int k = 0; k < 8; ++k) {
            // in6_addr stores bytes in network order, so the high byte goes first whatever the
            // machine's own order: 0x2001 becomes 0x20, 0x01.
            bin.s6_addr[2 * k] = static_cast<uint8_t>(g[k] >> 8);
            bin.s6_addr[2 * k + 1] = static_cast<uint8_t>(g[k]);
        }
        char glibc[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, &bin, glibc, sizeof(glibc)), nullptr);

        hyv::IpAddress parsed;
        ASSERT_TRUE(hyv::IpAddressParse(glibc, std::strlen(glibc), &parsed)) << glibc;
        ASSERT_EQ(GroupsOf(parsed), g) << glibc;

        const std::string ours = hyv::IpAddressToText(Make(g));
        if (!GlibcPrintsDotted(g)) {
            ASSERT_EQ(ours, glibc);
        }
        // Reads our text back through the library and compares all 16 bytes. This also covers the
        // addresses whose text was not compared above.
        in6_addr back{};
        ASSERT_EQ(inet_pton(AF_INET6, ours.c_str(), &back), 1) << ours;
        ASSERT_EQ(std::memcmp(&back, &bin, sizeof(bin)), 0) << ours;

        // The bracketed form with a port round-trips too.
        const std::string with_port = hyv::IpAddressToText(Make(g, 1, static_cast<uint16_t>(i)));
        // The loop counter serves as the port, from 0 to 19999, so the port is printed even when
        // it is 0. The text inside the brackets must equal the form without a port.
        ASSERT_EQ(with_port, "[" + ours + "]:" + std::to_string(static_cast<uint16_t>(i)));
        ASSERT_TRUE(hyv::IpAddressParse(with_port.c_str(), with_port.size(), &parsed));
        ASSERT_EQ(GroupsOf(parsed), g);
        ASSERT_EQ(parsed.port, static_cast<uint16_t>(i));
    }
}

TEST(IpAddressDifferential, Ipv4AgainstInetPtonAndNtop) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        uint32_t v = static_cast<uint32_t>(rng());
        // In every fifth address the mask clears the second and fourth octets, so single zeros
        // appear in the middle and at the end far more often than by chance.
        if (i % 5 == 0) v &= 0xff00ff00u;  // zero octets
        // v is in host order, while in_addr expects network order. Without htonl the octets would
        // come out reversed on a little-endian machine.
        in_addr bin{htonl(v)};
        char glibc[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, &bin, glibc, sizeof(glibc)), nullptr);

        hyv::IpAddress parsed;
        ASSERT_TRUE(hyv::IpAddressParse(glibc, std::strlen(glibc), &parsed)) << glibc;
        ASSERT_EQ(parsed.flags, 8u);
        // The upper 16 bits are the first two octets: 0xc0000207 splits into 0xc000 here and
        // 0x0207 in the next group.
        ASSERT_EQ(parsed.groups[0], v >> 16);
        ASSERT_EQ(parsed.groups[1], v & 0xffff);
        // Prints the parsed value directly; the flag 8 set by the parser is what selects the
        // dotted form.
        ASSERT_EQ(hyv::IpAddressToText(parsed), glibc);

        // Embedded in IPv6 text, as both glibc and this parser read it.
        const std::string mapped = std::string("::ffff:") + glibc;
        in6_addr bin6{};
        ASSERT_EQ(inet_pton(AF_INET6, mapped.c_str(), &bin6), 1);
        ASSERT_TRUE(hyv::IpAddressParse(mapped.c_str(), mapped.size(), &parsed));
        ASSERT_EQ(parsed.flags, 4u);
        // Joins each pair of library bytes into one group, high byte first, so all eight groups
        // are compared and not just the dotted tail.
        for (int k = 0; k < 8; ++k)
            ASSERT_EQ(parsed.groups[k], (bin6.s6_addr[2 * k] << 8) | bin6.s6_addr[2 * k + 1]);
        char glibc6[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, &bin6, glibc6, sizeof(glibc6)), nullptr);
        // Flag 4 from the parse makes the printer write a dotted tail, and glibc does the same for
        // the ::ffff: prefix, so here the two texts can be compared directly.
        ASSERT_EQ(hyv::IpAddressToText(parsed), glibc6);
    }
}

}  // namespace
