// The RPC connection on a fake websocket and a fake clock: tokens, pairing of responses, time-outs,
// keep-alives, closes and their status events, inbound requests and the answers the connection
// gives by itself, request validation, the metering gate and the statistics hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "hyv-sdk/low/rpc/ConnectionFixture.h"

namespace {

using namespace hyvtest;
using hyv::protocol::Header;
namespace rpc = hyv::rpc;

// The clock counts in nanoseconds, so this is one millisecond. Header time-outs are in
// microseconds, where 30'000'000 means 30 seconds.
constexpr int64_t kMs = 1'000'000;

// Inside this namespace plain Connection names the fixture; the class under test has to be written
// rpc::Connection.
class Connection : public ConnectionFixture {};

TEST_F(Connection, WireTokensCountFromZeroAndAResponseReachesTheHandlerWithItsRequestsNames) {
    Open();
    // The wire token is the connection's own count and has nothing to do with the API token 100.
    // The connection keeps the pair so that it can translate the reply back.
    EXPECT_EQ(Send(100), 0u);
    EXPECT_EQ(Send(101), 1u);
    Header sent = Parse(ws->sent[0]).header;
    EXPECT_EQ(sent.service_id(), 0u);
    EXPECT_EQ(sent.service_hash(), kTestHash);
    EXPECT_EQ(sent.method_id(), 1u);

    // The peer fills the naming fields with nonsense; the handler sees the request's own.
    Header reply = Reply(1);
    reply.set_method_id(99);
    reply.set_service_hash(5);
    reply.set_client_id("kept");
    reply.set_error_reason("why");
    Echo body;
    body.set_payload("second");
    ws->inbox.push_back(Frame(reply, body.SerializeAsString()));
    Step();
    ASSERT_EQ(delivered.size(), 1u);
    const Delivered& d = delivered[0];
    EXPECT_EQ(d.header.token(), 101u);
    EXPECT_EQ(d.header.service_id(), 0u);
    EXPECT_TRUE(d.header.is_response());
    EXPECT_EQ(d.header.method_id(), 1u);
    EXPECT_EQ(d.header.service_hash(), kTestHash);
    // Fields that do not name the request, such as the client id and the error reason, pass
    // through from the peer.
    EXPECT_EQ(d.header.client_id(), "kept");
    EXPECT_EQ(d.header.error_reason(), "why");
    EXPECT_EQ(d.methodKey, OutKey(1));
    EXPECT_TRUE(d.withHandle);
    EXPECT_EQ(d.payload, "second");
    EXPECT_EQ(conn->PendingOutboundCount(), 1u);
}

TEST_F(Connection, RepliesInReverseOrderPairAndUnknownOrRepeatedTokensReachNothing) {
    Open();
    const uint32_t a = Send(10, 1, "a");
    const uint32_t b = Send(11, 1, "b");
    const uint32_t c = Send(12, 1, "c");
    // Answering in reverse order shows that pairing goes by token and not by a queue of requests.
    PeerReplies(c, "c");
    PeerReplies(b, "b");
    PeerReplies(a, "a");
    // The first reply removed the pending entry, so this one is logged as not found, just like the
    // token that was never sent.
    PeerReplies(a, "again");  // repeated
    PeerReplies(77, "never sent");
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].header.token(), 12u);
    EXPECT_EQ(delivered[0].payload, "c");
    EXPECT_EQ(delivered[1].header.token(), 11u);
    EXPECT_EQ(delivered[2].header.token(), 10u);
    EXPECT_EQ(delivered[2].payload, "a");
    EXPECT_EQ(log.Count("rpc_outbound_context_not_found"), 2u);
    EXPECT_EQ(conn->PendingOutboundCount(), 0u);
}

TEST_F(Connection, ARequestTimesOutAtExactly45SecondsWith3006) {
    Open();
    Send(20);
    // One millisecond short of the limit, so the step must not expire the request yet.
    clock.Advance(45'000 * kMs - 1'000'000);  // 44.999 s
    Step();
    EXPECT_TRUE(delivered.empty());
    clock.Advance(1'000'000);
    Step();  // the event is queued by this step's Update ...
    Step();  // ... and delivered at the start of the next
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].header.status(), hyv::ERROR_RPC_REQUEST_TIMED_OUT);
    EXPECT_EQ(delivered[0].header.token(), 20u);
    EXPECT_TRUE(delivered[0].header.is_response());
    EXPECT_EQ(delivered[0].methodKey, OutKey(1));
    // A time-out has no received frame behind it, so there is no handle to decode a body with.
    EXPECT_FALSE(delivered[0].withHandle);
    EXPECT_EQ(log.Count("outbound_context_timeout"), 1u);
    // A late reply finds nothing.
    PeerReplies(0, "late");
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(Connection, EventsQueuedWhileEventsAreDeliveredWaitForTheNextStep) {
    Open();
    Header bad;  // no token: fails at once with a status event
    conn->SendRequest(kTestHash, 1, bad, Echo());
    bool again = true;
    // A copy of the recording handler, needed because the member is about to be overwritten and
    // the new handler still has to record.
    auto inner = handler;
    handler = [&](const rpc::GlobalHandlerParams& p) {
        // Fails one more request from inside a delivery, and just once, so exactly one event is
        // queued while another is being handed out.
        if (again) {
            again = false;
            Header api;
            api.set_token(1);
            conn->SendRequest(0x777, 1, api, Echo());  // unregistered: another event
        }
        return inner(p);
    };
    // Must deliver just the first event. If delivery ran until the queue was empty, a handler that
    // answered each failure with another failing request would never let the step end.
    Step();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].header.status(), hyv::ERROR_RPC_MALFORMED_REQUEST);
    Step();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].header.status(), hyv::ERROR_RPC_INVALID_SERVICE);
}

