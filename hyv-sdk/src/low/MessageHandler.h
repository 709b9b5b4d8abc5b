#pragma once

// The per-connection table of body parsers: those of inbound requests and notifications by method
// key, and those awaiting a response by API token. The low-level API hands it every received frame
// and status event of its connection that is not connection-service traffic.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "low/rpc/RPCTypes.h"

namespace hyv::protocol::connection::v1 {
class ConnectResponse;
}

namespace hyv {

class ParseInterface {
public:
    virtual ~ParseInterface() = default;
    virtual void Parse(const rpc::GlobalHandlerParams& params) = 0;
};

class MessageHandler {
public:
    using TokenSource = std::function<uint32_t()>;
    using ConnectResponseCallback = std::function<void(const protocol::connection::v1::ConnectResponse&)>;
    using DisconnectCallback = std::function<void(const RPCStatus&)>;

    MessageHandler(TokenSource tokenSource, ConnectResponseCallback onConnectResponse,
                   DisconnectCallback onDisconnect);
    ~MessageHandler();
    MessageHandler(const MessageHandler&) = delete;
    MessageHandler& operator=(const MessageHandler&) = delete;

    // Takes the next API token and, when a parser is given, stores it under that token. A token
    // that still holds a parser (the source wrapped around) is skipped, so a live parser is never
    // replaced.
    uint32_t AddOutboundParser(std::unique_ptr<ParseInterface> parser);
    // Replaces (and deletes) any parser stored under the key.
    void AddInboundParser(rpc::MethodKey key, std::unique_ptr<ParseInterface> parser);
    // True when a parser took the message. A response parser is used once and then deleted.
    bool Dispatch(const rpc::GlobalHandlerParams& params);

    // The owner's callbacks, called by the low-level API (each only when set).
    void CallConnectResponse(const protocol::connection::v1::ConnectResponse& response) const;
    void CallDisconnect(const RPCStatus& status) const;

    size_t OutboundParserCount() const { return outbound_.size(); }
    size_t InboundParserCount() const { return inbound_.size(); }

private:
    std::unordered_map<rpc::MethodKey, std::unique_ptr<ParseInterface>> inbound_;
    rpc::U32Map<std::unique_ptr<ParseInterface>> outbound_;
    TokenSource tokenSource_;
    ConnectResponseCallback onConnectResponse_;
    DisconnectCallback onDisconnect_;
};

}  // namespace hyv
