// The TLS engine's factory and filters against an OpenSSL server over memory BIOs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EngineHarness.h"
#include "cssl/SChannelFilter.h"
#include "cssl/SSLFactory.h"
#include "platform/certificates.h"
#include "platform/security_package.h"

namespace {

using tlstest::EngineClient;
using tlstest::MakeFactory;
using tlstest::MemoryServer;
using tlstest::Pki;

// Global because the log writer is a plain function and cannot carry a pointer to a test's own
// storage.
std::vector<std::string> g_lines;
void Capture(const char* line, size_t length) { g_lines.emplace_back(line, length); }

// Captures log lines for as long as the object lives. Construction empties the shared list, and
// destruction removes the writer even when an ASSERT leaves the test early. Two of these must not
// overlap, as they share both the list and the writer.
struct CaptureLog {
    CaptureLog() {
        g_lines.clear();
        cssl::SetLogWriterForTesting(Capture);
    }
    ~CaptureLog() { cssl::SetLogWriterForTesting(nullptr); }
    bool Has(const std::string& text) const {
        for (const std::string& l : g_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// Runs first in this program: the filter-id counter is process-wide.
TEST(Factory, FirstFilterIdIsOneAndIdsCountUp) {
    auto factory = MakeFactory();
    ASSERT_TRUE(factory);
    auto a = factory->CreateFilter(cssl::kModeClient);
    auto b = factory->CreateFilter(cssl::kModeClient);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetId(), 1u);
    EXPECT_EQ(b->GetId(), 2u);
    EXPECT_EQ(a->GetMode(), cssl::kModeClient);
    EXPECT_FALSE(factory->IsOpenSSL());
}

TEST(Factory, InitializeOnceModesAndSolutions) {
    CaptureLog log;
    auto factory = cssl::CreateSSLFactory();
    EXPECT_EQ(factory->CreateFilter(cssl::kModeClient), nullptr);  // not initialised
    ASSERT_TRUE(factory->Initialize(cssl::SSLOptions{}, 1));
    EXPECT_TRUE(log.Has("[cross_ssl/1] [:0]: [sslFactory]SChannel Solution Initialized\n"));
    // A second Initialize is refused but does no harm to the first: the factory still creates
    // client filters afterwards.
    EXPECT_FALSE(factory->Initialize(cssl::SSLOptions{}, 1));
    EXPECT_TRUE(log.Has("[cross_ssl/1] [:0]: This factory is already initialized.\n"));
    EXPECT_NE(factory->CreateFilter(cssl::kModeClient), nullptr);  // the first implementation stays
    EXPECT_EQ(factory->CreateFilter(cssl::kModeServer), nullptr);
    EXPECT_TRUE(log.Has("[sslFactory]Server Filter For SChannel Is Not Supported"));
    // An unknown mode differs from the unsupported server mode above: it also gives null but logs
    // nothing, which the unchanged line count shows.
    size_t before = g_lines.size();
    EXPECT_EQ(factory->CreateFilter(7), nullptr);
    EXPECT_EQ(g_lines.size(), before);

    auto openssl = cssl::CreateSSLFactory();
    cssl::SSLOptions options;
    // Solutions 1 and 3 are refused and 2 is accepted. The object refused with 3 is then
    // initialized with 2, so a failed Initialize does not use up the single allowed success.
    options.solution = 1;
    EXPECT_FALSE(openssl->Initialize(options, 2));
    EXPECT_TRUE(log.Has("[cross_ssl/4] [:0]: OpenSSL solution not available\n"));
    auto unknown = cssl::CreateSSLFactory();
    options.solution = 3;
    EXPECT_FALSE(unknown->Initialize(options, 2));
    options.solution = 2;
    EXPECT_TRUE(unknown->Initialize(options, 2));
}

TEST(Factory, TrustTextThatYieldsNoCertificateFailsInit) {
    CaptureLog log;
    auto factory = cssl::CreateSSLFactory();
    cssl::SSLOptions options;
    // The text is present but holds no PEM block. That fails initialization instead of falling
    // back to the system store, and the factory stays unable to create filters.
    options.trustPem = "no certificate here";
    EXPECT_FALSE(factory->Initialize(options, 1));
    EXPECT_TRUE(log.Has("[sslFactory]Cannot Read Trusted Certificates"));
    EXPECT_EQ(factory->CreateFilter(cssl::kModeClient), nullptr);
}

TEST(Factory, RefusedCredentialsGiveNoFilter) {
    CaptureLog log;
    auto factory = MakeFactory(1);
    // The fault is set after the factory has been initialized, so it hits the credential call made
    // while creating the filter.
    platform::testing::FailNextSecurityCall(platform::testing::SecurityCall::kAcquireCredentials,
                                            platform::kSecNoCredentials);
    EXPECT_EQ(factory->CreateFilter(cssl::kModeClient), nullptr);
    EXPECT_TRUE(log.Has("[sslFactory]schannel AcquireCredentialsHandle_fail"));
}

// Gives each test its own factory with the system store enabled, no trust text and log level 0.
// Tests that check log lines build a factory with a higher level.
class Engine : public ::testing::Test {
protected:
    void SetUp() override { factory = MakeFactory(); }
    std::unique_ptr<cssl::SSLFactory> factory;
};

TEST_F(Engine, AfterInitTheClientHelloWaitsAndNoPlaintextIsTaken) {
    EngineClient c(*factory, "localhost");
    uint64_t size = c.filter->GetOutgoingSize();
    // A TLS record header is five bytes, so this must hold before the header bytes below are read.
    ASSERT_GT(size, 5u);
    const uint8_t* hello = c.filter->GetOutgoingData();
    EXPECT_EQ(hello[0], 22);  // a handshake record, whole
    // Header bytes 3 and 4 hold the body length, high byte first. With 1 and 2 there, the body is
    // 258 bytes and the record 263, which must be all that waits.
    EXPECT_EQ(size, 5u + ((uint64_t{hello[3]} << 8) | hello[4]));
    uint64_t n = 5;
    // Writing before the handshake is done is not an error: the call returns true and reports
    // through `n` that it took nothing. Callers must look at `n`, not just at the return value.
    EXPECT_TRUE(c.filter->Write(reinterpret_cast<const uint8_t*>("hello"), n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(c.filter->BytesWanted(), 40960u);
    EXPECT_TRUE(c.results.empty());
}

TEST_F(Engine, HandshakeVerifiedAndDataBothWays) {
    MemoryServer server("localhost");
    EngineClient c(*factory, "localhost");
    ASSERT_TRUE(c.Handshake(server));
    ASSERT_EQ(c.results.size(), 1u);
    EXPECT_TRUE(c.results[0].ok);
    EXPECT_EQ(c.results[0].status, cssl::kStatusOk);
    EXPECT_EQ(c.callbackBytes, 0u);
    EXPECT_TRUE(server.serverName.empty());  // no server name indication
    EXPECT_EQ(SSL_version(server.ssl()), TLS1_2_VERSION);

    std::string text = "ping";
    uint64_t n = text.size();
    ASSERT_TRUE(c.filter->Write(reinterpret_cast<const uint8_t*>(text.data()), n));
    EXPECT_EQ(n, text.size());
    c.ToServer(server);
    // Pump returns the plaintext the server decrypted, so this checks the whole path from Write
    // through the outgoing buffer to the peer.
    EXPECT_EQ(server.Pump(), "ping");
    server.Write("pong");
    c.ToClient(server);
    EXPECT_EQ(c.ReadAll(), "pong");

    // The server's own certificate comes first and its issuer second; the root is not part of the
    // list. The key identifiers below confirm that the two are linked.
    std::vector<cssl::CertificateInfo> chain = c.filter->GetPeerCertificateChain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].commonName, "localhost");
    EXPECT_EQ(chain[1].commonName, "KST Test Intermediate");
    EXPECT_EQ(chain[0].authorityKeyIdentifier, chain[1].subjectKeyIdentifier);
    EXPECT_FALSE(c.filter->Renegotiate());
}

TEST_F(Engine, OneBytePiecesThroughTheHandshake) {
    MemoryServer server("localhost");
    EngineClient c(*factory, "localhost");
    // Each commit carries a single byte, so record headers and bodies reach the filter in
    // fragments and it has to wait for the rest without failing.
    ASSERT_TRUE(c.Handshake(server, 1));
    EXPECT_EQ(c.results[0].status, cssl::kStatusOk);
    server.Write("after");
    c.ToClient(server, 1);
    EXPECT_EQ(c.ReadAll(), "after");
}

TEST_F(Engine, BigWritesMakeSeveralRecordsUntilTheBufferIsFull) {
    MemoryServer server("localhost");
    EngineClient c(*factory, "localhost");
    ASSERT_TRUE(c.Handshake(server));
    std::string big(100000, 'b');
    uint64_t n = big.size();
    ASSERT_TRUE(c.filter->Write(reinterpret_cast<const uint8_t*>(big.data()), n));
    // A TLS record carries at most 16384 plaintext bytes, so a larger count needs at least two.
    // The 40960-byte outgoing buffer cannot hold 100000 bytes, so Write takes a part and reports
    // its size in `n`.
    EXPECT_GT(n, 16384u);      // more than one record
    EXPECT_LT(n, big.size());  // the rest did not fit
    // Ciphertext waiting, headers and protection included, so this differs from the plaintext
    // count `n`. It must stay the same through the second Write, because the record split below
    // uses it as the length.
    uint64_t waiting = c.filter->GetOutgoingSize();
    EXPECT_LE(waiting, 40960u);
    uint64_t more = big.size() - n;
    ASSERT_TRUE(c.filter->Write(reinterpret_cast<const uint8_t*>(big.data()), more));
    EXPECT_EQ(more, 0u);  // full: nothing taken, still true
    std::vector<std::vector<uint8_t>> records(tlstest::SplitRecords(
        std::vector<uint8_t>(c.filter->GetOutgoingData(), c.filter->GetOutgoingData() + waiting)));
    EXPECT_GE(records.size(), 2u);
    c.ToServer(server);
    // The server must see exactly the `n` bytes reported as taken, neither losing any nor
    // receiving part of the refused remainder.
    EXPECT_EQ(server.Pump(), std::string(n, 'b'));
}

TEST_F(Engine, RecordsArriveWholeAndReadsSplitOrJoinThem) {
    MemoryServer server("localhost");
    EngineClient c(*factory, "localhost");
    ASSERT_TRUE(c.Handshake(server));
    // Free room measured with nothing buffered after the handshake. It is the baseline for the
    // checks below and must be reached again once everything has been read.
    uint64_t free = c.filter->BytesWanted();
    uint8_t out[64];
    uint64_t n = sizeof out;
    ASSERT_TRUE(c.filter->Read(out, n));
    EXPECT_EQ(n, 0u);  // nothing yet
    server.Write(std::string(10000, 'x'));
    std::vector<uint8_t> record = server.TakeOutput();
    // A partial record: all free room stays wanted, nothing to read.
    std::memcpy(c.filter->GetIncomingBuffer(), record.data(), 100);
    c.filter->CommitIncoming(100);
    // The 100 bytes occupy room, but without a whole record the filter cannot decrypt and goes on
    // asking for everything that is left.
    EXPECT_EQ(c.filter->BytesWanted(), free - 100);
    n = sizeof out;
    ASSERT_TRUE(c.filter->Read(out, n));
    EXPECT_EQ(n, 0u);
    std::memcpy(c.filter->GetIncomingBuffer(), record.data() + 100, record.size() - 100);
    c.filter->CommitIncoming(record.size() - 100);
    EXPECT_EQ(c.filter->BytesWanted(), 0u);  // a complete record waits
    // Delivered over several reads; undelivered plaintext keeps the filter from taking more.
    std::string text;
    // Three reads of 64 bytes take 192 of the 10000, leaving 9808. While any remain, the filter
    // asks for no ciphertext, so a caller has to drain plaintext before feeding more.
    for (int i = 0; i < 3; ++i) {
        n = sizeof out;
        ASSERT_TRUE(c.filter->Read(out, n));
        EXPECT_EQ(n, sizeof out);
        text.append(reinterpret_cast<char*>(out), n);
        EXPECT_EQ(c.filter->BytesWanted(), 0u);
    }
    text += c.ReadAll(100000);
    EXPECT_EQ(text, std::string(10000, 'x'));
    EXPECT_EQ(c.filter->BytesWanted(), free);

    // Several small records in one read.
    for (int i = 0; i < 50; ++i) server.Write("0123456789");
    c.ToClient(server);
    std::vector<uint8_t> big(4096);
    n = big.size();
    std::string joined;
    while (true) {
        // Deliver runs before every read, because ciphertext the filter had no room for stays
        // queued until earlier records are consumed.
        c.Deliver();
        n = big.size();
        ASSERT_TRUE(c.filter->Read(big.data(), n));
        if (n == 0) break;
        joined.append(reinterpret_cast<char*>(big.data()), n);
        // Each record holds 10 bytes, so a successful non-empty read returns at least one whole
        // record. The total of 50 records is 500 bytes, however the reads group them.
        EXPECT_GE(n, 10u);
    }
    EXPECT_EQ(joined.size(), 500u);
}

TEST_F(Engine, CloseNotifyEndsTheSession) {
    MemoryServer server("localhost");
    EngineClient c(*factory, "localhost");
    ASSERT_TRUE(c.Handshake(server));
    server.Shutdown();
    c.ToClient(server);
    uint8_t out[16];
    uint64_t n = sizeof out;
    EXPECT_TRUE(c.filter->Read(out, n));  // the call that met it still succeeds, with nothing
    EXPECT_EQ(n, 0u);
    n = sizeof out;
    // The end of the session shows only from the second read on. From then on Write fails as well,
    // and the client has queued no closing message of its own.
    EXPECT_FALSE(c.filter->Read(out, n));
    n = 1;
    EXPECT_FALSE(c.filter->Write(out, n));
    EXPECT_EQ(c.filter->GetOutgoingSize(), 0u);
}

TEST_F(Engine, ServerRenegotiationIsRefused) {
    MemoryServer server("localhost");
    EngineClient c(*factory, "localhost");
    ASSERT_TRUE(c.Handshake(server));
    server.Renegotiate();
    c.ToClient(server);
    uint8_t out[16];
    uint64_t n = sizeof out;
    // The return value of this first read is left unchecked; what matters is that it yields no
    // data and that the next read fails.
    c.filter->Read(out, n);
    EXPECT_EQ(n, 0u);
    n = sizeof out;
    EXPECT_FALSE(c.filter->Read(out, n));
    EXPECT_EQ(c.results.size(), 1u);  // no second handshake, no certificate taken into use
}

// `ok` and `status` answer different questions. `ok` says whether the TLS handshake completed,
// `status` what the certificate and host checks found. An untrusted chain or a wrong host
// therefore gives true together with a failure status, and the caller has to look at both.
struct ResultCase {
    const char* leaf;
    const char* host;
    bool ok;
    cssl::Status status;
    MemoryServer::Options options;
};

TEST_F(Engine, HandshakeResults) {
    MemoryServer::Options tls13only;
    tls13only.minVersion = TLS1_3_VERSION;
    MemoryServer::Options tls11only;
    tls11only.maxVersion = TLS1_1_VERSION;
    // Higher OpenSSL security levels can rule out TLS 1.1 on their own. Level 0 lets the server
    // offer it, so the failure comes from the client's side.
    tls11only.securityLevel = 0;
    MemoryServer::Options clientCert;
    clientCert.requestClientCertificate = true;
    const ResultCase cases[] = {
        {"localhost", "localhost", true, cssl::kStatusOk, {}},
        {"foreign", "localhost", true, cssl::kStatusChainNotTrusted, {}},
        {"expired", "localhost", true, cssl::kStatusChainNotTrusted, {}},
        {"wronghost", "localhost", true, cssl::kStatusHostNameMismatch, {}},
        {"localhost", "", true, cssl::kStatusHostNameMismatch, {}},
        {"localhost", "localhost", false, cssl::kStatusHandshakeFailed, tls13only},
        {"localhost", "localhost", false, cssl::kStatusHandshakeFailed, tls11only},
        {"localhost", "localhost", false, cssl::kStatusHandshakeFailed, clientCert},
    };
    for (const ResultCase& rc : cases) {
        MemoryServer server(rc.leaf, rc.options);
        EngineClient c(*factory, rc.host);
        // True here means that the callback reported, not that the handshake succeeded; rows that
        // expect a failure need it as well.
        ASSERT_TRUE(c.Handshake(server)) << rc.leaf;
        ASSERT_EQ(c.results.size(), 1u);
        EXPECT_EQ(c.results[0].ok, rc.ok) << rc.leaf << " " << rc.host;
        EXPECT_EQ(c.results[0].status, rc.status) << rc.leaf << " " << rc.host;
        if (!rc.ok) {
            EXPECT_EQ(c.filter->GetOutgoingSize(), 0u);  // an alert made with the failure is not offered
            uint64_t n = 1;
            EXPECT_FALSE(c.filter->Write(reinterpret_cast<const uint8_t*>("x"), n));
        }
    }
}

TEST_F(Engine, VerifyWithGivenTrustText) {
    std::string root = Pki::Get().Read("root.pem");
    std::string foreignRoot = Pki::Get().Read("foreign-root.pem");
    struct Case {
        const char* leaf;
        std::string pem;
        bool system;
        cssl::Status status;
    } cases[] = {
        {"localhost", root, false, cssl::kStatusOk},
        {"localhost", foreignRoot, false, cssl::kStatusChainNotTrusted},
        {"localhost", foreignRoot, true, cssl::kStatusOk},  // the system store decides after
        {"foreign", foreignRoot, false, cssl::kStatusOk},
        {"foreign", root, false, cssl::kStatusChainNotTrusted},
        {"expired", root, false, cssl::kStatusChainNotTrusted},
        {"selfsigned", root, false, cssl::kStatusChainNotTrusted},
        {"selfsigned", Pki::Get().Read("selfsigned.pem"), false, cssl::kStatusOk},
        {"nointermediate", root, false, cssl::kStatusChainNotTrusted},
        {"cycle", root, false, cssl::kStatusChainNotTrusted},  // the walks end at a repeat
        {"cycle", root, true, cssl::kStatusChainNotTrusted},
        {"localhost", "", false, cssl::kStatusChainNotTrusted},
        {"localhost", root + "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n", false,
         cssl::kStatusChainNotTrusted},
        // Under the trusted root, names and signatures are not enough: every issuer must be a CA
        // allowed to sign that deep, and the server's certificate must allow server use. The
        // system store, asked after, refuses these too.
        {"localhost", root, true, cssl::kStatusOk},
        {"foreign", root, true, cssl::kStatusChainNotTrusted},
        {"notca", root, false, cssl::kStatusChainNotTrusted},
        {"notca", root, true, cssl::kStatusChainNotTrusted},
        {"clientauth", root, false, cssl::kStatusChainNotTrusted},
        {"clientauth", root, true, cssl::kStatusChainNotTrusted},
        {"pathlen", root, false, cssl::kStatusChainNotTrusted},
        {"pathlen", root, true, cssl::kStatusChainNotTrusted},
        {"nocertsign", root, false, cssl::kStatusChainNotTrusted},
        {"nocertsign", root, true, cssl::kStatusChainNotTrusted},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.leaf) + " system=" + (k.system ? "on" : "off"));
        const char* pem = k.pem.empty() ? nullptr : k.pem.c_str();
        MemoryServer server(k.leaf);
        EngineClient c(*factory, "localhost");
        ASSERT_TRUE(c.Handshake(server));
        EXPECT_EQ(c.filter->VerifyCertificate(pem, k.system), k.status);
        // The same text as the factory's own trust: the handshake's check agrees. A text with a
        // broken block gives no factory at all.
        auto own = MakeFactory(0, pem, k.system);
        ASSERT_EQ(own == nullptr, k.pem.find("broken") != std::string::npos);
        if (!own) continue;
        MemoryServer again(k.leaf);
        EngineClient d(*own, "localhost");
        ASSERT_TRUE(d.Handshake(again));
        EXPECT_EQ(d.results[0].status, k.status);
    }
}

// When the server's own certificate cannot be converted, the host is judged on nothing: never on
// its issuer, which would otherwise come first in the chain.
TEST_F(Engine, UnconvertibleServerCertificateNeverMatchesTheHost) {
    std::string root = Pki::Get().Read("root.pem");
    MemoryServer server("localhost");
    // The expected host equals the issuer's common name. If a failed leaf were merely skipped, the
    // intermediate would move to the front of the chain and wrongly match.
    EngineClient c(*factory, "KST Test Intermediate");  // the issuer's common name
    ASSERT_TRUE(c.Handshake(server));
    platform::testing::FailNextCertCall(platform::testing::CertCall::kNameToText);
    EXPECT_TRUE(c.filter->GetPeerCertificateChain().empty());
    // The fault covers one call and the chain request above used it up, so it is set again for the
    // verification.
    platform::testing::FailNextCertCall(platform::testing::CertCall::kNameToText);
    EXPECT_EQ(c.filter->VerifyCertificate(root.c_str(), false), cssl::kStatusHostNameMismatch);
    // Without the fault the chain is whole, and the leaf decides.
    ASSERT_EQ(c.filter->GetPeerCertificateChain().size(), 2u);
    // The same status as with the fault, but for another reason: the leaf is now readable and its
    // name is localhost, not the issuer's.
    EXPECT_EQ(c.filter->VerifyCertificate(root.c_str(), false), cssl::kStatusHostNameMismatch);
}

// The system-store check: the machine's engine is asked only when the user's chain call fails
// (it does not trust the test root), and a chain-policy call that fails is never a success.
TEST(SystemStore, EngineFallbackAndPolicyFailures) {
    using platform::testing::CertCall;
    const struct {
        const char* name;
        std::vector<CertCall> faults;
        cssl::Status status;
        const char* message;  // logged, when not null
    } cases[] = {
        {"user engine trusts the root", {}, cssl::kStatusOk, nullptr},
        {"user engine fails: the machine engine decides",
         {CertCall::kGetCertificateChainCurrentUser},
         cssl::kStatusChainNotTrusted,
         "VerifyWithSystemCertStore: system store policy check failed"},
        {"both engines fail",
         {CertCall::kGetCertificateChainCurrentUser, CertCall::kGetCertificateChainLocalMachine},
         cssl::kStatusChainNotTrusted,
         "VerifyWithSystemCertStore: Unable chain context"},
        {"a failing machine engine is not asked while the user's works",
         {CertCall::kGetCertificateChainLocalMachine},
         cssl::kStatusOk,
         nullptr},
        {"the policy call fails",
         {CertCall::kVerifyPolicy},
         cssl::kStatusChainNotTrusted,
         "VerifyWithSystemCertStore: SChannel Cannot verify"},
    };
    // The handshake's own check uses the test root alone, so the system-store check below is
    // never answered by the chain that check verified (that is reused only for the same trust).
    const std::string root = Pki::Get().Read("root.pem");
    auto factory = MakeFactory(1, root.c_str(), false);
    ASSERT_TRUE(factory);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryServer server("localhost");
        EngineClient client(*factory, "localhost");
        ASSERT_TRUE(client.Handshake(server));
        CaptureLog log;
        for (CertCall call : c.faults) platform::testing::FailNextCertCall(call);
        EXPECT_EQ(client.filter->VerifyCertificate(nullptr, true), c.status);
        if (c.message) {
            EXPECT_TRUE(log.Has(c.message));
        }
        // A fault left unused shows which engine was not asked.
        platform::testing::FailNextCertCall(CertCall::kGetCertificateChainCurrentUser);
        const bool machineFaultLeft = std::count(c.faults.begin(), c.faults.end(),
                                                 CertCall::kGetCertificateChainLocalMachine) != 0 &&
                                      c.faults.size() == 1;
        g_lines.clear();
        client.filter->VerifyCertificate(nullptr, true);
        EXPECT_EQ(log.Has("VerifyWithSystemCertStore: Unable chain context"), machineFaultLeft);
        platform::testing::FailNextCertCall(CertCall::kGetCertificateChainLocalMachine, 0);
    }
}

