// The security package under a crypto policy that still allows TLS 1.0: records written on such a
// session keep the one-record layout of header, data and trailer.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/security_package.h"
#include "platform/tls/TlsTestSupport.h"

namespace {

// The policy is read when OpenSSL first starts, so it is in place before main; its file goes at exit.
struct Policy {
    // Runs during static initialization. If any step fails, ok stays false, and the test checks ok
    // before it touches the security package.
    Policy() {
        // A writable array and not a pointer to a literal, because mkstemp replaces the six X
        // characters in place with the name it chose.
        char name[] = "/tmp/kst-legacy-policy-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) return;
        path = name;
        const char text[] =
            "openssl_conf = init\n"
            "[init]\nssl_conf = ssl\n"
            "[ssl]\nsystem_default = defaults\n"
            "[defaults]\nMinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n";
        // sizeof counts the terminating zero of the literal, so one is taken off to keep that byte
        // out of the file. A short write leaves ok false.
        ok = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
        close(fd);
        // setenv copies the string, so the local array may go out of scope afterwards. The last
        // argument replaces a value already set in the environment.
        setenv("OPENSSL_CONF", name, 1);
    }
    ~Policy() {
        // An empty path means mkstemp failed and there is no file to remove.
        if (!path.empty()) unlink(path.c_str());
    }
    std::string path;
    bool ok = false;
} g_policy;

// A TLS 1.0 server over memory BIOs with a self-signed certificate made here.
struct Tls10Server {
    Tls10Server() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // The start lies a minute in the past, so the certificate is already valid when the
        // handshake runs; the end is an hour ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("legacy"),
                                   -1, -1, 0);
        // X509_set_issuer_name copies the name, so the CN entry has to be added first. Issuer and
        // subject being equal is what makes the certificate self-issued.
        X509_set_issuer_name(cert, name);
        // The signature covers the fields set above, so a change to any of them belongs before
        // this line.
        X509_sign(cert, key, EVP_sha256());
        ctx = SSL_CTX_new(TLS_server_method());
        // TLS 1.0 relies on SHA-1 and MD5 based signatures that higher security levels of OpenSSL
        // refuse, so the server needs level 0 for itself, apart from the policy file.
        SSL_CTX_set_security_level(ctx, 0);
        // Minimum and maximum are the same, so a finished handshake can only mean that the client
        // accepted TLS 1.0.
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // An empty memory BIO then reports "try again" and not end of file, so a handshake or read
        // that runs out of input can go on after the next Feed.
        BIO_set_mem_eof_return(in, -1);
        // The SSL object takes ownership of both BIOs. The in and out members stay usable as plain
        // pointers while ssl lives.
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
    }
    ~Tls10Server() {
        // This also frees the two BIOs, which is why they are not freed separately.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    void Feed(const std::vector<uint8_t>& v) {
        // An empty token is skipped, so callers can pass on whatever a step produced without
        // checking it.
        if (!v.empty()) BIO_write(in, v.data(), static_cast<int>(v.size()));
    }
    std::string Pump() {
        std::string text;
        // While the handshake is open, this takes it as far as the input allows and returns an
        // empty string. Once it completes, the same call goes on to read application data that
        // arrived along with it.
        if (!SSL_is_init_finished(ssl)) {
            SSL_do_handshake(ssl);
            // Running out of input is normal here. The OpenSSL error queue belongs to the thread,
            // so entries left behind could confuse a later call on this thread.
            ERR_clear_error();
            if (!SSL_is_init_finished(ssl)) return text;
        }
        char buf[4096];
        size_t n = 0;
        while (SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) text.append(buf, n);
        ERR_clear_error();
        return text;
    }
    std::vector<uint8_t> TakeOutput() {
        // Sized to what is pending, so one read drains the BIO and the next call returns only
        // newer output.
        std::vector<uint8_t> v(BIO_ctrl_pending(out));
        if (!v.empty()) BIO_read(out, v.data(), static_cast<int>(v.size()));
        return v;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
};

