#pragma once

// The socket layer: non-blocking TCP connections named by 64-bit ids in a process-wide table. The
// host is resolved on a short-lived thread of its own; everything else runs on the thread that
// drives the connections and never waits: the connect is advanced by Update, readiness is tested
// with a zero wait, and send and receive take what the socket gives at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sockets.h"

namespace hyv::network {

// -1 unknown id, 0 a connect is under way, 1 connected, 2 failed or closed by the peer (only until
// the connection is closed), 3 closed.
using ConnectionStatus = int32_t;
inline constexpr ConnectionStatus kStatusUnknown = -1;
inline constexpr ConnectionStatus kStatusConnecting = 0;
inline constexpr ConnectionStatus kStatusConnected = 1;
inline constexpr ConnectionStatus kStatusFailed = 2;
inline constexpr ConnectionStatus kStatusClosed = 3;

enum ConnectPhase : uint32_t {
    kPhaseIdle = 0,
    kPhaseResolving = 1,
    kPhaseConnecting = 2,
    kPhaseConnected = 3
};

enum ResolutionStatus : uint32_t { kResolutionPending = 0, kResolutionDone = 1, kResolutionFailed = 2 };

// SDK address families of a resolved address.
inline constexpr uint32_t kFamilyInet = 1;
inline constexpr uint32_t kFamilyInet6 = 2;

inline constexpr uint32_t kDefaultBufferSize = 0xFFFFFFFFu;  // the system's default stays in force

// One connect's resolution, shared by the connection and its resolver thread. The thread writes
// every other field first and the status last (release); the owner reads the status (acquire)
// and the rest only after it saw 1 or 2.
struct ResolvingAddress {
    uint64_t connectionId = 0;
    std::string host;
    uint16_t port = 0;
    platform::SocketAddress address{};
    uint32_t family = 0;
    std::atomic<uint32_t> resolutionStatus{kResolutionPending};
    int32_t resolverError = 0;
};

enum ReadKnowledge : uint8_t { kReadUnknown, kReadReady, kReadDrained };

class ConnectionState {
public:
    explicit ConnectionState(uint64_t connectionId) : id(connectionId) {}
    virtual ~ConnectionState();

    virtual bool IsReadable();
    virtual void OnConnecting(const char* host);
    virtual uint32_t OnConnected();
    virtual long SendRaw(const uint8_t* data, size_t length);
    virtual long RecvRaw(uint8_t* buffer, size_t length);
    virtual void OnClosing();

    // Starts a connect: 0, 1000 while one runs or a failure is being closed, 1 otherwise.
    uint32_t Connect(const char* host, uint16_t port);

    uint64_t id;
    platform::SocketHandle socket = platform::kInvalidSocket;
    uint32_t receiveBufferSize = kDefaultBufferSize;
    uint32_t sendBufferSize = kDefaultBufferSize;
    uint32_t phase = kPhaseIdle;
    ConnectionStatus status = kStatusClosed;
    uint32_t error = 0;
    int32_t socketError = 0;
    std::shared_ptr<ResolvingAddress> resolvingAddress;
    // What this pass already learned of the socket's readability, so that a receive does not ask
    // again: a readiness test's answer, or "nothing more" after a receive that took less than it
    // had room for. Forgotten at the next Update (and at a new connect).
    ReadKnowledge readable = kReadUnknown;
};

// Starts the module (the connection table); a second call does nothing.
void Initialize();
// Drops the table with every connection in it (sockets are not closed).
void Shutdown();
bool IsInitialized();

// A new connection in the table (closed, phase 0); its id. The module must be initialised.
uint64_t CreateConnection();
std::shared_ptr<ConnectionState> FindConnection(uint64_t id);
// Removes the id's entry; the socket is not closed here.
void DestroyConnection(uint64_t id);

ConnectionStatus GetStatus(uint64_t id);
uint32_t GetError(uint64_t id);
void SetError(uint64_t id, uint32_t status);
int32_t GetSocketError(uint64_t id);
uint32_t Connect(uint64_t id, const char* host, uint16_t port);
uint32_t Close(uint64_t id);
// `*sent` always receives the number of bytes written (0 when nothing was).
uint32_t Send(uint64_t id, const uint8_t* data, size_t length, size_t* sent);
// `*received` receives the byte count on success, 0 otherwise.
uint32_t Recv(uint64_t id, uint8_t* buffer, size_t length, size_t* received);
void UpdateConnectionState(uint64_t id);
bool GetPeerAddress(uint64_t id, char* buffer, int size);
bool IsReadable(uint64_t id);

// The resolver thread's body.
void ResolveAddressThread(std::shared_ptr<ResolvingAddress> address);
void ResolveAddress(ResolvingAddress& address);

// Winsock error -> SDK status; context 1 connect, 2 send, 3 receive.
enum ErrorContext : uint32_t { kContextConnect = 1, kContextSend = 2, kContextReceive = 3 };
uint32_t MapWinsockError(uint32_t context, int32_t winsockError);

}  // namespace hyv::network

// SDK address family -> Winsock family; false (and a debug record) for an unknown value.
bool HYVNetAddressFamilyToWinsock(uint32_t family, int* winsockFamily);

namespace hyv::network::testing {
// Makes the next resolver thread fail to start.
void FailNextThreadStart();
}  // namespace hyv::network::testing