// One billion seconds after 1970 falls in September 2001, before the test certificates are valid.
// As nanoseconds it is 10^18, which fits a signed 64-bit count.
vnSystemTime In2001() { return vnSystemTime::FromSeconds(1000000000); }
vnSystemTime Now() { return vnGetSystemTime(); }

// Each row is judged twice: during the handshake with the factory's own trust, and afterwards with
// the root passed explicitly. The localhost certificate passes at the current time and fails in
// 2001 on both routes, so neither reads the time past the configured clock.
TEST(EngineClock, ChecksTakeTheirTimeFromTheClock) {
    CaptureLog log;
    tlstest::Pki::Get();
    std::string root = Pki::Get().Read("root.pem");
    struct Case {
        cssl::ClockFunction clock;
        const char* leaf;
        const char* pem;
        cssl::Status handshake;
        cssl::Status givenTrust;
    } cases[] = {
        {Now, "localhost", nullptr, cssl::kStatusOk, cssl::kStatusOk},
        {In2001, "localhost", nullptr, cssl::kStatusChainNotTrusted, cssl::kStatusChainNotTrusted},
        // With the trust text as the factory's own trust, the walk judges times at the clock too.
        {Now, "expired", root.c_str(), cssl::kStatusChainNotTrusted, cssl::kStatusChainNotTrusted},
        {Now, "localhost", root.c_str(), cssl::kStatusOk, cssl::kStatusOk},
    };
    for (const Case& c : cases) {
        // The clock is an option of Initialize, which succeeds once per factory, so every row
        // needs a new one.
        auto factory = cssl::CreateSSLFactory();
        cssl::SSLOptions options;
        // Exactly one source of trust is active per row: the system store when no text is given,
        // otherwise the text alone.
        options.useSystemStore = c.pem == nullptr;
        options.trustPem = c.pem;
        options.clock = c.clock;
        ASSERT_TRUE(factory->Initialize(options, 1));
        MemoryServer server(c.leaf);
        EngineClient client(*factory, "localhost");
        ASSERT_TRUE(client.Handshake(server));
        EXPECT_EQ(client.results[0].status, c.handshake) << c.leaf;
        EXPECT_EQ(client.filter->VerifyCertificate(root.c_str(), false), c.givenTrust) << c.leaf;
    }
    // The capture spans all rows, so this asks for the message from at least one of them; the 2001
    // row is the one that rejects localhost for its time.
    EXPECT_TRUE(log.Has("Certificate Verification Failed On Certificate 'localhost' With Time Invalid"));
}

