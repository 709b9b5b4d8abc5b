/*
 * Fires four RPC hooks by hand and checks what a stats collector reports for each event. The
 * fixture registers one callback that appends every report to a vector, so a test fires a hook and
 * then reads the newest entry or the vector's size. The tests cover how counters are split by
 * method, service and kind, which events are dropped, and what happens when a callback, the
 * collector or a hook goes away early. Reports are expected by the time Fire returns, so the tests
 * need no waiting.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "low/rpc/StatsCollector.h"

namespace {

using hyv::rpc::InboundServiceInfo;
using hyv::rpc::MethodInfo;
using hyv::rpc::MethodStats;
using hyv::rpc::OutboundServiceInfo;
using hyv::rpc::ServiceStats;

// Holds copies of both arguments, so an earlier entry keeps the values of its own report while
// later events raise the counters.
struct Report {
    ServiceStats service;
    MethodStats method;
};

class StatsTest : public ::testing::Test {
protected:
    StatsTest()
        : collector_(std::make_unique<hyv::rpc::StatsCollector>(inReqRecv_, outRespRecv_, outReqSent_,
                                                                inRespSent_)) {
        collector_->Report().Register([this](const ServiceStats& s, const MethodStats& m) {
            reports_.push_back({s, m});
        });
        outbound_.fullName = "svc.Out";
        inbound_.fullName = "svc.In";
        method_.name = "Call";
    }

    // The hooks are declared before the collector because members are destroyed in reverse order:
    // the collector is gone before the hooks it was built on.
    hyv::rpc::InboundStatsHook inReqRecv_, inRespSent_;
    hyv::rpc::OutboundStatsHook outRespRecv_, outReqSent_;
    std::unique_ptr<hyv::rpc::StatsCollector> collector_;
    std::vector<Report> reports_;
    OutboundServiceInfo outbound_;
    InboundServiceInfo inbound_;
    MethodInfo method_;
};

TEST_F(StatsTest, RequestAndResponseOfOneMethod) {
    outReqSent_.Fire(&outbound_, &method_, 120);
    outRespRecv_.Fire(&outbound_, &method_, 80);
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[0].method.kind, hyv::rpc::kStatsKindRequest);
    EXPECT_EQ(reports_[0].method.direction, hyv::rpc::kStatsDirectionSent);
    EXPECT_EQ(reports_[1].method.kind, hyv::rpc::kStatsKindResponse);
    EXPECT_EQ(reports_[1].method.direction, hyv::rpc::kStatsDirectionReceived);
    EXPECT_EQ(reports_[1].method.messageCount, 1u);  // two method entries
    EXPECT_EQ(reports_[1].service.serviceName, "svc.Out");
    // The service entry adds up both kinds: 120 bytes sent plus 80 received give 2 messages and
    // 200 bytes.
    EXPECT_EQ(reports_[1].service.messageCount, 2u);  // one service entry
    EXPECT_EQ(reports_[1].service.totalBytes, 200u);
}

TEST_F(StatsTest, SizesOfOneKind) {
    // Table: body size, then the expected count, total, smallest and largest.
    struct Row {
        uint64_t size, count, total, min, max;
    };
    // The zero-byte row still counts as a message: the count goes from 2 to 3, the total stays 200
    // and the minimum drops from 80 to 0.
    const Row rows[] = {
        {120, 1, 120, 120, 120}, {80, 2, 200, 80, 120}, {0, 3, 200, 0, 120}, {500, 4, 700, 0, 500}};
    for (const Row& row : rows) {
        inReqRecv_.Fire(&inbound_, &method_, row.size);
        // Fetched again after each Fire, since the push_back behind it may reallocate the vector
        // and leave an older reference dangling.
        const MethodStats& m = reports_.back().method;
        EXPECT_EQ(m.messageCount, row.count);
        EXPECT_EQ(m.totalBytes, row.total);
        EXPECT_EQ(m.minSize, row.min);
        EXPECT_EQ(m.maxSize, row.max);
        EXPECT_EQ(m.serviceName, "svc.In");
        EXPECT_EQ(m.methodName, "Call");
    }
    // The response starts its own method entry, so its minimum is 5 and not the 0 left by the
    // requests, while the service count continues from 4 to 5.
    inRespSent_.Fire(&inbound_, &method_, 5);
    EXPECT_EQ(reports_.back().method.kind, hyv::rpc::kStatsKindResponse);
    EXPECT_EQ(reports_.back().method.direction, hyv::rpc::kStatsDirectionSent);
    EXPECT_EQ(reports_.back().method.minSize, 5u);
    EXPECT_EQ(reports_.back().service.messageCount, 5u);
}

TEST_F(StatsTest, UnnamedOrMissingRecordsAreNotCounted) {
    MethodInfo unnamed;
    OutboundServiceInfo nameless;
    nameless.fullName = "";
    // Each call spoils just one argument and keeps the other valid, so either one alone must be
    // enough to drop the event.
    outReqSent_.Fire(&outbound_, &unnamed, 10);
    outReqSent_.Fire(&nameless, &method_, 10);
    outReqSent_.Fire(nullptr, &method_, 10);
    outReqSent_.Fire(&outbound_, nullptr, 10);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(StatsTest, DestructionUnregistersAndOutlivedHooksAreSkipped) {
    collector_.reset();
    EXPECT_TRUE(inReqRecv_.Empty());
    EXPECT_TRUE(outReqSent_.Empty());
    outReqSent_.Fire(&outbound_, &method_, 10);
    EXPECT_TRUE(reports_.empty());
    // A collector that outlives its hooks unregisters nothing.
    auto hook = std::make_unique<hyv::rpc::InboundStatsHook>();
    auto collector =
        std::make_unique<hyv::rpc::StatsCollector>(*hook, outRespRecv_, outReqSent_, inRespSent_);
    // The hook goes first, so the collector's destructor runs with one of its four hooks already
    // gone and must still unregister from the others.
    hook.reset();
    collector.reset();
    EXPECT_TRUE(outRespRecv_.Empty());
}

TEST_F(StatsTest, AReportThatUnregistersItselfFinishes) {
    int calls = 0;
    std::weak_ptr<hyv::EventUnregisterCallback> token;
    // The lambda captures the token by reference because Register returns it only after the lambda
    // exists. It reads m after unregistering, so the arguments must outlive the registration.
    token = collector_->Report().Register([&](const ServiceStats&, const MethodStats& m) {
        ++calls;
        if (auto t = token.lock()) t->Unregister();
        EXPECT_EQ(m.methodName, "Call");
    });
    outReqSent_.Fire(&outbound_, &method_, 1);
    outReqSent_.Fire(&outbound_, &method_, 1);
    EXPECT_EQ(calls, 1);
    // The fixture's own callback stays registered and sees both events, while the self-removing
    // one saw only the first.
    EXPECT_EQ(reports_.size(), 2u);
}

// The application's callback may replace the collector (destroying it) while it reports: the report
// finishes with sound counters, and nothing is counted afterwards.
TEST_F(StatsTest, AReportThatDestroysItsCollectorFinishes) {
    int calls = 0;
    collector_->Report().Register([&](const ServiceStats&, const MethodStats&) {
        ++calls;
        collector_.reset();
    });
    // Still expected to run in the same report although the collector is reset during it, which
    // brings calls to 2; the second Fire then adds nothing.
    collector_->Report().Register([&](const ServiceStats& s, const MethodStats& m) {
        ++calls;
        EXPECT_EQ(s.messageCount, 1u);
        EXPECT_EQ(m.methodName, "Call");
    });
    outReqSent_.Fire(&outbound_, &method_, 1);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(outReqSent_.Empty());
    outReqSent_.Fire(&outbound_, &method_, 1);
    EXPECT_EQ(calls, 2);
}

}  // namespace