TEST(LegacyPolicy, Tls10RecordsKeepTheOneRecordLayout) {
    ASSERT_TRUE(g_policy.ok);
    const platform::SecurityFunctionTable* table = platform::InitSecurityInterface();
    platform::SchannelCredentials cred;
    cred.enabledProtocols = 0xA80;
    cred.flags = 0x18;
    platform::SecHandle credential, context;
    ASSERT_EQ(table->AcquireCredentialsHandle(nullptr, platform::kUnifiedSecurityPackageName,
                                              platform::kSecpkgCredOutbound, nullptr, &cred, nullptr, nullptr,
                                              &credential, nullptr),
              platform::kSecOk);
    Tls10Server server;

    std::vector<uint8_t> token(40960);
    // One call of the client's handshake. A null input starts it: no existing context is passed
    // and the new one is written to context. Later calls pass that context and the server's bytes.
    // The answer is left in token.
    auto step = [&](std::vector<uint8_t>* input) {
        // The previous step shrank token to its result, so the full room has to be restored before
        // the pointer and size are taken.
        token.assign(40960, 0);
        platform::SecBuffer outBuffer{static_cast<uint32_t>(token.size()), platform::kSecBufferToken,
                                      token.data()};
        platform::SecBufferDesc outDesc{0, 1, &outBuffer};
        uint32_t attributes = 0;
        platform::SecurityStatus status;
        if (!input) {
            status = table->InitializeSecurityContext(&credential, nullptr, nullptr, 0xC01C, 0, 16, nullptr,
                                                      0, &context, &outDesc, &attributes, nullptr);
        } else {
            platform::SecBuffer inBuffers[2] = {
                {static_cast<uint32_t>(input->size()), platform::kSecBufferToken, input->data()},
                {0, platform::kSecBufferEmpty, nullptr}};
            platform::SecBufferDesc inDesc{0, 2, inBuffers};
            status = table->InitializeSecurityContext(&credential, &context, nullptr, 0xC01C, 0, 16, &inDesc,
                                                      0, nullptr, &outDesc, &attributes, nullptr);
        }
        // The call writes back how many bytes it produced; with no token to send, this leaves the
        // vector empty.
        token.resize(outBuffer.size);
        return status;
    };
    platform::SecurityStatus status = step(nullptr);
    ASSERT_EQ(status, platform::kSecContinueNeeded);
    // The round limit makes a stalled handshake fail at the status check below and not hang the
    // test.
    for (int round = 0; round < 10 && status == platform::kSecContinueNeeded; ++round) {
        server.Feed(token);
        server.Pump();
        for (auto& record : tlstest::SplitRecords(server.TakeOutput())) {
            status = step(&record);
            // A token means it is the server's turn, so the inner loop ends and the next round
            // feeds it.
            if (status != platform::kSecContinueNeeded || !token.empty()) break;
        }
    }
    ASSERT_EQ(status, platform::kSecOk);
    server.Feed(token);
    server.Pump();
    ASSERT_TRUE(SSL_is_init_finished(server.ssl));
    ASSERT_EQ(SSL_version(server.ssl), TLS1_VERSION);  // the policy let the old version through

    platform::StreamSizes sizes;
    ASSERT_EQ(table->QueryContextAttributes(&context, platform::kSecpkgAttrStreamSizes, &sizes),
              platform::kSecOk);
    // The second message runs on the cipher state left by the first, so a slip in carrying that
    // state forward shows up at "world".
    for (const std::string text : {"hello", "world"}) {
        std::vector<uint8_t> buffer(sizes.header + text.size() + sizes.trailer);
        // The text goes behind the room kept for the header, because encryption works in place on
        // the three adjoining parts.
        std::memcpy(buffer.data() + sizes.header, text.data(), text.size());
        platform::SecBuffer b[4] = {
            {sizes.header, platform::kSecBufferStreamHeader, buffer.data()},
            {static_cast<uint32_t>(text.size()), platform::kSecBufferData, buffer.data() + sizes.header},
            {sizes.trailer, platform::kSecBufferStreamTrailer, buffer.data() + sizes.header + text.size()},
            {0, platform::kSecBufferEmpty, nullptr}};
        platform::SecBufferDesc d{0, 4, b};
        ASSERT_EQ(table->EncryptMessage(&context, 0, &d, 0), platform::kSecOk) << text;
        size_t length = b[0].size + b[1].size + b[2].size;
        // Bytes 3 and 4 of a TLS record header hold the body length, high byte first. With 0 and
        // 32 there, the total must be 5 + 32 = 37; a second record in the buffer would make the
        // sum larger.
        EXPECT_EQ(length, 5u + ((size_t{buffer[3]} << 8) | buffer[4]));  // one record
        // The encrypted parts may need less than the reserved room, so unused bytes at the end are
        // cut before the server sees them.
        buffer.resize(length);
        server.Feed(buffer);
        EXPECT_EQ(server.Pump(), text);
    }
    // The server's records, an empty one before each as OpenSSL writes them on TLS 1.0.
    size_t written = 0;
    ASSERT_EQ(SSL_write_ex(server.ssl, "back", 4, &written), 1);
    std::string received;
    for (auto& record : tlstest::SplitRecords(server.TakeOutput())) {
        platform::SecBuffer in[4] = {
            {static_cast<uint32_t>(record.size()), platform::kSecBufferData, record.data()}, {}, {}, {}};
        platform::SecBufferDesc d{0, 4, in};
        ASSERT_EQ(table->DecryptMessage(&context, &d, 0, nullptr), platform::kSecOk);
        // An empty record adds nothing to received, whether its second slot is not marked as data
        // or is data of size 0.
        if (in[1].type == platform::kSecBufferData)
            received.append(static_cast<char*>(in[1].data), in[1].size);
    }
    EXPECT_EQ(received, "back");
    table->DeleteSecurityContext(&context);
    table->FreeCredentialsHandle(&credential);
}

}  // namespace
