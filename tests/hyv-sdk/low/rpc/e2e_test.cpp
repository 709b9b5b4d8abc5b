// The engine end to end over real TLS and a real websocket against the scripted RPC test service:
// the connect exchange, a request and its reply, the service's own requests (one for a service
// nobody here serves, an echo), malformed frames, a reset with requests pending, and the connect
// deadline reaching the caller as a time-out. The frames the service recorded are checked too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Status.h"
#include "hyv-sdk/low/rpc/Fakes.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "low/rpc/ConnectionManager.h"
#include "network/NetworkModule.h"
#include "platform/sockets.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/SSLModule.h"
#include "websocket/WebsocketFrameDesktop.h"

namespace {

namespace rpc = hyv::rpc;
namespace cs = hyv::protocol::connection::v1;
using hyv::protocol::Header;
using tlstest::PeerProcess;
using tlstest::Pki;

constexpr uint32_t kCs = hyv::protocol::kConnectionServiceHash;

// The connection service as this side registers it: method -> one-way.
template <typename Info>
Info ConnectionService(bool inbound) {
    Info info;
    info.serviceHash = kCs;
    info.fullName = "hyv.protocol.connection.v1.ConnectionService";
    const std::pair<uint32_t, uint32_t> methods[] = {{1, 0}, {3, 0}, {4, 1}, {5, 1}, {7, 1}};
    for (auto [id, oneWay] : methods) {
        info.methods[id] =
            rpc::MethodInfo{"m" + std::to_string(id), rpc::MakeMethodKey(kCs, inbound, false, id), oneWay};
    }
    return info;
}

// The scripted service; its record lines are read once it has ended.
struct Service {
    explicit Service(const std::string& scenario)
        : process({KST_SYSTEM_PYTHON, std::string(KST_PEERS_DIR) + "/rpc_service.py", "--python-dir",
                   std::string(KST_BINARY_DIR) + "/python", "--pki", Pki::Get().dir, "--scenario", scenario,
                   "--connections", "1", "--lifetime", "20"}) {
        port = static_cast<uint16_t>(std::atoi(process.ReadLine().c_str()));
    }
    // Every record line up to the service's exit.
    std::vector<std::string> Record() {
        std::vector<std::string> lines;
        for (;;) {
            std::string line = process.ReadLine(15000);
            if (line.empty()) break;
            lines.push_back(line);
            if (line.find("\"event\": \"exit\"") != std::string::npos) break;
        }
        return lines;
    }
    PeerProcess process;
    uint16_t port = 0;
};

// Record lines holding every one of the given pieces.
size_t CountLines(const std::vector<std::string>& lines, std::vector<std::string> pieces) {
    size_t n = 0;
    for (const std::string& line : lines) {
        bool all = true;
        for (const std::string& p : pieces) all = all && line.find(p) != std::string::npos;
        n += all;
    }
    return n;
}

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Pki::Get();
        ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
        hyv::network::Initialize();
    }
    void TearDown() override {
        if (conn) {
            conn->SetState(rpc::CONNECTION_STATE_PENDING_DESTROY);
            manager.DestroyConnection(id);
        }
        rpc::SetWebsocketTransportFactoryForTesting(nullptr);
        platform::testing::ResetSockets();
    }

    void Create() {
        id = manager.CreateConnection(rpc::CreateRPCFrameTransport());
        conn = manager.FindConnection(id);
        ASSERT_NE(conn, nullptr);
        manager.RegisterOutboundService(id, kCs, ConnectionService<rpc::OutboundServiceInfo>(false));
        manager.RegisterInboundService(id, kCs, ConnectionService<rpc::InboundServiceInfo>(true));
        conn->SetConnectedCallback([this](uint32_t, uint32_t token) {
            Header api;
            api.set_token(token);
            cs::ConnectRequest request;
            request.set_use_bindless_rpc(true);
            manager.SendRequest(kCs, 1, id, api, request);
        });
        conn->SetDisconnectedCallback([this](uint32_t, uint32_t status) { disconnects.push_back(status); });
    }

    void Connect(const char* host, uint16_t port, bool tls = true) {
        uint32_t filter = 0;
        if (tls) {
            filter = hyv::ssl::NextFilterId();
            ASSERT_TRUE(hyv::ssl::RegisterFilter(filter, hyv::ssl::GetFilterFactory().Create(host)));
        }
        conn->Connect(1000, host, port, filter);
    }

    bool Handle(const rpc::GlobalHandlerParams& p) {
        if (p.methodKey == rpc::MakeMethodKey(kCs, false, false, 1) && p.messageHandle) {
            cs::ConnectResponse response;
            if (manager.GetReceivedMessage(kCs, 1, p.connectionId, p.messageHandle, &response)) {
                conn->OnConnectResponse(*p.header, response);
                ciid = response.ciid();
            }
            return true;
        }
        if (p.methodKey == rpc::MakeMethodKey(kCs, true, false, 3) && p.messageHandle && !holdEchoes) {
            cs::EchoRequest echo;
            if (!manager.GetReceivedMessage(kCs, 3, p.connectionId, p.messageHandle, &echo)) return false;
            cs::EchoResponse reply;
            reply.set_time(echo.time());
            reply.set_payload(echo.payload());
            Header h;
            h.set_token(p.header->token());
            h.set_status(0);
            EXPECT_EQ(manager.SendResponse(p.connectionId, h, reply), 0u);
            return true;
        }
        delivered.push_back(*p.header);
        return true;
    }

    // Processes until the condition holds or the time is up.
    template <typename Done>
    bool Drive(Done done, int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        rpc::GlobalHandler handler = [this](const rpc::GlobalHandlerParams& p) { return Handle(p); };
        while (std::chrono::steady_clock::now() < end) {
            bool more = conn->Process(handler);
            if (done()) return true;
            if (!more) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    void SendEcho(uint32_t apiToken) {
        Header api;
        api.set_token(apiToken);
        cs::EchoRequest echo;
        echo.set_payload("hi");
        manager.SendRequest(kCs, 3, id, api, echo);
    }

    rpc::ConnectionManager manager;
    rpc::ConnectionId id = 0;
    rpc::Connection* conn = nullptr;
    std::vector<Header> delivered;
    std::vector<uint32_t> disconnects;
    std::string ciid;
    bool holdEchoes = false;  // the service's echo requests go to `delivered`, unanswered
};

TEST_F(EndToEnd, ConnectARequestAndItsReplyTheServicesOwnRequestsAndMalformedFrames) {
    // After the connect reply the service sends five malformed frames, a request for a service
    // nobody here serves, and an echo; then it closes once the client's request came.
    Service service(R"({"rules": [
        {"when": "ConnectionService.Connect", "then": [
            {"malformed": "empty", "delay_ms": 20}, {"malformed": "one-byte", "delay_ms": 30},
            {"malformed": "length-past-end", "delay_ms": 40}, {"malformed": "bad-header", "delay_ms": 50},
            {"malformed": "no-token", "delay_ms": 60},
            {"request": {"service_hash": 4660, "method_id": 1}, "token": 9, "delay_ms": 70},
            {"echo": {"time": 7, "payload": "abc"}, "delay_ms": 80}]},
        {"when": "ConnectionService.Echo", "then": [{"close": 1000, "delay_ms": 100}]}]})");
    ASSERT_GT(service.port, 0);
    hyvtest::LogCapture log;
    Create();
    Connect("localhost", service.port);
    ASSERT_TRUE(Drive([&] { return conn->IsConnected(); })) << "state " << conn->GetState();
    EXPECT_EQ(ciid, "C1");
    // Let the service's frames arrive, then ask something of it.
    Drive([] { return false; }, 400);
    ASSERT_TRUE(conn->IsConnected());
    SendEcho(55);
    ASSERT_TRUE(Drive([&] { return !delivered.empty(); }));
    EXPECT_EQ(delivered[0].token(), 55u);
    EXPECT_EQ(delivered[0].status(), 0u);
    EXPECT_TRUE(delivered[0].is_response());
    // The close that follows is the connection's loss.
    ASSERT_TRUE(Drive([&] { return !disconnects.empty(); }));
    EXPECT_EQ(disconnects[0], hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED);

    std::vector<std::string> record = service.Record();
    // The connect request: token 0, no timeout field; the echo request: the next wire token.
    EXPECT_EQ(CountLines(record, {"\"dir\": \"in\"", "\"name\": \"ConnectionService.Connect\"",
                                  "\"token\": 0,", "\"timeout\": null"}),
              1u);
    EXPECT_EQ(CountLines(record, {"\"dir\": \"in\"", "\"kind\": \"request\"",
                                  "\"name\": \"ConnectionService.Echo\"", "\"token\": 1,"}),
              1u);
    // The request for an unknown service was answered 3010 with its own token.
    EXPECT_EQ(CountLines(record,
                         {"\"dir\": \"in\"", "\"kind\": \"response\"", "\"token\": 9,", "\"status\": 3010"}),
              1u);
    // The echo after the malformed frames was answered in full.
    EXPECT_EQ(CountLines(record, {"\"event\": \"echo_reply\"", "\"ok\": true"}), 1u);
    EXPECT_EQ(CountLines(record, {"\"event\": \"malformed\"", "\"dir\": \"out\""}), 5u);
    // None reached the handler (the first delivery was the echo reply); the empty message ends in
    // the websocket layer, which hands on no empty message, and the other four were dropped here
    // with a warning.
    EXPECT_EQ(log.Count("rpc_read_invalid_frame"), 4u);
}

