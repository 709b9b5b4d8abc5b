// The connection handler over scripted low-level calls: states, tokens, the teardown queue and the
// TLS filters' lifetime, the processing bound, and what a connect response and a loss do.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>

#include "base/Status.h"
#include "hyv-sdk/low/FakeClock.h"
#include "hyv-sdk/low/RecordCapture.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/ConnectionHandler.h"
#include "low/MeteringHandler.h"
#include "ssl/SSLModule.h"

namespace {

using hyv::ConnectionHandler;
using hyv::protocol::connection::v1::ConnectResponse;

// The low-level API as the handler sees it, with connections that are only ids.
struct ScriptedLow {
    // One low-level call in the order it came. A create is recorded under id 0, because the
    // connection has no id yet; for a handler call, value is 1 when a handler is set and 0 when it
    // is cleared.
    struct Call {
        std::string what;
        uint32_t id;
        uint32_t value;  // token, filter id or transport version
    };
    // The lambdas keep a pointer to this object, so it has to stay at its address and outlive each
    // handler built from them. Their order has to match the members of LowLevelCalls.
    ConnectionHandler::LowLevelCalls Calls() {
        return {
            [this](uint32_t version) {
                calls.push_back({"create", 0, version});
                // Ids start at 1, and 0 reports a failed creation. A failure does not use up an
                // id.
                return failCreate ? 0u : ++lastId;
            },
            [this](uint32_t id, uint32_t token, const char* address, uint16_t port, uint32_t filterId) {
                calls.push_back({"connect", id, token});
                connectFilters[id] = filterId;
                EXPECT_STREQ(address, "localhost");
                EXPECT_EQ(port, 1119);
                // A connection that refuses the connect reports the loss before the call returns.
                if (refuseConnect != 0) handlers[id]->CallDisconnect(hyv::RPCStatus{refuseConnect, ""});
            },
            [this](uint32_t id, const hyv::rpc::GlobalHandler& handler) {
                calls.push_back({"process", id, 0});
                // Kept so that a test can call the global handler directly, after a Process has
                // passed it in.
                globalHandler = handler;
                if (destroyed.count(id)) {
                    // The first call for a marked connection destroys it: its filter must still be
                    // there until then.
                    filterAliveAtDestruction[id] = hyv::ssl::FindFilter(connectFilters[id]) != nullptr;
                    // Destruction takes place once; a further process call for this id would be
                    // treated like one for a live connection and show up in the call counts.
                    destroyed.erase(id);
                    return false;
                }
                // True tells the caller that more work may be waiting, so leaving busy set makes
                // it loop until its own bound.
                return busy;
            },
            [this](uint32_t id) {
                calls.push_back({"destroy", id, 0});
                // Marks the connection only. It goes away in the next process call for its id,
                // which is why filters have to live that long.
                destroyed[id] = true;
            },
            [this](uint32_t id, hyv::MessageHandler* handler) {
                calls.push_back({"handler", id, handler != nullptr});
                handlers[id] = handler;
            },
        };
    }
    size_t Count(const std::string& what, uint32_t id) const {
        size_t n = 0;
        // Adds 1 for a call that matches both name and id, else 0.
        for (const auto& c : calls) n += c.what == what && c.id == id;
        return n;
    }
    std::vector<Call> calls;
    std::map<uint32_t, hyv::MessageHandler*> handlers;
    std::map<uint32_t, uint32_t> connectFilters;
    std::map<uint32_t, bool> destroyed;
    std::map<uint32_t, bool> filterAliveAtDestruction;
    hyv::rpc::GlobalHandler globalHandler;
    uint32_t lastId = 0;
    bool failCreate = false;
    bool busy = false;
    uint32_t refuseConnect = 0;
};

// An HTTP engine whose transfers never complete.
struct Parked final : hyv::url::URLTransferrer {
    void Initialize() override {}
    bool Shutdown() override { return true; }
    uint32_t Get(const std::string&, const hyv::url::TransferOptions&, std::ostream&,
                 hyv::url::TransferCompleteCallback) override {
        // A nonzero id means the transfer was accepted. The callback is dropped, so the download
        // stays pending until its owner gives up on it.
        return ++id;
    }
    uint32_t Post(const std::string&, const std::string&, const hyv::url::TransferOptions&, std::ostream&,
                  hyv::url::TransferCompleteCallback) override {
        return 0;
    }
    void Cancel(uint32_t) override {}
    void Process() override {}
    uint32_t id = 0;
};

// A connect response naming one piece of metering content.
ConnectResponse WithContentHandle() {
    // The hash has the 32 bytes of a SHA-256 digest, so the handle is well formed and a retrieval
    // gets as far as asking for the download.
    ConnectResponse response;
    auto* h = response.mutable_binary_content_handle_array()->add_content_handle();
    h->set_region(0x5553);
    h->set_usage(0x72706D);
    h->set_hash(std::string(32, 'x'));
    h->set_proto_url("https://127.0.0.1:1/${hash}");
    return response;
}

class ConnectionHandlerTest : public ::testing::Test {
protected:
    // Connecting creates a TLS filter, so the TLS module has to be ready before the first test.
    static void SetUpTestSuite() { ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK); }

