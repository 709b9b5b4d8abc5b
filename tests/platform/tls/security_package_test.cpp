// The security package's token and buffer rules, driven by hand against an OpenSSL server over
// memory BIOs.
#include "platform/security_package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/tls/TlsTestSupport.h"

namespace {

using tlstest::MemoryServer;
using tlstest::SplitRecords;

constexpr uint32_t kRequirements = 0xC01C;

class SecurityPackage : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, but TearDown still runs.
    void SetUp() override {
        tlstest::Pki::Get();
        table = platform::InitSecurityInterface();
        platform::SchannelCredentials cred;
        cred.enabledProtocols = 0xA80;
        cred.flags = 0x18;
        ASSERT_EQ(table->AcquireCredentialsHandle(nullptr, platform::kUnifiedSecurityPackageName,
                                                  platform::kSecpkgCredOutbound, nullptr, &cred, nullptr,
                                                  nullptr, &credential, nullptr),
                  platform::kSecOk);
    }
    void TearDown() override {
        // The context is still empty when a test ends before a first Step created one. The context
        // goes before the credential it was made from.
        if (!platform::IsEmptyHandle(context)) table->DeleteSecurityContext(&context);
        table->FreeCredentialsHandle(&credential);
    }
    // One call with the given input; returns the status and the token produced.
    platform::SecurityStatus Step(std::vector<uint8_t>* input, std::vector<uint8_t>* token,
                                  platform::SecBuffer* extra = nullptr) {
        // Restores the full room on each call, since the resize at the end of the previous Step
        // cut the vector to its token.
        token->assign(40960, 0);
        platform::SecBuffer out{static_cast<uint32_t>(token->size()), platform::kSecBufferToken,
                                token->data()};
        platform::SecBufferDesc outDesc{0, 1, &out};
        uint32_t attributes = 0;
        platform::SecurityStatus status;
        // Null input marks the first call, which has no context to pass in and receives the new
        // one. Later calls pass the stored context and no place for a new one, so the order
        // matters: Step(nullptr) comes before a Step with data.
        if (!input) {
            status = table->InitializeSecurityContext(&credential, nullptr, nullptr, kRequirements, 0, 16,
                                                      nullptr, 0, &context, &outDesc, &attributes, nullptr);
        } else {
            platform::SecBuffer in[2] = {
                {static_cast<uint32_t>(input->size()), platform::kSecBufferToken, input->data()},
                {0, platform::kSecBufferEmpty, nullptr}};
            platform::SecBufferDesc inDesc{0, 2, in};
            status = table->InitializeSecurityContext(&credential, &context, nullptr, kRequirements, 0, 16,
                                                      &inDesc, 0, nullptr, &outDesc, &attributes, nullptr);
            // The second input slot goes in empty and may come back rewritten to describe input
            // that was not consumed. It is copied out because the array ends with this block.
            if (extra) *extra = in[1];
        }
        // The call replaces the buffer size with the number of bytes written, so afterwards an
        // empty vector means there is nothing to send.
        token->resize(out.size);
        return status;
    }
    // Runs the whole handshake one record at a time.
    void Handshake(MemoryServer& server) {
        // Uses ASSERT macros, which return without a value on failure, so this helper has to stay
        // void.
        std::vector<uint8_t> token;
        ASSERT_EQ(Step(nullptr, &token), platform::kSecContinueNeeded);
        platform::SecurityStatus status = platform::kSecContinueNeeded;
        // Each turn gives the server the client's last token, then hands its answer back record by
        // record until the client has something to say or the status changes.
        while (status == platform::kSecContinueNeeded) {
            server.Feed(token);
            server.Pump();
            std::vector<std::vector<uint8_t>> records = SplitRecords(server.TakeOutput());
            // A silent server would otherwise leave the status unchanged and the same token would
            // be fed again without end.
            ASSERT_FALSE(records.empty());
            for (auto& r : records) {
                status = Step(&r, &token);
                if (status != platform::kSecContinueNeeded) break;
                // The client answers at the end of the server's flight, so a token hands the turn
                // back to the server.
                if (!token.empty()) break;
            }
        }
        ASSERT_EQ(status, platform::kSecOk);
        // The client can report success while its token still holds its last handshake message, so
        // the server gets that before it is asked whether it is done. Application data tests can
        // start only after this.
        server.Feed(token);
        server.Pump();
        ASSERT_TRUE(server.Done());
    }
    const platform::SecurityFunctionTable* table = nullptr;
    platform::SecHandle credential;
    platform::SecHandle context;
};

