// Metering and statistics through the low-level API against the RPC test service: what the meter
// sends, holds back and fails, as the service receives it and the caller's handler sees it.
#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "hyv-sdk/low/FakeClock.h"
#include "hyv/low/pb/client/api/client/v2/authentication_service.pb.h"
#include "low/ServiceRegistration.h"
#include "low/rpc/ConnectionMetering.h"
#include "low/rpc/StatsCollector.h"

namespace {

using lowtest::ServiceFixture;

// Runs a client against the test service with a meter on one method and compares both ends:
// `seen`, what the caller's handler got, and `records`, what the service logged. A metered test
// calls StartMetered first, sends calls under distinct tokens, then drives the loop until the
// handler has them. Metering time comes from a clock moved by hand, so waits of many seconds cost
// none. The last test leaves the meter out and checks the statistics reports instead.
constexpr uint32_t kAuthHash = hyv::protocol::kAuthenticationServiceHash;
// The 3 is the method id that StartMetered meters and Send passes; all three must agree, or For
// finds nothing.
constexpr uint64_t kGenerateKey = hyv::rpc::MakeMethodKey(kAuthHash, false, true, 3);

class Metered : public ServiceFixture {
protected:
    // Connects, registers the authentication service and meters GenerateAuthToken.
    void StartMetered(const std::string& scenario, uint32_t count, uint32_t seconds) {
        Start(scenario);
        ConnectAndWait();
        hyv::RegisterAuthenticationServiceOutbound(id);
        hyv::protocol::config::RPCMeterConfig config;
        auto* entry = config.add_method();
        entry->set_service_hash(kAuthHash);
        entry->set_method_id(3);
        entry->set_rate_limit_count(count);
        entry->set_rate_limit_seconds(seconds);
        ASSERT_TRUE(hyv::low::SetRPCMeteringConfig(id, config, 10));
    }
    void Send(uint32_t token, uint64_t timeoutUs = 0) {
        hyv::protocol::Header header;
        header.set_token(token);
        header.set_client_id("C1");
        // Zero leaves the field unset, so such a call carries no deadline of its own. The unit is
        // microseconds: 1000000 is 1 s.
        if (timeoutUs) header.set_timeout(timeoutUs);
        hyv::protocol::authentication::v2::client::GenerateAuthTokenRequest request;
        hyv::low::GetConnectionManager()->SendRequest(kAuthHash, 3, id, header, request);
    }
    // What reached the caller's handler for a token.
    std::vector<lowtest::Seen> For(uint32_t token) const {
        std::vector<lowtest::Seen> found;
        for (const auto& s : seen) {
            // The token alone is not enough, because the handler also gets the connection's own
            // event, whose method key is 0.
            if (s.token == token && s.methodKey == kGenerateKey) found.push_back(s);
        }
        return found;
    }
    size_t SentToService() const {
        size_t n = 0;
        for (const std::string& r : records) {
            // Both parts must occur in the same record, spelled exactly so, spaces included; each
            // match adds 1. A call the meter holds back or refuses leaves no such record.
            n += r.find("\"dir\": \"in\"") != std::string::npos &&
                 r.find("\"name\": \"AuthenticationService.GenerateAuthToken\"") != std::string::npos;
        }
        return n;
    }
    hyvtest::FakeClock clock_;
};

TEST_F(Metered, RateWithoutRefillFailsTheThirdCallAndSendsNothing) {
    StartMetered("{}", 2, 0);
    for (uint32_t token : {1u, 2u, 3u}) Send(token);
    // A refused call also reaches the handler, so three calls give three entries although only two
    // are sent.
    ASSERT_TRUE(DriveUntil([&] { return For(1).size() + For(2).size() + For(3).size() == 3; }));
    ASSERT_EQ(For(3).size(), 1u);
    EXPECT_EQ(For(3)[0].status, hyv::ERROR_RPC_QUOTA_EXCEEDED);
    EXPECT_FALSE(For(3)[0].hasHandle);
    EXPECT_EQ(For(1)[0].status, 0u);
    EXPECT_TRUE(For(1)[0].hasHandle);
    // The text is meant to match nothing: the wait gives a wrongly sent third request time to show
    // up in the records before they are counted.
    Record({"\"event\": \"no such record\""}, 300);
    EXPECT_EQ(SentToService(), 2u);
}

TEST_F(Metered, QueuedCallGoesOutAfterAboutElevenSeconds) {
    StartMetered("{}", 1, 10);
    Send(1);
    Send(2);
    ASSERT_TRUE(DriveUntil([&] { return !For(1).empty(); }));
    // The limit is one call per 10 s, yet at 11 s the second is still held. The 200 ms added below
    // make 11.2 s, and by then it has gone out.
    clock_.Advance(11 * hyv::kNanosecondsPerSecond);
    // The condition is never true, so this only keeps the loop running for its limit; a call
    // released too early would appear in `seen`.
    DriveUntil([] { return false; }, 300);
    EXPECT_TRUE(For(2).empty());
    // More than the bare overhead: the content of the queued request is counted too. The sum falls
    // back to 0 once the request leaves the queue.
    EXPECT_GT(hyv::low::GetConnectionManagerImpl()->QueueMemoryUsed(), hyv::rpc::kQueuedRequestOverhead);
    clock_.Advance(200 * 1000 * 1000);
    ASSERT_TRUE(DriveUntil([&] { return !For(2).empty(); }));
    EXPECT_EQ(For(2)[0].status, 0u);
    EXPECT_TRUE(For(2)[0].hasHandle);
    EXPECT_EQ(hyv::low::GetConnectionManagerImpl()->QueueMemoryUsed(), 0u);
}

TEST_F(Metered, QueuedCallTimesOutAtItsDeadline) {
    StartMetered("{}", 1, 10);
    Send(1);
    Send(2, 1000000);  // 1 s
    ASSERT_TRUE(DriveUntil([&] { return !For(1).empty(); }));
    // 999 ms is 1 ms short of the deadline. The next Advance adds that millisecond, 999 + 1 =
    // 1000, and the call must fail.
    clock_.Advance(999 * 1000 * 1000);
    DriveUntil([] { return false; }, 100);
    EXPECT_TRUE(For(2).empty());
    clock_.Advance(1000 * 1000);
    ASSERT_TRUE(DriveUntil([&] { return !For(2).empty(); }));
    EXPECT_EQ(For(2)[0].status, hyv::ERROR_RPC_REQUEST_TIMED_OUT);
    EXPECT_EQ(hyv::low::GetConnectionManagerImpl()->QueueMemoryUsed(), 0u);
    clock_.Advance(20 * hyv::kNanosecondsPerSecond);  // its turn would have come
    Record({"\"event\": \"no such record\""}, 300);
    // Had the timed-out call stayed in the queue, it would have been sent by now and the count
    // would be 2.
    EXPECT_EQ(SentToService(), 1u);
}

TEST_F(Metered, CloseFailsPendingThenQueuedThenTheConnection) {
    // The service never answers and resets the connection after 100 ms, so at that moment call 1
    // is pending and call 2 is queued.
    StartMetered(R"({"rules": [{"when": "AuthenticationService.GenerateAuthToken", "reply": "none",
                                "then": [{"reset": true, "delay_ms": 100}]}]})",
                 1, 10);
    Send(1);
    Send(2);
    ASSERT_TRUE(DriveUntil([&] { return !disconnects.empty(); }));
    // Runs on after the first disconnect so that a second report would be caught by the size
    // check.
    DriveUntil([] { return false; }, 100);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].code, hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED);
    // Checks `seen` itself rather than For, since the order across tokens and the connection's
    // event is what matters.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].token, 1u);  // the request awaiting its response
    EXPECT_EQ(seen[1].token, 2u);  // the queued one
    EXPECT_EQ(seen[1].methodKey, kGenerateKey);
    EXPECT_EQ(seen[2].methodKey, 0u);  // the connection's own event
    for (const auto& s : seen) EXPECT_EQ(s.status, hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED);
    EXPECT_EQ(hyv::low::GetConnectionManagerImpl()->QueueMemoryUsed(), 0u);
}