    void SetUp() override { Make(nullptr); }
    // Starts over with a new handler and a new script, so connection ids begin at 1 again. events_
    // is not cleared and keeps what earlier handlers reported.
    void Make(hyv::MeteringHandler* metering) {
        // The old handler goes first, because its destructor still calls into low_. The script is
        // then replaced in place, which keeps the address the new lambdas capture.
        handler_.reset();
        low_ = ScriptedLow();
        handler_ = std::make_unique<ConnectionHandler>(metering, low_.Calls());
        handler_->SetOnConnectionCreated(
            [this](uint32_t id) { events_.push_back("created " + std::to_string(id)); });
        handler_->SetOnReady([this](uint32_t id) { events_.push_back("ready " + std::to_string(id)); });
        // Code and message are joined without a separator: status 1016 with an empty message reads
        // "disconnected 1 1016", and a message passed on by mistake would stick to the number.
        handler_->SetOnDisconnected([this](uint32_t id, const hyv::StatusResult& s) {
            events_.push_back("disconnected " + std::to_string(id) + " " + std::to_string(s.code) +
                              s.message);
        });
    }
    // Destroys the handler while the script, the event list and the record capture are all still
    // there for its last calls.
    void TearDown() override { handler_.reset(); }
    // A connection whose connect response started a retrieval that waits on its download.
    void ConnectWithParkedMetering(hyv::MeteringHandler& metering) {
        Make(&metering);
        ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
        Handler().CallConnectResponse(WithContentHandle());
        ASSERT_TRUE(metering.IsRetrieving());
    }
    static bool ApplyAll(uint32_t, const hyv::protocol::config::RPCMeterConfig&, uint32_t) { return true; }
    // Looks up the current connection at each use, since a reconnect changes the id. at() throws
    // if no handler was ever set for it.
    hyv::MessageHandler& Handler() { return *low_.handlers.at(handler_->GetConnectionId()); }

    // Declared first and so destroyed last: records made while the other members go away are still
    // collected.
    hyv::testing::RecordCapture records_;
    ScriptedLow low_;
    std::unique_ptr<ConnectionHandler> handler_;
    std::vector<std::string> events_;
};

