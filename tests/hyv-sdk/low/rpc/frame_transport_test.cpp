// The frame transport: request and response headers built field by field, the frame layout both
// ways, the body visible only inside the frame callback, malformed messages dropped, and the
// seam that gives new connections their websocket transport.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hyv-sdk/low/rpc/Fakes.h"
#include "hyv/low/pb/client/api/client/v2/authentication_service.pb.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "low/rpc/RPCFrameTransport.h"

namespace {

using hyv::protocol::Header;
using hyv::rpc::WebsocketRPCFrameTransport;
using namespace hyvtest;

// The script is shared between the test and the fake websocket: messages put in its inbox are what
// the transport reads, and its sent list holds the frames the transport wrote.
class FrameTransport : public ::testing::Test {
protected:
    FrameTransport()
        : script(std::make_shared<WebsocketScript>()), transport(std::make_unique<FakeWebsocket>(script)) {}

    // Delivers one message and returns the headers and body sizes the callback saw.
    std::vector<std::pair<Header, size_t>> Receive(std::vector<uint8_t> message) {
        script->inbox.push_back(std::move(message));
        std::vector<std::pair<Header, size_t>> seen;
        uint32_t status = 0;
        // The callback copies the header and the body size while the frame is current, since the
        // body is gone once Process returns. A dropped message never reaches the callback, so the
        // result is then empty.
        transport.Process(
            [&](Header& h) {
                EXPECT_NE(transport.GetBodyData(), nullptr);
                seen.emplace_back(h, transport.GetBodySize());
            },
            &status);
        EXPECT_EQ(transport.GetBodyData(), nullptr);
        EXPECT_EQ(transport.GetBodySize(), 0u);
        return seen;
    }

