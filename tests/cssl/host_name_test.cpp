// The engine's host-name rules: the pattern match, the subject-alternative-name check with IP
// addresses compared as 128-bit values, and the common-name fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cssl/Certificates.h"

namespace {

using namespace std::string_literals;

struct PatternCase {
    std::string pattern, host;
    bool match;
};

TEST(MatchHostNamePattern, Table) {
    const PatternCase cases[] = {
        {"*.b.c", "a.b.c", true},
        {"*.b.c", "A.B.C", true},
        {"*.B.C", "a.b.c", true},
        {"*.b.c", "b.c", false},
        {"*.b.c", "x.a.b.c", false},
        {"*.b.c", ".b.c", false},  // the '*' stands for at least one character
        {"h*.b.c", "host.b.c", true},
        {"h*.b.c", "h.b.c", false},
        {"h*.b.c", "xost.b.c", false},
        {"*.c", "a.c", false},
        {"*.c", "c", false},
        {"a.*.c", "a.b.c", false},
        {"localhost", "localhost", true},
        {"localhost", "LocalHost", true},
        {"localhost", "localhost.", false},
        {"localhost", "xlocalhost", false},
        {"xlocalhost", "localhost", false},
        {"a.b.c", "*.b.c", false},  // a '*' in the host never matches
        {"*.b.c", "*a.b.c", false},    // not even where the pattern's '*' stands
        {"*.b.c", "a*.b.c", false},
        {"*.b.c", "*.b.c", false},
        {"h*.b.c", "h*x.b.c", false},
        {"", "a", false},
        {"a", "", false},
        {"", "", false},
        {"localhost\0.evil"s, "localhost\0.evil"s, false},  // a name with a NUL inside is no name
        {"localhost", "localhost\0.evil"s, false},
    };
    for (const PatternCase& c : cases)
        EXPECT_EQ(cssl::MatchHostNamePattern(c.pattern, c.host), c.match) << c.pattern << " vs " << c.host;
}

struct SanCase {
    std::vector<std::string> dns, ip;
    std::string host;
    bool match;
};

TEST(MatchSubjectAltNames, Table) {
    const SanCase cases[] = {
        {{"localhost"}, {}, "localhost", true},
        {{"other.test", "*.t.test"}, {}, "a.t.test", true},
        {{}, {"192.0.2.7"}, "192.0.2.7", true},
        {{}, {"::c000:207"}, "192.0.2.7", true},  // the same 128-bit value
        {{}, {"::ffff:192.0.2.7"}, "192.0.2.7", false},
        {{}, {"2001:db8::1"}, "[2001:db8::1]:443", true},
        {{}, {"2001:db8::1"}, "2001:db8:0:0:0:0:0:1", true},
        {{}, {"2001:db8::2"}, "2001:db8::1", false},
        {{}, {"not an address", ""}, "192.0.2.7", false},
        // An address is matched by address entries only, never by DNS names or wildcards.
        {{"127.0.0.1"}, {}, "127.0.0.1", false},
        {{"*.0.0.1"}, {}, "10.0.0.1", false},
        {{"*.0.0.1"}, {"10.0.0.1"}, "10.0.0.1", true},
        {{}, {"127.0.0.1"}, "localhost", false},
        {{}, {}, "localhost", false},
        {{"localhost"}, {}, "", false},
    };
    cssl::LogHandler log(0);
    for (const SanCase& c : cases) {
        cssl::SubjectAltNames names{c.dns, c.ip};
        EXPECT_EQ(cssl::MatchSubjectAltNames(&log, 1, names, c.host), c.match) << c.host;
    }
}

TEST(CheckHostName, AltNamesDecideWhenPresentElseCommonName) {
    cssl::LogHandler log(0);
    cssl::CertificateInfo leaf;
    leaf.commonName = "localhost";
    std::vector<cssl::CertificateInfo> chain(1, leaf);
    EXPECT_TRUE(cssl::CheckHostName(&log, 1, chain, "localhost"));
    EXPECT_FALSE(cssl::CheckHostName(&log, 1, chain, "other"));
    // An address host is never matched by a common name.
    chain[0].commonName = "127.0.0.1";
    EXPECT_FALSE(cssl::CheckHostName(&log, 1, chain, "127.0.0.1"));
    // An extension without entries fails even when the common name equals the host.
    chain[0].commonName = "localhost";
    chain[0].subjectAltNames = std::make_unique<cssl::SubjectAltNames>();
    EXPECT_FALSE(cssl::CheckHostName(&log, 1, chain, "localhost"));
    chain[0].commonName.clear();
    chain[0].subjectAltNames.reset();
    EXPECT_FALSE(cssl::CheckHostName(&log, 1, chain, "localhost"));
    EXPECT_FALSE(cssl::CheckHostName(&log, 1, {}, "localhost"));
}

// The lines the engine's log writes while `work` runs with a level-2 handler.
template <typename Work>
std::vector<std::string> LoggedLines(Work work) {
    static std::vector<std::string> lines;
    lines.clear();
    cssl::SetLogWriterForTesting([](const char* l, size_t n) { lines.emplace_back(l, n); });
    cssl::LogHandler log(2);
    work(log);
    cssl::SetLogWriterForTesting(nullptr);
    return lines;
}

TEST(CheckHostName, MismatchMessagesAtLevelTwo) {
    const std::vector<std::string> lines = LoggedLines([](const cssl::LogHandler& log) {
        cssl::CertificateInfo leaf;
        leaf.commonName = "server.test";
        std::vector<cssl::CertificateInfo> chain(1, leaf);
        cssl::CheckHostName(&log, 7, chain, "localhost");
        chain[0].subjectAltNames = std::make_unique<cssl::SubjectAltNames>();
        cssl::CheckHostName(&log, 7, chain, "localhost");
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[cross_ssl/2] [:0]: [sslfilter_id=7]Could not validate common name. "
              "common_name=server.test,host_name=localhost\n");
    EXPECT_EQ(
        lines[1],
        "[cross_ssl/2] [:0]: [sslfilter_id=7]Count not match the host name 'localhost' with any SANs\n");
}

// A common name with control characters cannot end the message's line and forge another.
TEST(CheckHostName, CommonNameIsLoggedWithControlCharactersEscaped) {
    const std::vector<std::string> lines = LoggedLines([](const cssl::LogHandler& log) {
        cssl::CertificateInfo leaf;
        leaf.commonName = "evil\n[cross_ssl/1] forged\r\x1b[2J\x7f%s.test";
        std::vector<cssl::CertificateInfo> chain(1, leaf);
        EXPECT_FALSE(cssl::CheckHostName(&log, 7, chain, "localhost"));
    });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "[cross_ssl/2] [:0]: [sslfilter_id=7]Could not validate common name. "
              "common_name=evil\\x0A[cross_ssl/1] forged\\x0D\\x1B[2J\\x7F%s.test,host_name=localhost\n");
}

}  // namespace
