#pragma once

// The websocket transport under the RPC engine: one connection carrying whole binary messages.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace hyv::websocket {

// Called once per received message with its bytes.
using ReadCallback = std::function<void(const uint8_t* data, size_t size)>;

// -1 unknown, 0 connecting, 1 open, 2 closed or failed.
using TransportState = int32_t;
inline constexpr TransportState kTransportUnknown = -1;
inline constexpr TransportState kTransportConnecting = 0;
inline constexpr TransportState kTransportOpen = 1;
inline constexpr TransportState kTransportClosed = 2;

class IWebsocketTransport {
public:
    virtual ~IWebsocketTransport() = default;
    // One processing step: hands on at most one received message; *status is 0, or 1 when the
    // websocket failed or closed on this step.
    virtual void Process(const ReadCallback& onMessage, uint32_t* status) = 0;
    // Queues one binary message: 0, or 1 when refused (too long, or the transport has closed or
    // was never connected); a refusal records no error of its own.
    virtual uint32_t Send(const uint8_t* data, size_t length) = 0;
    virtual TransportState GetState() = 0;
    virtual uint32_t GetLastError() = 0;
    virtual uint32_t Connect(const char* host, uint16_t port, uint32_t filterId) = 0;
    virtual uint32_t Disconnect() = 0;
    virtual bool IsReadable() = 0;
    virtual bool HasPendingData() = 0;
    virtual int32_t GetSocketError() = 0;
};

}  // namespace hyv::websocket
