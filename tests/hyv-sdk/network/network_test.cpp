// The socket layer and the network connection on loopback: plain TCP against listeners of the
// test's own, TLS against Python's ssl module and openssl s_server with the PKI made at test time,
// and the connection's own certificate rules through a scripted filter.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Status.h"
#include "hyv-sdk/low/RecordCapture.h"
#include "network/NetworkConnection.h"
#include "network/NetworkModule.h"
#include "platform/errors.h"
#include "platform/sockets.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/SSLModule.h"

namespace {

namespace net = hyv::network;

// A TCP listener on the loopback address, with a port chosen by the kernel so that parallel runs
// do not collide. Its descriptor is closed with the object; descriptors returned by Accept belong
// to the caller.
struct Listener {
    explicit Listener(bool v6 = false) {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        // Zeroing the storage leaves the port at 0, which asks bind for any free port.
        sockaddr_storage s{};
        socklen_t n;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            n = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            n = sizeof *a;
        }
        bind(fd, reinterpret_cast<sockaddr*>(&s), n);
        // Reads back the port that bind picked; without this the tests would not know where to
        // connect.
        getsockname(fd, reinterpret_cast<sockaddr*>(&s), &n);
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
        // From here the kernel completes incoming connects by itself, up to the backlog, so a test
        // can connect first and call Accept afterwards on the same thread.
        listen(fd, 4);
    }
    int Accept() { return accept(fd, nullptr, nullptr); }
    ~Listener() { close(fd); }
    int fd;
    uint16_t port;
};

// The listener is destroyed on return, so the port was valid a moment ago but nobody listens on it
// now and a connect is refused.
uint16_t ClosedPort() {
    Listener l;
    return l.port;
}

// Calls done until it answers true or the time is up, and returns whether it did. The predicate
// often does the work itself, for example by calling Update, so it must be fit to run many times;
// it runs at least once.
template <typename Done>
bool Wait(Done done, int ms = 5000) {
    // The steady clock keeps the limit right even if the wall clock is set during the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class SocketLayer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { net::Initialize(); }
    // Runs even after a failed assertion, so an injected failure or a replaced resolver does not
    // leak into the next test.
    void TearDown() override { platform::testing::ResetSockets(); }
    // Updates until the connect settles (status 1 or 3).
    static bool Settle(uint64_t id) {
        // A failed connect goes back to closed, so both end states stop the wait. Callers must
        // look at the status themselves to tell success from failure.
        return Wait([&] {
            net::UpdateConnectionState(id);
            net::ConnectionStatus s = net::GetStatus(id);
            return s == net::kStatusConnected || s == net::kStatusClosed;
        });
    }
    // A new connection to the listener, settled, and the listener's end of it (-1 on failure).
    static int ConnectTo(Listener& l, uint64_t* id) {
        *id = net::CreateConnection();
        // A result of 0 from Connect means just that the attempt has started; whether it worked is
        // known after Settle.
        if (net::Connect(*id, "127.0.0.1", l.port) != 0u || !Settle(*id)) return -1;
        return l.Accept();
    }
};

TEST_F(SocketLayer, IdsCountFromOneAndUnknownIdsAnswerWithoutEffect) {
    uint64_t a = net::CreateConnection();
    uint64_t b = net::CreateConnection();
    // Compared with a and not with fixed numbers, because earlier tests in the same process may
    // already have used ids.
    EXPECT_EQ(b, a + 1);
    // A connection that exists but was not connected yet is closed, which differs from the -1
    // given for an unknown id.
    EXPECT_EQ(net::GetStatus(a), net::kStatusClosed);
    net::DestroyConnection(a);
    net::DestroyConnection(b);
    uint64_t unknown = 999999;
    EXPECT_EQ(net::GetStatus(unknown), -1);
    EXPECT_EQ(net::GetError(unknown), hyv::ERROR_NETWORK_MODULE_NOT_INITIALIZED);
    EXPECT_EQ(net::GetSocketError(unknown), -1);
    EXPECT_EQ(net::Connect(unknown, "x", 1), hyv::ERROR_NETWORK_MODULE_NOT_INITIALIZED);
    EXPECT_EQ(net::Close(unknown), hyv::ERROR_NETWORK_MODULE_NOT_INITIALIZED);
    // Starts at 77 so that the 0 expected below proves that Send writes the count even when it
    // refuses the id.
    size_t n = 77;
    uint8_t buf[4];
    EXPECT_EQ(net::Send(unknown, buf, 1, &n), hyv::ERROR_NETWORK_MODULE_NOT_INITIALIZED);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(net::Recv(unknown, buf, 1, &n), hyv::ERROR_NETWORK_MODULE_NOT_INITIALIZED);
    EXPECT_FALSE(net::IsReadable(unknown));
    char text[64];
    EXPECT_FALSE(net::GetPeerAddress(unknown, text, sizeof text));
}

TEST_F(SocketLayer, WinsockErrorMapAndFamilies) {
    // Each row pairs a Winsock error with the SDK code expected for operation 1, the connect,
    // which has the finest mapping.
    struct {
        int32_t winsock;
        uint32_t connect;
    } table[] = {{0, 0},        {10004, 1003}, {10013, 1011}, {10014, 1006}, {10035, 1000}, {10036, 1000},
                 {10037, 1000}, {10050, 1025}, {10051, 1010}, {10065, 1010}, {10053, 1004}, {10054, 1005},
                 {10056, 1008}, {10060, 2},    {10061, 1002}, {10022, 1},    {11001, 1}};
    for (const auto& row : table) {
        EXPECT_EQ(net::MapWinsockError(1, row.winsock), row.connect) << row.winsock;
        // Operations 2 and 3 tell just would-block (10035) apart, as 1000; other errors become 1.
        // So 10061 is 1002 for a connect but 1 here. Operation 4 turns even 10035 into 1.
        uint32_t other = row.winsock == 0 ? 0 : row.winsock == 10035 ? 1000 : 1;
        EXPECT_EQ(net::MapWinsockError(2, row.winsock), other) << row.winsock;
        EXPECT_EQ(net::MapWinsockError(3, row.winsock), other) << row.winsock;
        EXPECT_EQ(net::MapWinsockError(4, row.winsock), row.winsock == 0 ? 0u : 1u);
    }
    int f = -1;
    // The two numberings drift apart, so the value cannot simply be passed through: 22 stays 22,
    // but 23 becomes 24 and 27 becomes 6.
    struct {
        uint32_t sdk;
        int winsock;
    } families[] = {{0, 0},   {1, 2},   {2, 23},  {3, 3},  {22, 22}, {23, 24},
                    {24, 25}, {25, 26}, {26, 28}, {27, 6}, {28, 7}};
    for (const auto& row : families) {
        ASSERT_TRUE(HYVNetAddressFamilyToWinsock(row.sdk, &f)) << row.sdk;
        EXPECT_EQ(f, row.winsock) << row.sdk;
    }
    // 29 lies just past the last row of the table, so the function must report failure instead of
    // making up a family.
    EXPECT_FALSE(HYVNetAddressFamilyToWinsock(29, &f));
}

