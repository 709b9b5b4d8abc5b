// The fault-injecting proxy checked on a real TLS connection (the SDK's TLS filter against Python's
// ssl server), so that the tests that run the program through it can trust what it does: every
// byte its own write, a stall of the chosen length, a reset or a FIN after exactly the chosen
// number of bytes, and one corrupted byte that the TLS layer then refuses.
#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "FilterDriver.h"
#include "base/Status.h"
#include "peers/FaultProxy.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/SSLModule.h"

namespace {

using peers::FaultProxy;
using tlstest::FilterDriver;
using tlstest::Pki;
using tlstest::PythonTlsServer;
using tlstest::Socket;

constexpr int kDone = hyv::ssl::kHandshakeDone;

class FaultProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Pki::Get();
        ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    }
    static void TearDownTestSuite() {
        hyv::ssl::Module::Shutdown();
        hyv::ssl::Module::DeleteRegistry();
    }
    std::unique_ptr<hyv::ssl::SSLFilter> MakeFilter() {
        std::unique_ptr<hyv::ssl::Filter> f = hyv::ssl::GetFilterFactory().Create("localhost");
        EXPECT_TRUE(f->IsValid());
        return std::unique_ptr<hyv::ssl::SSLFilter>(static_cast<hyv::ssl::SSLFilter*>(f.release()));
    }
    // Sends the filter's client hello, then reads the raw reply until the connection ends: the
    // number of bytes that arrived; `error` gets errno of the read that ended it (0 for a FIN).
    long ReadUntilEnd(Socket& socket, hyv::ssl::SSLFilter& filter, int* error, long* pieces = nullptr) {
        FilterDriver driver(filter, socket);
        EXPECT_EQ(filter.HandshakeStep(), hyv::ssl::kHandshakeWantWrite);
        EXPECT_TRUE(driver.Flush());
        long total = 0;
        uint8_t buffer[65536];
        while (true) {
            errno = 0;
            ssize_t n = socket.Recv(buffer, sizeof buffer, 10000);
            if (n <= 0) {
                *error = n == 0 ? 0 : errno;
                return total;
            }
            total += n;
            if (pieces) ++*pieces;
        }
    }
};

TEST_F(FaultProxyTest, OneByteWritesCarryTheHandshakeAndData) {
    PythonTlsServer server("localhost");
    FaultProxy proxy(server.port, {"--one-byte", "--direction", "both"});
    ASSERT_GT(proxy.port, 0);
    {
        Socket socket(proxy.port);
        auto filter = MakeFilter();
        FilterDriver driver(*filter, socket);
        ASSERT_EQ(driver.Handshake(), kDone);
        EXPECT_EQ(filter->VerifyCertificateChain(), hyv::ERROR_OK);
        const std::string text(5000, 'q');
        ASSERT_TRUE(driver.Send(text));
        EXPECT_EQ(driver.Receive(text.size()), text);
    }
    // Every byte in both directions went out in a write of its own.
    const long down = proxy.ClosedField("down");
    EXPECT_GT(down, 5000);
    EXPECT_EQ(proxy.ClosedField("writes_down"), down);
    EXPECT_EQ(proxy.ClosedField("writes_up"), proxy.ClosedField("up"));
}

TEST_F(FaultProxyTest, OneByteWritesArriveOneByOne) {
    PythonTlsServer server("localhost");
    FaultProxy proxy(server.port, {"--one-byte", "--byte-delay", "0.005", "--fin-at", "120"});
    Socket socket(proxy.port);
    auto filter = MakeFilter();
    int error = -1;
    long pieces = 0;
    EXPECT_EQ(ReadUntilEnd(socket, *filter, &error, &pieces), 120);
    EXPECT_EQ(error, 0);
    // The pause after each byte lets the reader see most of them alone; a reader kept off the CPU
    // for a while on a loaded machine finds a few waiting together. Without the fault the whole
    // stream comes in one or two pieces.
    EXPECT_GT(pieces, 60);
}

TEST_F(FaultProxyTest, StallHoldsTheStreamForItsTime) {
    PythonTlsServer server("localhost");
    FaultProxy proxy(server.port, {"--stall", "200:0.8"});
    Socket socket(proxy.port);
    auto filter = MakeFilter();
    FilterDriver driver(*filter, socket);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(driver.Handshake(), kDone);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(750));
    EXPECT_EQ(proxy.process.ReadLineStartingWith("stall"), "stall down at 200");
    ASSERT_TRUE(driver.Send("after the stall"));
    EXPECT_EQ(driver.Receive(15), "after the stall");
}