TEST_F(Connection, ZeroTimeoutExpiresAtOnceAndACustomOneTravelsAndCounts) {
    Open();
    // A time-out of 0 is a real value and not "unset": it travels in the header and the request
    // expires on the next step.
    const uint32_t zero = Send(30, 1, "z", 0);
    const uint32_t custom = Send(31, 1, "c", 30'000'000);
    EXPECT_EQ(Parse(ws->sent[0]).header.timeout(), 0u);
    EXPECT_TRUE(Parse(ws->sent[0]).header.has_timeout());
    EXPECT_EQ(Parse(ws->sent[1]).header.timeout(), 30'000'000u);
    // 45 seconds equals the default, so the field is left out of the header.
    Send(32, 1, "d", 45'000'000);
    EXPECT_FALSE(Parse(ws->sent[2]).header.has_timeout());
    // Two steps, since the first queues the expiry and the second delivers it. The clock has not
    // moved, so the request with a zero time-out is the only one due.
    Step();
    Step();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].header.token(), 30u);
    // Brings the clock to exactly 30 seconds after the sends: the custom time-out is due, while
    // the 45-second request has 15 seconds left.
    clock.Advance(30'000 * kMs);
    Step();
    Step();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].header.token(), 31u);
    (void)zero;
    (void)custom;
}

