// The connection service's own traffic through the low-level API, against the RPC test service:
// the connect request as the service receives it, echo, forced disconnect, and every way a connect
// can end other than with a good response.
#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "hyv-sdk/low/FakeClock.h"

namespace {

using lowtest::ServiceFixture;

using ConnectionService = ServiceFixture;

// Record matches all its parts within one line of the service, so naming both direction and method
// picks the connect request as it arrived. While the service is silent, Record keeps stepping the
// client.
TEST_F(ConnectionService, ConnectRequestCarriesTheSdkAndProtocolVersions) {
    Start("{}");
    ConnectAndWait();
    const std::string frame = Record({"\"dir\": \"in\"", "\"name\": \"ConnectionService.Connect\""});
    ASSERT_FALSE(frame.empty());
    // The body is compared as one literal substring, so field order and spacing count too. The
    // metering level shown comes from the meteringLevel of 1 that Start sets.
    EXPECT_NE(
        frame.find(
            "\"body\": {\"use_bindless_rpc\": true, \"metering_level\": \"METERING_LEVEL_CATEGORIZED\", "
            "\"client_sdk_info\": {\"sdk_name\": \"HYV C++ SDK\", \"sdk_version\": {\"major_version\": 9, "
            "\"minor_version\": 2, \"patch_version\": 0, \"version_string\": \"9.2.0\"}, "
            "\"protocol_version\": {\"major_version\": 3, \"minor_version\": 20, \"patch_version\": 3, "
            "\"version_string\": \"3.20.3-ef144f8142\"}}}"),
        std::string::npos)
        << frame;
    // Two token numbers are in play: the frame carries 0, while the 100 that the fixture passes to
    // Connect comes back in the log line checked below.
    EXPECT_NE(frame.find("\"token\": 0,"), std::string::npos) << frame;  // the first wire token
    EXPECT_TRUE(Connection()->IsConnected());
    EXPECT_EQ(connectResponses[0].ciid(), "C1");
    EXPECT_TRUE(seen.empty()) << "the connect response reached the caller's handler";
    EXPECT_EQ(
        LogCount("|event=on_connect|method=OnConnect|connection_id=" + std::to_string(id) + "|token=100"),
        1u);
}

TEST_F(ConnectionService, EchoIsAnsweredWithItsTokenTimeAndPayload) {
    // The 50 ms delay lets the connect response go out first, so the echo meets an established
    // connection.
    Start(R"({"rules": [{"when": "ConnectionService.Connect",
                         "then": [{"echo": {"time": 7, "payload": "abc"}, "delay_ms": 50}]}]})");
    ConnectAndWait();
    const std::string reply = Record({"\"event\": \"echo_reply\""});
    EXPECT_NE(reply.find("\"ok\": true"), std::string::npos) << reply;
    std::string frame;
    // Record stored the lines it read past while looking for the echo_reply event, so the client's
    // response frame is searched for there. The last match wins; with no match the frame stays
    // empty and the checks below fail.
    for (const std::string& r : records) {
        if (r.find("\"dir\": \"in\"") != std::string::npos &&
            r.find("\"kind\": \"response\"") != std::string::npos) {
            frame = r;
        }
    }
    EXPECT_NE(frame.find("\"body\": {\"time\": 7, \"payload\": \"abc\"}"), std::string::npos) << frame;
    // The closing bracket makes this the complete list of header fields, so a further field in the
    // response header would fail the test.
    EXPECT_NE(frame.find("\"header_fields\": [\"service_id\", \"token\", \"status\"]"), std::string::npos)
        << frame;
    EXPECT_TRUE(seen.empty()) << "the echo reached the caller's handler";
}

TEST_F(ConnectionService, ForceDisconnectGivesItsErrorCode) {
    Start(R"({"rules": [{"when": "ConnectionService.Connect",
                         "then": [{"force_disconnect": {"error_code": 3, "reason": "bye"}, "delay_ms": 50}]}]})");
    ConnectAndWait();
    ASSERT_TRUE(DriveUntil([&] { return !disconnects.empty(); }));
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].code, 3u);
    // The service sends the reason "bye", but the status passed to the callback carries just the
    // code.
    EXPECT_EQ(disconnects[0].message, "");
    EXPECT_EQ(Connection()->GetState(), hyv::rpc::CONNECTION_STATE_DISCONNECTED);
    // A condition that stays false keeps the client running for the whole 100 ms, which gives a
    // second disconnect report time to show up.
    DriveUntil([] { return false; }, 100);
    EXPECT_EQ(disconnects.size(), 1u);
    EXPECT_TRUE(seen.empty()) << "no 1016 events: the service closed the connection";
}

// Each connect response other than a good one: the connection closes silently, the loss is
// reported once with the status, and the connect-response callback never runs.
struct RefusedConnect {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    // JSON text placed unquoted into the scenario as the value of "reply".
    const char* reply;
    // The code expected in the single disconnect report.
    uint32_t status;
};

