#pragma once

// A small websocket endpoint (RFC 6455, version 13) that owns no socket: it reads and writes
// through two callbacks, so the same code runs over plain TCP, TLS or anything else that moves
// bytes. Create an endpoint from a configuration, start it with Connect (client) or Accept
// (server) and call Update, which never blocks, until it reports something other than 0.
//
// Messages are whole: Send queues one message as one frame; a received message (a single frame,
// or the fragments of one message put back together) waits in a queue that PeekMessageSize and
// Read empty. Payloads are limited to 2 MiB in both directions. The client answers pings with
// pongs that echo their payload, at most one per ping interval, and sends no close frame.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace qnrt::websocket {

// Moves up to `length` received bytes into `buffer`: their number, 0 when nothing has arrived,
// negative on error.
using WebSocketReadCallback = std::function<int(uint8_t* buffer, size_t length)>;
// Takes up to `length` bytes for sending: how many it took; below 1 means none.
using WebSocketWriteCallback = std::function<int(const uint8_t* data, size_t length)>;
// Server role: the body for a plain HTTP GET of `path`; false answers 404.
using HttpRequestHandler = std::function<bool(const std::string& path, std::string* body)>;
// Steady-clock nanoseconds.
using Clock = std::function<int64_t()>;

inline constexpr size_t kMaxPayload = 2097152;  // 2 MiB, both directions
// The work of one Update is bounded, so that a flooding peer cannot hold its caller: at most
// kMaxPassesPerUpdate passes, and no frame bytes are read while kMaxQueuedMessages received
// messages, or kMaxQueuedBytes of them, wait to be read (the peer is then held back by the
// transport's own flow control).
inline constexpr uint32_t kMaxPassesPerUpdate = 8192;
inline constexpr size_t kMaxQueuedMessages = 64;
inline constexpr size_t kMaxQueuedBytes = kMaxPayload;
inline constexpr uint8_t kRoleClient = 0;
inline constexpr uint8_t kRoleServer = 1;

struct WebSocketConfig {
    uint8_t role = kRoleServer;  // 0 client, any other value server
    WebSocketReadCallback readCallback;
    WebSocketWriteCallback writeCallback;
    // Client: the Sec-WebSocket-Protocol value requested (entries separated by commas). Server:
    // the protocols it speaks, separated by commas.
    std::string protocol;
    std::string path = "/";
    std::string origin;
    std::string host;        // the client's Host header
    std::string extensions;  // the client's extensions header
    bool keepAlive = false;
    int64_t pingInterval = 15'000'000'000;            // ns
    int64_t pongTimeout = 60'000'000'000;             // ns
    std::map<std::string, std::string> extraHeaders;  // sent by the client, in name order
};

enum State : uint32_t { kStateHandshaking = 0, kStateOpen = 1, kStateClosed = 3, kStateFailed = 4 };

enum UpdateResult : uint32_t {
    kUpdateOk = 0,
    kUpdateClosed = 1,
    kUpdateHandshakeFailed = 2,
    kUpdateBadFrame = 3,         // malformed, refused or too large
    kUpdateKeepAliveTimeout = 4  // no pong within the pong time-out
};

enum MessageType : uint32_t { kMessageText = 0, kMessageBinary = 1 };

enum SendResult : uint32_t { kSendQueued = 0, kSendTooLong = 2 };

class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Client: state 0 and false. Server: nothing, true.
    virtual bool Connect() = 0;
    // Server: state 0 and true. Client: nothing, false.
    virtual bool Accept() = 0;
    virtual uint32_t Update() = 0;
    virtual uint32_t GetState() const = 0;
    virtual bool IsServer() const = 0;
    // One message as one frame (type 1 binary, anything else text): 0, or 2 above 2 MiB.
    virtual uint32_t Send(const uint8_t* data, size_t length, uint32_t type) = 0;
    virtual uint32_t SendMessage(const uint8_t* data, size_t length, uint32_t type) = 0;
    virtual void ReadMessage(uint8_t* buffer, size_t length) = 0;
    // Copies min(size, length) bytes of the oldest message; what is left of it stays queued.
    virtual void Read(uint8_t* buffer, size_t length) = 0;
    // The size of the oldest message; 0 when none waits.
    virtual size_t PeekMessageSize() const = 0;
    // State 3; no close frame is sent.
    virtual void Close() = 0;
    // Copies the negotiated protocol with its NUL when it fits: its length plus 1; otherwise 0.
    virtual size_t GetProtocol(char* buffer, size_t size) const = 0;
    virtual void SetHttpRequestHandler(HttpRequestHandler handler) = 0;

    // A new endpoint (state 3) on the steady clock, or on `clock`; null when it cannot be made.
    static std::unique_ptr<WebSocket> Create(const WebSocketConfig& config);
    static std::unique_ptr<WebSocket> Create(const WebSocketConfig& config, Clock clock);
};

// The Sec-WebSocket-Accept value for a key: base64 of SHA-1 of the key and the protocol's GUID;
// empty when the key does not decode to exactly 16 bytes.
std::string ComputeAcceptValue(const std::string& key);

}  // namespace qnrt::websocket
