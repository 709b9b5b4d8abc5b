// Stream sockets as the program was written against them: socket handles, non-blocking mode,
// readiness tested with a zero wait, send and receive that never raise a signal, address
// resolution and address texts. Failures set the thread's last error (platform/errors.h) to the
// Winsock number the call would have given, and return kSocketError (or an invalid handle).
//
// Two behaviours callers rely on, whatever the system underneath does:
//  - a socket whose connect failed is never reported writable: IsWritable answers false while the
//    socket carries an error, and the error is then read with GetSocketOption(kSoError);
//  - a socket that the peer closed or reset is reported readable, so that the next receive sees
//    the end or the error.
//
// Addresses use the Winsock layout and numbers: family 2 (IPv4) or 23 (IPv6) in the first two
// bytes in host order, the port in network order, then the IPv4 address (16 bytes in all) or the
// flow information, the IPv6 address and the scope id (28 bytes in all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

using SocketHandle = intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;
inline constexpr int kSocketError = -1;

// Winsock address families, socket type and protocol.
inline constexpr int kAfUnspec = 0;
inline constexpr int kAfInet = 2;
inline constexpr int kAfInet6 = 23;
inline constexpr int kSockStream = 1;
inline constexpr int kIpProtoTcp = 6;

inline constexpr int kSocketAddressInet4Size = 16;
inline constexpr int kSocketAddressInet6Size = 28;

// 128 bytes, as the system's socket address storage.
struct SocketAddress {
    alignas(8) uint8_t bytes[128];
};

inline uint16_t AddressFamily(const SocketAddress& address) {
    return static_cast<uint16_t>(address.bytes[0] | (address.bytes[1] << 8));
}
// The port in host order.
inline uint16_t AddressPort(const SocketAddress& address) {
    return static_cast<uint16_t>((address.bytes[2] << 8) | address.bytes[3]);
}
inline void SetAddressPort(SocketAddress& address, uint16_t port) {
    address.bytes[2] = static_cast<uint8_t>(port >> 8);
    address.bytes[3] = static_cast<uint8_t>(port);
}

// Socket options.
enum class SocketOption { kReceiveBuffer, kSendBuffer, kError, kLinger };
struct Linger {
    uint16_t onOff;
    uint16_t seconds;
};

// Starts and stops the socket library (counted; no effect on this system). 0.
int SocketStartup(uint16_t version);
int SocketCleanup();

// A new socket (close-on-exec), or kInvalidSocket. An unknown family gives 10047.
SocketHandle OpenSocket(int family, int type, int protocol);
int CloseSocket(SocketHandle socket);
// Non-blocking mode on (true) or off.
int SetNonBlocking(SocketHandle socket, bool nonBlocking);
// Integer options: kReceiveBuffer, kSendBuffer, and kError (read only; the pending error as a
// Winsock number, which the read clears). kLinger takes a Linger.
int GetSocketOption(SocketHandle socket, SocketOption option, void* value, int* size);
int SetSocketOption(SocketHandle socket, SocketOption option, const void* value, int size);
// 0 when connected at once; kSocketError otherwise, with 10035 while a non-blocking connect runs.
int ConnectSocket(SocketHandle socket, const SocketAddress& address, int size);
// Readiness with a zero wait: 1 ready, 0 not (yet), kSocketError for a bad socket.
int IsReadable(SocketHandle socket);
int IsWritable(SocketHandle socket);
// One send (never raising a signal) or one receive, flags 0: the byte count, 0 for the peer's
// orderly close on receive, kSocketError on failure (10035 when nothing can be moved now).
long SendSocket(SocketHandle socket, const void* data, size_t length);
long ReceiveSocket(SocketHandle socket, void* buffer, size_t length);
int GetPeerName(SocketHandle socket, SocketAddress* address, int* size);

// The machine's name, NUL-terminated within `size` bytes.
int GetHostName(char* buffer, int size);

struct AddressHints {
    int family = kAfUnspec;
    int type = 0;
    int protocol = 0;
    int flags = 0;
};
struct AddressInfo {
    int family = 0;  // kAfInet or kAfInet6
    int type = 0;
    int protocol = 0;
    int addressSize = 0;
    SocketAddress address{};
};
// Resolves a host and a service (port text) in the system's order. 0, or the Winsock resolver
// error (11001 unknown host, 11002 try again, ...). IPv4 and IPv6 results only.
int ResolveAddress(const char* host, const char* service, const AddressHints& hints,
                   std::vector<AddressInfo>* results);

// The address as text: IPv4 "a.b.c.d", IPv6 as the system prints it with "%scope" when it has
// one; with a port, "a.b.c.d:p" or "[v6]:p". False (last error 10022) for a malformed address.
bool AddressToText(const SocketAddress& address, int size, std::u16string* text);

namespace testing {
enum class SocketCall {
    kOpen,
    kSetNonBlocking,
    kConnect,
    kGetOption,
    kSetOption,
    kSend,
    kReceive,
    kGetPeerName,
    kAddressToText,
    kResolve,
};
// The next `count` calls of the named function fail with the Winsock error `error` (for
// kResolve, the resolver error) without reaching the system.
void FailNextSocketCall(SocketCall call, uint32_t error, int count = 1);
// Replaces the resolver (empty: the system's again). Called on the resolving thread.
using Resolver = std::function<int(const char* host, const char* service, const AddressHints& hints,
                                   std::vector<AddressInfo>* results)>;
void SetResolver(Resolver resolver);
// Caps each send at `bytes` (0: no cap), to exercise partial writes.
void SetSendLimit(size_t bytes);
// Clears every injected failure, the resolver and the send cap.
void ResetSockets();
}  // namespace testing

}  // namespace platform
