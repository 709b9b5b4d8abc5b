// The SDK's TLS filter against TLS servers nobody here wrote (Python's ssl module and
// openssl s_server) on loopback, with the certificate fixtures made at test time.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FilterDriver.h"
#include "base/Status.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/SSLModule.h"

namespace {

using tlstest::FilterDriver;
using tlstest::OpensslServer;
using tlstest::Pki;
using tlstest::PythonTlsServer;
using tlstest::Socket;

// gtest runs the two static functions once for each suite built on this fixture. Here that means
// once for the plain PeersTest cases and once for CertificateTable, so the module must bear being
// initialised again after a shutdown and a deleted registry.
class PeersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Pki::Get();  // trust the test root before the first chain is built
        ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    }
    static void TearDownTestSuite() {
        hyv::ssl::Module::Shutdown();
        hyv::ssl::Module::DeleteRegistry();
    }
    // Makes a filter that checks the server's certificate against host. The factory hands out the
    // base type, but the tests call VerifyCertificateChain and GetPeerCertificates, hence the
    // cast. The cast is unchecked and holds as long as the factory builds an SSLFilter.
    std::unique_ptr<hyv::ssl::SSLFilter> MakeFilter(const std::string& host) {
        std::unique_ptr<hyv::ssl::Filter> f = hyv::ssl::GetFilterFactory().Create(host);
        // An ASSERT does not compile in a function that returns a value. With EXPECT an invalid
        // filter marks the test as failed but is still returned.
        EXPECT_TRUE(f->IsValid());
        return std::unique_ptr<hyv::ssl::SSLFilter>(static_cast<hyv::ssl::SSLFilter*>(f.release()));
    }
};

// One row of the table: the fixture chain the server presents, the name the filter is told to
// expect, and the two results. Rows that expect a failed handshake put 0 in verify, which is not
// read then.
struct CertificateCase {
    const char* leaf;
    const char* host;
    int handshake;    // HandshakeStep's final result
    uint32_t verify;  // VerifyCertificateChain after a finished handshake
};

class CertificateTable : public PeersTest, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(CertificateTable, HandshakeAndVerification) {
    const CertificateCase& c = GetParam();
    PythonTlsServer server(c.leaf);
    ASSERT_GT(server.port, 0);
    Socket socket(server.port);
    ASSERT_TRUE(socket.ok());
    auto filter = MakeFilter(c.host);
    FilterDriver driver(*filter, socket);
    EXPECT_EQ(driver.Handshake(), c.handshake);
    // This tests the expected result, not the one obtained. A row that should finish but does not
    // therefore fails at the checks below as well as at the handshake.
    if (c.handshake == hyv::ssl::kHandshakeDone) {
        EXPECT_EQ(filter->VerifyCertificateChain(), c.verify);
        // The server's own report of the session. It shows that TLS 1.2 was agreed and that no
        // server name came with the hello, so the host serves for the client's check without being
        // sent.
        EXPECT_EQ(server.process.ReadLine(), "handshake version=TLSv1.2 sni=None");
    }
}

constexpr int kDone = hyv::ssl::kHandshakeDone;
constexpr int kFailed = hyv::ssl::kHandshakeFailed;
constexpr uint32_t kOk = hyv::ERROR_OK;
// One code stands for every chain fault in the table, from an expired leaf to a missing
// intermediate, so a row proves the refusal but not its cause.
constexpr uint32_t kChain = hyv::ERROR_NETWORK_MODULE_SSL_CERT_CHAIN_VALIDATION_FAILED;

// The accepted rows show that letter case, brackets and a port do not count in the name
// comparison. The wildcard leaf passes for a.t.test but not for a.b.t.test, with one label more,
// or t.test, with one fewer: the star covers exactly one label. The last row shows that an empty
// host fails instead of switching the name check off.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, CertificateTable,
    ::testing::Values(
        CertificateCase{"localhost", "localhost", kDone, kOk},
        CertificateCase{"localhost", "LOCALHOST", kDone, kOk}, CertificateCase{"ip", "127.0.0.1", kDone, kOk},
        CertificateCase{"ip", "localhost", kDone, kOk}, CertificateCase{"ipv6", "::1", kDone, kOk},
        CertificateCase{"ipv6", "[::1]:443", kDone, kOk}, CertificateCase{"rsa", "localhost", kDone, kOk},
        CertificateCase{"cnonly", "localhost", kDone, kOk},
        CertificateCase{"wildcard", "a.t.test", kDone, kOk},
        // The chain is judged after the handshake: it finishes, and the check gives 1023.
        CertificateCase{"expired", "localhost", kDone, kChain},
        CertificateCase{"notyet", "localhost", kDone, kChain},
        CertificateCase{"foreign", "localhost", kDone, kChain},
        CertificateCase{"selfsigned", "localhost", kDone, kChain},
        CertificateCase{"nointermediate", "localhost", kDone, kChain},
        CertificateCase{"notca", "localhost", kDone, kChain},
        CertificateCase{"clientauth", "localhost", kDone, kChain},
        // A name that does not match fails the handshake itself.
        CertificateCase{"wronghost", "localhost", kFailed, 0},
        CertificateCase{"sanmismatch", "localhost", kFailed, 0},
        CertificateCase{"emptysan", "localhost", kFailed, 0},
        CertificateCase{"emptycn", "localhost", kFailed, 0},
        CertificateCase{"nulsan", "localhost", kFailed, 0},
        CertificateCase{"nulcn", "localhost", kFailed, 0},
        CertificateCase{"wildcard", "a.b.t.test", kFailed, 0},
        CertificateCase{"wildcard", "t.test", kFailed, 0},
        CertificateCase{"localhost", "127.0.0.1", kFailed, 0},
        CertificateCase{"ipindns", "127.0.0.1", kFailed, 0}, CertificateCase{"localhost", "", kFailed, 0}),
    [](const ::testing::TestParamInfo<CertificateCase>& info) {
        // gtest takes only letters, digits and underscores in these names. The row with leaf ipv6
        // and host [::1]:443 has index 5 and becomes ipv6____1__443_5. The index keeps names apart
        // when two rows come out the same after the replacement.
        std::string name = std::string(info.param.leaf) + "_" + info.param.host;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name + "_" + std::to_string(info.index);
    });

