// The websocket transport end to end on loopback: against Debian's python3-websockets server over
// TLS (IPv4 and IPv6), and against a hand-written raw server for crafted frames (a conformance
// table for a client that sends unfragmented binary), plus the failures of a connection attempt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Options.h"
#include "base/Status.h"
#include "network/NetworkModule.h"
#include "platform/errors.h"
#include "platform/sockets.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/SSLModule.h"
#include "websocket/WebsocketFrameDesktop.h"

namespace {

using hyv::websocket::kRpcSubprotocol;
using tlstest::PeerProcess;
using tlstest::Pki;

// Base fixture of the suites here. GoogleTest builds a fresh object for each test, so `received`
// and `failed` start empty; a test that opens several connections in one body has to reset them
// itself.
class Transport : public ::testing::Test {
protected:
    // GoogleTest runs this once per suite, and the parameterized suites below inherit it, so in
    // one process it can run several times, and ssl::Initialize must return ERROR_OK on the later
    // runs too. Pki::Get() goes first: it puts the test root into SSL_CERT_FILE before the TLS
    // module starts.
    static void SetUpTestSuite() {
        Pki::Get();
        ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
        hyv::network::Initialize();
    }
    void TearDown() override { platform::testing::ResetSockets(); }

    // A registered TLS filter for the host, or 0 for plain TCP.
    static uint32_t Filter(const std::string& host) {
        // Connect receives just the number, so the filter has to be registered under it
        // beforehand. Each call takes a new id, one for each connection. Tests that want plain TCP
        // pass 0 to Connect themselves instead of calling this.
        uint32_t id = hyv::ssl::NextFilterId();
        EXPECT_TRUE(hyv::ssl::RegisterFilter(id, hyv::ssl::GetFilterFactory().Create(host)));
        return id;
    }

    // Ownership moves from the factory's pointer to the returned one through release(). The
    // static_cast checks nothing at run time: it is right only as long as the factory builds a
    // WebsocketFrameDesktop.
    std::unique_ptr<hyv::websocket::WebsocketFrameDesktop> Make() {
        auto t = hyv::websocket::CreateWebsocketTransport();
        return std::unique_ptr<hyv::websocket::WebsocketFrameDesktop>(
            static_cast<hyv::websocket::WebsocketFrameDesktop*>(t.release()));
    }

    // Processes until `done` holds or `ms` pass; messages go to `received`, the last non-zero
    // status to `failed`.
    template <typename Done>
    bool Drive(hyv::websocket::IWebsocketTransport& t, Done done, int ms = 10000) {
        // The deadline is looked at once per round, and a round makes at most 64 Process calls, so
        // a peer that keeps the socket readable cannot hold the loop past it for long. A `done`
        // that returns false simply pumps the transport for `ms`. With `ms` at 0 nothing is
        // processed.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 64; ++i) {
                uint32_t status = 0;
                t.Process([this](const uint8_t* d, size_t n) { received.emplace_back(d, d + n); }, &status);
                if (status != 0) failed = status;
                // Checked after each Process call, not after each round: tests that expect exactly
                // one message while a second one waits depend on Drive stopping right here.
                if (done()) return true;
                if (!t.HasPendingData() && !t.IsReadable()) break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done();
    }

    // True means that the attempt is over, not that it succeeded: state 2 (closed) and a reported
    // failure end the wait as well. Callers therefore check GetState() afterwards.
    bool Open(hyv::websocket::IWebsocketTransport& t) {
        return Drive(
            t, [&] { return t.GetState() == hyv::websocket::kTransportOpen || t.GetState() == 2 || failed; });
    }

    static std::vector<uint8_t> Pattern(size_t n) {
        std::vector<uint8_t> v(n);
        // The period 251 does not divide any power of two, so a block that lands at a wrong offset
        // shows up in the comparison: byte 256 is 5, where a period of 256 would give 0 again.
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
        return v;
    }
    static std::vector<uint8_t> Bytes(const std::string& s) {
        return std::vector<uint8_t>(s.begin(), s.end());
    }

