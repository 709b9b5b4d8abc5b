// Certificates in plain form and trust texts.
#include "cssl/Certificates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tls/TlsTestSupport.h"

namespace {

using tlstest::Pki;

// Loads a PEM file from the test PKI and converts it. The checks are EXPECT because ASSERT cannot
// be used in a function that returns a value; after a failed conversion the caller gets whatever
// `info` holds.
cssl::CertificateInfo Info(const std::string& file) {
    cssl::LogHandler log(0);
    std::string pem = Pki::Get().Read(file);
    cssl::CertificateCloser c(cssl::ConvertStringCertificateToContext(&log, pem));
    EXPECT_TRUE(c) << file;
    cssl::CertificateInfo info;
    EXPECT_TRUE(cssl::ConvertCertificateForOurs(&log, c.Get(), &info));
    return info;
}

TEST(CertificateInfo, Fields) {
    cssl::CertificateInfo leaf = Info("ip.pem");
    EXPECT_EQ(leaf.commonName, "127.0.0.1");
    EXPECT_NE(leaf.subject.find("CN=127.0.0.1"), std::string::npos);
    EXPECT_NE(leaf.issuer.find("CN=KST Test Intermediate"), std::string::npos);
    EXPECT_FALSE(leaf.publicKey.empty());
    ASSERT_TRUE(leaf.subjectAltNames);
    EXPECT_EQ(leaf.subjectAltNames->dnsNames, std::vector<std::string>{"localhost"});
    EXPECT_EQ(leaf.subjectAltNames->ipAddresses, std::vector<std::string>{"127.0.0.1"});
    cssl::CertificateInfo inter = Info("intermediate.pem");
    // The leaf names its issuer's key, so its authority key identifier has to equal the
    // intermediate's subject key identifier.
    EXPECT_EQ(leaf.authorityKeyIdentifier, inter.subjectKeyIdentifier);
    EXPECT_FALSE(inter.subjectAltNames);

    cssl::CertificateInfo v6 = Info("ipv6.pem");
    ASSERT_TRUE(v6.subjectAltNames);
    EXPECT_EQ(v6.subjectAltNames->ipAddresses, std::vector<std::string>{"::1"});
    cssl::CertificateInfo empty = Info("emptysan.pem");
    ASSERT_TRUE(empty.subjectAltNames);  // present, with no entries
    EXPECT_TRUE(empty.subjectAltNames->dnsNames.empty());
}

TEST(CertificateInfo, DnsNameWithNulIsSkipped) {
    // Static storage lets the lambda below use the vector without a capture, which keeps it
    // convertible to a plain function pointer.
    static std::vector<std::string> lines;
    cssl::SetLogWriterForTesting([](const char* l, size_t n) { lines.emplace_back(l, n); });
    cssl::LogHandler log(1);
    std::string pem = Pki::Get().Read("nulsan.pem");
    cssl::CertificateCloser c(cssl::ConvertStringCertificateToContext(&log, pem));
    auto names = cssl::ReadSubjectNameAlternatives(&log, c.Get());
    // Restored before the ASSERT lines, since a failing ASSERT returns from the test at once and
    // would leave the writer installed for later tests.
    cssl::SetLogWriterForTesting(nullptr);
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->dnsNames.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "[cross_ssl/1] [:0]: ReadSubjectNameAlternatives: Failed conversion from multibyte string.\n");
}

TEST(TrustText, BlocksAndDamage) {
    cssl::LogHandler log(0);
    std::string root = Pki::Get().Read("root.pem");
    std::string inter = Pki::Get().Read("intermediate.pem");
    EXPECT_EQ(cssl::ConvertTrustCertificates((root + inter).c_str(), &log).size(), 2u);
    EXPECT_EQ(cssl::ConvertTrustCertificates(("junk before\n" + root).c_str(), &log).size(), 1u);
    std::string damaged = inter;
    // One character in the middle of the second certificate is overwritten. The first block is
    // still intact, yet the result must be empty: one unreadable block discards the whole trust
    // text instead of shortening the list.
    damaged[damaged.size() / 2] = '!';
    EXPECT_TRUE(cssl::ConvertTrustCertificates((root + damaged).c_str(), &log).empty());
    EXPECT_TRUE(cssl::ConvertTrustCertificates("", &log).empty());
    EXPECT_TRUE(cssl::ConvertTrustCertificates(nullptr, &log).empty());
}

TEST(TimeConversion, SecondsTowardZeroToFileTime) {
    // FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 seconds lie between that and
    // 1970. Time zero therefore gives 116444736000000000 ticks.
    EXPECT_EQ(cssl::ToFileTime(vnSystemTime(0)).ticks, 11644473600ULL * 10000000ULL);
    // 1999999999 ns is one nanosecond short of two seconds. The fraction is dropped before the
    // conversion, so exactly one second, or 10000000 ticks, is added.
    EXPECT_EQ(cssl::ToFileTime(vnSystemTime(1999999999)).ticks, (11644473600ULL + 1) * 10000000ULL);
}

}  // namespace