TEST_F(PeersTest, EchoAndPeerCertificates) {
    PythonTlsServer server("localhost");
    Socket socket(server.port);
    auto filter = MakeFilter("localhost");
    FilterDriver driver(*filter, socket);
    ASSERT_EQ(driver.Handshake(), kDone);
    ASSERT_EQ(filter->VerifyCertificateChain(), kOk);
    std::vector<hyv::ssl::PeerCertificate> chain;
    filter->GetPeerCertificates(&chain);
    ASSERT_EQ(chain.size(), 2u);  // the leaf and the intermediate, as sent
    EXPECT_EQ(chain[0].commonName, "localhost");
    EXPECT_EQ(chain[0].dnsNames, std::vector<std::string>{"localhost"});
    EXPECT_NE(chain[0].subject.find("CN=localhost"), std::string::npos);
    EXPECT_NE(chain[0].issuer.find("CN=KST Test Intermediate"), std::string::npos);
    EXPECT_EQ(chain[1].commonName, "KST Test Intermediate");
    EXPECT_TRUE(chain[1].dnsNames.empty());

    std::string big(100000, 'x');
    // At 100000 bytes the text needs at least seven TLS records, as one holds 16384 bytes of
    // plaintext at most. The alphabet does not divide that size (16384 = 630 * 26 + 4), so a lost
    // or misplaced full record shifts the letters and breaks the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(driver.Send(big));
    EXPECT_EQ(driver.Receive(big.size()), big);
}

// A walk that follows issuer names through this chain goes round without meeting a root. The check
// has to stop by itself and report a chain failure; without an end to the walk this test would
// hang.
TEST_F(PeersTest, IssuersNamingEachOtherEndTheChainWalk) {
    PythonTlsServer server("cycle");
    Socket socket(server.port);
    auto filter = MakeFilter("localhost");
    FilterDriver driver(*filter, socket);
    ASSERT_EQ(driver.Handshake(), kDone);
    EXPECT_EQ(filter->VerifyCertificateChain(), kChain);
    std::vector<hyv::ssl::PeerCertificate> chain;
    filter->GetPeerCertificates(&chain);
    // The certificates are listed as received, the leaf first, even though the chain was refused.
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[1].commonName, "KST Cycle A");
    EXPECT_EQ(chain[2].commonName, "KST Cycle B");
}

TEST_F(PeersTest, OneBytePiecesThroughHandshakeAndData) {
    PythonTlsServer server("localhost");
    Socket socket(server.port);
    auto filter = MakeFilter("localhost");
    // Each record header and body now arrives split at every possible place, so the filter has to
    // keep an incomplete record from one call to the next, during the handshake as well as after
    // it.
    FilterDriver driver(*filter, socket, /*oneBytePieces=*/true);
    ASSERT_EQ(driver.Handshake(), kDone);
    ASSERT_TRUE(driver.Send("hello over one-byte pieces"));
    EXPECT_EQ(driver.Receive(26), "hello over one-byte pieces");
}

TEST_F(PeersTest, ManyRecordsInOneRead) {
    PythonTlsServer server("localhost");
    Socket socket(server.port);
    auto filter = MakeFilter("localhost");
    FilterDriver driver(*filter, socket);
    ASSERT_EQ(driver.Handshake(), kDone);
    ASSERT_TRUE(driver.Send("CMD RECORDS 3000 7\n"));
    // The command's two numbers multiply to the total: 3000 * 7 = 21000 bytes. Records that arrive
    // together with an earlier one must be kept and decrypted in turn, or the text comes out
    // short.
    std::string text = driver.Receive(21000);
    EXPECT_EQ(text, std::string(21000, 'r'));
}