    // One element per message handed on, in order of arrival. Drive appends and never clears, so a
    // test that counts messages in steps empties it before each step.
    std::vector<std::vector<uint8_t>> received;
    // Keeps its value when later Process calls report 0, so a failure seen once stays visible to
    // `done` conditions and to the checks after Drive.
    uint32_t failed = 0;
};

// Debian's websockets server over TLS.
struct WsServer {
    WsServer(const std::string& host, const std::string& leaf, int connections = 1)
        : process({KST_SYSTEM_PYTHON, std::string(KST_PEERS_DIR) + "/ws_server.py", "--host", host, "--chain",
                   Pki::Get().Path(leaf + "-chain.pem"), "--key", Pki::Get().Path(leaf + ".key"),
                   "--protocol", kRpcSubprotocol, "--connections", std::to_string(connections)}) {
        // The server's first output line is its port. Later ReadLine calls in a test therefore
        // start at the line after it. Output that is no number gives 0, which the test catches
        // before it connects.
        port = std::atoi(process.ReadLine().c_str());
    }
    PeerProcess process;
    int port = 0;
};

struct PeerCase {
    const char* host;  // what the client connects to
    const char* bind;  // the server's --host ("localhost": both loopback addresses)
    // Stem of the server's certificate files: "ip" selects ip-chain.pem and ip.key. It has to suit
    // `host`, the name for which the client's TLS filter is made.
    const char* leaf;
};

class RealServer : public Transport, public ::testing::WithParamInterface<PeerCase> {};

// All steps share one connection, and the server's lines are read in the order it prints them: the
// open line, then the pong. Messages come back unchanged unless they start with "CMD", which makes
// the server act instead. CMD CLOSE must stay last, since it ends the websocket.
TEST_P(RealServer, BinaryMessagesBothWaysOverTls) {
    const PeerCase& c = GetParam();
    if (std::string(c.bind) == "::1" && !HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    WsServer server(c.bind, c.leaf);
    ASSERT_GT(server.port, 0);
    auto t = Make();
    EXPECT_EQ(t->GetState(), -1);
    ASSERT_EQ(t->Connect(c.host, static_cast<uint16_t>(server.port), Filter(c.host)), hyv::ERROR_OK);
    // The refused byte must not be kept for later either: the first echo below has to be the
    // single byte 0 of Pattern(1), not 'x'.
    EXPECT_EQ(t->Send(reinterpret_cast<const uint8_t*>("x"), 1), 1u)
        << "no endpoint before the first Process";
    ASSERT_TRUE(Open(*t));
    ASSERT_EQ(t->GetState(), hyv::websocket::kTransportOpen) << t->GetLastError();
    std::string host = c.host;
    // An IPv6 literal stands in brackets in the Host header, so that its colons are not taken for
    // the port separator: "::1" becomes "[::1]:port".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    EXPECT_EQ(server.process.ReadLine(), "open path=/ protocol=" + std::string(kRpcSubprotocol) +
                                             " host=" + host + ":" + std::to_string(server.port));
    // The sizes sit at the edges of the three websocket length forms: up to 125 in the second
    // header byte, 126 to 65535 in 16 bits, from 65536 in 64 bits. 2097152 (2 MiB) is the largest
    // message accepted, and one byte more is refused below.
    for (size_t n :
         {size_t{1}, size_t{125}, size_t{126}, size_t{127}, size_t{65535}, size_t{65536}, size_t{2097152}}) {
        received.clear();
        std::vector<uint8_t> m = Pattern(n);
        ASSERT_EQ(t->Send(m.data(), m.size()), 0u);
        ASSERT_TRUE(Drive(*t, [&] { return !received.empty(); })) << n;
        ASSERT_EQ(received.size(), 1u);
        EXPECT_TRUE(received[0] == m) << n;
    }
    // The refusal concerns this message alone. The connection stays open, and the commands that
    // follow go over it.
    std::vector<uint8_t> tooLong(2097153);
    EXPECT_EQ(t->Send(tooLong.data(), tooLong.size()), 1u);
    // A fragmented message arrives whole.
    received.clear();
    // Five fragments of 1000 bytes: one callback with 5000 bytes is expected, not five callbacks.
    std::vector<uint8_t> cmd = Bytes("CMD FRAGMENTS 5 1000");
    t->Send(cmd.data(), cmd.size());
    ASSERT_TRUE(Drive(*t, [&] { return !received.empty(); }));
    EXPECT_EQ(received[0], std::vector<uint8_t>(5000, 'f'));
    // A ping with a payload is answered with it.
    cmd = Bytes("CMD PING 0badf00d");
    t->Send(cmd.data(), cmd.size());
    // A ping reaches no callback, so there is no condition to wait for. The transport is pumped
    // for a fixed time to read the ping and write the pong before the server's line is checked.
    Drive(
        *t, [] { return false; }, 300);
    EXPECT_EQ(server.process.ReadLine(), "pong 0badf00d");
    // The server's close ends the websocket: status 1 from Process.
    cmd = Bytes("CMD CLOSE");
    t->Send(cmd.data(), cmd.size());
    ASSERT_TRUE(Drive(*t, [&] { return failed != 0; }));
    EXPECT_EQ(t->Disconnect(), 0u);
    EXPECT_EQ(t->GetState(), hyv::websocket::kTransportClosed);
}

INSTANTIATE_TEST_SUITE_P(Loopback, RealServer,
                         ::testing::Values(PeerCase{"127.0.0.1", "127.0.0.1", "ip"},
                                           PeerCase{"::1", "::1", "ipv6"},
                                           PeerCase{"localhost", "localhost", "localhost"}));

// The raw server for one scenario.
struct RawServer {
    // The argument list is built in a lambda because `process` needs it complete in the
    // initializer list. With `tls` the server shows the certificate for localhost, so those tests
    // connect to "localhost" and not to 127.0.0.1.
    explicit RawServer(std::vector<std::string> args, bool tls = false)
        : process([&] {
              std::vector<std::string> argv{KST_SYSTEM_PYTHON,
                                            std::string(KST_PEERS_DIR) + "/raw_ws_server.py", "--protocol",
                                            kRpcSubprotocol};
              if (tls) {
                  argv.insert(argv.end(), {"--chain", Pki::Get().Path("localhost-chain.pem"), "--key",
                                           Pki::Get().Path("localhost.key")});
              }
              argv.insert(argv.end(), args.begin(), args.end());
              return argv;
          }()) {
        port = std::atoi(process.ReadLine().c_str());
    }
    // The client's frames as the server printed them, until it is done.
    std::vector<std::string> Frames() {
        // Reads on until ReadLine returns an empty line and drops what is no frame, such as the
        // request and header lines. All the output is used up by this, so a test that wants to
        // check the request line reads it before calling Frames().
        std::vector<std::string> frames;
        for (std::string line = process.ReadLine(3000); !line.empty(); line = process.ReadLine(3000))
            if (line.rfind("frame ", 0) == 0) frames.push_back(line);
        return frames;
    }
    PeerProcess process;
    int port = 0;
};

// One row of the table: what the server sends, and what the client must make of it. The number of
// `replies` is exact, so an empty list also demands that the client sends no frame at all.
struct Scenario {
    const char* name;
    // Passed as one --send argument each, in this order: "hex:" followed by raw bytes, or "frame:"
    // with the first byte and a payload length, as F() builds it.
    std::vector<std::string> sends;
    bool dribble;
    std::vector<size_t> messages;      // sizes of the messages delivered (pattern i % 251, or 'P' 0x00..)
    bool fails;                        // Process reports 1
    std::vector<std::string> replies;  // "frame ..." lines the client sends back, prefix-matched
};

class Conformance : public Transport, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Conformance, Table) {
    const Scenario& s = GetParam();
    std::vector<std::string> args{"--expect", std::to_string(s.replies.size()), "--read-timeout", "0.7"};
    for (const std::string& send : s.sends) args.insert(args.end(), {"--send", send});
    if (s.dribble) args.push_back("--dribble");
    RawServer server(args);
    auto t = Make();
    ASSERT_EQ(t->Connect("127.0.0.1", static_cast<uint16_t>(server.port), 0), 0u);
    // The client has until the server has sent everything, and 10 s more: dribbled, 2 MiB are two
    // million writes of the server's, many seconds on a loaded machine.
    const auto done = [&] { return received.size() >= s.messages.size() && (!s.fails || failed); };
    bool delivered = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // Until the server reports that it has sent everything, the client is driven in slices of 200
    // ms with a look at the server's output between them. After that it gets one last slice of 10
    // s. The five minutes bound the whole loop if neither happens.
    for (bool sent = false; !delivered && std::chrono::steady_clock::now() < giveUp;) {
        delivered = Drive(*t, done, sent ? 10000 : 200);
        if (sent) break;
        // Lines taken here are gone for Frames() later, so reading stops at the line that ends the
        // wait.
        for (std::string line = server.process.ReadLine(1); !sent && !line.empty();
             line = server.process.ReadLine(1)) {
            sent = line == "sent" || line.starts_with("error");
        }
    }
    ASSERT_TRUE(delivered) << s.name << " received " << received.size() << " failed " << failed;
    ASSERT_EQ(received.size(), s.messages.size()) << s.name;
    for (size_t i = 0; i < s.messages.size(); ++i)
        EXPECT_TRUE(received[i] == Pattern(s.messages[i])) << s.name << i;
    EXPECT_EQ(failed != 0, s.fails) << s.name;
    if (!s.fails)
        Drive(
            *t, [] { return false; }, 100);
    // A failed transport is disconnected before the frames are collected, so a close frame written
    // by Disconnect would be counted and break the expected number. A healthy one is disconnected
    // after them, so that its closing adds nothing to the replies.
    if (s.fails) t->Disconnect();
    std::vector<std::string> frames = server.Frames();
    ASSERT_EQ(frames.size(), s.replies.size()) << s.name;
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].rfind(s.replies[i], 0), 0u) << frames[i];
    if (!s.fails) t->Disconnect();
}