TEST_F(ConnectionHandlerTest, ConnectMakesFilterConnectionAndHandlerBeforeTheConnect) {
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    const uint32_t id = handler_->GetConnectionId();
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(handler_->GetState(), ConnectionHandler::kConnecting);
    ASSERT_NE(handler_->GetTlsFilterId(), 0u);
    EXPECT_NE(hyv::ssl::FindFilter(handler_->GetTlsFilterId()), nullptr);
    // Exactly three calls in this order. The handler has to be in place before the connect,
    // because a refused connect reports its loss from inside that call.
    ASSERT_EQ(low_.calls.size(), 3u);
    EXPECT_EQ(low_.calls[0].what, "create");
    EXPECT_EQ(low_.calls[0].value, 1u);
    EXPECT_EQ(low_.calls[1].what, "handler");
    EXPECT_EQ(low_.calls[2].what, "connect");
    EXPECT_EQ(low_.calls[2].value, 0u);  // the first API token
    EXPECT_EQ(low_.connectFilters[id], handler_->GetTlsFilterId());
    EXPECT_EQ(events_, std::vector<std::string>{"created 1"});
    // The message handler numbers requests from the same counter.
    EXPECT_EQ(Handler().AddOutboundParser(nullptr), 1u);
}

// Both states refuse. The log names the state as a number, 0 while connecting and 1 when ready,
// and the single create at the end shows that neither refusal got as far as the low level.
TEST_F(ConnectionHandlerTest, ConnectWhileConnectingOrReadyIsRefused) {
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    EXPECT_FALSE(handler_->Connect("localhost", 1119, 1));
    EXPECT_EQ(records_.Count("event=Not in a status to connect, ignoring connection attempt.|method=Connect|"
                             "address=localhost|port=1119|network_status=0"),
              1u);
    // With no metering handler there is nothing to retrieve, so an empty response leads straight
    // to ready.
    Handler().CallConnectResponse(ConnectResponse());
    EXPECT_FALSE(handler_->Connect("localhost", 1119, 1));
    EXPECT_EQ(records_.Count("network_status=1"), 1u);
    EXPECT_EQ(low_.Count("create", 0), 1u);
}

TEST_F(ConnectionHandlerTest, TokensRunOnAcrossReconnectsAndOldConnectionsGoFirst) {
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    // Takes token 1 after the connect's 0, so the reconnect below has to use 2.
    EXPECT_EQ(Handler().AddOutboundParser(nullptr), 1u);
    const uint32_t oldFilter = handler_->GetTlsFilterId();
    // The loss does not tear the connection down by itself; the next Connect does that.
    Handler().CallDisconnect(hyv::RPCStatus{1016, "gone"});
    EXPECT_EQ(handler_->GetState(), ConnectionHandler::kDisconnected);
    EXPECT_EQ(events_.back(), "disconnected 1 1016");  // the reason stays behind
    EXPECT_EQ(handler_->GetConnectionId(), 1u);        // names the dead connection until the next Connect

    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    EXPECT_EQ(low_.calls.back().value, 2u);  // the connect request's token: the next one, not 0
    EXPECT_EQ(handler_->GetConnectionId(), 2u);
    EXPECT_EQ(low_.Count("destroy", 1), 1u);
    // Detached before it is destroyed, so the old connection has no handler left to report to.
    EXPECT_EQ(low_.handlers[1], nullptr);
    EXPECT_EQ(handler_->TeardownQueueSize(), 1u);
    // The old filter outlives the old connection.
    EXPECT_NE(hyv::ssl::FindFilter(oldFilter), nullptr);
    EXPECT_NE(handler_->GetTlsFilterId(), oldFilter);

    // Cleared so that the first entry is the first thing Process does.
    low_.calls.clear();
    EXPECT_FALSE(handler_->Process());
    ASSERT_GE(low_.calls.size(), 2u);
    EXPECT_EQ(low_.calls[0].what, "process");
    EXPECT_EQ(low_.calls[0].id, 1u);
    EXPECT_EQ(low_.Count("process", 1), 1u);  // exactly one call destroys it
    // The teardown queue is worked off before the live connection gets its turn.
    EXPECT_EQ(low_.calls[1].id, 2u);
    EXPECT_TRUE(low_.filterAliveAtDestruction[1]);
    // The order is process call, then filter: it was alive when the old connection was destroyed
    // and is gone once Process returns.
    EXPECT_EQ(hyv::ssl::FindFilter(oldFilter), nullptr);
    EXPECT_EQ(handler_->TeardownQueueSize(), 0u);
}

