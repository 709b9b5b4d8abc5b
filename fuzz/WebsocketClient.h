#pragma once

// The websocket client endpoint configured the way the SDK's transport configures it (client role,
// the RPC subprotocol, path "/", a host with its port), fed the server's bytes from a buffer in
// pieces of a chosen size, with a clock that stands still. The written handshake request is kept,
// so that a reply can carry the right accept value: every "{accept}" in the reply's header block is
// replaced by it before the first byte is read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qnrt-websocket/WebSocket.h"
#include "websocket/WebsocketFrameDesktop.h"

namespace fuzz {

struct WebsocketOutcome {
    uint32_t state = 0;
    uint32_t lastResult = 0;  // the first Update result other than 0, or 0
    std::vector<std::string> messages;
    size_t consumed = 0;
    bool operator==(const WebsocketOutcome&) const = default;
};

inline std::string AcceptFromRequest(const std::string& request) {
    const std::string name = "Sec-WebSocket-Key: ";
    size_t at = request.find(name);
    if (at == std::string::npos) return "";
    at += name.size();
    size_t end = request.find("\r\n", at);
    return qnrt::websocket::ComputeAcceptValue(request.substr(at, end - at));
}

inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs the endpoint over `reply` in pieces of `piece` bytes (0: all at once) until it fails,
// closes or has taken every byte.
inline WebsocketOutcome RunWebsocketClient(const std::string& replyTemplate, size_t piece) {
    std::string request;
    std::string reply;
    bool resolved = false;
    size_t offset = 0;
    qnrt::websocket::WebSocketConfig config;
    config.role = qnrt::websocket::kRoleClient;
    config.protocol = hyv::websocket::kRpcSubprotocol;
    config.path = "/";
    config.host = "login.test:1119";
    config.writeCallback = [&](const uint8_t* data, size_t length) {
        if (!resolved) request.append(reinterpret_cast<const char*>(data), length);
        return static_cast<int>(length);
    };
    config.readCallback = [&](uint8_t* buffer, size_t length) {
        if (!resolved) {
            // Only inside the header block: the key differs from run to run, frames must not.
            size_t headerEnd = replyTemplate.find("\r\n\r\n");
            headerEnd = headerEnd == std::string::npos ? replyTemplate.size() : headerEnd;
            reply = ReplaceAll(replyTemplate.substr(0, headerEnd), "{accept}", AcceptFromRequest(request)) +
                    replyTemplate.substr(headerEnd);
            resolved = true;
        }
        size_t n = reply.size() - offset;
        if (piece != 0 && n > piece) n = piece;
        if (n > length) n = length;
        std::memcpy(buffer, reply.data() + offset, n);
        offset += n;
        return static_cast<int>(n);
    };
    auto endpoint = qnrt::websocket::WebSocket::Create(config, [] { return int64_t{1'000'000'000}; });
    WebsocketOutcome outcome;
    if (!endpoint) std::abort();
    endpoint->Connect();
    // Until the endpoint fails or closes, or three calls in a row take no byte and hand on no
    // message (it holds back reading while 64 messages wait, so the messages are taken after each
    // call, as the SDK's transport takes them).
    for (int idle = 0; idle < 3;) {
        const size_t before = offset;
        const size_t messagesBefore = outcome.messages.size();
        const uint32_t result = endpoint->Update();
        while (size_t n = endpoint->PeekMessageSize()) {
            std::string m(n, '\0');
            endpoint->Read(reinterpret_cast<uint8_t*>(m.data()), n);
            outcome.messages.push_back(std::move(m));
        }
        if (result != qnrt::websocket::kUpdateOk) {
            outcome.lastResult = result;
            break;
        }
        const bool progress = offset != before || outcome.messages.size() != messagesBefore;
        idle = (!progress && resolved && offset == reply.size()) ? idle + 1 : 0;
    }
    outcome.state = endpoint->GetState();
    outcome.consumed = offset;
    return outcome;
}

}  // namespace fuzz
