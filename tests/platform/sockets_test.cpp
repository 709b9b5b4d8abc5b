// The sockets module on loopback: what a caller written for Winsock relies on, on this system.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/Loopback.h"
#include "platform/errors.h"

namespace {

using namespace platform;

// A listening loopback socket made with the system's own calls.
struct Listener {
    // The port is left at zero, so the system picks a free one on bind, and getsockname then reads
    // back which it was. Tests can thus run side by side without agreeing on a port.
    explicit Listener(bool v6 = false) {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t n = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
            port = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t n = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
            port = ntohs(a.sin_port);
        }
        // The system completes connections on its own while they wait in this queue, so a client
        // can connect before the test calls accept.
        listen(fd, 4);
    }
    ~Listener() { close(fd); }
    int fd;
    uint16_t port;
};

// Builds the address through ResolveAddress, so the tests need not know its layout. If nothing was
// resolved, at(0) throws instead of reading past the end.
SocketAddress Loopback4(uint16_t port) {
    std::vector<AddressInfo> r;
    AddressHints h;
    h.family = kAfInet;
    h.type = kSockStream;
    h.protocol = kIpProtoTcp;
    EXPECT_EQ(ResolveAddress("127.0.0.1", std::to_string(port).c_str(), h, &r), 0);
    return r.at(0).address;
}