TEST_F(EndToEnd, AResetWithRequestsPendingCompletesEachWith1016ThenTheConnection) {
    Service service(R"({"rules": [
        {"when": "ConnectionService.Echo", "reply": "none"},
        {"when": "ConnectionService.Echo", "nth": 2, "then": [{"reset": true, "delay_ms": 50}]}]})");
    Create();
    Connect("localhost", service.port);
    ASSERT_TRUE(Drive([&] { return conn->IsConnected(); }));
    SendEcho(70);
    SendEcho(71);
    ASSERT_TRUE(Drive([&] { return delivered.size() >= 3; }));
    EXPECT_EQ(disconnects, (std::vector<uint32_t>{hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED}));
    std::vector<uint32_t> tokens{delivered[0].token(), delivered[1].token()};
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(tokens, (std::vector<uint32_t>{70, 71}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(delivered[i].status(), hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED);
    EXPECT_FALSE(delivered[2].has_token());
    std::vector<std::string> record = service.Record();
    EXPECT_EQ(CountLines(record, {"\"event\": \"action\"", "reset"}), 1u);
}

// The service asks for an echo and then resets the connection while the answer is still owed:
// the read failure closes the connection, and the late answer is a write failure, not a
// response that went out, so the statistics do not count it.
TEST_F(EndToEnd, AnAnswerAfterAReadFailureIsAWriteFailureAndIsNotCounted) {
    Service service(R"({"rules": [
        {"when": "ConnectionService.Connect", "then": [
            {"echo": {"time": 7, "payload": "abc"}, "delay_ms": 20}]},
        {"when": "ConnectionService.Echo", "reply": "none", "then": [{"reset": true}]}]})");
    ASSERT_GT(service.port, 0);
    holdEchoes = true;
    Create();
    int answersCounted = 0;
    auto counted = manager.Hooks().inboundResponseSent.Register(
        [&](const rpc::InboundServiceInfo*, const rpc::MethodInfo*, uint64_t) { ++answersCounted; });
    Connect("localhost", service.port);
    ASSERT_TRUE(Drive([&] { return conn->IsConnected(); }));
    ASSERT_TRUE(Drive([&] { return !delivered.empty(); }));
    const Header asked = delivered[0];
    ASSERT_EQ(asked.method_id(), 3u) << "the service's echo request";
    SendEcho(80);  // the service resets the connection on it
    ASSERT_TRUE(Drive([&] { return !disconnects.empty(); }));
    EXPECT_EQ(disconnects, (std::vector<uint32_t>{hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED}));
    ASSERT_EQ(conn->GetState(), rpc::CONNECTION_STATE_DISCONNECTED);

    Header answer;
    answer.set_token(asked.token());
    answer.set_status(0);
    cs::EchoResponse reply;
    reply.set_time(7);
    reply.set_payload("abc");
    EXPECT_EQ(manager.SendResponse(id, answer, reply), hyv::ERROR_RPC_WRITE_FAILED);
    EXPECT_EQ(answersCounted, 0);
    EXPECT_EQ(disconnects.size(), 1u) << "the connection was closed once";
    std::vector<std::string> record = service.Record();
    EXPECT_EQ(CountLines(record, {"\"event\": \"action\"", "reset"}), 1u);
}

