/*
 * Lets code that talks to a connection manager run in a test with no network. The test puts
 * connections into a map under their ids and points each at a message handler; registrations and
 * requests made by the code are appended to vectors for the test to read. Incoming frames take the
 * other way: Deliver stores the body and the connection id, dispatches to the handler, and the
 * handler fetches the body through GetReceivedMessage while that dispatch is running. Status
 * events go to the same handler with no message handle.
 */
#pragma once

// A connection manager without an engine: connections that are only a message handler and a
// connected flag, requests recorded instead of sent, and received bodies served from memory.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/MessageHandler.h"
#include "low/rpc/ConnectionManager.h"

namespace hyvtest {

// The handler is a borrowed pointer that the test sets; it has to be set before a frame is
// delivered, because delivery dereferences it.
class FakeConnection final : public hyv::rpc::IConnection {
public:
    hyv::MessageHandler* GetMessageHandler() override { return handler; }
    bool IsConnected() override { return connected; }
    hyv::MessageHandler* handler = nullptr;
    bool connected = true;
};

class FakeConnectionManager final : public hyv::rpc::IConnectionManager {
public:
    // The body is kept serialized, so a record stays readable after the caller's message is gone.
    // A test parses it back into the type it expects.
    struct Sent {
        uint32_t serviceHash;
        uint32_t methodId;
        hyv::rpc::ConnectionId id;
        hyv::protocol::Header header;
        std::string body;
    };
    struct Registration {
        hyv::rpc::ConnectionId id;
        uint32_t serviceHash;
        bool inbound;
        hyv::rpc::ServiceInfo info;
    };

    void RegisterInboundService(hyv::rpc::ConnectionId id, uint32_t hash,
                                const hyv::rpc::InboundServiceInfo& info) override {
        registrations.push_back({id, hash, true, info});
    }
    void RegisterOutboundService(hyv::rpc::ConnectionId id, uint32_t hash,
                                 const hyv::rpc::OutboundServiceInfo& info) override {
        registrations.push_back({id, hash, false, info});
    }
    // An unknown id gives null. The map does not move its entries, so a returned pointer stays
    // good while other connections are added, until its own entry is erased.
    hyv::rpc::IConnection* GetConnection(hyv::rpc::ConnectionId id) override {
        auto it = connections.find(id);
        return it == connections.end() ? nullptr : &it->second;
    }
    void SendRequest(uint32_t hash, uint32_t methodId, hyv::rpc::ConnectionId id,
                     const hyv::protocol::Header& h, const google::protobuf::Message& body) override {
        sent.push_back({hash, methodId, id, h, body.SerializeAsString()});
    }
    uint32_t SendResponse(hyv::rpc::ConnectionId, const hyv::protocol::Header&,
                          const google::protobuf::Message&) override {
        return 0;
    }
    bool GetReceivedMessage(uint32_t hash, uint32_t methodId, hyv::rpc::ConnectionId id,
                            hyv::rpc::ReceivedMessageHandle* handle,
                            google::protobuf::Message* out) override {
        // Serves the body only for the frame now being delivered: service, method and connection
        // all have to match. A status event carries a null handle and so has no body to fetch.
        if (handle == nullptr || handle->serviceHash != hash || handle->methodId != methodId ||
            id != deliveringTo) {
            return false;
        }
        return out->ParseFromString(body);
    }
    void AddMeteringEntry(hyv::rpc::ConnectionId, const std::string&) override {}
    void EraseMeteringEntry(hyv::rpc::ConnectionId, const std::string&) override {}
    bool ReserveQueueMemory(uint64_t) override { return true; }
    void ReleaseQueueMemory(uint64_t) override {}

    // Hands a received frame to the connection's message handler, as the low-level API does.
    bool Deliver(hyv::rpc::ConnectionId id, hyv::rpc::MethodKey key, const hyv::protocol::Header& header,
                 const std::string& frameBody) {
        // The handler gets a pointer to this copy, so the caller's header stays as it was.
        hyv::protocol::Header copy = header;
        hyv::rpc::ReceivedMessageHandle handle{nullptr, hyv::rpc::MethodKeyServiceHash(key),
                                               hyv::rpc::MethodKeyMethodId(key)};
        hyv::rpc::GlobalHandlerParams params{id, &copy, key, &handle};
        // Both have to be set before the dispatch, since the handler asks for the body from inside
        // it.
        deliveringTo = id;
        body = frameBody;
        // at() throws for an id the test has not added, instead of creating a connection without a
        // handler.
        const bool taken = connections.at(id).handler->Dispatch(params);
        // Closes the window for fetching: a later request with the same handle values and
        // connection id is refused, although body keeps its bytes.
        deliveringTo = 0;
        return taken;
    }
    // Hands a status event (no body) to the handler.
    bool DeliverStatus(hyv::rpc::ConnectionId id, hyv::rpc::MethodKey key,
                       const hyv::protocol::Header& header) {
        hyv::protocol::Header copy = header;
        hyv::rpc::GlobalHandlerParams params{id, &copy, key, nullptr};
        return connections.at(id).handler->Dispatch(params);
    }

    std::map<hyv::rpc::ConnectionId, FakeConnection> connections;
    std::vector<Sent> sent;
    std::vector<Registration> registrations;
    hyv::rpc::ConnectionId deliveringTo = 0;
    std::string body;
};

}  // namespace hyvtest