TEST_F(PeersTest, NothingYetReadsAsNotReady) {
    PythonTlsServer server("localhost");
    Socket socket(server.port);
    auto filter = MakeFilter("localhost");
    FilterDriver driver(*filter, socket);
    ASSERT_EQ(driver.Handshake(), kDone);
    uint8_t buffer[64];
    // 99 is a marker: the check for 0 below passes only if ReadPlaintext writes the count even
    // when it has nothing to give. The status differs from the one for an ended session, so a
    // caller can tell "try later" from "finished".
    size_t n = 99;
    EXPECT_EQ(filter->ReadPlaintext(buffer, sizeof buffer, &n), hyv::ERROR_NETWORK_MODULE_NOT_READY_TO_READ);
    EXPECT_EQ(n, 0u);
}

TEST_F(PeersTest, ServerCloseNotifyEndsReading) {
    PythonTlsServer server("localhost");
    Socket socket(server.port);
    auto filter = MakeFilter("localhost");
    FilterDriver driver(*filter, socket);
    ASSERT_EQ(driver.Handshake(), kDone);
    ASSERT_TRUE(driver.Send("CMD CLOSE\n"));
    // Asks for a byte that does not come, so that the driver keeps reading until the filter
    // reports the end of the session. Writing is refused from then on too.
    std::string text = driver.Receive(1);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(driver.lastStatus, hyv::ERROR_INTERNAL);
    EXPECT_FALSE(driver.peerClosed);  // ended by the close_notify, not by TCP
    size_t n = 0;
    EXPECT_EQ(filter->WritePlaintext(reinterpret_cast<const uint8_t*>("x"), 1, &n), hyv::ERROR_INTERNAL);
}

TEST_F(PeersTest, ServerAskingForClientCertificateFailsTheHandshake) {
    PythonTlsServer server("localhost", {"--request-client-cert", Pki::Get().Path("root.pem")});
    Socket socket(server.port);
    auto filter = MakeFilter("localhost");
    FilterDriver driver(*filter, socket);
    // The server's certificate is a good one here, so it is the request for a client certificate
    // that ends the handshake; the filter does not carry on without one.
    EXPECT_EQ(driver.Handshake(), kFailed);
}

TEST_F(PeersTest, OpensslServerDefaultNegotiatesTls12WithoutServerName) {
    OpensslServer server("localhost", {"-rev"});
    ASSERT_GT(server.port, 0);
    Socket socket(server.port);
    auto filter = MakeFilter("localhost");
    FilterDriver driver(*filter, socket);
    ASSERT_EQ(driver.Handshake(), kDone);
    EXPECT_EQ(filter->VerifyCertificateChain(), kOk);
    ASSERT_TRUE(driver.Send("abcdef\n"));
    // With -rev the server sends each line back reversed and keeps the newline at the end, so the
    // seven bytes sent come back as seven.
    EXPECT_EQ(driver.Receive(7), "fedcba\n");
}

TEST_F(PeersTest, OpensslServerOfferingOnlyTls13IsRefused) {
    OpensslServer server("localhost", {"-tls1_3"});
    Socket socket(server.port);
    auto filter = MakeFilter("localhost");
    FilterDriver driver(*filter, socket);
    EXPECT_NE(driver.Handshake(), kDone);  // s_server drops the connection without an alert
}

TEST_F(PeersTest, WeakServerKeyIsRefused) {
    // The server is told to accept its RSA-1024 key; the client's system policy does not.
    PythonTlsServer server("weakkey", {"--security-level-0"});
    Socket socket(server.port);
    auto filter = MakeFilter("localhost");
    FilterDriver driver(*filter, socket);
    // The handshake finishes (the key is judged with the chain) and the chain check refuses it.
    ASSERT_EQ(driver.Handshake(), kDone);
    // A finished handshake does not vouch for the key. A caller that skips this check would go on
    // talking to such a server.
    EXPECT_EQ(filter->VerifyCertificateChain(), kChain);
}

// Security level 0 is what lets a current OpenSSL server speak TLS 1.1 at all. Without it the
// server could fail for its own reasons and the test would say nothing about the client.
TEST_F(PeersTest, OpensslServerOfferingOnlyTls11IsRefused) {
    // TLS 1.0 and 1.1 are in the credential's range, but outside the system's crypto policy.
    OpensslServer server("localhost", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    Socket socket(server.port);
    auto filter = MakeFilter("localhost");
    FilterDriver driver(*filter, socket);
    EXPECT_NE(driver.Handshake(), kDone);
}

TEST_F(PeersTest, ServerRenegotiationEndsTheSession) {
    OpensslServer server("localhost", {}, /*pipeStdin=*/true);
    Socket socket(server.port);
    auto filter = MakeFilter("localhost");
    FilterDriver driver(*filter, socket);
    ASSERT_EQ(driver.Handshake(), kDone);
    ASSERT_EQ(filter->VerifyCertificateChain(), kOk);
    // Shows first that typed input reaches the client, so the empty read further down can be put
    // down to the renegotiation. s_server treats some first letters of a line as commands, and
    // this text must not start with one.
    server.process.WriteInput("before\n");
    EXPECT_EQ(driver.Receive(7), "before\n");
    server.process.WriteInput("r\n");  // s_server: renegotiate
    std::string text = driver.Receive(1);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(driver.lastStatus, hyv::ERROR_INTERNAL);
}

}  // namespace
