// The low-level API's set-up, connection bookkeeping and records, without a network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Options.h"
#include "hyv-sdk/low/rpc/Fakes.h"
#include "hyv/low/pb/client/rpc_config.pb.h"
#include "low/LowLevelAPI.h"
#include "low/MessageHandler.h"
#include "low/rpc/ConnectionManager.h"
#include "low/rpc/ConnectionMetering.h"
#include "low/rpc/RPCFrameTransport.h"
#include "low/rpc/StatsCollector.h"

namespace {

// Calls the low-level API inside the test process and judges it by its return values, its log
// records and the state of the connection manager. Options builds settings whose log function
// appends to a vector, and Count searches that vector. The API's state is shared by the whole
// process, so each test starts with Initialize, and TearDown shuts down whatever a test left
// running. Connection ids go on counting from test to test, so apart from the first test, which
// must run first, tests work with the id that CreateConnection returned.
class LowLevel : public ::testing::Test {
protected:
    hyv::low::InitializeOptions Options(std::vector<std::string>* lines) {
        hyv::low::InitializeOptions options;
        options.protobufOwnership = 0;  // the test process keeps using protobuf after Shutdown
        // Only the pointer is captured, so the vector must live until the logger is replaced or
        // removed by Shutdown.
        options.logFunction = [lines](hyv::log::Level, const std::string& text) { lines->push_back(text); };
        return options;
    }
    static size_t Count(const std::vector<std::string>& lines, const std::string& part) {
        size_t n = 0;
        // Counts records, not occurrences: a record holding the part twice adds 1. As a plain
        // substring search, a part ending in a number also matches longer numbers that begin with
        // it.
        for (const std::string& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
    void TearDown() override {
        // A test that has already shut down leaves no manager, and nothing is done twice.
        if (hyv::low::GetConnectionManager()) ShutdownAll();
    }
    // As the application does: every connection is destroyed before Shutdown.
    static void ShutdownAll() {
        // Ids that were never given out are ignored, so the loop needs no list of live ones. The
        // bound must stay above the highest id this program creates, as ids do not restart after
        // Shutdown.
        for (hyv::low::ConnectionId id = 1; id < 32; ++id) hyv::low::DestroyConnection(id);
        hyv::low::Shutdown();
    }
    // Belongs to the fixture rather than the test body because Shutdown in TearDown still writes
    // records to it.
    std::vector<std::string> lines_;
};

// Runs first in this program: connection ids count from 1 in a process.
TEST_F(LowLevel, CreateConnectionSupportsVersionOneOnly) {
    ASSERT_EQ(hyv::low::Initialize(Options(&lines_)), 1);
    // 0 means no connection was made. The refusal uses up no id either, since the next call still
    // returns 1.
    EXPECT_EQ(hyv::low::CreateConnection(2), 0u);
    EXPECT_EQ(Count(lines_, "|event=not_supported_transport_version|method=CreateConnection|version=2"), 1u);
    EXPECT_EQ(hyv::low::GetConnectionManagerImpl()->ConnectionCount(), 0u);
    EXPECT_EQ(hyv::low::CreateConnection(1), 1u);
    EXPECT_EQ(hyv::low::CreateConnection(1), 2u);
    // This record spells the field connectionId, while others use connection_id; the search takes
    // the text literally.
    EXPECT_EQ(
        Count(lines_, "|event=create_connection_called|method=CreateConnection|connectionId=2|version=1"),
        1u);
}

TEST_F(LowLevel, InitializeTwiceKeepsTheManagerAndItsConnections) {
    ASSERT_EQ(hyv::low::Initialize(Options(&lines_)), 1);
    hyv::rpc::ConnectionManager* manager = hyv::low::GetConnectionManagerImpl();
    const hyv::low::ConnectionId id = hyv::low::CreateConnection(1);
    std::vector<std::string> second;
    hyv::low::InitializeOptions options = Options(&second);
    // Differs from the level of the first Initialize, so the checks below can tell which options a
    // connection took: the existing one keeps 0, the one created later gets 1.
    options.meteringLevel = 1;
    // 1 reports a fresh start, 0 that the API was already initialized. Even then the new logger
    // and options are taken over, while the manager stays.
    EXPECT_EQ(hyv::low::Initialize(options), 0);
    EXPECT_EQ(hyv::low::GetConnectionManagerImpl(), manager);
    ASSERT_NE(manager->FindConnection(id), nullptr);
    EXPECT_EQ(manager->FindConnection(id)->GetMeteringLevel(), 0u);
    // The second logger replaced the first: records go to the second function only.
    const size_t before = lines_.size();
    hyv::low::DestroyConnection(id);
    EXPECT_EQ(lines_.size(), before);
    EXPECT_EQ(Count(second, "|event=destroy_connection_called|method=DestroyConnection|connection_id="), 1u);
    // Compares with the earlier id instead of a fixed number, because tests before this one have
    // used up ids.
    EXPECT_EQ(hyv::low::CreateConnection(1) - id, 1u);
    EXPECT_EQ(manager->FindConnection(id + 1)->GetMeteringLevel(), 1u);  // the new options hold
    ShutdownAll();  // while the second function's lines still exist
}

// A second Initialize without a log function keeps the first one's sink; Shutdown still removes it,
// so the first function is not called after Shutdown.
TEST_F(LowLevel, ShutdownRemovesTheSinkOfAnEarlierInitialize) {
    ASSERT_EQ(hyv::low::Initialize(Options(&lines_)), 1);
    hyv::low::InitializeOptions withoutLog;
    // These options do not come from Options, so protobuf ownership has to be set again here.
    withoutLog.protobufOwnership = 0;
    EXPECT_EQ(hyv::low::Initialize(withoutLog), 0);
    ShutdownAll();
    const size_t before = lines_.size();
    // Serves as a probe: while a logger is installed this call writes a record, so an unchanged
    // line count shows that the sink is gone.
    hyv::low::DestroyConnection(1);
    EXPECT_EQ(lines_.size(), before);
}

TEST_F(LowLevel, DestroyConnectionTakesEffectAtTheNextProcess) {
    ASSERT_EQ(hyv::low::Initialize(Options(&lines_)), 1);
    const hyv::low::ConnectionId id = hyv::low::CreateConnection(1);
    hyv::low::DestroyConnection(id);
    hyv::rpc::ConnectionManager* manager = hyv::low::GetConnectionManagerImpl();
    // DestroyConnection only marks the connection. It can still be found, in the pending state,
    // until the next Process removes it.
    ASSERT_NE(manager->FindConnection(id), nullptr);
    EXPECT_EQ(manager->FindConnection(id)->GetState(), hyv::rpc::CONNECTION_STATE_PENDING_DESTROY);
    EXPECT_FALSE(hyv::low::Process(id, nullptr));
    EXPECT_EQ(manager->FindConnection(id), nullptr);
    // Process returns false both when it removes the connection and when the id is unknown, but
    // only the second case writes a record, hence exactly one below.
    EXPECT_FALSE(hyv::low::Process(id, nullptr));
    EXPECT_EQ(
        Count(lines_, "|event=invalid_connection_id|method=Process|connection_id=" + std::to_string(id)), 1u);
    hyv::low::DestroyConnection(id);  // unknown: ignored without a further record
    EXPECT_EQ(Count(lines_, "invalid_connection_id"), 1u);
}

// A callback of a connection's step that destroys the connection and processes it again (as an
// owner tearing its connection down from inside a callback does) must not free it under the step.
TEST_F(LowLevel, AConnectionDestroyedFromInsideItsOwnStepGoesWhenTheStepEnds) {
    auto script = std::make_shared<hyvtest::WebsocketScript>();
    script->connectResult = hyv::ERROR_INTERNAL;  // a status event for the next step
    // The factory is replaced only while the connection is created and reset right after, so this
    // connection gets the fake transport and later tests do not.
    hyv::rpc::SetWebsocketTransportFactoryForTesting(
        [script] { return std::make_unique<hyvtest::FakeWebsocket>(script); });
    ASSERT_EQ(hyv::low::Initialize(Options(&lines_)), 1);
    hyv::rpc::ConnectionManager* manager = hyv::low::GetConnectionManagerImpl();
    const hyv::low::ConnectionId id = hyv::low::CreateConnection(1);
    hyv::rpc::SetWebsocketTransportFactoryForTesting(nullptr);
    // The scripted failure is not reported here; it waits as an event, and the Process below hands
    // it to the callback.
    hyv::low::Connect(id, 7, "localhost", 1, 0);
    int calls = 0;
    EXPECT_FALSE(hyv::low::Process(id, [&](const hyv::rpc::GlobalHandlerParams&) {
        ++calls;
        hyv::low::DestroyConnection(id);
        // The nested call returns false like an ordinary removal, but must leave the object alone,
        // because the outer step is still using it.
        EXPECT_FALSE(hyv::low::Process(id, nullptr));
        EXPECT_NE(manager->FindConnection(id), nullptr);  // still there for the rest of the step
        return true;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(manager->FindConnection(id), nullptr);  // gone once the step ended
    // The nested Process still knew the id. Had the connection been freed early, that call would
    // have recorded an invalid id.
    EXPECT_EQ(Count(lines_, "invalid_connection_id"), 0u);
}

TEST_F(LowLevel, UnknownIdsAreRecordedAndRefused) {
    ASSERT_EQ(hyv::low::Initialize(Options(&lines_)), 1);
    // 999 lies far above any id these tests create. Each call must return without a connection to
    // work on and leave a record naming the id.
    hyv::low::SetMessageHandler(999, nullptr);
    EXPECT_FALSE(hyv::low::SetRPCMeteringConfig(999, hyv::protocol::config::RPCMeterConfig(), 10));
    hyv::low::Connect(999, 5, "localhost", 1, 0);
    hyv::low::OnConnect(999, 6);
    EXPECT_FALSE(hyv::low::InternalGlobalHandler(hyv::rpc::GlobalHandlerParams{999}, nullptr));
    // Some calls write two records, one on entry and one for the unknown id, others only the
    // latter. Each text must appear exactly once, so a doubled record fails as well.
    for (const char* record :
         {"|event=set_message_handler|method=SetMessageHandler|connection_id=999",
          "|event=invalid_connection_id|method=SetMessageHandler|connection_id=999",
          "|event=set_rpc_metering_called|method=SetRPCMeteringConfig|connection_id=999",
          "|event=invalid_connection_id|method=SetRPCMeteringConfig|connection_id=999",
          "|event=connect_called|method=Connect|connection_id=999|token=5|address=localhost|port=1",
          "|event=invalid_connection_id|method=Connect|connection_id=999|token=5",
          "|event=invalid_connection_id|method=OnConnect|connection_id=999|token=6",
          "|event=invalid_connection_id|method=InternalGlobalHandler|connection_id=999"}) {
        EXPECT_EQ(Count(lines_, record), 1u) << record;
    }
}

TEST_F(LowLevel, ShutdownReleasesEverythingInReverseOrder) {
    std::vector<std::pair<std::string, std::string>> reports;
    hyv::low::InitializeOptions options = Options(&lines_);
    // Setting this callback is what makes Initialize create the statistics context; the next test
    // leaves it out and gets none.
    options.statisticsCallback = [&](const hyv::rpc::ServiceStats& s, const hyv::rpc::MethodStats& m) {
        reports.emplace_back(s.serviceName, m.methodName);
    };
    ASSERT_EQ(hyv::low::Initialize(options), 1);
    ASSERT_NE(hyv::low::GetStatsContext(), nullptr);
    // The collector listens on the manager's hooks.
    hyv::rpc::OutboundServiceInfo service;
    service.fullName = "s";
    hyv::rpc::MethodInfo method{"m", 1, 0};
    // Fires the hook by hand, so no connection or traffic is needed. One report shows that the
    // collector is attached to this manager and passes on the names it is given.
    hyv::low::GetConnectionManagerImpl()->Hooks().outboundRequestSent.Fire(&service, &method, 3);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Count(lines_, "|event=initialize_called|method=Initialize"), 1u);

    // No connection was created here, so Shutdown can be called directly. Its own record still
    // arrives, which means the logger is removed only after that record is written.
    hyv::low::Shutdown();
    EXPECT_EQ(Count(lines_, "|event=shutdown_called|method=Shutdown"), 1u);
    EXPECT_EQ(hyv::low::GetStatsContext(), nullptr);
    EXPECT_EQ(hyv::low::GetConnectionManager(), nullptr);
    EXPECT_FALSE(hyv::low::HasOptions());
    const size_t before = lines_.size();
    hyv::low::DestroyConnection(1);  // the log function is gone with the options
    EXPECT_EQ(lines_.size(), before);
}

TEST_F(LowLevel, QueueMemoryLimitHasABuiltInCeiling) {
    hyv::low::InitializeOptions options = Options(&lines_);
    ASSERT_EQ(hyv::low::Initialize(options), 1);
    // With no limit given in the options, the built-in ceiling applies.
    EXPECT_EQ(hyv::low::GetConnectionManagerImpl()->QueueMemoryLimit(), hyv::rpc::kDefaultQueueMemoryCeiling);
    EXPECT_EQ(hyv::low::GetStatsContext(), nullptr);  // no statistics callback, no collector
    // Needed before the second Initialize, which would otherwise return 0 and keep the manager.
    hyv::low::Shutdown();
    options.meteringQueueLimitKiB = 2;
    ASSERT_EQ(hyv::low::Initialize(options), 1);
    // The option is in KiB and the manager's limit in bytes: 2 * 1024 = 2048.
    EXPECT_EQ(hyv::low::GetConnectionManagerImpl()->QueueMemoryLimit(), 2048u);
}

TEST_F(LowLevel, ConnectionServiceIsRegisteredBothWays) {
    ASSERT_EQ(hyv::low::Initialize(Options(&lines_)), 1);
    const hyv::low::ConnectionId id = hyv::low::CreateConnection(1);
    // Connect is never called: creating the connection is enough to register the service.
    hyv::rpc::Connection* connection = hyv::low::GetConnectionManagerImpl()->FindConnection(id);
    // One hash serves both tables, since the service has methods in each direction: 1 and 5 are
    // looked up among the outbound ones, 3 and 4 among the inbound.
    const uint32_t hash = hyv::protocol::kConnectionServiceHash;
    const hyv::rpc::OutboundServiceInfo* out = connection->OutboundServices().Find(hash);
    const hyv::rpc::InboundServiceInfo* in = connection->InboundServices().Find(hash);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(out->fullName, "hyv.protocol.connection.v1.ConnectionService");
    EXPECT_EQ(out->Find(1)->methodKey, hyv::low::kConnectResponseKey);
    EXPECT_EQ(out->Find(5)->methodKey, hyv::low::kKeepAliveKey);
    EXPECT_EQ(in->Find(3)->methodKey, hyv::low::kEchoKey);
    EXPECT_EQ(in->Find(4)->methodKey, hyv::low::kForceDisconnectKey);
}

}  // namespace