// `b0` is the frame's first byte in hex: 0x80 for FIN, 0x40, 0x20 and 0x10 for RSV1 to RSV3, and
// the opcode in the low four bits. "82" is thus a complete binary frame, "02" the start of a
// fragmented one, "80" its last continuation, and "c2" binary with RSV1. F("82", 300) gives
// "frame:82:300".
std::string F(const char* b0, size_t n) { return std::string("frame:") + b0 + ":" + std::to_string(n); }

// 0x89 is FIN with opcode 9 (ping), and the second byte is the payload length. In the longest one
// 7d is 125, the most a control frame may carry, followed by 250 hex digits for 125 bytes of 0xaa.
const std::string kPing0 = "hex:8900";
const std::string kPing4 = "hex:890401020304";
const std::string kPing125 = "hex:897d" + std::string(250, 'a');
// Start of the line printed for a pong (opcode 10). The scenarios append the length and, where it
// matters, the first payload bytes. Matching is by prefix, so one with only " len=4" leaves the
// data open.
const std::string kPong = "frame fin=1 rsv=0 op=10 masked=1";

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> v;
    // Each size comes whole and dribbled. Dribbled, the header itself arrives in pieces, so a
    // parser that expects the extended length in a single read would fail.
    for (size_t n : {size_t{125}, size_t{126}, size_t{127}, size_t{65535}, size_t{65536}, size_t{2097152}}) {
        for (bool dribble : {false, true}) {
            v.push_back({"binary", {F("82", n)}, dribble, {n}, false, {}});
        }
    }
    v.push_back({"text is taken as bytes", {F("81", 300)}, false, {300}, false, {}});
    // The second frame shows that the empty one was consumed properly: exactly one message of 5
    // bytes is expected, with no failure.
    v.push_back({"empty binary gives no message", {F("82", 0), F("82", 5)}, false, {5}, false, {}});
    v.push_back({"ping without payload", {kPing0}, false, {}, false, {kPong + " len=0"}});
    v.push_back({"ping with payload", {kPing4}, true, {}, false, {kPong + " len=4 data=01020304"}});
    v.push_back({"ping of 125 bytes", {kPing125}, false, {}, false, {kPong + " len=125 data=aaaa"}});
    // The single reply has length 4, so it belongs to the first ping. The empty second ping would
    // have given len=0.
    v.push_back(
        {"second ping within 15 s unanswered", {kPing4, kPing0}, false, {}, false, {kPong + " len=4"}});
    v.push_back({"unsolicited pong ignored", {"hex:8a00", F("82", 3)}, false, {3}, false, {}});
    // A control frame may stand between the fragments of a message without ending it. The empty
    // first fragment adds nothing, so the result is the 10 bytes of the continuation alone, and
    // the ping is still answered.
    v.push_back({"fragments with a ping between",
                 {F("02", 0) /*start, empty*/, kPing0, F("80", 10)},
                 true,
                 {10},
                 false,
                 {kPong + " len=0"}});
    // 7e announces a 16-bit length and 007e is 126, one more than a control frame may carry. The
    // full payload is sent, so the refusal is not caused by missing bytes.
    v.push_back({"ping of 126 bytes", {"hex:897e007e" + std::string(252, 'a')}, false, {}, true, {}});
    v.push_back({"fragmented ping", {"hex:0900"}, false, {}, true, {}});
    v.push_back({"RSV1", {F("c2", 3)}, false, {}, true, {}});
    v.push_back({"RSV3 after a good message", {F("82", 7), F("92", 3)}, false, {7}, true, {}});
    v.push_back({"opcode 3", {F("83", 1)}, false, {}, true, {}});
    v.push_back({"opcode 11", {F("8b", 0)}, false, {}, true, {}});
    // The second byte 0x81 is the mask bit plus length 1. Masking is reserved for the client's
    // direction, so a server frame with that bit fails the connection.
    v.push_back({"masked server frame", {"hex:8281010203046162"}, false, {}, true, {}});
    v.push_back({"continuation without a start", {F("80", 4)}, false, {}, true, {}});
    // 88 02 03e8 is a close frame with status 1000. The message before it is delivered and the one
    // after it is not, and the empty reply list demands that no close frame goes back.
    v.push_back(
        {"close frame, no close frame back", {F("82", 9), "hex:880203e8", F("82", 1)}, false, {9}, true, {}});
    v.push_back({"frame over 2 MiB", {F("82", 2097153)}, false, {}, true, {}});
    // The 64-bit length is 2^40, and no payload follows. The client has to fail on the header
    // alone: waiting for the payload would run into the time limit.
    v.push_back({"declared 1 TiB", {"hex:827f0000010000000000"}, false, {}, true, {}});
    return v;
}