TEST_F(Connection, AHugeTimeoutSaturatesInsteadOfWrappingIntoThePast) {
    Open();
    // The largest signed microsecond count would overflow when turned into nanoseconds. If it
    // wrapped to a negative deadline, the request would expire at once; clamped, it is still
    // pending an hour later.
    Send(40, 1, "h", std::numeric_limits<int64_t>::max());
    clock.Advance(3600'000 * kMs);
    Step();
    Step();
    EXPECT_TRUE(delivered.empty());
    rpc::Context context;
    // Checks the sum as well: 5 plus the largest unsigned time-out must give the largest int64_t.
    context.createTime = 5;
    context.header.set_timeout(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(context.Deadline(), std::numeric_limits<int64_t>::max());
}

TEST_F(Connection, KeepAliveAfter21SecondsOfSilenceThenAbout21SecondsApart) {
    std::vector<uint32_t> keepAlives;
    conn->SetKeepAliveCallback([&](uint32_t, uint32_t token) {
        keepAlives.push_back(token);
        Header api;
        api.set_token(token);
        conn->SendRequest(kTestHash, 2, api, hyv::protocol::NoData());  // one-way, like KeepAlive
    });
    Open();
    // 20.9 seconds after opening is still inside the window; the next 100 ms reach 21 seconds
    // exactly.
    clock.Advance(20'900 * kMs);
    Step();
    EXPECT_TRUE(keepAlives.empty());
    clock.Advance(100 * kMs);
    Step();
    ASSERT_EQ(keepAlives.size(), 1u);
    // The keep-alive took one token for the callback and the next for the wire.
    EXPECT_EQ(keepAlives[0], 0u);
    ASSERT_EQ(ws->sent.size(), 1u);
    EXPECT_EQ(Parse(ws->sent[0]).header.token(), 1u);
    // No time has passed since the keep-alive went out, so this step must not produce another.
    Step();
    EXPECT_EQ(keepAlives.size(), 1u);
    clock.Advance(21'000 * kMs);
    Step();
    EXPECT_EQ(keepAlives.size(), 2u);
    EXPECT_EQ(conn->PendingOutboundCount(), 0u);  // one-way: no context
}

// A gate that keeps every request for itself, as metering does with a keep-alive it must delay.
class HoldingGate : public rpc::IRequestGate {
public:
    explicit HoldingGate(std::vector<std::string>* calls) : calls_(calls) {}
    Decision Admit(rpc::Connection&, uint32_t, uint32_t, rpc::MethodKey, const Header&,
                   const google::protobuf::Message&) override {
        calls_->push_back("admit");
        // The status matters for a kFail verdict, where it becomes the status of the failed
        // request. The verdict is read at each call, so a test can change it between sends.
        return {verdict, hyv::ERROR_RPC_QUOTA_EXCEEDED};
    }
    void OnUpdate(rpc::Connection&) override { ++updates; }
    void OnClose(rpc::Connection& c) override {
        // Notes how many events are queued when the gate hears of the close, which fixes its place
        // in the closing order.
        calls_->push_back("close:" + std::to_string(c.QueuedEventCount()));
    }
    Verdict verdict = Verdict::kQueued;
    int updates = 0;

private:
    std::vector<std::string>* calls_;
};

TEST_F(Connection, AKeepAliveTheGateHoldsBackIsTriedOncePerWindowNotOnEveryStep) {
    std::vector<std::string> calls;
    auto gate = std::make_unique<HoldingGate>(&calls);
    HoldingGate* g = gate.get();
    conn->SetRequestGate(std::move(gate));
    int attempts = 0;
    conn->SetKeepAliveCallback([&](uint32_t, uint32_t token) {
        ++attempts;
        Header api;
        api.set_token(token);
        conn->SendRequest(kTestHash, 2, api, hyv::protocol::NoData());
    });
    Open();
    clock.Advance(21'000 * kMs);
    // The clock stands still and the gate lets nothing out, so the time of the last send never
    // moves. The attempt itself has to start a new window, or each of these 50 steps would try
    // again.
    for (int i = 0; i < 50; ++i) Step();
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(ws->sent.empty());
    // 20.9 seconds after the attempt is too early; the 100 ms below complete the second window.
    clock.Advance(20'900 * kMs);
    Step();
    EXPECT_EQ(attempts, 1);
    clock.Advance(100 * kMs);
    Step();
    EXPECT_EQ(attempts, 2);
    // 50 steps in the loop and two single ones: the gate gets its update on every step, also while
    // it holds a request back.
    EXPECT_GE(g->updates, 52);
}

TEST_F(Connection, TheGateSendsQueuesOrFailsAndSeesTheCloseBeforeTheConnectionEvent) {
    std::vector<std::string> calls;
    auto gate = std::make_unique<HoldingGate>(&calls);
    HoldingGate* g = gate.get();
    conn->SetRequestGate(std::move(gate));
    Open();
    g->verdict = rpc::IRequestGate::Verdict::kFail;
    // Send returns ~0 when no frame went out, which is what both a failed and a queued request
    // look like from here.
    EXPECT_EQ(Send(50), ~0u);
    g->verdict = rpc::IRequestGate::Verdict::kSend;
    // Still 0, so the request that failed at the gate did not use up a wire token.
    EXPECT_EQ(Send(51), 0u);
    g->verdict = rpc::IRequestGate::Verdict::kQueued;
    EXPECT_EQ(Send(52), ~0u);
    Step();
    // Just the failed request gets an event. The queued one is in the gate's hands and stays
    // silent.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].header.token(), 50u);
    EXPECT_EQ(delivered[0].header.status(), hyv::ERROR_RPC_QUOTA_EXCEEDED);
    // Request 51 is the only one pending, so it accounts for the single event the gate sees; the
    // connection event after that makes two.
    conn->CloseConnection(false);
    // One 1016 for the pending request was queued before the gate heard of the close.
    EXPECT_EQ(calls.back(), "close:1");
    EXPECT_EQ(conn->QueuedEventCount(), 2u);
}

TEST_F(Connection, ClosingWithThreePendingQueuesThree1016sThenTheConnectionEventAfterTheCallbacks) {
    Open();
    Send(60);
    Send(61);
    Send(62);
    conn->CloseConnection(false);
    // Both callbacks run inside CloseConnection, before any event is delivered, hence the zero
    // below. The four events wait for the next step.
    EXPECT_EQ(disconnects, (std::vector<uint32_t>{1016}));
    EXPECT_EQ(handlerDisconnects, (std::vector<uint32_t>{1016}));
    EXPECT_EQ(deliveredAtDisconnect, 0u);
    Step();
    ASSERT_EQ(delivered.size(), 4u);
    std::vector<uint32_t> tokens;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(delivered[i].header.status(), 1016u);
        EXPECT_EQ(delivered[i].methodKey, OutKey(1));
        tokens.push_back(delivered[i].header.token());
    }
    // The order among requests ended by a close is not part of the contract, so the tokens are
    // compared as a sorted set.
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(tokens, (std::vector<uint32_t>{60, 61, 62}));
    EXPECT_EQ(delivered[3].header.status(), 1016u);
    // The connection event belongs to no request: it has no token and its method key is 0, which
    // is how a handler can tell it from a failed request.
    EXPECT_FALSE(delivered[3].header.has_token());
    EXPECT_EQ(delivered[3].methodKey, 0u);
    EXPECT_EQ(conn->GetState(), rpc::CONNECTION_STATE_DISCONNECTED);
}

// Every way a connection ends; a request sent afterwards must still complete, exactly once.
enum class Closing {
    kReadFailure,
    kForcedByTheService,
    kConnectRefused,
    kConnectAttemptFailed,
    kClosedThenMarked
};

std::string ClosingName(const ::testing::TestParamInfo<Closing>& info) {
    // Indexed by the enum's value, so the names must stay in the enum's order and a new enumerator
    // needs one here. The test framework accepts only letters, digits and underscores in them.
    static const char* const kNames[] = {"ReadFailure", "ForcedByTheService", "ConnectRefused",
                                         "ConnectAttemptFailed", "ClosedThenMarked"};
    return kNames[static_cast<int>(info.param)];
}

class RequestOnAClosedConnection : public ConnectionFixture, public ::testing::WithParamInterface<Closing> {
protected:
    // Brings the connection to its end in the way the parameter names, then clears what that
    // delivered, so the test sees just the events of requests sent afterwards.
    void Close() {
        switch (GetParam()) {
            case Closing::kReadFailure:
                Open();
                // Applies to the next Process alone; the fake sets it back to 0 as it reports it.
                ws->nextProcessStatus = 1;
                Step();
                break;
            case Closing::kForcedByTheService:  // silent
                Open();
                conn->OnForceDisconnectNotification(hyv::protocol::connection::v1::DisconnectNotification());
                break;
            case Closing::kConnectRefused:  // silent
                conn->Connect(7, "127.0.0.1", 443, 0);
                ws->state = hyv::websocket::kTransportOpen;
                Step();
                // Status 3 in the response header refuses the connection even though the transport
                // is open.
                conn->OnConnectResponse(Reply(0, 3), hyv::protocol::connection::v1::ConnectResponse());
                break;
            case Closing::kConnectAttemptFailed:
                conn->Connect(7, "127.0.0.1", 443, 0);
                // The transport is found closed before it ever opened, so no connect response is
                // involved.
                ws->state = hyv::websocket::kTransportClosed;
                Step();
                break;
            case Closing::kClosedThenMarked:
                Open();
                conn->CloseConnection(false);
                // The mark replaces the disconnected state, so a check for that state alone would
                // let a later request through to wait for nothing.
                conn->SetState(rpc::CONNECTION_STATE_PENDING_DESTROY);
                break;
        }
        Step();  // delivers what the close queued
        delivered.clear();
    }
};

TEST_P(RequestOnAClosedConnection, FailsAtOnceWith1016AndNothingStaysPending) {
    Close();
    // Compared with a count taken after the close instead of with zero, so the test does not
    // depend on what was sent earlier.
    const size_t sentBefore = ws->sent.size();
    Send(300);     // expects a response
    Send(301, 2);  // one-way
    EXPECT_EQ(ws->sent.size(), sentBefore);
    // Already zero before the step: the request is failed without a pending entry, which could
    // otherwise complete it a second time by time-out.
    EXPECT_EQ(conn->PendingOutboundCount(), 0u);
    Step();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].header.token(), 300u);
    EXPECT_EQ(delivered[0].methodKey, OutKey(1));
    EXPECT_EQ(delivered[1].header.token(), 301u);
    EXPECT_EQ(delivered[1].methodKey, OutKey(2));
    for (const Delivered& d : delivered) {
        EXPECT_EQ(d.header.status(), hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED);
        EXPECT_TRUE(d.header.is_response());
        EXPECT_FALSE(d.withHandle);
    }
    // Nothing more comes, however long the connection is still processed.
    clock.Advance(3600'000 * kMs);
    Step();
    Step();
    EXPECT_EQ(delivered.size(), 2u);
}

// Values are listed by hand: a new way of closing is not tested until it is added here as well as
// to the enum and the names.
INSTANTIATE_TEST_SUITE_P(Closings, RequestOnAClosedConnection,
                         ::testing::Values(Closing::kReadFailure, Closing::kForcedByTheService,
                                           Closing::kConnectRefused, Closing::kConnectAttemptFailed,
                                           Closing::kClosedThenMarked),
                         ClosingName);

TEST_F(Connection, AReadFailureOnceOpenClosesWith1016) {
    Open();
    Send(70);
    ws->nextProcessStatus = 1;
    Step();
    EXPECT_EQ(disconnects, (std::vector<uint32_t>{1016}));
    Step();
    // The pending request's 1016 and the connection event. The callback above already ran in the
    // step that failed.
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(Connection, AConnectionMarkedForDestructionStaysMarkedThroughALaterClose) {
    struct Case {
        const char* name;
        bool open;  // else still connecting
    };
    for (const Case c : {Case{"read failure once open", true}, Case{"connect attempt failing", false}}) {
        SCOPED_TRACE(c.name);
        // A script of its own, so that failing this transport leaves the fixture's connection
        // alone.
        auto script = std::make_shared<WebsocketScript>();
        const rpc::ConnectionId other = manager.CreateConnection(
            std::make_unique<rpc::WebsocketRPCFrameTransport>(std::make_unique<FakeWebsocket>(script)));
        rpc::Connection* marked = manager.FindConnection(other);
        marked->Connect(7, "127.0.0.1", 443, 0);
        if (c.open) {
            script->state = hyv::websocket::kTransportOpen;
            marked->Process(handler);
            marked->OnConnectResponse(Reply(0), hyv::protocol::connection::v1::ConnectResponse());
        }
        // A status event whose receiver retires the connection (the low-level DestroyConnection
        // marks it), then the transport fails in the same step.
        Header api;
        marked->SendRequest(kTestHash, 1, api, Echo());
        script->lastError = hyv::ERROR_TIMED_OUT;
        script->nextProcessStatus = 1;
        // Process hands out queued events before it reads the transport, so the mark is set by the
        // time the failure is seen.
        marked->Process([&](const rpc::GlobalHandlerParams&) {
            marked->SetState(rpc::CONNECTION_STATE_PENDING_DESTROY);
            return true;
        });
        // Closing must not overwrite the mark with the disconnected state. The transport is
        // disconnected all the same, and just once.
        EXPECT_EQ(marked->GetState(), rpc::CONNECTION_STATE_PENDING_DESTROY);
        EXPECT_EQ(script->disconnects, 1);
        marked->CloseConnection(false);  // closed already: nothing again
        EXPECT_EQ(script->disconnects, 1);
        EXPECT_EQ(marked->GetState(), rpc::CONNECTION_STATE_PENDING_DESTROY);
        manager.DestroyConnection(other);
    }
}

TEST_F(Connection, AReplyWhoseMethodIsNoLongerKnownIsDroppedAndItsRequestStaysPending) {
    Open();
    const uint32_t wire = Send(45);
    // The service is known anew without the method the request went out for.
    rpc::OutboundServiceInfo service = TestService<rpc::OutboundServiceInfo>(false);
    service.methods.erase(1);
    // Takes the old entry out before the reduced one goes in, while the request sent under it is
    // still waiting.
    conn->OutboundServices().Clear();
    conn->OutboundServices().Insert(kTestHash, service);
    // Token and pending entry match, but the method is not in the table, so the reply cannot be
    // routed. It is logged and the entry is left in place.
    PeerReplies(wire, "reply");
    EXPECT_TRUE(delivered.empty());
    ASSERT_EQ(log.Count("rpc_invalid_service_hash"), 1u);
    EXPECT_NE(
        log.With("rpc_invalid_service_hash")[0].message.find("|serviceHash=" + std::to_string(kTestHash)),
        std::string::npos);
    EXPECT_EQ(conn->PendingOutboundCount(), 1u);
    // It ends with its time-out, without a method key.
    clock.Advance(45'000 * kMs);
    Step();
    Step();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].header.token(), 45u);
    EXPECT_EQ(delivered[0].header.status(), hyv::ERROR_RPC_REQUEST_TIMED_OUT);
    // The key is looked up in the table when the request expires, and method 1 is no longer there;
    // the token still lets the caller recognise its request.
    EXPECT_EQ(delivered[0].methodKey, 0u);
    EXPECT_EQ(conn->PendingOutboundCount(), 0u);
}

TEST_F(Connection, TheClientIdIsTheCiidOfTheFirstConnectResponse) {
    EXPECT_EQ(conn->GetClientId(), "");
    conn->Connect(7, "127.0.0.1", 443, 0);
    ws->state = hyv::websocket::kTransportOpen;
    Step();
    hyv::protocol::connection::v1::ConnectResponse response;
    response.set_ciid("C1");
    conn->OnConnectResponse(Reply(0), response);
    EXPECT_EQ(conn->GetClientId(), "C1");
    response.set_ciid("C2");  // a repeated response changes nothing
    conn->OnConnectResponse(Reply(0), response);
    EXPECT_EQ(conn->GetClientId(), "C1");
}

class SilentClose : public ConnectionFixture {};

TEST_F(SilentClose, AConnectResponseWithAStatusClosesWithoutCompletionsOrCallbacks) {
    conn->Connect(7, "127.0.0.1", 443, 0);
    ws->state = hyv::websocket::kTransportOpen;
    Step();
    // This callback reports that the transport is open, with the token given to Connect. It comes
    // before the connect response, so the attempt can still be refused.
    ASSERT_EQ(connected, (std::vector<uint32_t>{7}));
    Send(80);  // e.g. a request sent before the connect response
    conn->OnConnectResponse(Reply(0, 3), hyv::protocol::connection::v1::ConnectResponse());
    EXPECT_EQ(conn->GetState(), rpc::CONNECTION_STATE_DISCONNECTED);
    Step();
    // Not even request 80 gets a completion. Whoever sends before the connect response must watch
    // the response for the outcome.
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(disconnects.empty());
    EXPECT_TRUE(handlerDisconnects.empty());
    // A late connect response does not revive it.
    conn->OnConnectResponse(Reply(0), hyv::protocol::connection::v1::ConnectResponse());
    EXPECT_FALSE(conn->IsConnected());
}

TEST_F(Connection, TokensThatWrapSkipRequestsStillPending) {
    Open();
    EXPECT_EQ(Send(90), 0u);  // stays pending
    // Jumps to the last value of the counter, so the next send uses it and the one after has to
    // wrap.
    conn->SetNextWireTokenForTesting(0xffffffffu);
    EXPECT_EQ(Send(91), 0xffffffffu);
    // Reusing 0 would make the reply to request 90 ambiguous, so the counter moves on to the next
    // free value.
    EXPECT_EQ(Send(92), 1u);  // 0 is still taken
    // Goes to request 90, the older owner of token 0, long after the counter came round.
    PeerReplies(0, "first");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].header.token(), 90u);
    EXPECT_EQ(log.Count("rpc_invalid_token"), 0u);
}

TEST_F(Connection, InboundRequestsGetTheAnswersTheConnectionGivesItself) {
    Open();
    PeerAsks(1, 1, 0x1234);  // unknown service: 3010
    ASSERT_EQ(ws->sent.size(), 1u);
    ParsedFrame answer = Parse(ws->sent[0]);
    EXPECT_EQ(answer.header.service_id(), 254u);
    EXPECT_EQ(answer.header.token(), 1u);
    EXPECT_EQ(answer.header.status(), hyv::ERROR_RPC_INVALID_SERVICE);
    // The answer states a body size of 0, in line with the empty body checked next.
    EXPECT_EQ(answer.header.size(), 0u);
    EXPECT_TRUE(answer.body.empty());

    PeerAsks(2, 9);  // unknown method: silence
    EXPECT_EQ(ws->sent.size(), 1u);
    EXPECT_EQ(log.With("invalid_method_type").at(0).level, hyv::log::Level::kInfo);

    // The handler still runs and records the request, but reports it as not handled.
    handlerResult = false;
    PeerAsks(3, 1);  // nobody handles it: 13
    ASSERT_EQ(ws->sent.size(), 2u);
    EXPECT_EQ(Parse(ws->sent[1]).header.status(), hyv::ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(log.Count("Unhandled Incoming Request"), 1u);
    // Method 2 expects no response, so an unhandled call has no one to tell.
    PeerAsks(4, 2);  // one-way, unhandled: nothing
    EXPECT_EQ(ws->sent.size(), 2u);
    // An unhandled request must not keep its entry: nobody is left to answer it, and it would
    // count towards the cap.
    EXPECT_EQ(conn->PendingInboundCount(), 0u);

    handlerResult = true;
    PeerAsks(5, 1);
    // Tokens 3, 4 and 5. The unknown service and the unknown method never got as far as the
    // handler.
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered.back().methodKey, rpc::MakeMethodKey(kTestHash, true, true, 1));
    EXPECT_EQ(delivered.back().payload, "ask");
    PeerAsks(5, 1);  // the same token while the first is pending: 1
    // The third frame is the refusal of the duplicate. The first request's entry is untouched, as
    // the answer below shows.
    ASSERT_EQ(ws->sent.size(), 3u);
    EXPECT_EQ(Parse(ws->sent[2]).header.status(), hyv::ERROR_INTERNAL);
    EXPECT_EQ(log.With("rpc_invalid_token").at(0).level, hyv::log::Level::kWarning);

    // The first is still answerable, once.
    Header response;
    response.set_token(5);
    response.set_status(0);
    Echo body;
    body.set_payload("answer");
    EXPECT_EQ(conn->SendResponse(response, body), 0u);
    ParsedFrame sent = Parse(ws->sent.back());
    EXPECT_EQ(sent.header.service_id(), 254u);
    EXPECT_EQ(sent.header.token(), 5u);
    EXPECT_FALSE(sent.header.has_method_id());
    // The first answer removed the entry, so the same token is now unknown and the call leaves a
    // record.
    EXPECT_EQ(conn->SendResponse(response, body), hyv::ERROR_INVALID_ARGS);
    Header bad(response);
    // A response must not name a method. The header is refused before the token is looked up, so
    // the record count below stays at 1.
    bad.set_method_id(1);
    EXPECT_EQ(conn->SendResponse(bad, body), hyv::ERROR_INVALID_ARGS);
    EXPECT_EQ(log.Count("rpc_inbound_context_not_found"), 1u);
}

// The peer's header may carry nested entries that lack a required field (the frame transport
// delivers such a header); the answer must still go out.
TEST_F(Connection, AnAnswerLeavesOutTheRequestsIncompleteNestedEntries) {
    Open();
    struct Case {
        const char* name;
        uint32_t hash;
        bool handled;
        // Runs on the peer's header before it is framed. Frame serializes partially, which lets
        // entries without their required fields onto the wire.
        void (*prepare)(Header&);
        uint32_t status;
        int errors;  // entries the answer keeps
    };
    const Case cases[] = {
        {"unknown service, error entry without its fields", 0x1234, true,
         [](Header& h) { h.add_error()->set_status(5); }, hyv::ERROR_RPC_INVALID_SERVICE, 0},
        {"unhandled, error entry without its fields", kTestHash, false,
         [](Header& h) { h.add_error()->set_status(5); }, hyv::ERROR_NOT_IMPLEMENTED, 0},
        {"unknown service, forward target without its epoch", 0x1234, true,
         [](Header& h) { h.add_forward_targets()->set_label(3); }, hyv::ERROR_RPC_INVALID_SERVICE, 0},
        {"unhandled, a complete entry stays beside an incomplete one", kTestHash, false,
         [](Header& h) {
             // Fills in what the entry needs, down to the nested host address, so it may stay. The
             // bare entry added after it must go.
             hyv::protocol::ErrorInfo* e = h.add_error();
             e->mutable_object_address()->mutable_host()->set_label(1);
             e->mutable_object_address()->mutable_host()->set_epoch(2);
             e->set_status(9);
             e->set_service_hash(10);
             e->set_method_id(11);
             h.add_error();
         },
         hyv::ERROR_NOT_IMPLEMENTED, 1},
    };
    uint32_t token = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the answer under test at index 0 and its count at exactly one.
        ws->sent.clear();
        handlerResult = c.handled;
        // A new token each time, starting at 41, so no case is mistaken for a repeat of an earlier
        // one.
        PeerAsks(++token, 1, c.hash, c.prepare);
        ASSERT_EQ(ws->sent.size(), 1u);
        const ParsedFrame answer = Parse(ws->sent[0]);
        // Checks the whole header for required fields. One incomplete entry copied from the
        // request would make the answer impossible to serialize normally.
        EXPECT_TRUE(answer.header.IsInitialized());
        EXPECT_EQ(answer.header.service_id(), 254u);
        EXPECT_EQ(answer.header.token(), token);
        EXPECT_EQ(answer.header.status(), c.status);
        EXPECT_EQ(answer.header.size(), 0u);
        EXPECT_FALSE(answer.header.has_method_id());
        EXPECT_EQ(answer.header.forward_targets_size(), 0);
        ASSERT_EQ(answer.header.error_size(), c.errors);
        if (c.errors == 1) {
            EXPECT_EQ(answer.header.error(0).status(), 9u);
        }
    }
    // A token still pending, asked again with an incomplete entry: answered 1.
    handlerResult = true;
    // Handled but not answered, so token 50 stays pending for the duplicate that follows.
    PeerAsks(50, 1);
    ws->sent.clear();
    PeerAsks(50, 1, kTestHash, [](Header& h) { h.add_error(); });
    ASSERT_EQ(ws->sent.size(), 1u);
    EXPECT_EQ(Parse(ws->sent[0]).header.status(), hyv::ERROR_INTERNAL);
    // The duplicate neither added an entry nor removed the one that was waiting.
    EXPECT_EQ(conn->PendingInboundCount(), 1u);
}

TEST_F(Connection, AnAnswerTheTransportRefusesStaysAnswerableAndASendFailureCloses) {
    Open();
    PeerAsks(5, 1);
    PeerAsks(6, 1);
    Header response;
    response.set_token(5);
    response.set_status(0);
    // A body without its required field: refused, nothing sent, the request still waits.
    EXPECT_EQ(conn->SendResponse(response, hyv::protocol::connection::v1::DisconnectNotification()),
              hyv::ERROR_RPC_MALFORMED_REQUEST);
    EXPECT_TRUE(ws->sent.empty());
    // The entry may be removed only once the frame is out. If it went first, a caller that sent a
    // bad body could not try again, as it does next.
    EXPECT_EQ(conn->PendingInboundCount(), 2u);
    EXPECT_TRUE(conn->IsConnected());
    EXPECT_EQ(conn->SendResponse(response, Echo()), 0u);
    ASSERT_EQ(ws->sent.size(), 1u);
    EXPECT_EQ(Parse(ws->sent[0]).header.token(), 5u);
    EXPECT_EQ(conn->PendingInboundCount(), 1u);

    // The websocket refuses the frame: 3000 and the connection closes.
    ws->sendResult = 1;
    response.set_token(6);
    EXPECT_EQ(conn->SendResponse(response, Echo()), hyv::ERROR_RPC_WRITE_FAILED);
    EXPECT_EQ(conn->GetState(), rpc::CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(disconnects, (std::vector<uint32_t>{1016}));
    EXPECT_EQ(handlerDisconnects, (std::vector<uint32_t>{1016}));
}

TEST_F(Connection, PendingInboundRequestsAreCappedAndForgottenAfterTheirDeadline) {
    Open();
    // The fixture's handler accepts each request and nobody answers, so the entries pile up to
    // exactly the cap.
    for (uint32_t t = 0; t < rpc::Connection::kMaxPendingInbound; ++t) PeerAsks(t, 1);
    EXPECT_EQ(conn->PendingInboundCount(), rpc::Connection::kMaxPendingInbound);
    EXPECT_TRUE(ws->sent.empty());
    // A token above those used in the loop, which holds as long as the cap is not over 1000;
    // otherwise this would count as a duplicate.
    PeerAsks(1000, 1);
    ASSERT_EQ(ws->sent.size(), 1u);
    EXPECT_EQ(Parse(ws->sent[0]).header.status(), hyv::ERROR_RPC_TOO_MANY_REQUESTS);
    // The duplicate check comes before the cap check, so a repeat gets the internal error and not
    // "too many requests".
    PeerAsks(1, 1);  // a token still pending is refused as such, cap or not
    ASSERT_EQ(ws->sent.size(), 2u);
    EXPECT_EQ(Parse(ws->sent[1]).header.status(), hyv::ERROR_INTERNAL);
    conn->DropInboundContext(0);
    EXPECT_EQ(conn->PendingInboundCount(), rpc::Connection::kMaxPendingInbound - 1);
    // An unanswered inbound request expires after the same default of 45 seconds, which makes room
    // again if the service never answers.
    clock.Advance(45'000 * kMs);
    Step();
    EXPECT_EQ(conn->PendingInboundCount(), 0u);
}

TEST_F(Connection, InvalidRequestsFailWithTheirStatusAndNothingIsSent) {
    Open();
    struct Case {
        const char* name;
        uint32_t hash;
        uint32_t method;
        void (*prepare)(Header&);
        uint32_t status;
    };
    // For service id, status and object id it is the field's presence that counts: each is set to
    // 0 and is refused all the same, since these fields are not the caller's to fill.
    const Case cases[] = {
        {"unregistered service", 0x1234, 1, [](Header&) {}, hyv::ERROR_RPC_INVALID_SERVICE},
        {"method not in the table", kTestHash, 9, [](Header&) {}, hyv::ERROR_RPC_INVALID_SERVICE},
        {"no token", kTestHash, 1, [](Header& h) { h.clear_token(); }, hyv::ERROR_RPC_MALFORMED_REQUEST},
        {"service id set", kTestHash, 1, [](Header& h) { h.set_service_id(0); }, hyv::ERROR_INVALID_ARGS},
        {"status set", kTestHash, 1, [](Header& h) { h.set_status(0); }, hyv::ERROR_INVALID_ARGS},
        {"object id 0", kTestHash, 1, [](Header& h) { h.set_object_id(0); }, hyv::ERROR_INVALID_ARGS},
        {"error entries", kTestHash, 1, [](Header& h) { h.add_error(); }, hyv::ERROR_INVALID_ARGS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        Header api;
        // A valid start for each row; the row's prepare then breaks one thing, or the hash or
        // method is wrong.
        api.set_token(5);
        c.prepare(api);
        conn->SendRequest(c.hash, c.method, api, Echo());
        Step();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].header.status(), c.status);
        EXPECT_TRUE(delivered[0].header.is_response());
    }
    // Checked after the loop for all rows together: none of them reached the websocket, and none
    // cost the connection.
    EXPECT_TRUE(ws->sent.empty());
    EXPECT_TRUE(conn->IsConnected());
}

TEST_F(Connection, AFrameTheTransportRefusesFailsAloneAndASendFailureCloses) {
    Open();
    Send(1);
    Header api;
    api.set_token(2);
    // The body lacks a required field, so it cannot be serialized. That is this request's fault
    // alone: request 1 stays pending and the connection stays open.
    conn->SendRequest(kTestHash, 1, api, hyv::protocol::connection::v1::DisconnectNotification());  // 3013
    Step();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].header.status(), hyv::ERROR_RPC_MALFORMED_REQUEST);
    EXPECT_TRUE(conn->IsConnected());

    ws->sendResult = 1;
    Send(3);
    EXPECT_EQ(conn->GetState(), rpc::CONNECTION_STATE_DISCONNECTED);
    Step();
    // 3000 for the failed one, 1016 for the pending one, then the connection event.
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered[1].header.token(), 3u);
    EXPECT_EQ(delivered[1].header.status(), hyv::ERROR_RPC_WRITE_FAILED);
    EXPECT_EQ(delivered[2].header.token(), 1u);
    EXPECT_EQ(delivered[2].header.status(), 1016u);
    EXPECT_EQ(delivered[3].header.status(), 1016u);
}