// Without a connection, Process makes no low-level call at all. With one that always reports more
// work, it stops after 10000 calls and returns true, so that the caller gets control back and can
// call again.
TEST_F(ConnectionHandlerTest, ProcessIsBoundedAndIdleWithoutAConnection) {
    EXPECT_FALSE(handler_->Process());
    EXPECT_TRUE(low_.calls.empty());
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    low_.calls.clear();
    low_.busy = true;
    EXPECT_TRUE(handler_->Process());
    EXPECT_EQ(low_.Count("process", 1), 10000u);
    low_.busy = false;
    low_.calls.clear();
    EXPECT_FALSE(handler_->Process());
    // An idle connection costs a single call, whose false ends the loop.
    EXPECT_EQ(low_.Count("process", 1), 1u);
}

TEST_F(ConnectionHandlerTest, ConnectResponseWithoutMeteringHandler) {
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    ConnectResponse response;
    response.set_ciid("C1");
    response.set_connected_region(2);
    response.set_server_time(5);
    Handler().CallConnectResponse(response);
    EXPECT_EQ(handler_->GetClientInstanceId(), "C1");
    EXPECT_EQ(handler_->GetConnectedRegion(), 2u);
    // 5 microseconds are 50 ticks of 100 ns.
    EXPECT_EQ(handler_->GetServerTime(), 50);
    EXPECT_EQ(handler_->GetState(), ConnectionHandler::kReady);
    EXPECT_EQ(events_.back(), "ready 1");
    EXPECT_EQ(
        records_.Count("event=No connection metering enabled - not set by application.|connection_id=1"), 1u);
    EXPECT_EQ(
        records_.Count("event=Connection to Quenlar ready.|connection_id=1|address=localhost|port=1119"), 1u);

    // A loss clears what the response assigned, except the server time.
    Handler().CallDisconnect(hyv::RPCStatus{3, ""});
    EXPECT_EQ(handler_->GetClientInstanceId(), "");
    EXPECT_EQ(handler_->GetConnectedRegion(), 0u);
    EXPECT_EQ(
        records_.Count("event=Disconnected|method=OnDisconnectComplete|address=localhost|port=1119|status=3"),
        1u);
}

// The response's microseconds as 100-ns ticks; a value from the network too large for them
// saturates instead of overflowing.
TEST_F(ConnectionHandlerTest, ServerTimeOfTheConnectResponse) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        uint64_t serverTime;
        int64_t ticks;
    };
    // The largest tick count is 9223372036854775807. At a tenth of it, 922337203685477580, the
    // product 9223372036854775800 still fits; one microsecond more would need ...810 and is held
    // at the maximum. The last two rows are far beyond, and the largest also does not fit a signed
    // 64-bit value before multiplying.
    const Case cases[] = {
        {0, 0},
        {5, 50},
        {kMax / 10, kMax / 10 * 10},
        {kMax / 10 + 1, kMax},
        {uint64_t{1} << 62, kMax},
        {std::numeric_limits<uint64_t>::max(), kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverTime);
        // A new handler for each case, because one that is already ready refuses to connect.
        Make(nullptr);
        ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
        ConnectResponse response;
        response.set_server_time(c.serverTime);
        Handler().CallConnectResponse(response);
        EXPECT_EQ(handler_->GetServerTime(), c.ticks);
    }
}

// After a loss, a late response must not bring the connection back to ready or fill in the fields
// the loss cleared. The last event is still the disconnect.
TEST_F(ConnectionHandlerTest, ConnectResponseOutsideAConnectIsIgnored) {
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    Handler().CallDisconnect(hyv::RPCStatus{1016, ""});
    ConnectResponse late;
    late.set_ciid("late");
    Handler().CallConnectResponse(late);
    EXPECT_EQ(handler_->GetState(), ConnectionHandler::kDisconnected);
    EXPECT_EQ(handler_->GetClientInstanceId(), "");
    EXPECT_EQ(events_.back(), "disconnected 1 1016");
    EXPECT_EQ(records_.Count("event=Connect response outside a connect, ignored."), 1u);
}

