#pragma once

// One TCP connection to a host and port, plain or through a TLS filter, as a byte stream that
// never waits: sends are queued and written by Update as the socket takes them, reads return what
// has arrived so far or ERROR_NETWORK_MODULE_NOT_READY_TO_READ (1022). With TLS, Update drives the
// filter's handshake record by record and then checks the server's certificate and host name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "network/NetworkInterface.h"

namespace hyv::ssl {
class Filter;

// State of the TLS handshake driver of one connect.
struct SSLHandshakeData {
    enum : uint32_t { kStep = 0, kReadHeader = 1, kReadBody = 2, kDone = 3 };
    uint32_t state = kStep;
    uint8_t header[5] = {};
    uint16_t bodyLength = 0;
};
}  // namespace hyv::ssl

namespace hyv::network {

// The host-name rule of the connection's own check: "*." patterns match any host that ends with
// the rest of the pattern after at least one character (dots included); other patterns match the
// host exactly. ASCII letter case is ignored.
bool HostNameMatches(const std::string& pattern, const std::string& host);

// The most bytes that may wait in a connection's send queue. A peer that reads takes the bytes
// about as fast as they come, and the largest message sent over a connection is one websocket
// message of at most 2 MiB; a backlog of eight of them means the peer has stopped reading while
// it may still be sending requests, each of which gets an answer. Past the bound the connection
// is closed with ERROR_RPC_NO_BUFFER_SPACE instead of holding ever more memory.
inline constexpr size_t kMaxPendingSendBytes = size_t{16} << 20;

class NetworkConnection {
public:
    NetworkConnection(std::unique_ptr<INetworkInterface> network, std::unique_ptr<ISSLInterface> ssl);
    virtual ~NetworkConnection();
    NetworkConnection(const NetworkConnection&) = delete;
    NetworkConnection& operator=(const NetworkConnection&) = delete;

    virtual ConnectionStatus GetStatus() const { return status_; }
    virtual uint32_t GetLastError();
    // Starts a connect (TLS when the filter id is not 0): 0, ERROR_INVALID_ARGS (7) for an unknown
    // filter, or the socket layer's refusal.
    virtual uint32_t Connect(const char* host, uint16_t port, uint32_t filterId);
    virtual uint32_t Close();
    // Queues the bytes (encrypted with TLS): 0; 1 while the socket is not connected; a filter
    // failure closes the connection and is returned, and so does ERROR_RPC_NO_BUFFER_SPACE (3032)
    // when the queue would hold more than kMaxPendingSendBytes.
    virtual uint32_t Send(const uint8_t* data, size_t length);
    virtual uint32_t ReadExact(uint8_t* buffer, size_t length);
    // Up to `length` received bytes: 0 with *count set (possibly 0), 1022 when nothing has
    // arrived; any other failure closes the connection and is returned.
    virtual uint32_t Read(uint8_t* buffer, size_t length, size_t* count);
    // Advances the connect, writes queued bytes, drives the TLS handshake, refreshes the status.
    virtual void Update();

    uint64_t GetConnectionId() const { return id_; }
    const std::string& GetHost() const { return host_; }
    uint16_t GetPort() const { return port_; }
    // Received bytes held and not handed out yet.
    size_t GetBufferedCount() const { return buffered_; }
    // Bytes queued for the socket and not written yet.
    size_t GetPendingSendBytes() const { return pendingBytes_; }
    INetworkInterface& Network() { return *network_; }
    // Closes with `status` as the connection's last error; returns it.
    uint32_t CloseWithError(uint32_t status);

private:
    struct SendBuffer {
        std::vector<uint8_t> data;
        uint64_t offset = 0;
    };

    uint32_t Fill(size_t n);
    uint32_t PumpCiphertext();
    uint32_t RawRead(uint8_t* out, size_t n);
    void AdvanceHandshake();
    uint32_t CheckCertificate();
    void MakeRoom(size_t n);
    void TakeOut(uint8_t* out, size_t n);
    void Queue(std::vector<uint8_t> bytes);

    std::unique_ptr<INetworkInterface> network_;
    std::unique_ptr<ISSLInterface> ssl_;
    uint64_t id_ = 0;
    ConnectionStatus status_ = kStatusUnknown;
    // Received bytes live in receive_[start_, start_ + buffered_).
    std::vector<uint8_t> receive_;
    size_t start_ = 0;
    size_t buffered_ = 0;
    ssl::Filter* filter_ = nullptr;
    std::shared_ptr<ssl::SSLHandshakeData> handshake_;
    std::deque<SendBuffer> pending_;
    size_t pendingBytes_ = 0;  // in pending_ and not written yet
    std::string host_;
    uint16_t port_ = 0;
    std::vector<uint8_t> record_;  // one handshake record: 5 header bytes and up to 65535 more
};

}  // namespace hyv::network