// Walks one connection through its whole life, once over IPv4 and once over IPv6; the order of the
// steps matters because each relies on the state left by the one before.
TEST_F(SocketLayer, ConnectSendReceivePeerCloseAndPeerAddress) {
    for (bool v6 : {false, true}) {
        if (v6 && !HasIpv6Loopback()) continue;  // nothing can answer on ::1 here
        Listener l(v6);
        uint64_t id = net::CreateConnection();
        ASSERT_EQ(net::Connect(id, v6 ? "::1" : "127.0.0.1", l.port), 0u);
        // Connect returns while the attempt is still running, and a second Connect in that state
        // is turned away as busy without disturbing the first.
        EXPECT_EQ(net::GetStatus(id), net::kStatusConnecting);
        EXPECT_EQ(net::Connect(id, "127.0.0.1", l.port), hyv::ERROR_NETWORK_MODULE_BUSY);
        ASSERT_TRUE(Settle(id));
        ASSERT_EQ(net::GetStatus(id), net::kStatusConnected);
        EXPECT_EQ(net::GetError(id), 0u);
        // The returned code and the stored one differ here: the call answers with the general
        // error, and GetError holds the precise reason.
        EXPECT_EQ(net::Connect(id, "127.0.0.1", l.port), hyv::ERROR_INTERNAL);
        EXPECT_EQ(net::GetError(id), hyv::ERROR_NETWORK_MODULE_ALREADY_CONNECTED);
        int peer = l.Accept();
        ASSERT_GE(peer, 0);

        char text[64];
        ASSERT_TRUE(net::GetPeerAddress(id, text, sizeof text));
        EXPECT_STREQ(text, v6 ? "::1" : "::ffff:127.0.0.1");
        // The IPv4 text has 16 characters and needs 17 bytes with its NUL, and "::1" needs 4, so
        // sizes 16 and 3 are each one byte short.
        EXPECT_FALSE(net::GetPeerAddress(id, text, v6 ? 3 : 16)) << "text and NUL must fit";

        // Set to 5 so that the empty send must visibly write 0 into it.
        size_t n = 5;
        uint8_t buf[64];
        EXPECT_EQ(net::Send(id, buf, 0, &n), 0u);
        EXPECT_EQ(n, 0u);
        // Nothing has arrived yet on a healthy connection, so this is an answer to try again later
        // and not a failure.
        EXPECT_EQ(net::Recv(id, buf, sizeof buf, &n), hyv::ERROR_NETWORK_MODULE_NOT_READY_TO_READ);
        ASSERT_EQ(net::Send(id, reinterpret_cast<const uint8_t*>("hello"), 5, &n), 0u);
        EXPECT_EQ(n, 5u);
        char got[5];
        ASSERT_EQ(recv(peer, got, 5, MSG_WAITALL), 5);
        send(peer, "back", 4, 0);
        ASSERT_TRUE(Wait([&] { return net::IsReadable(id); }));
        ASSERT_EQ(net::Recv(id, buf, sizeof buf, &n), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "back");
        close(peer);
        // A peer's close also makes a socket readable; it is the following Recv that finds the end
        // of the stream and turns the status to failed.
        ASSERT_TRUE(Wait([&] { return net::IsReadable(id); }));
        EXPECT_EQ(net::Recv(id, buf, sizeof buf, &n), hyv::ERROR_INTERNAL);
        EXPECT_EQ(net::GetStatus(id), net::kStatusFailed);
        // Plants a recognizable value to show that Close resets the status but keeps the stored
        // error for a later reader.
        net::SetError(id, 1234);
        EXPECT_EQ(net::Close(id), 0u);
        EXPECT_EQ(net::GetStatus(id), net::kStatusClosed);
        EXPECT_EQ(net::GetError(id), 1234u) << "Close leaves the error";
        // Closing twice is allowed and succeeds both times.
        EXPECT_EQ(net::Close(id), 0u);
        EXPECT_EQ(net::Send(id, buf, 1, &n), hyv::ERROR_INTERNAL);
        net::DestroyConnection(id);
    }
}

// A receive asks the socket's readiness at most once per pass: an answer of "nothing", or a
// receive that took less than it had room for, stands until the next Update, so bytes that
// arrive after it wait for the next pass; a fresh IsReadable answer is used by the next receive.
TEST_F(SocketLayer, ReceiveUsesWhatThisPassAlreadyLearned) {
    Listener l;
    uint64_t id = 0;
    int peer = ConnectTo(l, &id);
    ASSERT_GE(peer, 0);
    // The raw descriptor lets the test wait for bytes without asking the network layer, whose own
    // query would change what it remembers for this pass.
    const int socket = static_cast<int>(net::FindConnection(id)->socket);
    auto arrived = [&] {
        pollfd p{socket, POLLIN, 0};
        return poll(&p, 1, 5000) == 1;
    };
    // Folds result and data into one string, so a single comparison shows either the bytes taken
    // or the status that came instead.
    auto take = [&](size_t room) {
        uint8_t buf[64];
        size_t n = 0;
        uint32_t r = net::Recv(id, buf, room, &n);
        return r == 0 ? std::string(reinterpret_cast<char*>(buf), n) : "status " + std::to_string(r);
    };
    const std::string notReady = "status " + std::to_string(hyv::ERROR_NETWORK_MODULE_NOT_READY_TO_READ);

    // This empty answer is remembered for the pass, which is why "abc" stays invisible below until
    // UpdateConnectionState runs.
    EXPECT_EQ(take(64), notReady);
    send(peer, "abc", 3, 0);
    ASSERT_TRUE(arrived());
    EXPECT_EQ(take(64), notReady) << "this pass found nothing already";
    net::UpdateConnectionState(id);
    EXPECT_EQ(take(64), "abc");
    send(peer, "de", 2, 0);
    ASSERT_TRUE(arrived());
    EXPECT_EQ(take(64), notReady) << "the short receive emptied the socket in this pass";
    net::UpdateConnectionState(id);
    // Room for one byte is filled completely, so the layer cannot conclude that the socket is
    // empty and asks it again for "e". After "abc", 3 bytes in a room of 64, it could.
    EXPECT_EQ(take(1), "d");
    EXPECT_EQ(take(1), "e") << "a full receive leaves the socket to be asked again";
    EXPECT_EQ(take(64), notReady);
    send(peer, "f", 1, 0);
    ASSERT_TRUE(arrived());
    EXPECT_TRUE(net::IsReadable(id)) << "the query always asks the socket";
    EXPECT_EQ(take(64), "f");
    close(peer);
    net::Close(id);
    net::DestroyConnection(id);
}