TEST_F(SecurityPackage, HandshakeTokenRules) {
    MemoryServer server("localhost");
    std::vector<uint8_t> token;
    ASSERT_EQ(Step(nullptr, &token), platform::kSecContinueNeeded);
    ASSERT_FALSE(token.empty());
    server.Feed(token);
    server.Pump();
    std::vector<uint8_t> flight = server.TakeOutput();
    // The cuts at 4 and 9 bytes below need a longer flight to be real cuts.
    ASSERT_GT(flight.size(), 10u);

    // Part of a record: incomplete, nothing consumed.
    std::vector<uint8_t> part(flight.begin(), flight.begin() + 4);
    EXPECT_EQ(Step(&part, &token), platform::kSecIncompleteMessage);
    // Nine bytes give the whole header and four bytes of the body: the length is known, but the
    // record is not all there. Both attempts start at the beginning of the flight because the
    // failed call consumed nothing.
    part.assign(flight.begin(), flight.begin() + 9);
    EXPECT_EQ(Step(&part, &token), platform::kSecIncompleteMessage);

    // A whole record and more: the rest is extra.
    std::vector<std::vector<uint8_t>> records = SplitRecords(flight);
    std::vector<uint8_t> first = records[0];
    // The whole flight is sent again from its first byte, which works only if the two incomplete
    // calls left the context unchanged.
    std::vector<uint8_t> withMore = flight;
    withMore.push_back(22);  // the start of a record that has not arrived
    platform::SecBuffer extra;
    platform::SecurityStatus status = Step(&withMore, &token, &extra);
    EXPECT_EQ(status, platform::kSecContinueNeeded);
    EXPECT_EQ(extra.type, platform::kSecBufferExtra);
    // One call consumes one record. If the first record had 100 bytes of a 900-byte flight, the
    // input would be 901 bytes and the extra 801: the other records and the added byte.
    EXPECT_EQ(extra.size, withMore.size() - first.size());
    EXPECT_TRUE(token.empty());  // a record that does not end the server's flight gives no token
}