INSTANTIATE_TEST_SUITE_P(RawFrames, Conformance, ::testing::ValuesIn(Scenarios()));

// A good message, then a frame the client must refuse whose payload is itself a complete frame,
// then more frames, all in one TLS record: the message is handed on, the next call reports the
// refusal, and nothing behind the refused header is ever handed on.
struct Refusal {
    const char* name;
    // Most of these declare a payload of 5 bytes, exactly the size of the smuggled frame. A client
    // that skipped the bad header, or the whole bad frame, would find well-formed frames right
    // behind it and deliver them.
    const char* header;  // hex of the refused frame's header; the smuggled frame follows it
};

// GoogleTest finds this by argument lookup and uses it to print the parameter. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class RefusalIsFinal : public Transport, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalIsFinal, NothingBehindTheRefusedFrameIsHandedOn) {
    const std::string good = "8204676f6f64";     // binary "good"
    const std::string smuggled = "8203736d67";   // binary "smg"
    const std::string after = "820161" "820162";  // binary "a", "b"
    // The string goes out as a single --send over TLS, so one read can bring in the good message,
    // the refused frame and the rest together. That makes the order of reporting testable.
    RawServer server({"--send", "hex:" + good + GetParam().header + smuggled + after, "--read-timeout", "2"},
                     true);
    auto t = Make();
    ASSERT_EQ(t->Connect("localhost", static_cast<uint16_t>(server.port), Filter("localhost")), 0u);
    ASSERT_TRUE(Drive(*t, [&] { return !received.empty() || failed; })) << GetParam().name;
    ASSERT_EQ(received.size(), 1u) << GetParam().name;
    EXPECT_EQ(received[0], Bytes("good"));
    EXPECT_EQ(failed, 0u) << "the call that hands on the message reports 0";
    EXPECT_TRUE(t->HasPendingData()) << "the refusal is still to be reported";
    uint32_t status = 0;
    // Called directly instead of through Drive, so that exactly one call is made and its own
    // status can be checked.
    t->Process([&](const uint8_t* d, size_t n) { received.emplace_back(d, d + n); }, &status);
    EXPECT_EQ(status, 1u) << GetParam().name << ": the next call reports the refusal";
    Drive(
        *t, [] { return false; }, 300);
    EXPECT_EQ(received.size(), 1u) << GetParam().name;
    t->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    OneRecord, RefusalIsFinal,
    ::testing::Values(Refusal{"RSV1", "c205"}, Refusal{"RSV2", "a205"}, Refusal{"RSV3", "9205"},
                      Refusal{"opcode 3", "8305"}, Refusal{"opcode 11", "8b05"},
                      Refusal{"masked server frame", "828500000000"}, Refusal{"ping of 126 bytes", "897e007e"},
                      Refusal{"fragmented ping", "0905"}, Refusal{"continuation without a start", "8005"},
                      Refusal{"over 2 MiB", "827f0000000000200001"},
                      Refusal{"64-bit length with the top bit", "827f8000000000000001"}),
    [](const ::testing::TestParamInfo<Refusal>& i) {
        // GoogleTest allows just letters, digits and underscores in these names and requires them
        // to be unique, so "opcode 3" becomes "opcode_3". Two cases that differ in punctuation
        // alone would collide. The cast is needed because isalnum is undefined for negative char
        // values.
        std::string n;
        for (const char* c = i.param.name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return n;
    });