// One id is used for every attempt, which also shows that a failed connection returns to a state
// from which it can connect again.
TEST_F(SocketLayer, ConnectFailures) {
    uint64_t id = net::CreateConnection();
    // The refusal comes from the network, so Connect itself still answers 0 and the error shows
    // after Settle.
    ASSERT_EQ(net::Connect(id, "127.0.0.1", ClosedPort()), 0u);
    ASSERT_TRUE(Settle(id));
    EXPECT_EQ(net::GetStatus(id), net::kStatusClosed);
    EXPECT_EQ(net::GetError(id), hyv::ERROR_NETWORK_MODULE_CONNECTION_REFUSED);
    // The socket error is given in Winsock numbers on this platform too: 10061 stands for a
    // refused connection.
    EXPECT_EQ(net::GetSocketError(id), 10061);

    // The look-up fails by injection, so the test does not depend on a name server. The stored
    // error is the resolver's own code, not the 1 that the connect map gives for 11001.
    platform::testing::FailNextSocketCall(platform::testing::SocketCall::kResolve,
                                          platform::kWsaHostNotFound);
    ASSERT_EQ(net::Connect(id, "nowhere.invalid", 1), 0u);
    ASSERT_TRUE(Settle(id));
    EXPECT_EQ(net::GetError(id), hyv::ERROR_NETWORK_MODULE_CANT_RESOLVE_ADDRESS);
    EXPECT_EQ(net::GetSocketError(id), 11001);

    platform::testing::FailNextSocketCall(platform::testing::SocketCall::kOpen, platform::kWsaEmfile);
    ASSERT_EQ(net::Connect(id, "127.0.0.1", 1), 0u);
    ASSERT_TRUE(Settle(id));
    EXPECT_EQ(net::GetError(id), hyv::ERROR_NETWORK_MODULE_CANT_CREATE_SOCKET);

    // The SDK code and the socket error are kept side by side: GetError gives the mapped reason,
    // GetSocketError the raw 10051.
    platform::testing::FailNextSocketCall(platform::testing::SocketCall::kConnect, platform::kWsaEnetunreach);
    ASSERT_EQ(net::Connect(id, "127.0.0.1", 1), 0u);
    ASSERT_TRUE(Settle(id));
    EXPECT_EQ(net::GetError(id), hyv::ERROR_NETWORK_MODULE_NETWORK_UNREACHABLE);
    EXPECT_EQ(net::GetSocketError(id), 10051);

    // Here the attempt cannot even begin, so Connect reports the error directly. The status must
    // be closed again, or the connection would stay stuck at connecting.
    net::testing::FailNextThreadStart();
    EXPECT_EQ(net::Connect(id, "127.0.0.1", 1), hyv::ERROR_INTERNAL);
    EXPECT_EQ(net::GetStatus(id), net::kStatusClosed);
    EXPECT_EQ(net::GetError(id), hyv::ERROR_INTERNAL);
    net::DestroyConnection(id);
}

TEST_F(SocketLayer, FirstResolvedAddressIsUsedAndEmptyHostIsTheMachine) {
    if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    Listener l(true);
    std::string asked;
    // Answers with an IPv6 address first and an IPv4 address second. As the listener is on IPv6
    // alone, a connected status proves that the first entry was used.
    platform::testing::SetResolver([&](const char* host, const char* service,
                                       const platform::AddressHints& hints,
                                       std::vector<platform::AddressInfo>* out) {
        // Done before the look-ups below, which would otherwise call this same function again.
        platform::testing::SetResolver(nullptr);  // the system's resolver for the look-ups below
        asked = host;
        EXPECT_EQ(hints.family, platform::kAfUnspec);
        EXPECT_EQ(std::string(service), std::to_string(l.port));
        platform::AddressHints numeric;
        numeric.type = platform::kSockStream;
        std::vector<platform::AddressInfo> v6, v4;
        platform::ResolveAddress("::1", service, numeric, &v6);
        platform::ResolveAddress("127.0.0.1", service, numeric, &v4);
        out->push_back(v6.at(0));
        out->push_back(v4.at(0));  // nobody listens on IPv4
        return 0;
    });
    uint64_t id = net::CreateConnection();
    ASSERT_EQ(net::Connect(id, "", l.port), 0u);
    ASSERT_TRUE(Settle(id));
    EXPECT_EQ(net::GetStatus(id), net::kStatusConnected);
    // Zero-filled and passed with one byte less than its size, so the name is terminated even if
    // gethostname has to cut it.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    // Reading asked is in order here because Settle has already seen the connect, and with it the
    // look-up, finish.
    EXPECT_EQ(asked, name);
    net::Close(id);
    net::DestroyConnection(id);
}

TEST_F(SocketLayer, PersistentWouldBlockKeepsTheSocketAndReportsWhatWasSent) {
    Listener l;
    uint64_t id = net::CreateConnection();
    ASSERT_EQ(net::Connect(id, "127.0.0.1", l.port), 0u);
    ASSERT_TRUE(Settle(id));
    int peer = l.Accept();
    // 64 MiB is more than the loopback buffers of both ends take while the peer reads nothing, so
    // the send must stop part of the way.
    std::vector<uint8_t> big(64 << 20, 'b');
    size_t sent = 0;
    // An error result may still come with bytes written. The caller has to go on from sent;
    // starting over would repeat data in the stream.
    EXPECT_EQ(net::Send(id, big.data(), big.size(), &sent), hyv::ERROR_INTERNAL);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size());
    EXPECT_EQ(net::GetStatus(id), net::kStatusConnected) << "a full send buffer is not an error";
    close(peer);
    net::Close(id);
    net::DestroyConnection(id);
}

