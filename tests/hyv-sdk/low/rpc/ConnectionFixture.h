#pragma once

// A connection of a real connection manager over a fake websocket, on a fake clock, with the
// test service registered both ways and a global handler that records what it is given.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hyv-sdk/low/FakeClock.h"
#include "hyv-sdk/low/rpc/Fakes.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "low/MessageHandler.h"
#include "low/rpc/ConnectionManager.h"

namespace hyvtest {

struct Delivered {
    hyv::protocol::Header header;
    uint64_t methodKey = 0;
    bool withHandle = false;
    std::string payload;  // the body decoded as an EchoRequest, when it decodes
};

class ConnectionFixture : public ::testing::Test {
protected:
    using Echo = hyv::protocol::connection::v1::EchoRequest;

    ConnectionFixture() : ws(std::make_shared<WebsocketScript>()) {
        id = manager.CreateConnection(
            std::make_unique<hyv::rpc::WebsocketRPCFrameTransport>(std::make_unique<FakeWebsocket>(ws)));
        conn = manager.FindConnection(id);
        manager.RegisterOutboundService(id, kTestHash, TestService<hyv::rpc::OutboundServiceInfo>(false));
        manager.RegisterInboundService(id, kTestHash, TestService<hyv::rpc::InboundServiceInfo>(true));
        conn->SetConnectedCallback([this](uint32_t, uint32_t token) { connected.push_back(token); });
        conn->SetDisconnectedCallback([this](uint32_t, uint32_t status) {
            disconnects.push_back(status);
            deliveredAtDisconnect = delivered.size();
        });
        conn->SetMessageHandler(&messageHandler);
        handler = [this](const hyv::rpc::GlobalHandlerParams& p) {
            Delivered d{*p.header, p.methodKey, p.messageHandle != nullptr, {}};
            if (p.messageHandle) {
                Echo echo;
                if (manager.GetReceivedMessage(p.messageHandle->serviceHash, p.messageHandle->methodId,
                                               p.connectionId, p.messageHandle, &echo)) {
                    d.payload = echo.payload();
                }
            }
            delivered.push_back(d);
            return handlerResult;
        };
    }
    ~ConnectionFixture() override {
        conn->SetState(hyv::rpc::CONNECTION_STATE_PENDING_DESTROY);
        manager.DestroyConnection(id);
    }

    bool Step() { return conn->Process(handler); }

    // Connected: the transport open, the connect response taken; nothing recorded so far.
    void Open() {
        conn->Connect(7, "127.0.0.1", 443, 0);
        ws->state = hyv::websocket::kTransportOpen;
        Step();
        conn->OnConnectResponse(Reply(0), hyv::protocol::connection::v1::ConnectResponse());
        ASSERT_TRUE(conn->IsConnected());
        ws->sent.clear();
        delivered.clear();
        connected.clear();
    }

    // Sends a request with the API token; the wire token it went out with (or ~0 when nothing
    // went out).
    uint32_t Send(uint32_t apiToken, uint32_t method = 1, const std::string& payload = "p",
                  int64_t timeoutUs = -1) {
        hyv::protocol::Header api;
        api.set_token(apiToken);
        if (timeoutUs >= 0) api.set_timeout(static_cast<uint64_t>(timeoutUs));
        Echo body;
        body.set_payload(payload);
        const size_t before = ws->sent.size();
        conn->SendRequest(kTestHash, method, api, body);
        if (ws->sent.size() == before) return ~0u;
        return Parse(ws->sent.back()).header.token();
    }

    // The peer's reply with a payload.
    void PeerReplies(uint32_t wireToken, const std::string& payload, uint32_t status = 0) {
        Echo body;
        body.set_payload(payload);
        ws->inbox.push_back(Frame(Reply(wireToken, status), body.SerializeAsString()));
        Step();
    }

    // A request from the peer; `prepare` may add to its header.
    void PeerAsks(uint32_t token, uint32_t method, uint32_t hash = kTestHash,
                  void (*prepare)(hyv::protocol::Header&) = nullptr) {
        hyv::protocol::Header h;
        h.set_service_id(0);
        h.set_service_hash(hash);
        h.set_method_id(method);
        h.set_token(token);
        if (prepare) prepare(h);
        Echo body;
        body.set_payload("ask");
        ws->inbox.push_back(Frame(h, body.SerializeAsString()));
        Step();
    }

    FakeClock clock;
    LogCapture log;
    std::shared_ptr<WebsocketScript> ws;
    hyv::rpc::ConnectionManager manager;
    hyv::rpc::ConnectionId id = 0;
    hyv::rpc::Connection* conn = nullptr;
    hyv::MessageHandler messageHandler{
        [] { return 0u; }, nullptr,
        [this](const hyv::RPCStatus& s) { handlerDisconnects.push_back(s.code); }};
    hyv::rpc::GlobalHandler handler;
    bool handlerResult = true;
    std::vector<Delivered> delivered;
    std::vector<uint32_t> connected;
    std::vector<uint32_t> disconnects;
    std::vector<uint32_t> handlerDisconnects;
    size_t deliveredAtDisconnect = 0;
};

inline uint64_t OutKey(uint32_t method) { return hyv::rpc::MakeMethodKey(kTestHash, false, true, method); }

}  // namespace hyvtest