TEST_F(ConnectionHandlerTest, MeteringOutcomesOfAConnectResponse) {
    std::vector<uint32_t> applied;
    hyv::MeteringHandler metering([&](uint32_t id, const hyv::protocol::config::RPCMeterConfig&, uint32_t) {
        applied.push_back(id);
        return true;
    });
    Make(&metering);
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    Handler().CallConnectResponse(ConnectResponse());  // no content handles
    // Metering is not a condition for the connection: the failure is logged with its reason, and
    // ready follows all the same.
    EXPECT_EQ(records_.Count("event=Failed to retrieve metering files.|reason=4|connection_id=1|"
                             "address=localhost|port=1119"),
              1u);
    EXPECT_EQ(events_.back(), "ready 1");

    // A retrieval that is still downloading when the connection is lost.
    Handler().CallDisconnect(hyv::RPCStatus{1016, ""});
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    const ConnectResponse withContent = WithContentHandle();
    std::unique_ptr<hyv::url::URLTransferrer> none;
    // The swap leaves the global engine null and parks the previous one in none until the test
    // ends.
    hyv::url::g_transferrer.swap(none);  // no engine: the download cannot start, done comes at once
    Handler().CallConnectResponse(withContent);
    EXPECT_EQ(records_.Count("event=Failed to retrieve metering files.|reason=1|connection_id=2"), 1u);
    // Ready is reported from inside the connect response here, since the retrieval finished before
    // the call returned.
    EXPECT_EQ(events_.back(), "ready 2");
    EXPECT_TRUE(applied.empty());
    // The handler holds a pointer to metering, a local that is gone by the time TearDown runs, so
    // it has to be destroyed here.
    handler_.reset();
}

TEST_F(ConnectionHandlerTest, StaleMeteringCompletionNeverReportsReady) {
    hyv::url::g_transferrer = std::make_unique<Parked>();
    hyv::MeteringHandler metering(
        [](uint32_t, const hyv::protocol::config::RPCMeterConfig&, uint32_t) { return true; });
    Make(&metering);
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    const ConnectResponse withContent = WithContentHandle();
    Handler().CallConnectResponse(withContent);
    EXPECT_TRUE(metering.IsRetrieving());
    // The loss leaves the retrieval running, so its completion is still to come.
    Handler().CallDisconnect(hyv::RPCStatus{1016, ""});
    // The next connect's retrieval ends the old one: its done arrives for connection 1 and is
    // dropped; the new connection is not reported ready by it.
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    Handler().CallConnectResponse(withContent);
    // The completion carries connection 1 while the handler is connecting connection 2. State 0 in
    // the record is that of the new connection, so checking the state alone would have let it
    // through.
    EXPECT_EQ(records_.Count("event=Metering settled for a connection no longer connecting, ignored.|"
                             "method=OnMeteringConfigured|connection_id=1|network_status=0"),
              1u);
    // Still waiting for its own retrieval, which the parked engine does not complete.
    EXPECT_EQ(handler_->GetState(), ConnectionHandler::kConnecting);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "ready 1"), 0);
    handler_.reset();
    hyv::url::g_transferrer.reset();
}

