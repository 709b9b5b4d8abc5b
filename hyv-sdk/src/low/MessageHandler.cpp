#include "low/MessageHandler.h"

#include "hyv/low/pb/client/rpc_types.pb.h"

namespace hyv {

MessageHandler::MessageHandler(TokenSource tokenSource, ConnectResponseCallback onConnectResponse,
                               DisconnectCallback onDisconnect)
    : tokenSource_(std::move(tokenSource)),
      onConnectResponse_(std::move(onConnectResponse)),
      onDisconnect_(std::move(onDisconnect)) {}

MessageHandler::~MessageHandler() = default;

uint32_t MessageHandler::AddOutboundParser(std::unique_ptr<ParseInterface> parser) {
    uint32_t token = tokenSource_ ? tokenSource_() : 0;
    // At most one token per stored parser can be taken, so this ends; a source that keeps
    // answering one held token gives that token back after as many tries.
    for (size_t tries = outbound_.size(); tries != 0 && outbound_.count(token) != 0; --tries) {
        token = tokenSource_ ? tokenSource_() : token;
    }
    if (parser) outbound_[token] = std::move(parser);
    return token;
}

void MessageHandler::AddInboundParser(rpc::MethodKey key, std::unique_ptr<ParseInterface> parser) {
    // The parser replaced goes only once the new one is stored: its destruction may reach back into
    // this table (through what its callback owned).
    auto replaced = inbound_.extract(key);
    inbound_.emplace(key, std::move(parser));
    replaced = {};
}

bool MessageHandler::Dispatch(const rpc::GlobalHandlerParams& params) {
    if (!params.header) return false;
    if (!params.header->is_response()) {
        auto it = inbound_.find(params.methodKey);
        if (it == inbound_.end() || !it->second) return false;
        const std::shared_ptr<ParseInterface> parser = it->second;
        parser->Parse(params);
        return true;
    }
    auto it = outbound_.find(params.header->token());
    if (it == outbound_.end()) return false;
    // Taken out before the call: the parser stays alive through its own callback whatever that
    // callback does to this table, and a parser stored under the token meanwhile is kept.
    std::unique_ptr<ParseInterface> parser = std::move(it->second);
    outbound_.erase(it);
    if (parser) parser->Parse(params);
    return true;
}

void MessageHandler::CallConnectResponse(const protocol::connection::v1::ConnectResponse& response) const {
    if (onConnectResponse_) onConnectResponse_(response);
}

void MessageHandler::CallDisconnect(const RPCStatus& status) const {
    if (onDisconnect_) onDisconnect_(status);
}

}  // namespace hyv