TEST_F(Connection, ConnectFailuresReachTheCallerWithTheirOwnStatus) {
    // Refused by the transport: the state stays none, so Connect may be tried again.
    ws->connectResult = 1004;
    conn->Connect(7, "127.0.0.1", 443, 0);
    EXPECT_EQ(conn->GetState(), rpc::CONNECTION_STATE_NONE);
    // The disconnected callback gets the transport's own code, the same one the event for token 7
    // carries later.
    EXPECT_EQ(disconnects, (std::vector<uint32_t>{1004}));
    // The websocket fails on a processing step before opening, as when the connect deadline
    // passes: the caller learns the transport's reason (2, timed out), not a generic close.
    ws->connectResult = 0;
    conn->Connect(8, "127.0.0.1", 443, 0);
    EXPECT_EQ(conn->GetState(), rpc::CONNECTION_STATE_CONNECTING);
    Step();
    ws->lastError = hyv::ERROR_TIMED_OUT;
    ws->nextProcessStatus = 1;
    Step();
    EXPECT_EQ(disconnects, (std::vector<uint32_t>{1004, hyv::ERROR_TIMED_OUT}));
    EXPECT_EQ(handlerDisconnects, (std::vector<uint32_t>{1004, hyv::ERROR_TIMED_OUT}));
    Step();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].header.token(), 7u);
    EXPECT_EQ(delivered[0].header.status(), 1004u);
    EXPECT_EQ(delivered[1].header.status(), hyv::ERROR_TIMED_OUT);
    // A failed attempt does not go through the ordinary close, whose generic 1016 would hide the
    // reason.
    EXPECT_EQ(log.Count("close_connection"), 0u);
    // A disconnected connection is never reconnected.
    conn->Connect(9, "127.0.0.1", 443, 0);
    EXPECT_EQ(disconnects.back(), hyv::ERROR_RPC_INVALID_CONNECTION_STATE);
    // The first two attempts reached the transport; the third was turned down by the state check
    // before it got there.
    EXPECT_EQ(ws->connects, 2);
}