TEST_F(Engine, FailedClientHelloIsReportedFromInit) {
    CaptureLog log;
    // The fixture's factory logs at level 0, so a second one with level 1 is used to get the
    // message.
    auto verbose = MakeFactory(1);
    platform::testing::FailNextSecurityCall(platform::testing::SecurityCall::kInitializeSecurityContext,
                                            platform::kSecInternalError);
    EngineClient c(*verbose, "localhost");
    // No Handshake call is needed: the constructor runs Init, and the failing security call
    // reaches the callback from there. Code that sets a callback must be ready for it before Init
    // returns.
    ASSERT_EQ(c.results.size(), 1u);
    EXPECT_FALSE(c.results[0].ok);
    EXPECT_EQ(c.results[0].status, cssl::kStatusHandshakeFailed);
    // The status is logged as a signed 32-bit decimal; -2146893052 is 0x80090304, the Windows code
    // for an internal security package error.
    EXPECT_TRUE(log.Has("SChannel GetClientHello failed: -2146893052"));
}

// The check after a handshake with the trust the handshake's own check used reuses the chain
// that check verified: no chain engine is asked again. Another trust is checked in full.
TEST(SystemStore, RecheckWithTheSameTrustReusesTheVerifiedChain) {
    using platform::testing::CertCall;
    auto factory = MakeFactory(1);
    ASSERT_TRUE(factory);
    MemoryServer server("localhost");
    EngineClient client(*factory, "localhost");
    ASSERT_TRUE(client.Handshake(server));
    ASSERT_EQ(client.results[0].status, cssl::kStatusOk);
    platform::testing::FailNextCertCall(CertCall::kGetCertificateChainCurrentUser);
    platform::testing::FailNextCertCall(CertCall::kGetCertificateChainLocalMachine);
    EXPECT_EQ(client.filter->VerifyCertificate(nullptr, true), cssl::kStatusOk);
    const std::string foreign = Pki::Get().Read("foreign-root.pem");
    EXPECT_EQ(client.filter->VerifyCertificate(foreign.c_str(), false), cssl::kStatusChainNotTrusted);
    // Both faults are still waiting: the first check asked no engine. This one falls back to
    // the system store and meets them.
    EXPECT_EQ(client.filter->VerifyCertificate(foreign.c_str(), true), cssl::kStatusChainNotTrusted);
    platform::testing::FailNextCertCall(CertCall::kGetCertificateChainCurrentUser, 0);
    platform::testing::FailNextCertCall(CertCall::kGetCertificateChainLocalMachine, 0);
    EXPECT_EQ(client.filter->VerifyCertificate(foreign.c_str(), true), cssl::kStatusOk);
}

}  // namespace