// Send and receive failures: would-block is retried at once, three failures in all, and leaves the
// socket open; any other error closes it abortively (status 3), and a receive stores its mapped
// error.
TEST_F(SocketLayer, HardAndSoftSendAndReceiveErrors) {
    using platform::testing::SocketCall;
    // Each row makes the given call fail count times with error, then states the result, the
    // status afterwards and, for a receive, the stored error.
    const struct {
        const char* name;
        SocketCall call;
        uint32_t error;
        int count;
        uint32_t result;
        net::ConnectionStatus status;
        uint32_t storedError;  // receive only
    } cases[] = {
        {"send reset", SocketCall::kSend, platform::kWsaEconnreset, 1, 1, net::kStatusClosed, 0},
        {"send aborted", SocketCall::kSend, platform::kWsaEconnaborted, 1, 1, net::kStatusClosed, 0},
        {"send would-block once", SocketCall::kSend, platform::kWsaEwouldblock, 1, 0, net::kStatusConnected, 0},
        {"send would-block twice", SocketCall::kSend, platform::kWsaEwouldblock, 2, 0, net::kStatusConnected, 0},
        {"send would-block three times", SocketCall::kSend, platform::kWsaEwouldblock, 3, 1,
         net::kStatusConnected, 0},
        {"receive reset", SocketCall::kReceive, platform::kWsaEconnreset, 1, 1, net::kStatusClosed, 1},
        {"receive aborted", SocketCall::kReceive, platform::kWsaEconnaborted, 1, 1, net::kStatusClosed, 1},
        {"receive would-block once", SocketCall::kReceive, platform::kWsaEwouldblock, 1, 0,
         net::kStatusConnected, 0},
        // Readable, yet nothing to take after every retry: nothing has arrived, nothing failed.
        {"receive would-block three times", SocketCall::kReceive, platform::kWsaEwouldblock, 3,
         hyv::ERROR_NETWORK_MODULE_NOT_READY_TO_READ, net::kStatusConnected, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener l;
        uint64_t id = net::CreateConnection();
        ASSERT_EQ(net::Connect(id, "127.0.0.1", l.port), 0u);
        ASSERT_TRUE(Settle(id));
        int peer = l.Accept();
        ASSERT_GE(peer, 0);
        const timeval patience{2, 0};  // a socket left open by mistake fails the row, not the run
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        uint8_t buf[16] = {'d', 'a', 't', 'a'};
        size_t n = 99;
        if (c.call == SocketCall::kReceive) {
            ASSERT_EQ(send(peer, "data", 4, 0), 4);
            // The bytes must be there before the failures are injected, so that a retry which gets
            // through has something to read.
            ASSERT_TRUE(Wait([&] { return net::IsReadable(id); }));
        }
        // Two would-blocks still leave the third attempt, which reaches the real socket and
        // succeeds; three use up the attempts and the call gives up.
        platform::testing::FailNextSocketCall(c.call, c.error, c.count);
        const uint32_t result = c.call == SocketCall::kSend ? net::Send(id, buf, 4, &n)
                                                            : net::Recv(id, buf, sizeof buf, &n);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(net::GetStatus(id), c.status);
        if (c.call == SocketCall::kReceive) {
            EXPECT_EQ(net::GetError(id), c.storedError);
        }
        // Success after a retry must still deliver the full four bytes, so a retry neither loses
        // nor shortens the data.
        if (result == 0) {
            EXPECT_EQ(n, 4u);
            if (c.call == SocketCall::kSend) {
                char got[4];
                EXPECT_EQ(recv(peer, got, 4, MSG_WAITALL), 4);
            } else {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "data");
            }
        } else if (c.status == net::kStatusClosed) {
            // Closed abortively: the peer sees a reset, not an orderly end.
            char got[8];
            EXPECT_LT(recv(peer, got, sizeof got, c.call == SocketCall::kReceive ? 0 : MSG_WAITALL), 1);
        }
        // Clears the injection before the next row, which uses new sockets and must start without
        // leftovers.
        platform::testing::ResetSockets();
        close(peer);
        net::Close(id);
        net::DestroyConnection(id);
    }
}

// ---- the network connection ----

class Connection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tlstest::Pki::Get();
        net::Initialize();
        ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    }
    void TearDown() override { platform::testing::ResetSockets(); }
    // A connection over the real socket layer and the real filter registry, as opposed to the
    // scripted tests further down, which replace the latter.
    static std::unique_ptr<net::NetworkConnection> Make() {
        return std::make_unique<net::NetworkConnection>(std::make_unique<net::DefaultNetworkInterface>(),
                                                        std::make_unique<net::DefaultSSLInterface>());
    }
    // Registers a new TLS filter for the host under a fresh id. That id is the third argument of
    // Connect, where 0 asks for plain TCP.
    static uint32_t Filter(const std::string& host) {
        uint32_t id = hyv::ssl::NextFilterId();
        EXPECT_TRUE(hyv::ssl::RegisterFilter(id, hyv::ssl::GetFilterFactory().Create(host)));
        return id;
    }
    // Every host name resolves to 127.0.0.1 (the scripted certificates name made-up hosts).
    static void ResolveEverythingToLoopback() {
        // Works for one look-up: it removes itself first so that its own ResolveAddress call
        // reaches the system. A test must therefore install it again before each Connect.
        platform::testing::SetResolver([](const char*, const char* service, const platform::AddressHints&,
                                          std::vector<platform::AddressInfo>* out) {
            platform::testing::SetResolver(nullptr);
            platform::AddressHints numeric;
            numeric.type = platform::kSockStream;
            int rc = platform::ResolveAddress("127.0.0.1", service, numeric, out);
            return rc;
        });
    }
    // Stops at any status other than connecting, failures included, so callers check the status
    // next. With a filter, connecting also covers the handshake and the certificate checks.
    static bool Settle(net::NetworkConnection& c) {
        return Wait([&] {
            c.Update();
            return c.GetStatus() != net::kStatusConnecting;
        });
    }
    // Reads until `n` bytes came or a read fails; the last status in *status.
    static std::string ReadAll(net::NetworkConnection& c, size_t n, uint32_t* status, int ms = 5000) {
        std::string text;
        *status = 0;
        // The result of Wait is ignored on purpose: after a time-out the text so far is returned,
        // and the caller's comparison shows what is missing.
        Wait(
            [&] {
                // Each pass starts with an Update, since the socket layer may remember an earlier
                // "nothing to read" until then.
                c.Update();
                uint8_t buf[65536];
                size_t got = 0;
                *status = c.Read(buf, sizeof buf, &got);
                text.append(reinterpret_cast<char*>(buf), got);
                // Not-ready just means another round; any other non-zero status ends the loop,
                // because no more bytes will come.
                return text.size() >= n ||
                       (*status != 0 && *status != hyv::ERROR_NETWORK_MODULE_NOT_READY_TO_READ);
            },
            ms);
        return text;
    }
};