    // Must stay declared before transport: members are initialised in declaration order, and the
    // constructor hands this pointer to the fake websocket inside the transport.
    std::shared_ptr<WebsocketScript> script;
    WebsocketRPCFrameTransport transport;
    LogCapture log;
};

TEST_F(FrameTransport, RequestHeaderIsBuiltFieldByField) {
    // prepare changes the caller's header before the conversion and check looks at the wire header
    // that came out. Both are plain function pointers, so the lambdas in the table can't capture
    // anything.
    struct Case {
        const char* name;
        void (*prepare)(Header&);
        void (*check)(const Header&);
    };
    const Case cases[] = {
        {"default timeout dropped", [](Header& h) { h.set_timeout(45'000'000); },
         [](const Header& w) { EXPECT_FALSE(w.has_timeout()); }},
        {"custom timeout kept", [](Header& h) { h.set_timeout(30'000'000); },
         [](const Header& w) { EXPECT_EQ(w.timeout(), 30'000'000u); }},
        {"object id 0 dropped", [](Header& h) { h.set_object_id(0); },
         [](const Header& w) { EXPECT_FALSE(w.has_object_id()); }},
        {"object id 7 kept", [](Header& h) { h.set_object_id(7); },
         [](const Header& w) { EXPECT_EQ(w.object_id(), 7u); }},
        {"response fields cleared",
         [](Header& h) {
             h.set_status(5);
             h.set_is_response(true);
             h.set_size(9);
             h.add_error()->set_status(1);
         },
         [](const Header& w) {
             EXPECT_FALSE(w.has_status());
             EXPECT_FALSE(w.has_is_response());
             EXPECT_FALSE(w.has_size());
             EXPECT_EQ(w.error_size(), 0);
         }},
        {"client id travels", [](Header& h) { h.set_client_id("ciid-1"); },
         [](const Header& w) { EXPECT_EQ(w.client_id(), "ciid-1"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The output may be the input header itself. Building in place must give the same result,
        // so no input field may be lost before it has been read.
        for (bool inPlace : {false, true}) {
            Header api;
            api.set_token(77);  // the API token, replaced by the wire token
            api.set_service_id(3);
            c.prepare(api);
            Header separate;
            Header* out = inPlace ? &api : &separate;
            transport.MakeRequestHeader(api, 0xabcdef01u, 5, 12, out);
            // Presence is checked apart from the value, because an absent field also reads as 0,
            // and a frame without a service id is dropped by the receiving side.
            EXPECT_TRUE(out->has_service_id());
            EXPECT_EQ(out->service_id(), 0u);
            EXPECT_EQ(out->method_id(), 5u);
            EXPECT_EQ(out->token(), 12u);
            EXPECT_EQ(out->service_hash(), 0xabcdef01u);
            c.check(*out);
        }
    }
}

TEST_F(FrameTransport, ResponseHeaderKeepsTokenStatusReasonAndClientId) {
    Header request;
    request.set_service_id(0);
    request.set_method_id(3);
    request.set_token(41);
    request.set_object_id(9);
    request.set_is_response(true);
    request.set_status(3010);
    request.set_error_reason("why");
    request.set_client_id("c");
    Header out;
    transport.MakeResponseHeader(request, &out);
    EXPECT_EQ(out.service_id(), 254u);
    // A response carries service id 254 in place of the request's 0, and the method id, object id
    // and is_response flag are left out.
    EXPECT_EQ(out.token(), 41u);
    EXPECT_EQ(out.status(), 3010u);
    EXPECT_EQ(out.error_reason(), "why");
    EXPECT_EQ(out.client_id(), "c");
    EXPECT_FALSE(out.has_method_id());
    EXPECT_FALSE(out.has_object_id());
    EXPECT_FALSE(out.has_is_response());
    transport.MakeResponseHeader(request, &request);  // in place
    // Comparing the serialized bytes also catches a field left over from the request that the
    // checks above don't name.
    EXPECT_EQ(request.SerializeAsString(), out.SerializeAsString());
}

TEST_F(FrameTransport, AFrameIsLengthHeaderBodyAndAnEmptyBodyAddsNothing) {
    Header h;
    h.set_service_id(0);
    h.set_token(1);
    hyv::protocol::connection::v1::EchoRequest echo;
    echo.set_time(5);
    echo.set_payload("abc");
    ASSERT_EQ(transport.SendMessage(h, echo), 0u);
    // NoData serializes to no bytes, so this frame ends right after its header.
    ASSERT_EQ(transport.SendMessage(h, hyv::protocol::NoData()), 0u);
    ASSERT_EQ(script->sent.size(), 2u);
    const std::string hb = h.SerializeAsString();
    const std::vector<uint8_t>& f = script->sent[0];
    ASSERT_EQ(f.size(), 2 + hb.size() + echo.ByteSizeLong());
    // The length prefix is two bytes, high byte first, and counts the header only. The body has no
    // length of its own and runs to the end of the message.
    EXPECT_EQ((f[0] << 8) | f[1], static_cast<int>(hb.size()));
    EXPECT_EQ(std::string(f.begin() + 2, f.begin() + 2 + hb.size()), hb);
    EXPECT_EQ(std::string(f.begin() + 2 + hb.size(), f.end()), echo.SerializeAsString());
    EXPECT_EQ(script->sent[1].size(), 2 + hb.size());
    EXPECT_EQ(log.Count("rpc_write"), 4u);  // before and after each send
}

TEST_F(FrameTransport, MissingRequiredFieldsGive3013AndARefusedSend3000) {
    Header h;
    h.set_service_id(0);
    h.set_token(1);
    hyv::protocol::connection::v1::DisconnectNotification incomplete;  // error_code required
    EXPECT_EQ(transport.SendMessage(h, incomplete), hyv::ERROR_RPC_MALFORMED_REQUEST);
    Header noToken;
    noToken.set_service_id(0);
    EXPECT_EQ(transport.SendMessage(noToken, hyv::protocol::NoData()), hyv::ERROR_RPC_MALFORMED_REQUEST);
    // A header of more than 70,000 bytes can't be described by the two-byte length prefix, which
    // ends at 65,535, so the send is refused.
    Header huge(h);
    huge.set_client_id(std::string(70'000, 'x'));
    EXPECT_EQ(transport.SendMessage(huge, hyv::protocol::NoData()), hyv::ERROR_RPC_MALFORMED_REQUEST);
    // All three refusals happen before anything is handed to the websocket.
    EXPECT_TRUE(script->sent.empty());
    EXPECT_EQ(log.Count("rpc_malformed_request"), 3u);
    // From here the fake refuses the send itself, which is reported as a write failure and not as
    // a malformed request.
    script->sendResult = 1;
    EXPECT_EQ(transport.SendMessage(h, hyv::protocol::NoData()), hyv::ERROR_RPC_WRITE_FAILED);
}

TEST_F(FrameTransport, AMalformedRequestRecordPrintsTheBodyWithItsSecretsHidden) {
    Header huge;
    huge.set_service_id(0);
    huge.set_token(1);
    // The oversized header makes the send fail while the body stays valid, so the failure record
    // has a complete body to print.
    huge.set_client_id(std::string(70'000, 'x'));
    hyv::protocol::authentication::v2::client::GenerateAuthTokenResponse body;
    body.set_auth_token("SECRET-TOKEN");
    EXPECT_EQ(transport.SendMessage(huge, body), hyv::ERROR_RPC_MALFORMED_REQUEST);
    auto records = log.With("rpc_malformed_request");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message.find("SECRET-TOKEN"), std::string::npos);
    // Only the length of the hidden value is printed: SECRET-TOKEN has 12 characters.
    EXPECT_NE(records[0].message.find("|message=auth_token: <redacted 12 bytes>"), std::string::npos)
        << records[0].message.substr(records[0].message.size() - 200);
}

TEST_F(FrameTransport, TheBodyIsVisibleOnlyDuringItsCallbackAndEachFrameReplacesTheLast) {
    auto first = Receive(Frame(Reply(3), std::string(100, 'b')));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].first.token(), 3u);
    EXPECT_EQ(first[0].second, 100u);
    // An empty body after one of 100 bytes: a size of 0 shows that nothing of the previous frame
    // is kept.
    auto second = Receive(Frame(Reply(4)));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].first.token(), 4u);
    EXPECT_EQ(second[0].second, 0u);
}

TEST_F(FrameTransport, MalformedMessagesAreDroppedWithAWarningAndTheNextFrameStillArrives) {
    Header noToken;
    noToken.set_service_id(254);
    Header noServiceId;
    noServiceId.set_token(4);
    // The prefix announces 3 header bytes and 3 follow, so the length check passes and it is the
    // header parse that fails.
    std::vector<uint8_t> garbage{0x00, 0x03, 0xff, 0xff, 0xff};  // a field tag with no end
    std::vector<uint8_t> pastEnd = Frame(Reply(5));
    // The frame has no body, so a header length raised by one points one byte past the end of the
    // message.
    pastEnd[1] = static_cast<uint8_t>(pastEnd[1] + 1);
    const std::vector<std::vector<uint8_t>> bad = {
        {}, {0x00}, pastEnd, garbage, Frame(noToken, "x"), Frame(noServiceId),
    };
    for (const auto& message : bad) {
        // Cleared for each message, so the single warning expected below belongs to this one.
        log.Clear();
        EXPECT_TRUE(Receive(message).empty());
        auto records = log.With("rpc_read_invalid_frame");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, hyv::log::Level::kWarning);
        EXPECT_NE(records[0].message.find("|class=rpc::WebsocketRPCFrameTransport|method=OnReadComplete"),
                  std::string::npos);
    }
    // The same transport has just dropped six messages, so this shows that none of them left it in
    // a broken state.
    auto good = Receive(Frame(Reply(6), "z"));
    ASSERT_EQ(good.size(), 1u);
    EXPECT_EQ(good[0].first.token(), 6u);
    EXPECT_EQ(good[0].second, 1u);
}

TEST_F(FrameTransport, StateFollowsTheWebsocketAndIdsCountUp) {
    // Websocket states 0, 1 and 2 have a counterpart. Values outside that range, here -1 and 9,
    // map to NONE.
    const std::pair<int32_t, hyv::rpc::FrameTransportState> table[] = {
        {0, hyv::rpc::FRAMETRANSPORT_STATE_CONNECTING},   {1, hyv::rpc::FRAMETRANSPORT_STATE_CONNECTED},
        {2, hyv::rpc::FRAMETRANSPORT_STATE_DISCONNECTED}, {-1, hyv::rpc::FRAMETRANSPORT_STATE_NONE},
        {9, hyv::rpc::FRAMETRANSPORT_STATE_NONE},
    };
    for (auto [ws, expected] : table) {
        script->state = ws;
        EXPECT_EQ(transport.GetState(), expected) << ws;
    }
    WebsocketRPCFrameTransport next(std::make_unique<FakeWebsocket>(script));
    // Holds only while no other transport is created between the fixture's and this one, since
    // each new transport takes the next id.
    EXPECT_EQ(next.GetId(), transport.GetId() + 1);
}

TEST(FrameTransportFactory, NewTransportsUseTheInstalledWebsocketFactory) {
    auto script = std::make_shared<WebsocketScript>();
    int made = 0;
    // The factory captures made and script by reference, so it must be replaced before this test
    // returns.
    hyv::rpc::SetWebsocketTransportFactoryForTesting([&] {
        ++made;
        return std::make_unique<FakeWebsocket>(script);
    });
    auto transport = hyv::rpc::CreateRPCFrameTransport();
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(transport->Connect("h", 1, 0), 0u);
    EXPECT_EQ(script->connects, 1);
    // When the factory yields no websocket, creation returns null instead of a transport without a
    // connection underneath.
    hyv::rpc::SetWebsocketTransportFactoryForTesting([] { return nullptr; });
    EXPECT_EQ(hyv::rpc::CreateRPCFrameTransport(), nullptr);
    // The installed factory outlives the test, so it is removed here. Otherwise later tests in
    // this process would get null from CreateRPCFrameTransport.
    hyv::rpc::SetWebsocketTransportFactoryForTesting(nullptr);
}

}  // namespace