// Waits for a non-blocking connect to settle: 1 connected, -1 failed.
int Settle(SocketHandle s) {
    // Looks up to 2000 times with a pause of at least a millisecond, so about two seconds or more,
    // and answers 0 if the connect is still undecided by then.
    for (int i = 0; i < 2000; ++i) {
        if (IsWritable(s) == 1) return 1;
        int e = 0, n = sizeof e;
        EXPECT_EQ(GetSocketOption(s, SocketOption::kError, &e, &n), 0);
        if (e != 0) {
            // The failure was read as an option and the option call itself succeeded, so the code
            // is put where callers look for it with GetLastError.
            SetLastError(static_cast<uint32_t>(e));
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

TEST(Sockets, RefusedConnectIsNeverWritableAndReports10061) {
    uint16_t port;
    {
        // Lives only long enough to learn a port that was free a moment ago; leaving the block
        // closes it, so the connect below is refused.
        Listener l;
        port = l.port;
    }  // closed: nobody listens on the port now
    SocketHandle s = OpenSocket(kAfInet, kSockStream, kIpProtoTcp);
    ASSERT_NE(s, kInvalidSocket);
    ASSERT_EQ(SetNonBlocking(s, true), 0);
    int rc = ConnectSocket(s, Loopback4(port), kSocketAddressInet4Size);
    // A non-blocking connect may finish at once or still be under way, and both are fine here. Any
    // other error is not.
    if (rc != 0) {
        EXPECT_EQ(GetLastError(), kWsaEwouldblock);
    }
    EXPECT_EQ(Settle(s), -1);
    EXPECT_EQ(GetLastError(), kWsaEconnrefused);
    // Linux's own poll marks a refused socket as writable, whereas Winsock does not count a failed
    // connect as writable. Callers that take writable to mean connected rely on this answer
    // staying 0.
    EXPECT_EQ(IsWritable(s), 0);
    CloseSocket(s);
}

TEST(Sockets, ConnectSendReceiveAndPeerAddress) {
    for (bool v6 : {false, true}) {
        if (v6 && !HasIpv6Loopback()) continue;  // nothing can answer on ::1 here
        Listener l(v6);
        std::vector<AddressInfo> r;
        AddressHints h;
        h.type = kSockStream;
        h.protocol = kIpProtoTcp;
        ASSERT_EQ(ResolveAddress(v6 ? "::1" : "127.0.0.1", std::to_string(l.port).c_str(), h, &r), 0);
        ASSERT_EQ(r.at(0).family, v6 ? kAfInet6 : kAfInet);
        ASSERT_EQ(r[0].addressSize, v6 ? kSocketAddressInet6Size : kSocketAddressInet4Size);
        EXPECT_EQ(AddressPort(r[0].address), l.port);
        SocketHandle s = OpenSocket(r[0].family, kSockStream, kIpProtoTcp);
        SetNonBlocking(s, true);
        ConnectSocket(s, r[0].address, r[0].addressSize);
        // Must come before accept, which would block for good if the connect had failed.
        ASSERT_EQ(Settle(s), 1);
        int peer = accept(l.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        SocketAddress a{};
        int n = sizeof a.bytes;
        ASSERT_EQ(GetPeerName(s, &a, &n), 0);
        std::u16string text;
        ASSERT_TRUE(AddressToText(a, n, &text));
        // With a port, the IPv6 address stands in brackets so that its colons cannot be confused
        // with the one before the port. With port 0, set below, both the port and the brackets are
        // left out.
        std::string expected = v6 ? "[::1]:" + std::to_string(l.port) : "127.0.0.1:" + std::to_string(l.port);
        EXPECT_EQ(std::string(text.begin(), text.end()), expected);
        SetAddressPort(a, 0);
        ASSERT_TRUE(AddressToText(a, n, &text));
        EXPECT_EQ(std::string(text.begin(), text.end()), v6 ? "::1" : "127.0.0.1");

        EXPECT_EQ(IsReadable(s), 0);
        uint8_t buf[16];
        // Nothing has been sent yet, so the receive reports would-block. That differs from the 0
        // it gives further down once the peer has closed.
        EXPECT_EQ(ReceiveSocket(s, buf, sizeof buf), kSocketError);
        EXPECT_EQ(GetLastError(), kWsaEwouldblock);
        EXPECT_EQ(SendSocket(s, "ping", 4), 4);
        char got[4];
        ASSERT_EQ(recv(peer, got, 4, MSG_WAITALL), 4);
        // The peer's orderly close is readable and reads as 0 bytes.
        close(peer);
        // The close takes a moment to arrive, so this waits for it, for about a second if need be.
        for (int i = 0; i < 1000 && IsReadable(s) != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(IsReadable(s), 1);
        EXPECT_EQ(ReceiveSocket(s, buf, sizeof buf), 0);
        // Sending to a closed peer fails with an error and raises no signal.
        long sent = 0;
        // The first send after the peer's close can still succeed, as the reset comes only in
        // reply to it. Sending is therefore repeated until it fails.
        for (int i = 0; i < 100 && sent >= 0; ++i) {
            sent = SendSocket(s, "x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(sent, kSocketError);
        // Linux can report a broken pipe for such a send, while a Winsock caller expects the
        // connection-reset code.
        EXPECT_EQ(GetLastError(), kWsaEconnreset);
        EXPECT_EQ(CloseSocket(s), 0);
    }
}

TEST(Sockets, OptionsLingerAndInjectedFailures) {
    SocketHandle s = OpenSocket(kAfInet6, kSockStream, kIpProtoTcp);
    ASSERT_NE(s, kInvalidSocket);
    int size = 16384, n = sizeof size;
    ASSERT_EQ(SetSocketOption(s, SocketOption::kReceiveBuffer, &size, sizeof size), 0);
    int got = 0;
    ASSERT_EQ(GetSocketOption(s, SocketOption::kReceiveBuffer, &got, &n), 0);
    // Linux doubles the receive buffer size it is given and reports the doubled number. The caller
    // must get back the 16384 it set.
    EXPECT_EQ(got, 16384);
    Linger l{1, 0};
    EXPECT_EQ(SetSocketOption(s, SocketOption::kLinger, &l, sizeof l), 0);
    Linger back{};
    n = sizeof back;
    EXPECT_EQ(GetSocketOption(s, SocketOption::kLinger, &back, &n), 0);
    EXPECT_EQ(back.onOff, 1);
    EXPECT_EQ(back.seconds, 0);
    // The injected failure applies to one call only: the first attempt fails with the given code
    // and the second succeeds.
    platform::testing::FailNextSocketCall(platform::testing::SocketCall::kSetNonBlocking, kWsaEnobufs);
    EXPECT_EQ(SetNonBlocking(s, true), kSocketError);
    EXPECT_EQ(GetLastError(), kWsaEnobufs);
    EXPECT_EQ(SetNonBlocking(s, true), 0);
    CloseSocket(s);
    EXPECT_EQ(OpenSocket(5, kSockStream, kIpProtoTcp), kInvalidSocket);
    EXPECT_EQ(GetLastError(), kWsaEafnosupport);
    EXPECT_EQ(IsReadable(kInvalidSocket), kSocketError);
    platform::testing::FailNextSocketCall(platform::testing::SocketCall::kResolve, kWsaHostNotFound);
    std::vector<AddressInfo> r;
    // Resolving returns the error code itself, unlike the other calls, which return kSocketError
    // and leave the code to GetLastError.
    EXPECT_EQ(ResolveAddress("localhost", "1", AddressHints{}, &r), static_cast<int>(kWsaHostNotFound));
    platform::testing::ResetSockets();
}

TEST(Sockets, HostNameIsTerminatedWhenCut) {
    char name[4];
    // The buffer starts without any NUL, so one found at its end was put there by GetHostName.
    std::memset(name, 'x', sizeof name);
    GetHostName(name, sizeof name);
    EXPECT_EQ(name[3], '\0');
}

}  // namespace