TEST_F(Connection, PlainBytesPartialWritesAndBufferedReads) {
    Listener l;
    auto c = Make();
    // Before the first Connect there is no connection behind the object, so it answers as for an
    // unknown id.
    EXPECT_EQ(c->GetStatus(), -1);
    const uint8_t* hello = reinterpret_cast<const uint8_t*>("hello");
    ASSERT_EQ(c->Connect("127.0.0.1", l.port, 0), 0u);
    EXPECT_EQ(c->Send(hello, 5), hyv::ERROR_INTERNAL) << "nothing is queued before the TCP connect";
    ASSERT_TRUE(Settle(*c));
    ASSERT_EQ(c->GetStatus(), net::kStatusConnected);
    int peer = l.Accept();
    // 8 MiB that the socket cannot take at once: the rest waits at the front of the queue.
    std::vector<uint8_t> big(8 << 20);
    // i * 7 alone repeats every 256 bytes. The second term shifts the pattern every 8192 bytes, so
    // a block that is lost, doubled or swapped shows in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
    ASSERT_EQ(c->Send(big.data(), big.size()), 0u);
    // Queued behind the unsent rest of the large block, so it must arrive as the last five bytes
    // of the stream.
    ASSERT_EQ(c->Send(hello, 5), 0u);
    c->Update();
    // The peer has read nothing so far, so one Update cannot have emptied the queue.
    EXPECT_GT(c->GetPendingSendBytes(), 0u);
    std::vector<uint8_t> got(big.size() + 5);
    size_t have = 0;
    ASSERT_TRUE(Wait([&] {
        c->Update();
        // Both ends run on this one thread, so the read must not block: it has to return for the
        // next Update to send more.
        ssize_t n = recv(peer, got.data() + have, got.size() - have, MSG_DONTWAIT);
        if (n > 0) have += static_cast<size_t>(n);
        return have == got.size();
    }));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
    EXPECT_EQ(std::string(got.end() - 5, got.end()), "hello");
    EXPECT_EQ(c->GetPendingSendBytes(), 0u);
    // Reads hand out at most what was asked for and keep the rest.
    send(peer, "abcdef", 6, 0);
    uint8_t buf[4];
    size_t n = 0;
    ASSERT_TRUE(Wait([&] { return c->Read(buf, 4, &n) == 0 && n > 0; }));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "abcd");
    n = 0;
    while (n == 0) c->Read(buf, 4, &n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ef");
    EXPECT_EQ(c->Read(buf, 4, &n), hyv::ERROR_NETWORK_MODULE_NOT_READY_TO_READ);
    EXPECT_EQ(n, 0u);
    close(peer);
    uint32_t status;
    ReadAll(*c, 1, &status);
    EXPECT_EQ(status, hyv::ERROR_INTERNAL) << "the peer's close";
    // The socket layer alone reports failed after a peer's close, but the connection closes itself
    // when a read fails, so its status is closed.
    EXPECT_EQ(c->GetStatus(), net::kStatusClosed);
    EXPECT_EQ(c->Close(), 0u);
    // An orderly end by the peer leaves no error behind, so the last error is still 0.
    EXPECT_EQ(c->GetLastError(), 0u);
}

// A peer that never reads: what the socket cannot take waits in the queue up to the bound, and
// the send that would pass it closes the connection with ERROR_RPC_NO_BUFFER_SPACE and an error
// record, instead of the queue growing for as long as the peer keeps quiet.
TEST_F(Connection, PeerThatNeverReadsIsCutOffAtTheSendBound) {
    Listener l;
    auto c = Make();
    ASSERT_EQ(c->Connect("127.0.0.1", l.port, 0), 0u);
    ASSERT_TRUE(Settle(*c));
    int peer = l.Accept();
    // Created before the sending starts, so that it catches the record written when the queue is
    // full.
    hyv::testing::RecordCapture records;
    const std::vector<uint8_t> chunk(64 << 10, 0x5a);
    uint32_t result = 0;
    size_t waiting = 0;
    // Well past the bound and whatever the socket buffers of both ends hold.
    for (size_t sent = 0; result == 0 && sent < net::kMaxPendingSendBytes + (64 << 20);
         sent += chunk.size()) {
        c->Update();
        // Taken just before each send, so after the loop it holds the queue's size at the moment
        // of the refusal.
        waiting = c->GetPendingSendBytes();
        result = c->Send(chunk.data(), chunk.size());
    }
    EXPECT_EQ(result, hyv::ERROR_RPC_NO_BUFFER_SPACE);
    EXPECT_LE(waiting, net::kMaxPendingSendBytes);
    // Together with the line above this pins the limit from both sides: the queue never passed the
    // bound, and one more 64 KiB chunk would have.
    EXPECT_GT(waiting + chunk.size(), net::kMaxPendingSendBytes) << "refused before the bound";
    EXPECT_EQ(c->GetStatus(), net::kStatusClosed);
    EXPECT_EQ(c->GetLastError(), hyv::ERROR_RPC_NO_BUFFER_SPACE);
    EXPECT_EQ(records.Count("event=send_queue_full|method=Send|"), 1u);
    close(peer);
}

// Counts the descriptors below 4096 that are open; fcntl fails for a number that is not in use.
// Comparing two counts shows a leaked socket without knowing its number.
int OpenDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