// The custom handshake of the SDK options: extra headers, basic authorization replacing any
// Authorization value, and no header that could end early and smuggle in another (CR, LF or ':' in
// a name, CR or LF in a value): such a handshake is never sent.
struct HeaderCase {
    const char* name;
    // Switches the whole block on or off: when false, the headers and credentials are still set in
    // the options but must not show up in the request.
    bool custom;
    // A map, so names are unique and already sorted: X-B written before X-A is still sent after
    // it.
    std::map<std::string, std::string> headers;
    std::string user, password;
    std::vector<std::string> sent;  // the request's headers after the standard ones; none when refused
    bool refused;
};

void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

class CustomHandshake : public Transport, public ::testing::WithParamInterface<HeaderCase> {
protected:
    // The options are global to the process. Left in place, they would add headers to the
    // handshakes of later tests. The base version has to be called by hand, since this override
    // replaces it.
    void TearDown() override {
        hyv::low::SetOptions(nullptr);
        Transport::TearDown();
    }
};

TEST_P(CustomHandshake, HeadersSentOrRefused) {
    const HeaderCase& c = GetParam();
    auto options = std::make_unique<hyv::low::InitializeOptions>();
    options->customHandshake = c.custom ? 1 : 0;
    options->handshakeHeaders = c.headers;
    options->handshakeUser = c.user;
    options->handshakePassword = c.password;
    // Set before the transport is made and connected, so that the handshake finds them.
    hyv::low::SetOptions(std::move(options));
    RawServer server({"--read-timeout", "0.3", "--timeout", "5"});
    auto t = Make();
    ASSERT_EQ(t->Connect("127.0.0.1", static_cast<uint16_t>(server.port), 0), 0u);
    // Connect has still returned 0: bad headers surface as a failure from Process, before an
    // endpoint exists. The server is asked afterwards, once the connection is closed, and its next
    // line must not be a request.
    if (c.refused) {
        ASSERT_TRUE(Drive(*t, [&] { return failed != 0; }));
        EXPECT_EQ(t->Endpoint(), nullptr);
        t->Disconnect();
        EXPECT_EQ(server.process.ReadLine(500).rfind("request", 0), std::string::npos)
            << "no request was sent";
        return;
    }
    ASSERT_TRUE(Open(*t));
    ASSERT_EQ(t->GetState(), hyv::websocket::kTransportOpen);
    EXPECT_EQ(server.process.ReadLine(), "request GET / HTTP/1.1");
    std::vector<std::string> headers;
    for (std::string line = server.process.ReadLine(3000); line.rfind("header ", 0) == 0;
         line = server.process.ReadLine(3000))
        headers.push_back(line);
    const std::vector<std::string> standard{"header Host: 127.0.0.1:" + std::to_string(server.port),
                                            "header Upgrade: websocket", "header Connection: Upgrade"};
    // Guards the iterator arithmetic below, which would run past the end with fewer than six
    // headers. The three in the middle are not compared, as the websocket key is random for each
    // handshake.
    ASSERT_GE(headers.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(headers.begin(), headers.begin() + 3), standard);
    // Key, version and protocol, then the extra headers in name order.
    EXPECT_EQ(std::vector<std::string>(headers.begin() + 6, headers.end()), c.sent);
    t->Disconnect();
}