TEST_F(Connection, ATransportFoundClosedWhileConnectingReportsItsLastError) {
    conn->Connect(7, "127.0.0.1", 443, 0);
    ws->state = hyv::websocket::kTransportClosed;
    ws->lastError = hyv::ERROR_WEBSOCKET_HANDSHAKE;
    Step();
    EXPECT_EQ(disconnects, (std::vector<uint32_t>{hyv::ERROR_WEBSOCKET_HANDSHAKE}));
    // The transport never opened, so the connected callback must not have run.
    EXPECT_TRUE(connected.empty());

    // A transport that kept no error still does not read as success: 1016, through every path
    // that ends a connect attempt.
    struct Case {
        const char* name;
        bool readFailure;  // else found closed by Update
    };
    // The two rows fail the attempt in different parts of a step: one in the state check, the
    // other in the read.
    for (const Case c : {Case{"found closed", false}, Case{"read failure while connecting", true}}) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<WebsocketScript>();
        const rpc::ConnectionId other = manager.CreateConnection(
            std::make_unique<rpc::WebsocketRPCFrameTransport>(std::make_unique<FakeWebsocket>(script)));
        rpc::Connection* attempt = manager.FindConnection(other);
        std::vector<uint32_t> lost;
        // Replaces nothing of the fixture's: this connection is new, and its statuses go to a list
        // of its own for each row.
        attempt->SetDisconnectedCallback([&](uint32_t, uint32_t status) { lost.push_back(status); });
        std::vector<uint32_t> events;
        const rpc::GlobalHandler record = [&](const rpc::GlobalHandlerParams& p) {
            events.push_back(p.header->status());
            return true;
        };
        attempt->Connect(7, "127.0.0.1", 443, 0);
        if (c.readFailure) {
            script->nextProcessStatus = 1;
        } else {
            script->state = hyv::websocket::kTransportClosed;
        }
        attempt->Process(record);
        // The first call ends the attempt and queues the event; this one delivers it.
        attempt->Process(record);
        EXPECT_EQ(lost, (std::vector<uint32_t>{hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED}));
        EXPECT_EQ(events, (std::vector<uint32_t>{hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED}));
        // Marks it so that the manager does not log it as still in use when it is destroyed.
        attempt->SetState(rpc::CONNECTION_STATE_PENDING_DESTROY);
        manager.DestroyConnection(other);
    }
}

