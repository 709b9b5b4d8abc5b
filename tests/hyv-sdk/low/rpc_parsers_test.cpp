// The response and notification parsers and the typed stub core, over a connection manager
// without an engine.
#include <gtest/gtest.h>

#include "hyv-sdk/low/FakeConnectionManager.h"
#include "hyv/low/pb/client/api/client/v2/session_listener.pb.h"
#include "hyv/low/pb/client/api/client/v2/session_service.pb.h"
#include "low/RPCParsers.h"

namespace {

using hyv::RPCStatus;
using hyv::protocol::Header;
using hyv::protocol::NoData;
namespace session = hyv::protocol::session::v2::client;
using hyvtest::FakeConnectionManager;

// Requests go out under the service's hash, while notifications come in under the listener's, so
// the two directions have separate keys.
constexpr uint32_t kSessionService = hyv::protocol::kSessionServiceHash;
constexpr uint32_t kSessionListener = hyv::protocol::kSessionListenerHash;

// Joins a real MessageHandler to a fake connection manager at connection 5. Requests end up in
// manager_.sent, and a test plays the peer by calling Deliver or DeliverStatus. The manager holds
// a plain pointer to handler_, so handler_ is declared first and destroyed after it.
class ParsersTest : public ::testing::Test {
protected:
    // The handler draws its tokens from this lambda, which makes them predictable: the first
    // request gets 100 and the next 101.
    ParsersTest() : handler_([this] { return nextToken_++; }, nullptr, nullptr) {
        manager_.connections[5].handler = &handler_;
    }

    // Builds the header of a reply. The token must be that of the request being answered, and the
    // reason field stays unset when no text is given.
    Header Response(uint32_t token, uint32_t status = 0, const char* reason = nullptr) {
        Header h;
        h.set_service_id(254);
        h.set_token(token);
        h.set_status(status);
        h.set_is_response(true);
        if (reason != nullptr) h.set_error_reason(reason);
        return h;
    }
    // Sends method 1 on connection 5. The callback keeps a reference to out, so out must still
    // exist when the response is delivered.
    void CreateSession(const std::string& clientId, std::vector<std::pair<RPCStatus, std::string>>& out) {
        session::CreateSessionRequest request;
        request.mutable_game_account()->set_id(42);
        hyv::SendTypedRequest<session::CreateSessionResponse>(
            &manager_, kSessionService, 1, 5, clientId, request,
            [&out](const RPCStatus& s, const session::CreateSessionResponse& r) {
                // A failed call passes a response without a session id, so the second half of the
                // entry is then an empty string.
                out.emplace_back(s, r.session_id().instance_id());
            });
    }