class ConnectRefused : public ServiceFixture, public ::testing::WithParamInterface<RefusedConnect> {};

TEST_P(ConnectRefused, ClosesSilentlyAndReportsTheLoss) {
    const RefusedConnect& c = GetParam();
    // With the reply {"status": 3} this gives {"rules": [{"when": "ConnectionService.Connect",
    // "reply": {"status": 3}}]}.
    Start(std::string(R"({"rules": [{"when": "ConnectionService.Connect", "reply": )") + c.reply + "}]}");
    // ConnectAndWait would not do here, because it asserts that a connect response arrives.
    Connect();
    ASSERT_TRUE(DriveUntil([&] { return !disconnects.empty(); }));
    DriveUntil([] { return false; }, 200);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].code, c.status);
    EXPECT_TRUE(connectResponses.empty());
    EXPECT_EQ(Connection()->GetState(), hyv::rpc::CONNECTION_STATE_DISCONNECTED);
    EXPECT_TRUE(seen.empty());
}

// A non-zero status is reported as it came, whether the body is good, absent or undecodable: 12
// stays 12. The decoding error takes over when the status is 0 and the body cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Replies, ConnectRefused,
    ::testing::Values(RefusedConnect{"StatusWithBody", R"({"status": 3, "body": "default"})", 3},
                      RefusedConnect{"StatusWithoutBody", R"({"status": 3})", 3},
                      RefusedConnect{"StatusWithUndecodableBody", R"({"status": 12, "body": "undecodable"})",
                                     12},
                      RefusedConnect{"UndecodableSuccess", R"({"status": 0, "body": "undecodable"})",
                                     hyv::ERROR_RPC_MALFORMED_RESPONSE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionService, ConnectThatTimesOutClosesAndALateReplyDoesNotRevive) {
    // Two clocks run here: the SDK's timeout follows the fake one, while the service's 300 ms
    // delay and the limits in DriveUntil pass in real time.
    hyvtest::FakeClock clock;
    Start(R"({"rules": [{"when": "ConnectionService.Connect", "reply": {"delay_ms": 300}}]})");
    Connect();
    // The request must have reached the service before time jumps; otherwise there would be no
    // late reply to test.
    ASSERT_FALSE(Record({"\"name\": \"ConnectionService.Connect\""}).empty());
    clock.Advance(45 * hyv::kNanosecondsPerSecond);
    ASSERT_TRUE(DriveUntil([&] { return !disconnects.empty(); }));
    DriveUntil([] { return false; }, 600);  // the late reply's time
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].code, hyv::ERROR_RPC_REQUEST_TIMED_OUT);
    EXPECT_TRUE(connectResponses.empty());
    EXPECT_EQ(Connection()->GetState(), hyv::rpc::CONNECTION_STATE_DISCONNECTED);
}

TEST_F(ConnectionService, ResetWhileConnectingReportsOneLoss) {
    Start(
        R"({"rules": [{"when": "ConnectionService.Connect", "reply": "none", "then": [{"reset": true}]}]})");
    Connect();
    ASSERT_TRUE(DriveUntil([&] { return !disconnects.empty(); }));
    DriveUntil([] { return false; }, 200);  // the connect request's 1016 event is delivered
    ASSERT_EQ(disconnects.size(), 1u);
    // The loss carries the socket's error, not the 1016 with which the unanswered connect request
    // ends.
    EXPECT_EQ(disconnects[0].code, hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED);
    EXPECT_EQ(Connection()->GetState(), hyv::rpc::CONNECTION_STATE_DISCONNECTED);
}

TEST_F(ConnectionService, KeepAliveRefusedByTheMeterIsOnlyLogged) {
    hyvtest::FakeClock clock;
    Start("{}");
    ConnectAndWait();
    // The entry allows zero calls in zero seconds for one method of the connection service. It is
    // installed once the connection is up, so the connect request itself is not subject to it.
    hyv::protocol::config::RPCMeterConfig config;
    auto* entry = config.add_method();
    entry->set_service_hash(hyv::protocol::kConnectionServiceHash);
    entry->set_method_id(5);
    entry->set_rate_limit_count(0);
    entry->set_rate_limit_seconds(0);
    ASSERT_TRUE(hyv::low::SetRPCMeteringConfig(id, config, 10));
    clock.Advance(21 * hyv::kNanosecondsPerSecond);
    // The refusal reaches no callback, so the log is the one place where the test can wait for it.
    ASSERT_TRUE(DriveUntil([&] { return LogCount("method_type_keep_alive") > 0; }));
    // The separator after the id stops connection 1 from matching a line about connection 10.
    EXPECT_EQ(LogCount("|event=method_type_keep_alive|method=HandleKeepAlive|connection_id=" +
                       std::to_string(id) + "|header:"),
              1u);
    EXPECT_TRUE(disconnects.empty());
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(Connection()->IsConnected());
}

}  // namespace