TEST_F(SecurityPackage, RecordsEncryptDecryptAndSizes) {
    MemoryServer server("localhost");
    Handshake(server);
    platform::StreamSizes sizes;
    ASSERT_EQ(table->QueryContextAttributes(&context, platform::kSecpkgAttrStreamSizes, &sizes),
              platform::kSecOk);
    // 16384 is 2^14, the largest plaintext TLS allows in one record.
    EXPECT_EQ(sizes.maximumMessage, 16384u);
    // Five bytes are the bare record header; some cipher suites also put an explicit nonce in
    // front of the data, so this is a lower bound.
    EXPECT_GE(sizes.header, 5u);
    // Leaves room for at least a 16-byte authentication tag.
    EXPECT_GE(sizes.trailer, 16u);

    // Encrypt in the caller's buffers: header, data, trailer of one record.
    std::vector<uint8_t> buffer(sizes.header + 5 + sizes.trailer);
    std::memcpy(buffer.data() + sizes.header, "hello", 5);
    platform::SecBuffer b[4] = {
        {sizes.header, platform::kSecBufferStreamHeader, buffer.data()},
        {5, platform::kSecBufferData, buffer.data() + sizes.header},
        {sizes.trailer, platform::kSecBufferStreamTrailer, buffer.data() + sizes.header + 5},
        {0, platform::kSecBufferEmpty, nullptr}};
    platform::SecBufferDesc d{0, 4, b};
    ASSERT_EQ(table->EncryptMessage(&context, 0, &d, 0), platform::kSecOk);
    // Added up from the sizes written back by the call, since the record may be shorter than the
    // reserved buffer.
    size_t length = b[0].size + b[1].size + b[2].size;
    // The length field in bytes 3 and 4 does not count the header itself, hence the added 5.
    // Equality shows that the three parts form exactly one record with no gap.
    EXPECT_EQ(length, 5u + ((size_t{buffer[3]} << 8) | buffer[4]));
    server.Feed(buffer.data(), length);
    EXPECT_EQ(server.Pump(), "hello");

    // Decrypt in place; a second record behind the first is extra.
    server.Write("world");
    server.Write("again");
    // Taken once after both writes, so the two records lie back to back in one buffer.
    std::vector<uint8_t> two = server.TakeOutput();
    // The input goes in slot 0 and the other three slots start empty for the call to fill: the
    // test finds plaintext in slot 1 and unread input in slot 3.
    platform::SecBuffer in[4] = {
        {static_cast<uint32_t>(two.size()), platform::kSecBufferData, two.data()}, {}, {}, {}};
    platform::SecBufferDesc inDesc{0, 4, in};
    ASSERT_EQ(table->DecryptMessage(&context, &inDesc, 0, nullptr), platform::kSecOk);
    EXPECT_EQ(in[1].type, platform::kSecBufferData);
    EXPECT_EQ(std::string(static_cast<char*>(in[1].data), in[1].size), "world");
    EXPECT_GE(static_cast<uint8_t*>(in[1].data), two.data());  // inside the caller's buffer
    EXPECT_EQ(in[3].type, platform::kSecBufferExtra);
    // The tail is copied by the pointer and size in the extra slot, so the next call starts
    // exactly at the second record.
    std::vector<uint8_t> second(static_cast<uint8_t*>(in[3].data),
                                static_cast<uint8_t*>(in[3].data) + in[3].size);
    platform::SecBuffer in2[4] = {
        {static_cast<uint32_t>(second.size()), platform::kSecBufferData, second.data()}, {}, {}, {}};
    platform::SecBufferDesc inDesc2{0, 4, in2};
    ASSERT_EQ(table->DecryptMessage(&context, &inDesc2, 0, nullptr), platform::kSecOk);
    EXPECT_EQ(std::string(static_cast<char*>(in2[1].data), in2[1].size), "again");
    // The input held exactly one record, so no extra is reported this time.
    EXPECT_EQ(in2[3].type, platform::kSecBufferEmpty);

    // Part of a record: incomplete.
    server.Write("x");
    std::vector<uint8_t> rec = server.TakeOutput();
    // One byte short of the whole record. The rec vector is kept, because the complete record is
    // still needed further down.
    platform::SecBuffer part[4] = {
        {static_cast<uint32_t>(rec.size() - 1), platform::kSecBufferData, rec.data()}, {}, {}, {}};
    platform::SecBufferDesc partDesc{0, 4, part};
    EXPECT_EQ(table->DecryptMessage(&context, &partDesc, 0, nullptr), platform::kSecIncompleteMessage);

    // The server's close_notify: the session has expired.
    server.Shutdown();
    std::vector<uint8_t> close = server.TakeOutput();
    // The "x" record has to be decrypted before the close_notify: records are protected with a
    // running sequence number, so the later one would not verify if the earlier were skipped. It
    // also shows that the incomplete call left both the bytes and the context usable.
    std::vector<uint8_t> both = rec;
    both.insert(both.end(), close.begin(), close.end());
    platform::SecBuffer c1[4] = {
        {static_cast<uint32_t>(both.size()), platform::kSecBufferData, both.data()}, {}, {}, {}};
    platform::SecBufferDesc cd1{0, 4, c1};
    ASSERT_EQ(table->DecryptMessage(&context, &cd1, 0, nullptr), platform::kSecOk);
    // The first call returns the "x" and leaves the close_notify as extra, which is then passed
    // alone to see its own status.
    std::vector<uint8_t> rest(static_cast<uint8_t*>(c1[3].data),
                              static_cast<uint8_t*>(c1[3].data) + c1[3].size);
    platform::SecBuffer c2[4] = {
        {static_cast<uint32_t>(rest.size()), platform::kSecBufferData, rest.data()}, {}, {}, {}};
    platform::SecBufferDesc cd2{0, 4, c2};
    EXPECT_EQ(table->DecryptMessage(&context, &cd2, 0, nullptr), platform::kSecContextExpired);
}