TEST_F(EndToEnd, AConnectPastTheDeadlineReachesTheCallerAsTimedOut) {
    // A peer that accepts and never speaks: the TLS handshake waits until the websocket's connect
    // deadline, whose clock the test holds.
    PeerProcess silent({KST_SYSTEM_PYTHON, std::string(KST_PEERS_DIR) + "/raw_ws_server.py", "--protocol",
                        hyv::websocket::kRpcSubprotocol, "--silent", "--timeout", "10"});
    const uint16_t port = static_cast<uint16_t>(std::atoi(silent.ReadLine().c_str()));
    int64_t now = 5'000'000'000;
    rpc::SetWebsocketTransportFactoryForTesting([&] {
        auto ws = hyv::websocket::CreateWebsocketTransport();
        static_cast<hyv::websocket::WebsocketFrameDesktop&>(*ws).SetClock([&] { return now; });
        return ws;
    });
    Create();
    Connect("127.0.0.1", port);
    Drive([] { return false; }, 300);
    EXPECT_TRUE(disconnects.empty());
    now += hyv::websocket::kConnectDeadline;
    ASSERT_TRUE(Drive([&] { return !delivered.empty(); }, 3000));
    EXPECT_EQ(disconnects, (std::vector<uint32_t>{hyv::ERROR_TIMED_OUT}));
    EXPECT_EQ(delivered[0].status(), hyv::ERROR_TIMED_OUT);
    EXPECT_EQ(conn->GetState(), rpc::CONNECTION_STATE_DISCONNECTED);
}

}  // namespace