TEST_F(ConnectionHandlerTest, MeteringEndingAfterTheLossIsDropped) {
    // Installed before the retrieval starts, so that its deadline is measured on the clock the
    // test steps.
    hyvtest::FakeClock clock;
    hyv::url::g_transferrer = std::make_unique<Parked>();
    hyv::MeteringHandler metering(&ApplyAll);
    ConnectWithParkedMetering(metering);
    Handler().CallDisconnect(hyv::RPCStatus{1016, ""});
    // Exactly the deadline is enough to end the retrieval.
    clock.Advance(hyv::MeteringHandler::kRetrievalDeadlineNs);
    handler_->Process();  // the retrieval ends at its deadline, after the loss
    EXPECT_FALSE(metering.IsRetrieving());
    // Here the id matches and the state does not: 3 is disconnected. Together with the previous
    // test this shows that a completion needs both the right connection and the connecting state.
    EXPECT_EQ(records_.Count("event=Metering settled for a connection no longer connecting, ignored.|"
                             "method=OnMeteringConfigured|connection_id=1|network_status=3"),
              1u);
    EXPECT_EQ(handler_->GetState(), ConnectionHandler::kDisconnected);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "ready 1"), 0);
    EXPECT_EQ(records_.Count("Connection to Quenlar ready."), 0u);
    handler_.reset();
    hyv::url::g_transferrer.reset();
}

TEST_F(ConnectionHandlerTest, DestructionEndsItsMeteringRetrievalWithoutCallingBack) {
    hyvtest::FakeClock clock;
    hyv::url::g_transferrer = std::make_unique<Parked>();
    hyv::MeteringHandler metering(&ApplyAll);
    ConnectWithParkedMetering(metering);
    handler_.reset();
    // The metering handler outlives it: its retrieval must hold no callback into the dead handler.
    EXPECT_FALSE(metering.IsRetrieving());
    EXPECT_EQ(metering.PendingDownloadCount(), 0u);
    // Gives a leftover callback its chance: past the deadline, a retrieval still registered would
    // end in this Process and call into the destroyed handler.
    clock.Advance(hyv::MeteringHandler::kRetrievalDeadlineNs);
    metering.Process();
    EXPECT_EQ(records_.Count("Metering settled"), 0u);
    hyv::url::g_transferrer.reset();
}

TEST_F(ConnectionHandlerTest, DestructionLeavesAnotherHandlersRetrievalRunning) {
    hyv::url::g_transferrer = std::make_unique<Parked>();
    hyv::MeteringHandler metering(&ApplyAll);
    ConnectWithParkedMetering(metering);  // connection 1, whose retrieval the next one ends
    // Shares the metering handler and the script, so its connection gets id 2. The destructor of
    // the first handler has to end a retrieval only if it belongs to its own connection.
    ConnectionHandler next(&metering, low_.Calls());
    ASSERT_TRUE(next.Connect("localhost", 1119, 1));
    low_.handlers.at(next.GetConnectionId())->CallConnectResponse(WithContentHandle());
    handler_.reset();
    EXPECT_TRUE(metering.IsRetrieving());  // the retrieval of connection 2 is not the old one's
    EXPECT_EQ(metering.PendingDownloadCount(), 1u);
    hyv::url::g_transferrer.reset();
}

TEST_F(ConnectionHandlerTest, FailuresBeforeTheConnect) {
    low_.failCreate = true;
    // The count covers the whole process, so the checks compare with this starting value instead
    // of with 0.
    const size_t filters = hyv::ssl::FilterCount();
    EXPECT_FALSE(handler_->Connect("localhost", 1119, 1));
    EXPECT_EQ(records_.Count("event=Failed to create connection id|method=Connect"), 1u);
    EXPECT_EQ(handler_->GetState(), ConnectionHandler::kNeverConnected);
    // The filter is made before the connection, so a failed create leaves one behind.
    EXPECT_EQ(hyv::ssl::FilterCount(), filters + 1);  // released by the next reset
    low_.failCreate = false;
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    // The retry releases the leftover filter and registers its own, which leaves the count
    // unchanged.
    EXPECT_EQ(hyv::ssl::FilterCount(), filters + 1);

    // A filter that cannot be registered (its id is taken): no connection, filter id 0.
    handler_->SetOnDisconnected(nullptr);
    low_.handlers.at(handler_->GetConnectionId())->CallDisconnect(hyv::RPCStatus{3, ""});
    // Filter ids count upward, so this takes the id the next Connect will try to register.
    ASSERT_TRUE(hyv::ssl::RegisterFilter(hyv::ssl::FilterIdCounter + 1,
                                         hyv::ssl::GetFilterFactory().Create("localhost")));
    const size_t creates = low_.Count("create", 0);
    EXPECT_FALSE(handler_->Connect("localhost", 1119, 1));
    EXPECT_EQ(handler_->GetTlsFilterId(), 0u);
    // The filter comes first; without it the low level is not asked for a connection.
    EXPECT_EQ(low_.Count("create", 0), creates);
    EXPECT_EQ(records_.Count("event=Failed to create TLS filter|method=Connect|address=localhost|port=1119|"
                             "status=1026"),
              1u);
    // The failed Connect has moved the counter on to the occupied id, so it now names the filter
    // this test registered.
    hyv::ssl::DestroyFilter(hyv::ssl::FilterIdCounter);
}