TEST_F(SecurityPackage, PeerCertificateWithTheChainSent) {
    MemoryServer server("localhost");
    Handshake(server);
    const platform::CertContext* cert = nullptr;
    ASSERT_EQ(table->QueryContextAttributes(&context, platform::kSecpkgAttrRemoteCertContext, &cert),
              platform::kSecOk);
    ASSERT_NE(cert, nullptr);
    std::string leaf = tlstest::Pki::Get().Read("localhost.pem");
    uint32_t size = 0;
    // With no output buffer the call gives just the decoded size, which is enough to compare with
    // the certificate received.
    ASSERT_TRUE(platform::DecodePemBlock(leaf.data(), static_cast<uint32_t>(leaf.size()), nullptr, &size));
    EXPECT_EQ(cert->encodedSize, size);
    // Goes in asking for the signature check and is expected back as 0, meaning the check found
    // nothing wrong with the issuer's signature on the leaf.
    uint32_t flags = platform::kStoreSignatureFlag;
    const platform::CertContext* issuer =
        platform::GetIssuerFromStore(platform::GetContextStore(cert), cert, nullptr, &flags);
    ASSERT_NE(issuer, nullptr);  // the intermediate, as the server sent it
    EXPECT_EQ(flags, 0u);
    char cn[100];
    platform::GetNameText(issuer, platform::kNameAttrType, 0, "2.5.4.3", cn, sizeof cn);
    EXPECT_STREQ(cn, "KST Test Intermediate");
    // The issuer is a context of its own, separate from the leaf, so both are released.
    platform::FreeCertificateContext(issuer);
    platform::FreeCertificateContext(cert);
}

TEST_F(SecurityPackage, RenegotiationIsRefused) {
    MemoryServer server("localhost");
    Handshake(server);
    // The request travels as a protected record on the established session, so it reaches the
    // client through DecryptMessage and not through another handshake step.
    server.Renegotiate();
    std::vector<uint8_t> hello = server.TakeOutput();
    ASSERT_FALSE(hello.empty());
    platform::SecBuffer in[4] = {
        {static_cast<uint32_t>(hello.size()), platform::kSecBufferData, hello.data()}, {}, {}, {}};
    platform::SecBufferDesc d{0, 4, in};
    // Checks for failure in general; the test does not tie callers to one error code.
    EXPECT_LT(table->DecryptMessage(&context, &d, 0, nullptr), 0);
}

TEST_F(SecurityPackage, ServerAskingForClientCertificate) {
    MemoryServer::Options options;
    options.requestClientCertificate = true;
    MemoryServer server("localhost", options);
    std::vector<uint8_t> token;
    ASSERT_EQ(Step(nullptr, &token), platform::kSecContinueNeeded);
    server.Feed(token);
    server.Pump();
    // Starts as "continue", so a server that sent nothing would fail the check below and not pass
    // by accident.
    platform::SecurityStatus status = platform::kSecContinueNeeded;
    for (auto& r : SplitRecords(server.TakeOutput())) {
        // The loop goes on past records that merely continue, since the certificate request need
        // not be in the first one. The client reports it as a status of its own and the test ends
        // there, with no client certificate supplied.
        status = Step(&r, &token);
        if (status != platform::kSecContinueNeeded) break;
    }
    EXPECT_EQ(status, platform::kSecIncompleteCredentials);
}

TEST_F(SecurityPackage, VersionsOutsideThePolicyAreRefused) {
    MemoryServer::Options old;
    old.maxVersion = TLS1_1_VERSION;
    // Level 0 keeps the server willing to speak the old version, so its own security level is not
    // what stops the handshake.
    old.securityLevel = 0;
    MemoryServer server("localhost", old);
    std::vector<uint8_t> token;
    ASSERT_EQ(Step(nullptr, &token), platform::kSecContinueNeeded);
    server.Feed(token);
    server.Pump();
    platform::SecurityStatus status = platform::kSecContinueNeeded;
    for (auto& r : SplitRecords(server.TakeOutput())) {
        status = Step(&r, &token);
        if (status != platform::kSecContinueNeeded) break;
    }
    // The server may answer with an alert or with the old version, depending on what the client
    // offered. Either must end in an error, so no single code is expected.
    EXPECT_LT(status, 0);
}

TEST_F(SecurityPackage, InjectedFailure) {
    // Arms one failure ahead of the call. The first Step gets exactly the given status, and the
    // second goes through normally, which shows that the setting is used up and does not leak into
    // later calls.
    platform::testing::FailNextSecurityCall(platform::testing::SecurityCall::kInitializeSecurityContext,
                                            platform::kSecInternalError);
    std::vector<uint8_t> token;
    EXPECT_EQ(Step(nullptr, &token), platform::kSecInternalError);
    // Again a first call with null input, so it begins a new handshake and does not continue the
    // failed one.
    EXPECT_EQ(Step(nullptr, &token), platform::kSecContinueNeeded);
}

}  // namespace