// The Basic value is the base64 form of user, colon and password, and the colon stays when one
// side is empty: "u:p" gives dTpw, "u:" gives dTo= and ":p" gives OnA=. With both empty no Basic
// header is made, and a given Authorization value is kept.
INSTANTIATE_TEST_SUITE_P(
    Options, CustomHandshake,
    ::testing::Values(
        HeaderCase{"flag off sends nothing extra", false, {{"X-Extra", "1"}}, "u", "p", {}, false},
        HeaderCase{"extra headers in name order",
                   true,
                   {{"X-B", "two words"}, {"X-A", "1"}},
                   "",
                   "",
                   {"header X-A: 1", "header X-B: two words"},
                   false},
        HeaderCase{"credentials replace the Authorization value",
                   true,
                   {{"Authorization", "Bearer token"}, {"X-A", "1"}},
                   "u",
                   "p",
                   {"header Authorization: Basic dTpw", "header X-A: 1"},
                   false},
        HeaderCase{"user alone", true, {}, "u", "", {"header Authorization: Basic dTo="}, false},
        HeaderCase{"password alone", true, {}, "", "p", {"header Authorization: Basic OnA="}, false},
        HeaderCase{"no credentials keep the given value",
                   true,
                   {{"Authorization", "Bearer token"}},
                   "",
                   "",
                   {"header Authorization: Bearer token"},
                   false},
        HeaderCase{"CR LF in a value", true, {{"X-A", "1\r\nX-Injected: 1"}}, "", "", {}, true},
        HeaderCase{"LF in a value", true, {{"X-A", "1\nX-Injected: 1"}}, "", "", {}, true},
        HeaderCase{"CR in a name", true, {{"X-A\rX-B", "1"}}, "", "", {}, true},
        HeaderCase{"LF in a name", true, {{"X-A\n", "1"}}, "", "", {}, true},
        HeaderCase{"colon in a name", true, {{"X-A: 1\r\nX-B", "1"}}, "", "", {}, true},
        HeaderCase{"colon alone in a name", true, {{"X:A", "1"}}, "", "", {}, true},
        HeaderCase{"empty name", true, {{"", "1"}}, "", "", {}, true}),
    [](const ::testing::TestParamInfo<HeaderCase>& i) {
        std::string n;
        for (const char* c = i.param.name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return n;
    });

TEST_F(Transport, ClientFramesAreMaskedMinimalUnfragmentedBinary) {
    RawServer server({"--expect", "3", "--read-timeout", "5"}, true);
    auto t = Make();
    int64_t now = 0;
    // The transport takes its time from `now`, so the test decides when deadlines pass,
    // independent of how long the machine really takes.
    t->SetClock([&] { return now; });
    ASSERT_EQ(t->Connect("localhost", static_cast<uint16_t>(server.port), Filter("localhost")), 0u);
    ASSERT_TRUE(Open(*t));
    ASSERT_EQ(t->GetState(), 1);
    now += 2 * hyv::websocket::kConnectDeadline;  // once open, the connect deadline no longer applies
    EXPECT_EQ(server.process.ReadLine(), "request GET / HTTP/1.1");
    // One size for each length form. The empty message is sent as a frame of its own, unlike on
    // the receiving side, where an empty message is not handed on.
    for (size_t n : {size_t{0}, size_t{126}, size_t{70000}}) {
        std::vector<uint8_t> m = Pattern(n);
        t->Send(m.data(), m.size());
    }
    Drive(
        *t, [] { return false; }, 300);
    // The server goes once it has the three frames; the connection ends then, not at the deadline.
    EXPECT_NE(t->GetLastError(), hyv::ERROR_TIMED_OUT);
    std::vector<std::string> frames = server.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], "frame fin=1 rsv=0 op=2 masked=1 len=0 data=");
    EXPECT_EQ(frames[1].rfind("frame fin=1 rsv=0 op=2 masked=1 len=126 data=000102", 0), 0u);
    EXPECT_EQ(frames[2].rfind("frame fin=1 rsv=0 op=2 masked=1 len=70000", 0), 0u);
}

TEST_F(Transport, TwoMessagesInOneReadAreHandedOnOnePerProcess) {
    RawServer server({"--send", "hex:820161820162"});
    auto t = Make();
    ASSERT_EQ(t->Connect("127.0.0.1", static_cast<uint16_t>(server.port), 0), 0u);
    ASSERT_TRUE(Drive(*t, [&] { return !received.empty(); }));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(t->HasPendingData());
    // Starts at 1 so that the check for 0 proves that Process wrote the status and did not just
    // leave it alone.
    uint32_t status = 1;
    t->Process([&](const uint8_t* d, size_t n) { received.emplace_back(d, d + n); }, &status);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], Bytes("a"));
    EXPECT_EQ(received[1], Bytes("b"));
    EXPECT_FALSE(t->HasPendingData());
}

