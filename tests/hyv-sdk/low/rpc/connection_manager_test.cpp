// The connection manager: connections by id, first registration per hash, routing, decoding of
// the frame being delivered through its handle, the queue-memory account, destruction and
// shutdown records, and the per-client metering calls.
#include <gtest/gtest.h>

#include "hyv-sdk/low/rpc/ConnectionFixture.h"

namespace {

using namespace hyvtest;
using hyv::protocol::Header;
namespace rpc = hyv::rpc;

TEST(QueueMemory, TheAccountFollowsTheLimit) {
    LogCapture log;
    rpc::ConnectionManager limited(1024);
    EXPECT_TRUE(limited.ReserveQueueMemory(1000));
    // 1000 + 100 is over 1024. A refused reservation must leave the account as it was, hence 1000
    // on the next line.
    EXPECT_FALSE(limited.ReserveQueueMemory(100));
    EXPECT_EQ(limited.QueueMemoryUsed(), 1000u);
    limited.ReleaseQueueMemory(1000);
    // The limit itself may be reached; only going past it is refused.
    EXPECT_TRUE(limited.ReserveQueueMemory(1024));
    // With 1024 in use, adding 2^64 - 1 would wrap to 1023 and look as if it fitted.
    EXPECT_FALSE(limited.ReserveQueueMemory(~0ull));  // no wrap-around
    limited.ReleaseQueueMemory(824);
    // 1024 - 824 leaves 200, so releasing 300 stops at zero and logs one record rather than
    // wrapping to a huge unsigned value.
    limited.ReleaseQueueMemory(300);  // 200 counted
    EXPECT_EQ(limited.QueueMemoryUsed(), 0u);
    auto negative = log.With("rpc_metering_queue_memory_used_negative");
    ASSERT_EQ(negative.size(), 1u);
    EXPECT_EQ(negative[0].level, hyv::log::Level::kInfo);
    EXPECT_EQ(negative[0].message,
              "|event=rpc_metering_queue_memory_used_negative|class=rpc::ConnectionManager"
              "|method=ReleaseQueueMemory");

    // A limit of 0 turns the account off: large reservations pass, nothing is counted, and a
    // release without a matching reservation adds no record to the one already logged.
    rpc::ConnectionManager unlimited(0);
    EXPECT_TRUE(unlimited.ReserveQueueMemory(1ull << 40));
    EXPECT_EQ(unlimited.QueueMemoryUsed(), 0u);
    unlimited.ReleaseQueueMemory(5);
    EXPECT_EQ(log.Count("rpc_metering_queue_memory_used_negative"), 1u);
}

class Manager : public ConnectionFixture {};

TEST_F(Manager, TheFirstRegistrationOfAHashStaysAndConnectionsAreIndependent) {
    auto second = TestService<rpc::OutboundServiceInfo>(false);
    second.fullName = "second";
    // The fixture has already registered this hash, so the later registration is ignored and the
    // name stays test.Service.
    manager.RegisterOutboundService(id, kTestHash, second);
    EXPECT_EQ(conn->OutboundServices().Find(kTestHash)->fullName, "test.Service");

    const rpc::ConnectionId other = manager.CreateConnection(
        std::make_unique<rpc::WebsocketRPCFrameTransport>(std::make_unique<FakeWebsocket>(ws)));
    EXPECT_EQ(other, id + 1);
    // Services belong to a connection, so the same hash may carry a different name here.
    manager.RegisterOutboundService(other, kTestHash, second);
    EXPECT_EQ(manager.FindConnection(other)->OutboundServices().Find(kTestHash)->fullName, "second");
    // Marking has to come before DestroyConnection; otherwise the manager logs that the connection
    // was not disconnected, which the count below rules out.
    manager.FindConnection(other)->SetState(rpc::CONNECTION_STATE_PENDING_DESTROY);
    manager.DestroyConnection(other);
    EXPECT_EQ(manager.GetConnection(other), nullptr);
    EXPECT_EQ(log.Count("rpc_connection_not_disconnected"), 0u);

    manager.RegisterInboundService(999, kTestHash, TestService<rpc::InboundServiceInfo>(true));
    EXPECT_EQ(log.With("invalid_connection_id").at(0).message,
              "|event=invalid_connection_id|class=ConnectionManager|method=RegisterInboundService"
              "|connection_id=999");
    Header api;
    api.set_token(1);
    // SendRequest has no return value to report the unknown id with, so the log shows it. With the
    // registration above and the response below, that makes three records.
    manager.SendRequest(kTestHash, 1, 999, api, Echo());
    EXPECT_EQ(manager.SendResponse(999, api, Echo()), hyv::ERROR_INVALID_ARGS);
    EXPECT_EQ(log.Count("invalid_connection_id"), 3u);
}

TEST_F(Manager, ABodyDecodesOnlyThroughTheHandleOfTheFrameBeingDelivered) {
    Open();
    Send(1);
    // Without this flag the test would pass if the handler were never called.
    bool checked = false;
    // Step passes this member on, so the assignment replaces the fixture's recording handler for
    // the reply below.
    handler = [&](const rpc::GlobalHandlerParams& p) {
        Echo echo;
        // Gives the invalid-handle record. The wrong method and the wrong connection that follow
        // give the two invalid-context records.
        EXPECT_FALSE(manager.GetReceivedMessage(kTestHash, 1, p.connectionId, nullptr, &echo));
        EXPECT_FALSE(manager.GetReceivedMessage(kTestHash, 2, p.connectionId, p.messageHandle, &echo));
        EXPECT_FALSE(manager.GetReceivedMessage(kTestHash, 1, p.connectionId + 1, p.messageHandle, &echo));
        // The refused attempts before this one do not use up the frame; it still decodes.
        EXPECT_TRUE(manager.GetReceivedMessage(kTestHash, 1, p.connectionId, p.messageHandle, &echo));
        EXPECT_EQ(echo.payload(), "r");
        // A body that lacks a required field of the asked type does not decode.
        hyv::protocol::connection::v1::DisconnectNotification notification;
        EXPECT_FALSE(
            manager.GetReceivedMessage(kTestHash, 1, p.connectionId, p.messageHandle, &notification));
        checked = true;
        return true;
    };
    PeerReplies(0, "r");
    EXPECT_TRUE(checked);
    EXPECT_EQ(log.Count("rpc_invalid_handle"), 1u);
    EXPECT_EQ(log.Count("rpc_invalid_context"), 2u);
    EXPECT_EQ(log.Count("rpc_message_decoder_failed"), 1u);
}

TEST_F(Manager, DestroyingAConnectedConnectionSaysSoAndDestroysItAnyway) {
    Open();
    Send(1);
    manager.DestroyConnection(id);  // still connected: closes, queues events, then goes
    EXPECT_EQ(manager.GetConnection(id), nullptr);
    EXPECT_EQ(log.With("rpc_connection_not_disconnected").at(0).message,
              "|event=rpc_connection_not_disconnected|class=rpc::ConnectionManager|method=DestroyConnection"
              "|connectionId=" +
                  std::to_string(id));
    EXPECT_EQ(log.Count("rpc_connection_status_queue_not_empty"), 0u);  // read before the close
    EXPECT_EQ(disconnects, (std::vector<uint32_t>{1016}));
    // The fixture's own teardown finds nothing left to destroy.
    id = manager.CreateConnection(
        std::make_unique<rpc::WebsocketRPCFrameTransport>(std::make_unique<FakeWebsocket>(ws)));
    conn = manager.FindConnection(id);
}

TEST_F(Manager, DestroyingWithEventsQueuedSaysHowMany) {
    Open();
    Send(1);
    // Queues a 1016 for the pending request and then the connection event. No Step follows, so
    // both are still queued at destruction and the record says 2.
    conn->CloseConnection(false);
    conn->SetState(rpc::CONNECTION_STATE_PENDING_DESTROY);
    manager.DestroyConnection(id);
    EXPECT_NE(log.With("rpc_connection_status_queue_not_empty").at(0).message.find("|numPendingEvents=2"),
              std::string::npos);
    id = manager.CreateConnection(
        std::make_unique<rpc::WebsocketRPCFrameTransport>(std::make_unique<FakeWebsocket>(ws)));
    conn = manager.FindConnection(id);
}

TEST_F(Manager, ShutdownDestroysTheMarkedConnectionsAndCountsTheRest) {
    const rpc::ConnectionId marked = manager.CreateConnection(
        std::make_unique<rpc::WebsocketRPCFrameTransport>(std::make_unique<FakeWebsocket>(ws)));
    // Shutdown destroys connections in this state; the fixture's own is left unmarked and is the
    // one counted as not destroyed.
    manager.FindConnection(marked)->SetState(rpc::CONNECTION_STATE_PENDING_DESTROY);
    manager.Shutdown();
    EXPECT_EQ(manager.GetConnection(marked), nullptr);
    EXPECT_NE(manager.GetConnection(id), nullptr);
    EXPECT_NE(log.With("rpc_connections_not_destroyed").at(0).message.find("|numConnections=1"),
              std::string::npos);
    EXPECT_EQ(manager.CreateConnection(nullptr), 0u);
}

// Records the per-client calls in order. No request is sent in its test, so the default decision
// from Admit is never put to use.
class ClientGate : public rpc::IRequestGate {
public:
    Decision Admit(rpc::Connection&, uint32_t, uint32_t, rpc::MethodKey, const Header&,
                   const google::protobuf::Message&) override {
        return {};
    }
    void OnUpdate(rpc::Connection&) override {}
    void OnClose(rpc::Connection&) override {}
    void AddClient(rpc::Connection&, const std::string& c) override { calls.push_back("add " + c); }
    void EraseClient(rpc::Connection&, const std::string& c) override { calls.push_back("erase " + c); }
    std::vector<std::string> calls;
};

TEST_F(Manager, PerClientMeteringActsOnlyOnCategorizedConnectionsWithAClientId) {
    auto gate = std::make_unique<ClientGate>();
    // Taken before the move, since the connection owns the gate from then on and the test still
    // needs to read its calls.
    ClientGate* g = gate.get();
    conn->SetRequestGate(std::move(gate));
    manager.AddMeteringEntry(id, "a");  // level 0: nothing
    conn->SetMeteringLevel(1);
    // The level is now 1, so the empty client id alone keeps this call from the gate.
    manager.AddMeteringEntry(id, "");
    manager.AddMeteringEntry(id, "b");
    manager.EraseMeteringEntry(id, "b");
    // An unknown connection id has no gate to reach, so "c" must not show up in the list.
    manager.AddMeteringEntry(999, "c");
    EXPECT_EQ(g->calls, (std::vector<std::string>{"add b", "erase b"}));
}

}  // namespace