    uint32_t nextToken_ = 100;
    hyv::MessageHandler handler_;
    FakeConnectionManager manager_;
};

TEST_F(ParsersTest, EarlyFailuresCallBackAtOnceSendNothingAndUseNoToken) {
    struct Case {
        const char* what;
        // Breaks one thing in an otherwise working connection 5, so the code that comes back
        // belongs to that one fault.
        std::function<void(FakeConnectionManager&)> setUp;
        uint32_t code;
    };
    const Case cases[] = {
        {"unknown connection", [](FakeConnectionManager& m) { m.connections.clear(); },
         hyv::ERROR_RPC_INVALID_CONNECTION_ID},
        {"no message handler", [](FakeConnectionManager& m) { m.connections[5].handler = nullptr; },
         hyv::ERROR_SDK_MESSAGE_HANDLER_NOT_FOUND},
        {"not connected", [](FakeConnectionManager& m) { m.connections[5].connected = false; },
         hyv::ERROR_RPC_NOT_READY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds connection 5 from nothing, since the previous case removed it or changed its
        // fields.
        manager_.connections.clear();
        manager_.connections[5].handler = &handler_;
        c.setUp(manager_);
        std::vector<std::pair<RPCStatus, std::string>> typed;
        CreateSession("C1", typed);
        std::vector<uint32_t> plain;
        hyv::SendTypedRequest<NoData>(&manager_, kSessionService, 6, 5, "C1", NoData(),
                                      [&plain](const RPCStatus& s) { plain.push_back(s.code); });
        ASSERT_EQ(typed.size(), 1u);
        EXPECT_EQ(typed[0].first.code, c.code);
        EXPECT_TRUE(typed[0].first.message.empty());
        // The failure arose on this side before anything was sent, so it must not look like an
        // answer from the peer.
        EXPECT_FALSE(typed[0].first.replyReceived);
        EXPECT_EQ(plain, std::vector<uint32_t>{c.code});
        EXPECT_TRUE(manager_.sent.empty());
        // Still the start value after both calls of each case: the connection is checked before a
        // token is drawn or a parser is stored, so a refused request leaves nothing behind to
        // clean up.
        EXPECT_EQ(nextToken_, 100u);
        EXPECT_EQ(handler_.OutboundParserCount(), 0u);
    }
    std::vector<uint32_t> plain;
    hyv::SendTypedRequest<NoData>(nullptr, kSessionService, 6, 5, "", NoData(),
                                  [&plain](const RPCStatus& s) { plain.push_back(s.code); });
    EXPECT_EQ(plain, std::vector<uint32_t>{hyv::ERROR_RPC_INVALID_CONNECTION_ID});  // no SDK at all
}

// Both requests stay unanswered, so the checks see exactly what was sent and that two parsers are
// left waiting.
TEST_F(ParsersTest, RequestCarriesTheTokenAndTheClientIdOnlyWhenGiven) {
    std::vector<std::pair<RPCStatus, std::string>> out;
    CreateSession("C1", out);
    CreateSession("", out);
    ASSERT_EQ(manager_.sent.size(), 2u);
    EXPECT_TRUE(out.empty());  // nothing comes back before a later processing step
    const auto& first = manager_.sent[0];
    EXPECT_EQ(first.serviceHash, kSessionService);
    EXPECT_EQ(first.methodId, 1u);
    EXPECT_EQ(first.id, 5u);
    EXPECT_EQ(first.header.token(), 100u);
    EXPECT_EQ(first.header.client_id(), "C1");
    session::CreateSessionRequest body;
    ASSERT_TRUE(body.ParseFromString(first.body));
    EXPECT_EQ(body.game_account().id(), 42u);
    EXPECT_EQ(manager_.sent[1].header.token(), 101u);
    // An empty client id leaves the header field out altogether instead of sending it as an empty
    // string.
    EXPECT_FALSE(manager_.sent[1].header.has_client_id());
    EXPECT_EQ(handler_.OutboundParserCount(), 2u);
}

TEST_F(ParsersTest, ResponseOutcomes) {
    session::CreateSessionResponse good;
    good.mutable_session_id()->set_instance_id("S1");
    // The fields status, reason and body are what the peer sends; code, message and instance are
    // what the callback must then receive.
    struct Case {
        const char* what;
        uint32_t status;
        const char* reason;
        std::string body;
        uint32_t code;
        std::string message;
        std::string instance;
    };
    // A reason is passed on even with status 0, but is dropped when the body cannot be decoded.
    // With a non-zero status the body is not used, so the session id stays empty although a good
    // one was sent.
    const Case cases[] = {
        {"success", 0, nullptr, good.SerializeAsString(), 0, "", "S1"},
        {"success with a reason", 0, "fine", good.SerializeAsString(), 0, "fine", "S1"},
        // The peer may answer with any code, the SDK's own ones too: still a reply.
        {"time-out", hyv::ERROR_RPC_REQUEST_TIMED_OUT, nullptr, "", 3006, "", ""},
        {"time-out with a reason", hyv::ERROR_RPC_REQUEST_TIMED_OUT, "slow", "", 3006, "slow", ""},
        {"socket closed", hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED, nullptr, "", 1016, "", ""},
        {"quota exceeded", hyv::ERROR_RPC_QUOTA_EXCEEDED, nullptr, "", 3014, "", ""},
        {"service error with a body", 10, "banned", good.SerializeAsString(), 10, "banned", ""},
        {"undecodable body", 0, "ignored", std::string("\xff\xff\xff", 3), hyv::ERROR_RPC_MALFORMED_RESPONSE,
         "", ""},
        {"wrong type: field 1 holds no session id", 0, nullptr, std::string("\x0a\x02\xff\xff", 4),
         hyv::ERROR_RPC_MALFORMED_RESPONSE, "", ""},
        // Protobuf keeps a known field of another wire type as an unknown field: the body decodes.
        {"another message's body", 0, nullptr, std::string("\x08\x07", 2), 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<RPCStatus, std::string>> out;
        CreateSession("C1", out);
        // Each round draws a new token, so the reply has to copy the one from the request just
        // sent.
        const uint32_t token = manager_.sent.back().header.token();
        EXPECT_TRUE(manager_.Deliver(5, hyv::rpc::MakeMethodKey(kSessionService, false, true, 1),
                                     Response(token, c.status, c.reason), c.body));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].first.code, c.code);
        EXPECT_EQ(out[0].first.message, c.message);
        EXPECT_EQ(out[0].second, c.instance);
        EXPECT_TRUE(out[0].first.replyReceived);  // a frame came, whatever it held
    }
    EXPECT_EQ(handler_.OutboundParserCount(), 0u);  // each parser used once
}

TEST_F(ParsersTest, StatusEventReachesTheCallbackWithoutABody) {
    std::vector<std::pair<RPCStatus, std::string>> out;
    CreateSession("C1", out);
    // A status event is matched by its token too: 100 belongs to the request above, and 101 to the
    // second one below.
    EXPECT_TRUE(manager_.DeliverStatus(5, 0, Response(100, hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first.code, hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED);
    // A status-0 event has no body to decode: not a success.
    CreateSession("C1", out);
    EXPECT_TRUE(manager_.DeliverStatus(5, 0, Response(101, 0)));
    EXPECT_EQ(out[1].first.code, hyv::ERROR_RPC_MALFORMED_RESPONSE);
    // Whatever its code, a status event is the SDK's own outcome, never a reply.
    for (const auto& entry : out) EXPECT_FALSE(entry.first.replyReceived) << entry.first.code;
}

// A NoData request looks at the header alone. Bytes that would make a typed response malformed
// still count as success when the status is 0.
TEST_F(ParsersTest, NoDataResponseNeverDecodes) {
    std::vector<RPCStatus> out;
    hyv::SendTypedRequest<NoData>(&manager_, kSessionService, 6, 5, "C1", NoData(),
                                  [&out](const RPCStatus& s) { out.push_back(s); });
    // The method key is 0 here, yet the response arrives: the token in the header picks the
    // waiting parser.
    manager_.Deliver(5, 0, Response(100, 0), std::string("\xff\xff", 2));
    hyv::SendTypedRequest<NoData>(&manager_, kSessionService, 6, 5, "C1", NoData(),
                                  [&out](const RPCStatus& s) { out.push_back(s); });
    manager_.Deliver(5, 0, Response(101, 7, "why"), "");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].code, 0u);
    EXPECT_EQ(out[1].code, 7u);
    EXPECT_EQ(out[1].message, "why");
    EXPECT_TRUE(out[0].replyReceived);
    EXPECT_TRUE(out[1].replyReceived);
}

// Adds one inbound parser for the listener's method 1. Unlike a response parser it stays
// registered after use, so one registration serves several pushes.
class NotificationTest : public ParsersTest {
protected:
    void SetUp() override {
        // The handler takes ownership of the parser. The key given here must equal the key passed
        // to Deliver, or the push would not find it.
        handler_.AddInboundParser(
            kKey, std::make_unique<
                      hyv::InboundUnidirectionalWithClientIdParser<session::SessionCreatedNotification>>(
                      &manager_, kSessionListener, 1,
                      [this](const std::string& clientId, const session::SessionCreatedNotification& n) {
                          received_.emplace_back(clientId, n.status());
                      }));
    }
    // Header of a push: it names a method and is not marked as a response. A null clientId leaves
    // the field unset, which the callback then sees as an empty string.
    Header Push(const char* clientId) {
        Header h;
        h.set_service_id(0);
        h.set_method_id(1);
        h.set_token(3);
        if (clientId != nullptr) h.set_client_id(clientId);
        return h;
    }
    static constexpr hyv::rpc::MethodKey kKey = hyv::rpc::MakeMethodKey(kSessionListener, true, true, 1);
    std::vector<std::pair<std::string, uint32_t>> received_;
};

TEST_F(NotificationTest, CallbackReceivesTheClientIdAndTheNotification) {
    session::SessionCreatedNotification n;
    n.set_status(12);
    n.mutable_session_id()->set_instance_id("S1");
    EXPECT_TRUE(manager_.Deliver(5, kKey, Push("C1"), n.SerializeAsString()));
    EXPECT_TRUE(manager_.Deliver(5, kKey, Push(nullptr), n.SerializeAsString()));
    EXPECT_EQ(received_, (std::vector<std::pair<std::string, uint32_t>>{{"C1", 12}, {"", 12}}));
}

TEST_F(NotificationTest, UndecodableNotificationIsDropped) {
    session::SessionCreatedNotification n;
    n.set_status(12);
    n.mutable_session_id()->set_instance_id("S1");
    std::string cut = n.SerializeAsString();
    cut.resize(cut.size() - 2);  // the status is read, the session id is cut short
    // True means that a parser was found for the key, not that the body could be decoded; the drop
    // shows only in received_ staying empty.
    EXPECT_TRUE(manager_.Deliver(5, kKey, Push("C1"), cut));
    // The explicit length 6 matters because the second byte is zero: built from the bare literal,
    // the string would end after one byte.
    EXPECT_TRUE(
        manager_.Deliver(5, kKey, Push("C1"), std::string("\x08\x00\x1a\x02\xff\xff", 6)));  // field 3 no id
    EXPECT_TRUE(manager_.DeliverStatus(5, kKey, Push("C1")));  // nothing to decode
    EXPECT_TRUE(received_.empty());
}

}  // namespace