TEST_F(FaultProxyTest, ResetOrFinAfterTheChosenByte) {
    struct Case {
        const char* fault;
        long at;
        int error;  // errno of the read that sees the end; 0 for a FIN
    };
    // The server's first flight (about 1.2 KB) is all it sends before the client's next message.
    const Case cases[] = {
        {"--reset-at", 1, ECONNRESET},
        {"--reset-at", 100, ECONNRESET},
        {"--reset-at", 1000, ECONNRESET},
        {"--fin-at", 1, 0},
        {"--fin-at", 100, 0},
        {"--fin-at", 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.at));
        PythonTlsServer server("localhost");
        FaultProxy proxy(server.port, {c.fault, std::to_string(c.at)});
        Socket socket(proxy.port);
        auto filter = MakeFilter();
        int error = -1;
        EXPECT_EQ(ReadUntilEnd(socket, *filter, &error), c.at);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(proxy.ClosedField("down"), c.at);
    }
}

TEST_F(FaultProxyTest, ResetOfTheServerSide) {
    PythonTlsServer server("localhost");
    FaultProxy proxy(server.port, {"--direction", "up", "--reset-at", "50"});
    Socket socket(proxy.port);
    auto filter = MakeFilter();
    FilterDriver driver(*filter, socket);
    EXPECT_NE(driver.Handshake(), kDone);
    EXPECT_EQ(proxy.ClosedField("up"), 50);
    // The reset reaches the server inside its handshake, or, on a loaded machine, before it starts
    // one: its TLS layer then finds the socket no longer connected (which a FIN does not do) with the
    // 50 bytes unread.
    const std::string failure = server.process.ReadLine();
    EXPECT_TRUE(failure == "handshake-failed [Errno 104] Connection reset by peer" ||
                failure == "handshake-failed Closed before TLS handshake with data in recv buffer.")
        << failure;
}

TEST_F(FaultProxyTest, CorruptedByteIsRefusedByTheTlsLayer) {
    // In the server's first flight: record type, server random, certificate, and then in the
    // application data after the handshake.
    for (long at : {0L, 40L, 900L}) {
        SCOPED_TRACE(at);
        PythonTlsServer server("localhost");
        FaultProxy proxy(server.port, {"--corrupt-at", std::to_string(at)});
        Socket socket(proxy.port);
        auto filter = MakeFilter();
        FilterDriver driver(*filter, socket);
        EXPECT_NE(driver.Handshake(), kDone);
        EXPECT_EQ(proxy.process.ReadLineStartingWith("corrupt"), "corrupt down at " + std::to_string(at));
    }
    PythonTlsServer server("localhost");
    FaultProxy proxy(server.port, {"--corrupt-at", "30000"});
    Socket socket(proxy.port);
    auto filter = MakeFilter();
    FilterDriver driver(*filter, socket);
    ASSERT_EQ(driver.Handshake(), kDone);
    const std::string text(60000, 'c');
    ASSERT_TRUE(driver.Send(text));
    const std::string got = driver.Receive(text.size());
    EXPECT_LT(got.size(), text.size());
    EXPECT_EQ(got, std::string(got.size(), 'c'));  // nothing altered is ever handed on
    EXPECT_NE(driver.lastStatus, hyv::ERROR_OK);
    EXPECT_EQ(proxy.process.ReadLineStartingWith("corrupt"), "corrupt down at 30000");
}

TEST_F(FaultProxyTest, LaterConnectionsPassUntouched) {
    PythonTlsServer server("localhost", {"--connections", "2"});
    FaultProxy proxy(server.port, {"--reset-at", "10", "--connections", "2", "--fault-connections", "1"});
    {
        Socket socket(proxy.port);
        auto filter = MakeFilter();
        FilterDriver driver(*filter, socket);
        EXPECT_NE(driver.Handshake(), kDone);
    }
    Socket socket(proxy.port);
    auto filter = MakeFilter();
    FilterDriver driver(*filter, socket);
    ASSERT_EQ(driver.Handshake(), kDone);
    ASSERT_TRUE(driver.Send("second"));
    EXPECT_EQ(driver.Receive(6), "second");
}

}  // namespace