TEST_F(Connection, PeerThatClosesDuringTheHandshakeLeavesNoSocketBehind) {
    Listener l(tlstest::Localhost().ipv6());  // where the connect to "localhost" arrives
    // The accept below shares a thread with Update. If it blocked, the connection would make no
    // progress and the test would hang.
    fcntl(l.fd, F_SETFL, O_NONBLOCK);
    // Taken after the listener is open, so the listener is part of both counts and cancels out.
    int before = OpenDescriptors();
    {
        auto c = Make();
        ASSERT_EQ(c->Connect("localhost", l.port, Filter("localhost")), 0u);
        ASSERT_TRUE(Wait([&] {
            c->Update();
            int peer = accept(l.fd, nullptr, nullptr);
            if (peer >= 0) close(peer);  // the client hello gets no answer but the close
            return c->GetStatus() != net::kStatusConnecting;
        }));
        // The connection is still an object here in the failed state. Its destructor, at the end
        // of this block, has to release whatever it holds before the second count.
        EXPECT_EQ(c->GetStatus(), net::kStatusFailed);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(Connection, UnknownFilterLeavesItUnconnected) {
    auto c = Make();
    // The filter is looked up before anything is opened, so the refusal leaves the object as if
    // Connect had not been called.
    EXPECT_EQ(c->Connect("localhost", 1, 424242), hyv::ERROR_INVALID_ARGS);
    EXPECT_EQ(c->GetStatus(), -1);
}

TEST_F(Connection, TlsEchoAndCloseNotifyWhileTcpStaysOpen) {
    tlstest::PythonTlsServer server("localhost");
    auto c = Make();
    ASSERT_EQ(c->Connect("localhost", static_cast<uint16_t>(server.port), Filter("localhost")), 0u);
    ASSERT_TRUE(Settle(*c));
    ASSERT_EQ(c->GetStatus(), net::kStatusConnected) << c->GetLastError();
    // The server's own report shows that TLS 1.2 was agreed and that the client sent no server
    // name.
    EXPECT_EQ(server.process.ReadLine(), "handshake version=TLSv1.2 sni=None");
    // A TLS record carries at most 16384 bytes of plaintext, so 100000 bytes need at least seven
    // records each way and the read has to join them.
    std::string text(100000, 'e');
    ASSERT_EQ(c->Send(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0u);
    uint32_t status;
    EXPECT_EQ(ReadAll(*c, text.size(), &status), text);
    // close_notify, TCP kept open half a second: the read must end the connection at once.
    std::string cmd = "CMD CLOSE\n";
    ASSERT_EQ(c->Send(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size()), 0u);
    auto start = std::chrono::steady_clock::now();
    ReadAll(*c, 1, &status, 3000);
    EXPECT_EQ(status, hyv::ERROR_INTERNAL);
    // The server holds TCP open for about 500 ms, so finishing within 400 ms shows that
    // close_notify ended the read and not the end of the TCP stream.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(c->GetStatus(), net::kStatusClosed);
}

TEST_F(Connection, OpensslServerWithSmallRecords) {
    // The server sends each line back reversed, in fragments of at most 512 bytes. The 3004-byte
    // line therefore returns in at least six records.
    tlstest::OpensslServer server("localhost", {"-rev", "-max_send_frag", "512"});
    ASSERT_GT(server.port, 0);
    auto c = Make();
    ASSERT_EQ(c->Connect("localhost", static_cast<uint16_t>(server.port), Filter("localhost")), 0u);
    ASSERT_TRUE(Settle(*c));
    ASSERT_EQ(c->GetStatus(), net::kStatusConnected) << c->GetLastError();
    std::string line = std::string(3000, 'a') + "xyz\n";
    ASSERT_EQ(c->Send(reinterpret_cast<const uint8_t*>(line.data()), line.size()), 0u);
    uint32_t status;
    std::string back = ReadAll(*c, line.size(), &status);
    ASSERT_GE(back.size(), 3u);
    // The line ended in "xyz", so the reversed answer begins with "zyx"; an unreversed echo would
    // begin with "aaa".
    EXPECT_EQ(back.substr(0, 3), "zyx");
}

// leaf selects the certificate that the server presents; host is the name that is dialled and also
// the one the filter checks.
struct TlsCase {
    const char* leaf;
    const char* host;
    uint32_t error;  // 0: connected
};

class TlsTable : public Connection, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsTable, CertificateOutcome) {
    const TlsCase& t = GetParam();
    tlstest::PythonTlsServer server(t.leaf);
    auto c = Make();
    // The same host goes to the connection and to the filter, so both judge the certificate
    // against one name.
    ASSERT_EQ(c->Connect(t.host, static_cast<uint16_t>(server.port), Filter(t.host)), 0u);
    ASSERT_TRUE(Settle(*c));
    if (t.error == 0) {
        EXPECT_EQ(c->GetStatus(), net::kStatusConnected) << c->GetLastError();
    } else {
        // A rejected certificate must not leave a usable connection: it is closed, and the reason
        // stays readable in the last error.
        EXPECT_EQ(c->GetStatus(), net::kStatusClosed);
        EXPECT_EQ(c->GetLastError(), t.error) << t.leaf << " " << t.host;
    }
}

// With the real filter the "wronghost" and "emptycn" rows end in ERROR_DENIED. The connection's
// own codes for a wrong or absent common name appear in the scripted rows further down.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, TlsTable,
    ::testing::Values(
        TlsCase{"localhost", "localhost", 0}, TlsCase{"ip", "127.0.0.1", 0},
        TlsCase{"cnonly", "localhost", 0},
        TlsCase{"expired", "localhost", hyv::ERROR_NETWORK_MODULE_SSL_CERT_CHAIN_VALIDATION_FAILED},
        TlsCase{"foreign", "localhost", hyv::ERROR_NETWORK_MODULE_SSL_CERT_CHAIN_VALIDATION_FAILED},
        TlsCase{"wronghost", "localhost", hyv::ERROR_DENIED},
        TlsCase{"emptycn", "localhost", hyv::ERROR_DENIED}));

// A filter whose handshake is done at once, over either filter interface.
template <typename Base>
class ScriptedFilterOf : public Base {
public:
    bool IsValid() const override { return true; }
    // Gives out no data, just the status a test has chosen; the default of not-ready makes the
    // connection look idle.
    uint32_t ReadPlaintext(uint8_t*, size_t, size_t* count) override {
        *count = 0;
        return readStatus;
    }
    // Takes the data and drops it, or with takeNothing reports success without progress.
    uint32_t WritePlaintext(const uint8_t*, size_t size, size_t* consumed) override {
        *consumed = takeNothing ? 0 : size;
        return 0;
    }
    uint32_t TakeEncryptedOutput(uint8_t*, size_t, size_t* count) override {
        *count = 0;
        return 0;
    }
    uint32_t PutEncryptedInput(const uint8_t*, size_t size, size_t* consumed) override {
        *consumed = size;
        return 0;
    }
    // No handshake bytes are exchanged, so once TCP is up the connection goes straight on to its
    // certificate checks, and a plain listener is enough as the peer.
    hyv::ssl::HandshakeStepResult HandshakeStep() override { return hyv::ssl::kHandshakeDone; }
    uint32_t readStatus = hyv::ERROR_NETWORK_MODULE_NOT_READY_TO_READ;
    bool takeNothing = false;
};

// A TLS filter whose certificates the test chooses.
class ScriptedFilter final : public ScriptedFilterOf<hyv::ssl::SSLFilter> {
public:
    // 0 accepts the chain; another value is the error that the connection must pass on.
    uint32_t VerifyCertificateChain() override { return chain; }
    void GetPeerCertificates(std::vector<hyv::ssl::PeerCertificate>* out) override { *out = certificates; }
    uint32_t chain = 0;
    std::vector<hyv::ssl::PeerCertificate> certificates;
};

// A filter that is no TLS filter: it has no certificate checks.
using PlainFilter = ScriptedFilterOf<hyv::ssl::Filter>;

// Answers any filter id with the one filter it was given. It does not own that filter, so tests
// declare the filter before the connection and it is destroyed after it.
class OneFilter : public net::ISSLInterface {
public:
    explicit OneFilter(hyv::ssl::Filter* f) : f_(f) {}
    hyv::ssl::Filter* FindFilter(uint32_t) override { return f_; }
    uint32_t CheckSSLRequirements() override { return 0; }

private:
    hyv::ssl::Filter* f_;
};

TEST_F(Connection, FilterOfAnotherKindIsRefused) {
    PlainFilter filter;
    net::NetworkConnection c(std::make_unique<net::DefaultNetworkInterface>(),
                             std::make_unique<OneFilter>(&filter));
    // A filter without the TLS interface could not be asked for certificates, so Connect refuses
    // it at once with the same code as for an unknown id.
    EXPECT_EQ(c.Connect("localhost", 1, 1), hyv::ERROR_INVALID_ARGS);
}

// commonName and dnsNames form the scripted certificate, host is what the connection dials, and
// error is the expected last error, with 0 for success.
struct RuleCase {
    const char* name;
    const char* host;
    const char* commonName;
    std::vector<std::string> dnsNames;
    bool noCertificate;
    uint32_t error;
};

class CertificateRules : public Connection, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(CertificateRules, Outcome) {
    const RuleCase& r = GetParam();
    ScriptedFilter filter;
    // Just the last two values vary between rows; the first two are fixed texts that have no part
    // in the expected outcome.
    if (!r.noCertificate) filter.certificates.push_back({"CN=x", "CN=ca", r.commonName, r.dnsNames});
    Listener l;
    net::NetworkConnection c(std::make_unique<net::DefaultNetworkInterface>(),
                             std::make_unique<OneFilter>(&filter));
    ResolveEverythingToLoopback();
    // The id 1 is arbitrary, but it must not be 0, which would mean a connection without a filter.
    ASSERT_EQ(c.Connect(r.host, l.port, 1), 0u);
    ASSERT_TRUE(Settle(c));
    if (r.error == 0) {
        EXPECT_EQ(c.GetStatus(), net::kStatusConnected) << r.name;
    } else {
        EXPECT_EQ(c.GetLastError(), r.error) << r.name;
    }
}

constexpr uint32_t kMismatch = hyv::ERROR_NETWORK_MODULE_SSL_COMMON_NAME_DOES_NOT_MATCH_REMOTE_ENDPOINT;

INSTANTIATE_TEST_SUITE_P(
    Scripted, CertificateRules,
    ::testing::Values(
        RuleCase{"SAN matches", "a.example", "other", {"x.test", "A.EXAMPLE"}, false, 0},
        RuleCase{"SANs do not match, common name does", "a.example", "a.example", {"x.test"}, false, 0},
        RuleCase{"no common name although a SAN matches",
                 "a.example",
                 "",
                 {"a.example"},
                 false,
                 hyv::ERROR_NETWORK_MODULE_NO_SSL_COMMON_NAME_FOR_CERTIFICATE},
        RuleCase{"no certificate",
                 "a.example",
                 "",
                 {},
                 true,
                 hyv::ERROR_NETWORK_MODULE_NO_SSL_CERTIFICATE_FOR_PEER},
        RuleCase{"nothing matches", "127.0.0.1", "b.example", {"c.example"}, false, kMismatch},
        RuleCase{"common name equal to the peer text", "127.0.0.1", "::ffff:127.0.0.1", {}, false, 0},
        RuleCase{"wildcard across labels", "x.y.a.b", "*.a.b", {}, false, 0},
        RuleCase{"wildcard not for its own base", "a.b", "*.a.b", {}, false, kMismatch}));

// Runs three connections against one listener, each with its own filter, so that the failure of
// one cannot affect the next.
TEST_F(Connection, ChainFailureAndFilterFailuresClose) {
    Listener l;
    ScriptedFilter chainFails;
    chainFails.chain = hyv::ERROR_NETWORK_MODULE_SSL_CERT_CHAIN_VALIDATION_FAILED;
    net::NetworkConnection a(std::make_unique<net::DefaultNetworkInterface>(),
                             std::make_unique<OneFilter>(&chainFails));
    ResolveEverythingToLoopback();
    ASSERT_EQ(a.Connect("h", l.port, 1), 0u);
    ASSERT_TRUE(Settle(a));
    EXPECT_EQ(a.GetLastError(), hyv::ERROR_NETWORK_MODULE_SSL_CERT_CHAIN_VALIDATION_FAILED);

    // A filter that fails (or saw the server's close_notify) ends the connection on the next read.
    ScriptedFilter broken;
    // The common name equals the dialled host "h", so the certificate checks pass and the test
    // gets as far as the read.
    broken.certificates.push_back({"", "", "h", {}});
    net::NetworkConnection b(std::make_unique<net::DefaultNetworkInterface>(),
                             std::make_unique<OneFilter>(&broken));
    // The earlier connect used up the replaced resolver, and "h" would now go to the system's
    // look-up.
    ResolveEverythingToLoopback();
    ASSERT_EQ(b.Connect("h", l.port, 1), 0u);
    ASSERT_TRUE(Settle(b));
    ASSERT_EQ(b.GetStatus(), net::kStatusConnected);
    // Changed after the connection is up, so it is the read that meets the failure and not the
    // connect.
    broken.readStatus = hyv::ERROR_INTERNAL;
    uint8_t buf[8];
    size_t n;
    EXPECT_EQ(b.Read(buf, sizeof buf, &n), hyv::ERROR_INTERNAL);
    EXPECT_EQ(b.GetStatus(), net::kStatusClosed);

    // A filter that takes no plaintext would loop for ever: the send fails instead.
    ScriptedFilter stuck;
    stuck.certificates.push_back({"", "", "h", {}});
    // The scripted handshake writes no plaintext, so the connect still succeeds and the lack of
    // progress first shows in Send.
    stuck.takeNothing = true;
    net::NetworkConnection c(std::make_unique<net::DefaultNetworkInterface>(),
                             std::make_unique<OneFilter>(&stuck));
    ResolveEverythingToLoopback();
    ASSERT_EQ(c.Connect("h", l.port, 1), 0u);
    ASSERT_TRUE(Settle(c));
    EXPECT_EQ(c.Send(buf, 4), hyv::ERROR_INTERNAL);
    EXPECT_EQ(c.GetStatus(), net::kStatusClosed);
}

// A TLS filter that grows the data as records do (a header and a trailer around every piece),
// so that what waits in the send queue is more than the caller gave; it counts every byte it hands
// out.
class GrowingFilter final : public ScriptedFilterOf<hyv::ssl::SSLFilter> {
public:
    static constexpr size_t kPiece = 4096;
    uint32_t WritePlaintext(const uint8_t* data, size_t size, size_t* consumed) override {
        // Takes at most one piece per call, so the sender has to loop. Each piece grows by 5 + 27
        // = 32 bytes: a message of 3000 becomes 3032, and 5000 is split into 4096 and 904 and
        // becomes 5064.
        const size_t n = std::min(size, kPiece);
        output_.insert(output_.end(), 5, 0x17);
        output_.insert(output_.end(), data, data + n);
        output_.insert(output_.end(), 27, 0xee);
        *consumed = n;
        return 0;
    }
    uint32_t TakeEncryptedOutput(uint8_t* buffer, size_t size, size_t* count) override {
        // Without a buffer the call just reports how much is ready and removes nothing, so a
        // caller can ask for the size first.
        if (!buffer || size == 0) {
            *count = output_.size();
            return 0;
        }
        const size_t n = std::min(size, output_.size());
        std::copy(output_.begin(), output_.begin() + static_cast<long>(n), buffer);
        output_.erase(output_.begin(), output_.begin() + static_cast<long>(n));
        // Counts bytes when they leave the filter, not when they are produced, so data still in
        // output_ is not taken for queued data.
        handedOut += n;
        *count = n;
        return 0;
    }
    uint32_t VerifyCertificateChain() override { return 0; }
    void GetPeerCertificates(std::vector<hyv::ssl::PeerCertificate>* out) override {
        *out = {{"", "", "h", {}}};
    }
    uint64_t handedOut = 0;

private:
    std::vector<uint8_t> output_;
};

// The socket layer, counting what it wrote and the writes that took only part of their bytes.
class CountingNetwork final : public net::DefaultNetworkInterface {
public:
    // Passes the call on to the real socket and adds what was written even if the result is an
    // error, because a full socket reports an error together with a partial count.
    uint32_t Send(uint64_t id, const uint8_t* data, size_t length, size_t* sent) override {
        uint32_t r = net::DefaultNetworkInterface::Send(id, data, length, sent);
        written += *sent;
        if (r != 0 && *sent > 0) ++partialWrites;
        return r;
    }
    uint64_t written = 0;
    int partialWrites = 0;
};

// The send bound keeps a running count of the bytes that wait. Through a filter that grows the
// data, many small sends to a peer that reads slowly (small socket buffers, so that writes are
// partial) keep it equal to what the filter handed out less what the socket wrote; drained, the
// whole bound fits again. A close with bytes waiting and a reconnect start it again at 0.
TEST_F(Connection, SendBoundCountStaysExactThroughPartialWritesAndAReconnect) {
    GrowingFilter filter;
    auto counting = std::make_unique<CountingNetwork>();
    // Taken before the pointer is moved away. The move hands over ownership but leaves the object
    // where it is, so the reference stays valid as long as the connection lives.
    CountingNetwork& layer = *counting;
    net::NetworkConnection c(std::move(counting), std::make_unique<OneFilter>(&filter));
    Listener l;
    const int small = 4096;
    // Set on the listener because accepted sockets take their receive buffer size from it.
    setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    uint64_t handedOutBefore = 0;
    uint64_t writtenBefore = 0;
    // The expected queue size, worked out without asking the connection: bytes handed out by the
    // filter less bytes taken by the socket, both counted since the last connect.
    auto waiting = [&] { return (filter.handedOut - handedOutBefore) - (layer.written - writtenBefore); };
    auto open = [&] {
        ResolveEverythingToLoopback();
        EXPECT_EQ(c.Connect("h", l.port, 1), 0u);
        EXPECT_EQ(c.GetPendingSendBytes(), 0u) << "a connect starts from an empty queue";
        // The totals run through the whole test, but bytes dropped by a close were handed out and
        // not written. With 100 handed out and 60 written, new base values of 100 and 60 bring the
        // difference back to 0.
        handedOutBefore = filter.handedOut;
        writtenBefore = layer.written;
        EXPECT_TRUE(Settle(c));
        EXPECT_EQ(c.GetStatus(), net::kStatusConnected);
        // The send buffer can be made small only once the socket exists, so the descriptor is
        // fetched after Settle.
        const int s = static_cast<int>(net::FindConnection(c.GetConnectionId())->socket);
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        return l.Accept();
    };
    int peer = open();
    ASSERT_GE(peer, 0);
    std::vector<uint8_t> in(1 << 16);
    uint64_t received = 0;
    // Reads without blocking, at most the given amount, so the test decides how far the peer falls
    // behind.
    auto peerReads = [&](size_t most) {
        ssize_t n = recv(peer, in.data(), std::min(most, in.size()), MSG_DONTWAIT);
        if (n > 0) received += static_cast<uint64_t>(n);
    };
    // Each message is more than the socket's small buffer frees at a time, so most writes that
    // find it nearly full take part of their bytes.
    const std::vector<uint8_t> message(3000, 0x42);
    // The peer reads nothing until the socket is full, then less per round than is sent.
    for (int round = 0; round < 2000; ++round) {
        // Each round adds 3000 + 32 = 3032 bytes and the peer takes at most 2000, from round 100
        // on. After 2000 rounds at least 6064000 - 3800000 = 2264000 bytes are still on their way.
        if (round >= 100) peerReads(2000);
        ASSERT_EQ(c.Send(message.data(), message.size()), 0u) << round;
        // Checked after the send and again after the Update, so a wrong count shows whether adding
        // or removing bytes caused it.
        ASSERT_EQ(c.GetPendingSendBytes(), waiting()) << "after the send of round " << round;
        c.Update();
        ASSERT_EQ(c.GetPendingSendBytes(), waiting()) << "after the write of round " << round;
    }
    // Without a partial write the run would prove nothing about them, so the test insists that
    // there was at least one.
    EXPECT_GT(layer.partialWrites, 0) << "the socket took every write whole";
    ASSERT_GT(c.GetPendingSendBytes(), 0u);
    // Drained: every byte handed out reached the peer, and the whole bound fits again.
    ASSERT_TRUE(Wait(
        [&] {
            c.Update();
            EXPECT_EQ(c.GetPendingSendBytes(), waiting());
            peerReads(in.size());
            // No base value is needed, as this is still the first connection: the peer must have
            // received every byte the filter ever handed out.
            return received == filter.handedOut;
        },
        60000));
    EXPECT_EQ(c.GetPendingSendBytes(), 0u);
    const std::vector<uint8_t> bound(net::kMaxPendingSendBytes, 0x43);
    // A send of exactly the bound is accepted on an empty queue, although the filter's 32 bytes
    // per piece then push the waiting count above it.
    ASSERT_EQ(c.Send(bound.data(), bound.size()), 0u);
    EXPECT_EQ(c.GetPendingSendBytes(), waiting());
    EXPECT_GT(c.GetPendingSendBytes(), bound.size()) << "the filter grew the data";
    // A few updates move just part of the data, which leaves plenty waiting for the close below.
    for (int i = 0; i < 8; ++i) c.Update();
    EXPECT_EQ(c.GetPendingSendBytes(), waiting());

    // Closed with most of that waiting, then connected again: the count starts at 0, and the whole
    // bound fits once more.
    c.Close();
    close(peer);
    // Opening again checks that the count is 0 and sets new base values; bytes left over from the
    // old connection would make the full-size send below fail.
    peer = open();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(c.Send(bound.data(), bound.size()), 0u);
    EXPECT_EQ(c.GetPendingSendBytes(), waiting());
    for (int i = 0; i < 8; ++i) c.Update();
    EXPECT_EQ(c.GetPendingSendBytes(), waiting());
    close(peer);
}

TEST(HostNames, WildcardAndExactRules) {
    EXPECT_TRUE(net::HostNameMatches("*.a.b", "x.a.b"));
    // The star may cover more than one label, here "x.y".
    EXPECT_TRUE(net::HostNameMatches("*.a.b", "x.y.a.b"));
    EXPECT_TRUE(net::HostNameMatches("*.A.b", "X.a.B"));
    // Something must stand in front of the base: "*.a.b" does not cover "a.b" itself.
    EXPECT_FALSE(net::HostNameMatches("*.a.b", "a.b"));
    EXPECT_FALSE(net::HostNameMatches("*.a.b", "b"));
    EXPECT_FALSE(net::HostNameMatches("*.a.b", "x.a.c"));
    EXPECT_TRUE(net::HostNameMatches("Host.Example", "host.example"));
    // Apart from letter case the comparison is exact, so a trailing dot makes a different name.
    EXPECT_FALSE(net::HostNameMatches("host.example", "host.example."));
    // A star alone has no base to compare with and matches nothing.
    EXPECT_FALSE(net::HostNameMatches("*", "x"));
}

}  // namespace