TEST_F(Connection, StatisticsHooksSeeSentAndReceivedMessagesButNotTheEnginesOwnAnswers) {
    std::vector<std::string> seen;
    auto& hooks = manager.Hooks();
    auto t1 = hooks.outboundRequestSent.Register(
        [&](const rpc::OutboundServiceInfo* s, const rpc::MethodInfo* m, uint64_t n) {
            // The size passed in is that of the body alone: a tag byte, a length byte and the
            // three letters give 5, without the header.
            seen.push_back("sent " + s->fullName + "." + m->name + " " + std::to_string(n));
        });
    auto t2 = hooks.outboundResponseReceived.Register(
        [&](const rpc::OutboundServiceInfo*, const rpc::MethodInfo* m, uint64_t n) {
            seen.push_back("reply " + m->name + " " + std::to_string(n));
        });
    auto t3 =
        hooks.inboundRequestReceived.Register([&](const rpc::InboundServiceInfo*, const rpc::MethodInfo* m,
                                                  uint64_t) { seen.push_back("in " + m->name); });
    auto t4 = hooks.inboundResponseSent.Register([&](const rpc::InboundServiceInfo*, const rpc::MethodInfo* m,
                                                     uint64_t) { seen.push_back("out " + m->name); });
    Open();
    Send(1, 1, "abc");  // body: field 3, 3 bytes = 5 bytes
    PeerReplies(0, "abc");
    // Leaves no entry in the list, neither for the request nor for the answer, because no known
    // service or method could be given to a hook.
    PeerAsks(4, 1, 0x999);  // answered 3010 by the engine: not counted
    PeerAsks(5, 1);
    Header response;
    response.set_token(5);
    response.set_status(0);
    conn->SendResponse(response, hyv::protocol::NoData());
    // One entry per hook in the order things happened. The inbound hooks leave the size out of
    // their text, so it is not checked there.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"sent test.Service.Ask 5", "reply Ask 5", "in Ask", "out Ask"}));
}

}  // namespace