using Statistics = ServiceFixture;

TEST_F(Statistics, ConnectRequestAndResponseAreCounted) {
    std::vector<std::pair<hyv::rpc::ServiceStats, hyv::rpc::MethodStats>> reports;
    hyv::low::InitializeOptions options;
    options.statisticsCallback = [&](const hyv::rpc::ServiceStats& s, const hyv::rpc::MethodStats& m) {
        // Stores copies, because the service's figures keep growing from one report to the next.
        reports.emplace_back(s, m);
    };
    // The service sends an Echo 50 ms after the connect, which the client answers. That makes four
    // messages, two each way.
    Start(R"({"rules": [{"when": "ConnectionService.Connect",
                         "then": [{"echo": {"time": 7, "payload": "abc"}, "delay_ms": 50}]}]})",
          options);
    ConnectAndWait();
    ASSERT_TRUE(DriveUntil([&] { return reports.size() >= 4; }));
    ASSERT_EQ(reports.size(), 4u);
    const char* kService = "hyv.protocol.connection.v1.ConnectionService";
    struct Expected {
        const char* method;
        uint32_t kind;
        uint32_t direction;
    };
    const Expected expected[] = {{"Connect", hyv::rpc::kStatsKindRequest, hyv::rpc::kStatsDirectionSent},
                                 {"Connect", hyv::rpc::kStatsKindResponse, hyv::rpc::kStatsDirectionReceived},
                                 {"Echo", hyv::rpc::kStatsKindRequest, hyv::rpc::kStatsDirectionReceived},
                                 {"Echo", hyv::rpc::kStatsKindResponse, hyv::rpc::kStatsDirectionSent}};
    uint64_t total = 0;
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& [service, method] = reports[i];
        EXPECT_EQ(method.serviceName, kService);
        EXPECT_EQ(method.methodName, expected[i].method);
        EXPECT_EQ(method.kind, expected[i].kind);
        EXPECT_EQ(method.direction, expected[i].direction);
        EXPECT_EQ(method.messageCount, 1u);
        EXPECT_EQ(method.minSize, method.totalBytes);
        total += method.totalBytes;
        // The service's figures run across its methods while each method's start afresh: at the
        // fourth report the service has 4 messages, the method 1.
        EXPECT_EQ(service.messageCount, i + 1);
        EXPECT_EQ(service.totalBytes, total);
    }
    // The size checks above would also hold if every size were 0; this one would not.
    EXPECT_GT(reports[0].second.totalBytes, 40u);  // the connect request's body
}

}  // namespace
