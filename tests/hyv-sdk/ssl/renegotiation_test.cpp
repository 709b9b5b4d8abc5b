// A renegotiation that does not verify fully ends the session. The security package refuses a
// server's renegotiation outright; this scripts a package that lets one through, with a server
// certificate that no longer verifies, to show the filter never goes on with it.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "EngineHarnessForFilter.h"
#include "base/Status.h"
#include "platform/security_package.h"
#include "ssl/SSLModule.h"

namespace {

// The script runs in this order: the test sets kRenegotiateNext, Decrypt turns it into
// kRenegotiating when a record decrypts, Initialize turns that into kSwapCertificate, and from
// then on Query hands out the foreign certificate. In kPassThrough all three forward to the real
// package.
enum class Mode { kPassThrough, kRenegotiateNext, kRenegotiating, kSwapCertificate };
Mode g_mode = Mode::kPassThrough;
// Must be set before the fake table is installed, as the three functions below forward through it
// without a check.
const platform::SecurityFunctionTable* g_real = nullptr;

// Builds a context from a PEM file whose first certificate is taken as the leaf; the whole list
// goes along as its chain.
const platform::CertContext* ForeignCertificate() {
    std::string pem = tlstest::Pki::Get().Read("foreign-chain.pem");
    // The BIO reads straight from pem's memory without copying it, so pem has to live until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::vector<X509*> certs;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(x);
    BIO_free(bio);
    std::vector<void*> chain(certs.begin(), certs.end());
    const platform::CertContext* c =
        platform::internal::CreateContextFromX509(certs[0], chain.data(), static_cast<int>(chain.size()));
    // Gives up the references PEM_read_bio_X509 returned. The context is used after this, so it
    // cannot lean on them.
    for (X509* x : certs) X509_free(x);
    return c;
}

platform::SecurityStatus Decrypt(platform::SecHandle* ctx, platform::SecBufferDesc* m, uint32_t seq,
                                 uint32_t* qop) {
    // The real call comes first, so the plaintext is already in the buffers when the status is
    // replaced below. A record that is not yet complete does not return kSecOk and leaves the
    // script waiting for the next one.
    platform::SecurityStatus status = g_real->DecryptMessage(ctx, m, seq, qop);
    if (g_mode == Mode::kRenegotiateNext && status == platform::kSecOk) {
        g_mode = Mode::kRenegotiating;
        return platform::kSecRenegotiate;
    }
    return status;
}

platform::SecurityStatus Initialize(platform::SecHandle* cred, platform::SecHandle* ctx, const char* target,
                                    uint32_t req, uint32_t r1, uint32_t rep, platform::SecBufferDesc* in,
                                    uint32_t r2, platform::SecHandle* newCtx, platform::SecBufferDesc* out,
                                    uint32_t* attrs, platform::SecTimeStamp* expiry) {
    if (g_mode == Mode::kRenegotiating && ctx) {
        // Without new bytes the pretended handshake asks for more and stays in its mode. The
        // contents of the input are not looked at, so the next record of any kind completes it.
        if (!in || in->buffers[0].size == 0) return platform::kSecIncompleteMessage;
        // Size 0 means there is no token to send to the server, which knows nothing of this
        // handshake.
        out->buffers[0].size = 0;
        g_mode = Mode::kSwapCertificate;  // the "new" handshake completes with another certificate
        return platform::kSecOk;
    }
    return g_real->InitializeSecurityContext(cred, ctx, target, req, r1, rep, in, r2, newCtx, out, attrs,
                                             expiry);
}

platform::SecurityStatus Query(platform::SecHandle* ctx, uint32_t attribute, void* buffer) {
    if (g_mode == Mode::kSwapCertificate && attribute == platform::kSecpkgAttrRemoteCertContext) {
        *static_cast<const platform::CertContext**>(buffer) = ForeignCertificate();
        return platform::kSecOk;
    }
    return g_real->QueryContextAttributes(ctx, attribute, buffer);
}

TEST(Renegotiation, UnverifiedCertificateAfterRenegotiationEndsTheSession) {
    tlstest::Pki::Get();
    g_real = platform::InitSecurityInterface();
    // A full copy, so the entries not replaced below stay real. It is static because its address
    // is handed out and must outlive this function.
    static platform::SecurityFunctionTable fake = *g_real;
    fake.DecryptMessage = Decrypt;
    fake.InitializeSecurityContext = Initialize;
    fake.QueryContextAttributes = Query;
    platform::testing::SetSecurityFunctionTable(&fake);  // before the engine loads its table
    ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);

    tlstest::MemoryServer server("localhost");
    hyv::ssl::CrossSSLFilter filter("localhost");
    ASSERT_EQ(tlstest::RunFilterHandshake(filter, server), hyv::ssl::kHandshakeDone);
    ASSERT_EQ(filter.GetHandshakeState(), hyv::ssl::kStateVerified);

    // The server's next record asks to renegotiate; its data is still delivered.
    server.Write("data");
    std::vector<uint8_t> bytes = server.TakeOutput();
    size_t n = 0;
    filter.PutEncryptedInput(bytes.data(), bytes.size(), &n);
    // Set between the input and the read because the read is what decrypts the record. The
    // handshake before it has to run in pass-through mode.
    g_mode = Mode::kRenegotiateNext;
    uint8_t text[64];
    ASSERT_EQ(filter.ReadPlaintext(text, sizeof text, &n), hyv::ERROR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), n), "data");

    // The renegotiation completes with a certificate whose chain is not trusted.
    server.Write("more");
    bytes = server.TakeOutput();
    // Passing the bytes in is enough to carry the renegotiation to its end: the mode and the state
    // are checked before any further read.
    filter.PutEncryptedInput(bytes.data(), bytes.size(), &n);
    EXPECT_EQ(g_mode, Mode::kSwapCertificate);
    EXPECT_EQ(filter.GetHandshakeState(), hyv::ssl::kStateFailed);
    EXPECT_EQ(filter.ReadPlaintext(text, sizeof text, &n), hyv::ERROR_INTERNAL);
    EXPECT_EQ(filter.WritePlaintext(reinterpret_cast<const uint8_t*>("x"), 1, &n), hyv::ERROR_INTERNAL);

    // Shutting down must reach the real functions again, not the script.
    g_mode = Mode::kPassThrough;
    hyv::ssl::Module::Shutdown();
    hyv::ssl::Module::DeleteRegistry();
}

}  // namespace