namespace {

// The records whose keys stand out: method before class, no class, nested fields.
TEST_F(Connection, IrregularRecordsKeepTheirKeyOrder) {
    conn->Connect(7, "127.0.0.1", 443, 0);
    const std::string ids =
        "|connection_id=" + std::to_string(id) + "|transport_id=" + std::to_string(conn->Transport().GetId());
    EXPECT_EQ(log.With("connect_called").at(0).message,
              "|event=connect_called|method=Connect|class=Connection" + ids + "|address=127.0.0.1|port=443");
    ws->state = hyv::websocket::kTransportOpen;
    Step();
    conn->OnConnectResponse(Reply(0), hyv::protocol::connection::v1::ConnectResponse());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the record is the printed header, which is not pinned down.
    EXPECT_EQ(
        log.With("rpc_process_connect_response")
            .at(0)
            .message.rfind(
                "|event=rpc_process_connect_response|method=OnConnectResponse|class=Connection|header=", 0),
        0u);
    // A zero time-out makes the next step expire it, which is the quickest way to get the record.
    // Its in_token is the caller's token 3, not the wire token.
    Send(3, 1, "p", 0);
    Step();
    const std::string timeout = log.With("outbound_context_timeout").at(0).message;
    EXPECT_EQ(timeout.rfind("|event=outbound_context_timeout|context:|in_token=3|header=", 0), 0u) << timeout;
    EXPECT_NE(timeout.find("|create_time="), std::string::npos);
    // The last 9 characters are the closing tag, so nothing may be logged after the nested
    // context.
    EXPECT_EQ(timeout.substr(timeout.size() - 9), "|:context");

    handlerResult = false;
    PeerAsks(4, 1);
    const std::string unhandled = log.With("Unhandled Incoming Request").at(0).message;
    EXPECT_EQ(unhandled.rfind("|event=Unhandled Incoming Request|method=DecodeRequestMessage|type=", 0), 0u);
    EXPECT_NE(unhandled.find("|connectionId=" + std::to_string(id)), std::string::npos);

    hyv::protocol::connection::v1::DisconnectNotification bye;
    bye.set_error_code(3);
    conn->OnForceDisconnectNotification(bye);
    // The record shows both states as connected, so it has to be written before the close starts.
    const std::string forced = log.With("rpc_force_disconnect_notification_called").at(0).message;
    EXPECT_EQ(forced,
              "|event=rpc_force_disconnect_notification_called|method=OnForceDisconnectNotification"
              "|class=Connection|notification=error_code: 3|connection:|connection_id=" +
                  std::to_string(id) +
                  "|connection_state=CONNECTION_STATE_CONNECTED"
                  "|frame_transport_state=FRAMETRANSPORT_STATE_CONNECTED|:connection");
    // The first such record in the test, since nothing before the notification closed the
    // connection.
    EXPECT_EQ(log.With("close_connection").at(0).message,
              "|event=close_connection|method=CloseConnection|class=Connection" + ids + "|error=0");
    EXPECT_TRUE(disconnects.empty());  // the service's own close is silent
}

}  // namespace
