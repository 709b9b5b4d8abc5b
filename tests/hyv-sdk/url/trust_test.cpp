// One trust configuration for both TLS stacks: a server that the SDK's TLS filter trusts through
// SSL_CERT_FILE / SSL_CERT_DIR is trusted by the HTTP engine too, without settings of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/Status.h"
#include "hyv-sdk/ssl/FilterDriver.h"
#include "hyv-sdk/url/HttpPeer.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/SSLModule.h"
#include "url/CURLTransferrer.h"

namespace {

using namespace std::chrono_literals;
using hyv::url::CURLTransferrer;

class TrustTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const tlstest::Pki& pki = tlstest::Pki::Get();  // SSL_CERT_FILE = the test root, empty SSL_CERT_DIR
        http_test::WriteFile(pki.Path("content"), "metering bytes");
        server_ = new http_test::HttpPeer({"--root", pki.dir, "--lifetime", "120", "--tls",
                                           pki.Path("localhost-chain.pem"), pki.Path("localhost.key")});
        ASSERT_GT(server_->port(), 0);
        ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    }
    static void TearDownTestSuite() {
        delete server_;
        hyv::ssl::Module::Shutdown();
        hyv::ssl::Module::DeleteRegistry();
    }
    void TearDown() override {
        const tlstest::Pki& pki = tlstest::Pki::Get();
        setenv("SSL_CERT_FILE", pki.Path("root.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", pki.Path("empty-certdir").c_str(), 1);
    }

    // One download through an engine made with default settings, as the application makes it.
    static uint32_t Download(std::string* body = nullptr) {
        CURLTransferrer engine;
        engine.Initialize();
        std::ostringstream out;
        uint32_t status = 0;
        bool done = false;
        hyv::url::TransferOptions options;
        options.proxyMode = hyv::url::kProxyModeNone;
        engine.Get(server_->Url("/files/content", "https", "localhost"), options, out,
                   [&](uint32_t s, const hyv::url::TransferInfo&, const std::vector<std::string>&) {
                       status = s;
                       done = true;
                   });
        for (auto end = std::chrono::steady_clock::now() + 15s;
             !done && std::chrono::steady_clock::now() < end;) {
            engine.Process();
            std::this_thread::sleep_for(1ms);
        }
        engine.Shutdown();
        EXPECT_TRUE(done);
        if (body != nullptr) *body = out.str();
        return status;
    }

    static http_test::HttpPeer* server_;
};

http_test::HttpPeer* TrustTest::server_ = nullptr;

TEST_F(TrustTest, ServerTrustedByTheFilterIsTrustedForDownloads) {
    // The TLS layer, against the same server.
    tlstest::Socket socket(server_->port());
    ASSERT_TRUE(socket.ok());
    std::unique_ptr<hyv::ssl::Filter> filter = hyv::ssl::GetFilterFactory().Create("localhost");
    ASSERT_TRUE(filter->IsValid());
    tlstest::FilterDriver driver(*filter, socket);
    ASSERT_EQ(driver.Handshake(), hyv::ssl::kHandshakeDone);
    EXPECT_EQ(static_cast<hyv::ssl::SSLFilter&>(*filter).VerifyCertificateChain(), hyv::ERROR_OK);

    std::string body;
    EXPECT_EQ(Download(&body), hyv::ERROR_OK);
    EXPECT_EQ(body, "metering bytes");
}

TEST_F(TrustTest, TrustFolderAloneIsUsed) {
    // A folder in OpenSSL's hashed form holding the test root, and a file that trusts another root.
    const tlstest::Pki& pki = tlstest::Pki::Get();
    const std::string folder = pki.Path("hashed");
    ASSERT_EQ(0, std::system(("mkdir -p '" + folder + "' && cp '" + pki.Path("root.pem") + "' '" + folder +
                              "/' && openssl rehash '" + folder + "' 2>/dev/null")
                                 .c_str()));
    setenv("SSL_CERT_FILE", pki.Path("foreign-root.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", folder.c_str(), 1);
    EXPECT_EQ(Download(), hyv::ERROR_OK);
    setenv("SSL_CERT_DIR", pki.Path("empty-certdir").c_str(), 1);
    EXPECT_EQ(Download(), hyv::ERROR_HTTP_FAILED);  // neither location holds the test root
}

TEST_F(TrustTest, WithoutTheVariablesTheSystemBundleDecides) {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    EXPECT_EQ(Download(), hyv::ERROR_HTTP_FAILED);  // the test root is in no system store
}

}  // namespace