// A server that floods: the endpoint stops reading while received messages wait, so what one
// call holds stays bounded, and every message still arrives.
TEST_F(Transport, FloodingServerIsHeldBack) {
    const size_t count = 100000;
    RawServer server({"--send", "flood:" + std::to_string(count), "--timeout", "30"});
    auto t = Make();
    ASSERT_EQ(t->Connect("127.0.0.1", static_cast<uint16_t>(server.port), 0), 0u);
    ASSERT_TRUE(Drive(*t, [&] { return !received.empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the socket fills meanwhile
    uint32_t status = 1;
    t->Process([&](const uint8_t* d, size_t n) { received.emplace_back(d, d + n); }, &status);
    EXPECT_EQ(status, 0u);
    size_t queued = 0;
    // Empties the endpoint's queue directly to count what a single Process call left behind. The
    // messages are added to `received` all the same, because the total checked at the end includes
    // them.
    for (std::vector<uint8_t> m(1); t->Endpoint()->PeekMessageSize() != 0; ++queued) {
        t->Endpoint()->ReadMessage(m.data(), 1);
        received.push_back(m);
    }
    EXPECT_LE(queued, qnrt::websocket::kMaxQueuedMessages);
    ASSERT_TRUE(Drive(
        *t, [&] { return received.size() >= count; }, 30000))
        << received.size();
    EXPECT_EQ(received.size(), count);
    EXPECT_TRUE(std::all_of(received.begin(), received.end(), [](const auto& m) { return m == Bytes("x"); }));
    t->Disconnect();
}

TEST_F(Transport, FailedWebsocketHandshakeReports1400WhileConnecting) {
    RawServer server({"--reply", "bad-accept"}, true);
    auto t = Make();
    ASSERT_EQ(t->Connect("localhost", static_cast<uint16_t>(server.port), Filter("localhost")), 0u);
    ASSERT_TRUE(Drive(*t, [&] { return failed != 0; }));
    EXPECT_EQ(t->GetLastError(), hyv::ERROR_WEBSOCKET_HANDSHAKE);
    // Here the state stays at connecting although the failure has been reported, and it is
    // Disconnect that moves it to 2. A reset or an expired deadline sets 2 without that call.
    EXPECT_EQ(t->GetState(), 0);
    t->Disconnect();
    EXPECT_EQ(t->GetState(), 2);
}

TEST_F(Transport, PeerResetMidFrameFails) {
    // The header 82 7e 0100 promises 256 bytes, but just three follow before the reset. The
    // partial message must be dropped, not delivered short.
    RawServer server({"--send", "hex:827e0100616263", "--reset"}, true);
    auto t = Make();
    ASSERT_EQ(t->Connect("localhost", static_cast<uint16_t>(server.port), Filter("localhost")), 0u);
    ASSERT_TRUE(Drive(*t, [&] { return failed != 0; }));
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(t->GetState(), 2);
}

// Once the peer's reset has failed a read, or its close frame has ended the websocket, nothing
// given to the transport is ever written: a message is refused (not reported sent), and the
// refusal changes neither the state nor the last error, which still tell why the connection
// ended. After Disconnect likewise.
TEST_F(Transport, SendAfterTheConnectionEndedIsRefused) {
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {{"read failure", {"--send", "sleep:0.5", "--reset"}},
                 {"close frame", {"--send", "sleep:0.5", "--send", "hex:8800", "--read-timeout", "2"}}};
    const uint8_t byte = 'x';
    for (const auto& c : cases) {
        // Both cases run in one fixture object. A value left from the first would satisfy Open and
        // Drive at once in the second.
        failed = 0;
        RawServer server(c.args);
        auto t = Make();
        ASSERT_EQ(t->Connect("127.0.0.1", static_cast<uint16_t>(server.port), 0), 0u) << c.name;
        ASSERT_TRUE(Open(*t)) << c.name;
        ASSERT_EQ(t->GetState(), hyv::websocket::kTransportOpen) << c.name;
        // The server's half second of sleep leaves room for this send on a live connection. It
        // shows that the same call is accepted before the end and refused after it.
        EXPECT_EQ(t->Send(&byte, 1), 0u) << c.name;
        ASSERT_TRUE(Drive(*t, [&] { return failed != 0; })) << c.name;
        const hyv::websocket::TransportState state = t->GetState();
        const uint32_t error = t->GetLastError();
        EXPECT_EQ(t->Send(&byte, 1), 1u) << c.name;
        EXPECT_EQ(t->GetState(), state) << c.name;
        EXPECT_EQ(t->GetLastError(), error) << c.name;
        EXPECT_EQ(t->Disconnect(), 0u);
        EXPECT_EQ(t->Send(&byte, 1), 1u) << c.name << ", disconnected";
    }
}

TEST_F(Transport, SilentPeerEndsAtTheDeadline) {
    RawServer server({"--silent", "--timeout", "10"});
    auto t = Make();
    // A start other than zero shows that the deadline is counted from Connect and not from the
    // clock's origin.
    int64_t now = 5'000'000'000;
    t->SetClock([&] { return now; });
    ASSERT_EQ(t->Connect("127.0.0.1", static_cast<uint16_t>(server.port), Filter("127.0.0.1")), 0u);
    // TCP connects; the TLS handshake waits for a server that says nothing.
    Drive(
        *t, [] { return false; }, 300);
    EXPECT_EQ(t->GetState(), 0);
    EXPECT_EQ(failed, 0u);
    // One tick short of the deadline nothing may happen; the next tick makes it exactly
    // kConnectDeadline since Connect, and that already counts as expired.
    now += hyv::websocket::kConnectDeadline - 1;
    Drive(
        *t, [] { return false; }, 50);
    EXPECT_EQ(t->GetState(), 0);
    now += 1;
    ASSERT_TRUE(Drive(
        *t, [&] { return failed != 0; }, 1000));
    EXPECT_EQ(t->GetState(), 2);
    EXPECT_EQ(t->GetLastError(), hyv::ERROR_TIMED_OUT);
    // The transport closed the socket itself when the deadline passed: the server sees the end
    // without a call to Disconnect.
    EXPECT_EQ(server.process.ReadLine(), "eof");
}

TEST_F(Transport, DeadlineCoversTheWebsocketHandshake) {
    // TLS completes; the server then never answers the upgrade request.
    RawServer server({"--reply", "none", "--timeout", "10"}, true);
    auto t = Make();
    int64_t now = 0;
    t->SetClock([&] { return now; });
    ASSERT_EQ(t->Connect("localhost", static_cast<uint16_t>(server.port), Filter("localhost")), 0u);
    // Waits for the connection underneath, not for the transport, which stays at state 0 until the
    // upgrade is answered.
    ASSERT_TRUE(Drive(*t, [&] { return t->Connection().GetStatus() == 1; }));
    Drive(
        *t, [] { return false; }, 200);
    EXPECT_EQ(server.process.ReadLine(), "request GET / HTTP/1.1");
    EXPECT_EQ(t->GetState(), 0);
    now += hyv::websocket::kConnectDeadline;
    ASSERT_TRUE(Drive(
        *t, [&] { return failed != 0; }, 1000));
    EXPECT_EQ(t->GetState(), 2);
    EXPECT_EQ(t->GetLastError(), hyv::ERROR_TIMED_OUT);
}

// A server that reads nothing after the upgrade: what the socket cannot take waits up to the
// send bound, the message past it closes the connection, Process reports the failure, and the
// transport's last error, which the RPC connection logs as it closes, is ERROR_RPC_NO_BUFFER_SPACE.
TEST_F(Transport, PeerThatReadsNothingFailsAtTheSendBound) {
    RawServer server({"--send", "sleep:30", "--timeout", "40"}, true);
    auto t = Make();
    ASSERT_EQ(t->Connect("localhost", static_cast<uint16_t>(server.port), Filter("localhost")), 0u);
    ASSERT_TRUE(Open(*t));
    ASSERT_EQ(t->GetState(), hyv::websocket::kTransportOpen);
    const std::vector<uint8_t> message = Pattern(1 << 20);
    // Four times the bound: far more than the bound and the socket buffers together.
    const size_t most = 4 * hyv::network::kMaxPendingSendBytes / message.size();
    size_t sent = 0;
    for (; sent < most && failed == 0; ++sent) {
        // The message that goes over the bound is accepted as well. The failure comes out of
        // Process, which is why each send is followed by a short drive and the loop watches
        // `failed`.
        ASSERT_EQ(t->Send(message.data(), message.size()), 0u);
        Drive(
            *t, [&] { return failed != 0; }, 20);
    }
    ASSERT_TRUE(Drive(
        *t, [&] { return failed != 0; }, 1000));
    // Shows that the connection did not give up early. Process reports the general ERROR_INTERNAL,
    // while the last error holds the specific cause.
    EXPECT_GT(sent * message.size(), hyv::network::kMaxPendingSendBytes);
    EXPECT_EQ(failed, hyv::ERROR_INTERNAL);
    EXPECT_EQ(t->GetState(), 2);
    EXPECT_EQ(t->GetLastError(), hyv::ERROR_RPC_NO_BUFFER_SPACE);
}

TEST_F(Transport, RefusedAndUnresolvable) {
    // Binding to port 0 lets the system choose a free port, and getsockname tells which. Closing
    // the socket then leaves a port number that refuses connections.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);  // nobody listens there now
    auto t = Make();
    ASSERT_EQ(t->Connect("127.0.0.1", ntohs(a.sin_port), Filter("127.0.0.1")), 0u);
    ASSERT_TRUE(Drive(*t, [&] { return t->GetState() == 2; }));
    EXPECT_EQ(t->GetLastError(), hyv::ERROR_NETWORK_MODULE_CONNECTION_REFUSED);
    // Socket errors are given in Winsock numbering on this platform too: 10061 is WSAECONNREFUSED,
    // and 11001 below is WSAHOST_NOT_FOUND.
    EXPECT_EQ(t->GetSocketError(), 10061);

    // The lookup failure is forced, so the result does not depend on the machine's DNS. It applies
    // to the next resolve call and must therefore be armed before Connect.
    platform::testing::FailNextSocketCall(platform::testing::SocketCall::kResolve,
                                          platform::kWsaHostNotFound);
    auto u = Make();
    ASSERT_EQ(u->Connect("nowhere.invalid", 443, Filter("nowhere.invalid")), 0u);
    ASSERT_TRUE(Drive(*u, [&] { return u->GetState() == 2; }));
    EXPECT_EQ(u->GetLastError(), hyv::ERROR_NETWORK_MODULE_CANT_RESOLVE_ADDRESS);
    EXPECT_EQ(u->GetSocketError(), 11001);
    EXPECT_EQ(u->Disconnect(), 0u);
}

// A connection that takes whatever it is given, without reading it.
struct TakingConnection : hyv::network::NetworkConnection {
    TakingConnection()
        : NetworkConnection(std::make_unique<hyv::network::DefaultNetworkInterface>(),
                            std::make_unique<hyv::network::DefaultSSLInterface>()) {}
    hyv::network::ConnectionStatus GetStatus() const override { return hyv::network::kStatusConnected; }
    // Notes the length and leaves the pointer alone. This lets the test below claim gigabytes
    // while it owns a single byte.
    uint32_t Send(const uint8_t*, size_t length) override {
        lengths->push_back(length);
        return hyv::ERROR_OK;
    }
    // Shared, because the connection is moved into the transport: the test keeps its own pointer
    // to the list and can still read it there.
    std::shared_ptr<std::vector<size_t>> lengths = std::make_shared<std::vector<size_t>>();
};

// The write callback's count is an int: a write of more than it holds is cut to a chunk, never
// reported as a negative count (after which the bytes would be offered, and sent, again).
TEST_F(Transport, WritesAreCutToAChunkTheCountCanHold) {
    auto connection = std::make_unique<TakingConnection>();
    auto lengths = connection->lengths;
    hyv::websocket::WebsocketFrameDesktop t("/", kRpcSubprotocol, std::move(connection));
    const uint8_t byte = 0;
    // The large values go wrong in different ways when squeezed into a 32-bit int: 2^31 + 7 and 3
    // * 2^30 turn negative, and 2^32 + 1 becomes 1. A length of exactly kMaxWriteChunk must pass
    // uncut.
    for (size_t length : {size_t{5}, hyv::websocket::kMaxWriteChunk, (size_t{1} << 31) + 7, size_t{3} << 30,
                          (size_t{1} << 32) + 1}) {
        lengths->clear();
        int taken = t.WriteToNetwork(&byte, length);
        size_t expect = std::min(length, hyv::websocket::kMaxWriteChunk);
        EXPECT_EQ(taken, static_cast<int64_t>(expect)) << length;
        ASSERT_EQ(lengths->size(), 1u);
        EXPECT_EQ((*lengths)[0], expect) << length;
    }
}

TEST_F(Transport, UnconnectedTransport) {
    auto t = Make();
    EXPECT_EQ(t->Disconnect(), 0u);
    EXPECT_FALSE(t->HasPendingData());
    EXPECT_FALSE(t->IsReadable());
    EXPECT_EQ(t->Send(reinterpret_cast<const uint8_t*>("x"), 1), 1u);
    // No filter is registered under this id, so Connect itself refuses. Failures of the network,
    // by contrast, appear later through Process.
    EXPECT_EQ(t->Connect("127.0.0.1", 1, 999999), hyv::ERROR_INVALID_ARGS);
}

}  // namespace