// The low level reports the loss through the handler while Connect is still running. Connect has
// to look at the state again after the call and return false, although creation and filter
// succeeded.
TEST_F(ConnectionHandlerTest, ConnectRefusedInsideTheCallWasNotStarted) {
    // The owner learns of the loss from the disconnected callback, and must not be told that a
    // connect is under way: no further event would ever end it.
    low_.refuseConnect = hyv::ERROR_NETWORK_MODULE_SSL_INITIALIZATION_FAILED;
    EXPECT_FALSE(handler_->Connect("localhost", 1119, 1));
    EXPECT_EQ(handler_->GetState(), ConnectionHandler::kDisconnected);
    // One created and one disconnected event, in that order: the loss is not reported a second
    // time when Connect returns.
    EXPECT_EQ(events_, (std::vector<std::string>{"created 1", "disconnected 1 1026"}));
    // A later connect is accepted and retires the refused connection.
    low_.refuseConnect = 0;
    EXPECT_TRUE(handler_->Connect("localhost", 1119, 1));
    EXPECT_EQ(handler_->GetState(), ConnectionHandler::kConnecting);
    EXPECT_EQ(low_.Count("destroy", 1), 1u);
}

TEST_F(ConnectionHandlerTest, GlobalHandlerLogsOnlyFailuresAndTakesNothing) {
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    // The global handler reaches the low level as an argument of the process call, so one Process
    // is needed before it can be called.
    handler_->Process();
    hyv::protocol::Header header;
    header.set_service_id(0);
    header.set_token(9);
    hyv::rpc::GlobalHandlerParams params{1, &header, 77, nullptr};
    // False means the message was not taken. That holds with and without a status; the status only
    // decides whether a record is made.
    EXPECT_FALSE(low_.globalHandler(params));
    EXPECT_EQ(records_.Count("unexpected_global_handler_event"), 0u);
    header.set_status(13);
    EXPECT_FALSE(low_.globalHandler(params));
    EXPECT_EQ(records_.Count("event=unexpected_global_handler_event|method=GlobalHandler|type=77|header:"),
              1u);
    EXPECT_EQ(records_.Count("|connectionId=1"), 1u);
}

// The destructor cannot leave the teardown to a later Process, so it asks for the destruction,
// makes the one process call that carries it out, and releases the filter after that.
TEST_F(ConnectionHandlerTest, DestructionDestroysTheLastConnectionAndItsFilter) {
    ASSERT_TRUE(handler_->Connect("localhost", 1119, 1));
    const uint32_t filter = handler_->GetTlsFilterId();
    handler_.reset();
    EXPECT_EQ(low_.Count("destroy", 1), 1u);
    EXPECT_EQ(low_.Count("process", 1), 1u);
    EXPECT_TRUE(low_.filterAliveAtDestruction[1]);
    EXPECT_EQ(hyv::ssl::FindFilter(filter), nullptr);
}

}  // namespace
