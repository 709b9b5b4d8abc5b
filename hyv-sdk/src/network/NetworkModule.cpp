/*
 * Runs TCP connections as small state machines kept in one table and found by id. Connect starts a
 * detached resolver thread, then UpdateConnectionState moves the connection from resolving to
 * connecting to connected, at most one phase per call. The two threads share just the
 * ResolvingAddress; the table and the connection fields have no lock and belong to the driving
 * thread. Recv and IsReadable share a cached readability answer that each update clears. A failed
 * connect or a hard transfer error closes the socket and leaves the connection ready for a new
 * Connect, while an end of stream from the peer waits for Close.
 */
#include "network/NetworkModule.h"

#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/Log.h"
#include "base/Status.h"
#include "base/Text.h"
#include "platform/errors.h"

namespace hyv::network {

namespace {

using Table = std::unordered_map<uint64_t, std::shared_ptr<ConnectionState>>;

// Null means not initialised. Entries are shared pointers, so a call that has looked one up keeps
// it alive even if the entry is erased meanwhile.
Table* g_table = nullptr;
bool g_socketsStarted = false;
// Incremented before use, so the first id is 1. Shutdown does not reset it, so ids from before a
// restart are not handed out again.
uint64_t g_nextId = 0;
bool g_failNextThreadStart = false;

// Read this right after the failing call, before another socket call can replace the value.
int32_t LastSocketError() { return static_cast<int32_t>(platform::GetLastError()); }

// The graceful close: the socket goes back to blocking mode and is closed; phase 0, status 3.
void CloseSequence(ConnectionState& c) {
    // The hook runs under status 2 with the socket still open: it can still use the socket, and a
    // Connect made from inside it is refused as busy.
    c.status = kStatusFailed;
    c.OnClosing();
    if (c.socket != platform::kInvalidSocket) {
        platform::SetNonBlocking(c.socket, false);
        platform::CloseSocket(c.socket);
        c.socket = platform::kInvalidSocket;
    }
    // With the phase idle, updates ignore a resolution that is still running. Its thread keeps its
    // own reference to the ResolvingAddress and finishes unnoticed.
    c.phase = kPhaseIdle;
    c.status = kStatusClosed;
}

// The abortive close after a hard send or receive error: the peer sees a reset, not an orderly end.
void AbortiveClose(ConnectionState& c) {
    c.status = kStatusFailed;
    c.OnClosing();
    if (c.socket != platform::kInvalidSocket) {
        platform::SetNonBlocking(c.socket, false);
        // Linger on with a time of 0 makes the close drop unsent data and send a reset, so it has
        // to be set before CloseSocket.
        platform::Linger linger{1, 0};
        platform::SetSocketOption(c.socket, platform::SocketOption::kLinger, &linger, sizeof linger);
        platform::CloseSocket(c.socket);
        c.socket = platform::kInvalidSocket;
    }
    c.phase = kPhaseIdle;
    c.status = kStatusClosed;
}

// The error is written after the close, so a value that OnClosing may set does not replace it.
void CloseWithError(ConnectionState& c, uint32_t error) {
    CloseSequence(c);
    c.error = error;
}

// Applies a wanted buffer size when it differs from the current one; false when a call failed.
bool ApplyBufferSize(platform::SocketHandle socket, platform::SocketOption option, uint32_t size) {
    if (size == kDefaultBufferSize) return true;
    // A size of 0 asks for 16384 bytes and other values are taken as given; kDefaultBufferSize has
    // already returned without touching the socket.
    int wanted = size == 0 ? 16384 : static_cast<int>(size);
    int current = 0;
    int length = sizeof current;
    if (platform::GetSocketOption(socket, option, &current, &length) != 0) return false;
    if (current == wanted) return true;
    return platform::SetSocketOption(socket, option, &wanted, sizeof wanted) == 0;
}

// Polls the resolver and, once an address is there, opens the socket and starts the TCP connect.
// The result of that connect is looked at by UpdateConnecting from the next update on.
void UpdateResolving(ConnectionState& c) {
    if (!c.resolvingAddress) {
        CloseWithError(c, ERROR_INTERNAL);
        return;
    }
    ResolvingAddress& r = *c.resolvingAddress;
    // The acquire pairs with the resolver's release store, so the address, family and error read
    // below are the finished ones.
    uint32_t resolution = r.resolutionStatus.load(std::memory_order_acquire);
    if (resolution == kResolutionPending) return;
    if (resolution == kResolutionFailed) {
        // An empty result list leaves resolverError at 0, so socketError can be 0 here while the
        // SDK error still names the failed lookup.
        c.socketError = r.resolverError;
        CloseWithError(c, ERROR_NETWORK_MODULE_CANT_RESOLVE_ADDRESS);
        return;
    }
    int family = 0;
    if (!HYVNetAddressFamilyToWinsock(r.family, &family)) {
        CloseWithError(c, ERROR_NETWORK_MODULE_CANT_CREATE_SOCKET);
        return;
    }
    c.socket = platform::OpenSocket(family, platform::kSockStream, platform::kIpProtoTcp);
    if (c.socket == platform::kInvalidSocket) {
        CloseWithError(c, ERROR_NETWORK_MODULE_CANT_CREATE_SOCKET);
        return;
    }
    // A failed buffer call does not stop the connect: a failure on the receive size skips the send
    // size, and a failure on the send size is ignored.
    if (ApplyBufferSize(c.socket, platform::SocketOption::kReceiveBuffer, c.receiveBufferSize)) {
        ApplyBufferSize(c.socket, platform::SocketOption::kSendBuffer, c.sendBufferSize);
    }
    // This must come before ConnectSocket, which would otherwise hold the driving thread until the
    // handshake ends.
    if (platform::SetNonBlocking(c.socket, true) != 0) {
        CloseWithError(c, ERROR_INTERNAL);
        return;
    }
    int size =
        r.family == kFamilyInet ? platform::kSocketAddressInet4Size : platform::kSocketAddressInet6Size;
    if (platform::ConnectSocket(c.socket, r.address, size) != 0) {
        int32_t winsock = LastSocketError();
        uint32_t mapped = MapWinsockError(kContextConnect, winsock);
        // A non-blocking connect normally reports 10035, which maps to busy and means it has
        // started. A code such as 10061 maps to connection refused and closes the socket.
        if (mapped != ERROR_NETWORK_MODULE_BUSY) {
            c.socketError = winsock;
            CloseSequence(c);
            if (mapped != 0) c.error = mapped;
            return;
        }
    }
    c.status = kStatusConnecting;
    // GetError reports not ready until UpdateConnecting either sets 0 or closes the connection.
    c.error = ERROR_NETWORK_MODULE_NOT_READY;
    c.phase = kPhaseConnecting;
}

void UpdateConnecting(ConnectionState& c) {
    // A connecting socket turns writable when the TCP handshake is complete. With no writability
    // yet, the socket's own error option decides between waiting and failing.
    if (c.socket != platform::kInvalidSocket && platform::IsWritable(c.socket) == 1) {
        // The hook runs before the status changes, so when it refuses, callers of GetStatus never
        // see this attempt as connected.
        uint32_t hook = c.OnConnected();
        if (hook != 0) {
            CloseWithError(c, hook);
            return;
        }
        c.phase = kPhaseConnected;
        c.status = kStatusConnected;
        c.error = 0;
        c.resolvingAddress.reset();
        return;
    }
    int value = 0;
    int length = sizeof value;
    if (platform::GetSocketOption(c.socket, platform::SocketOption::kError, &value, &length) == 0) {
        // Stores the socket's error where LastSocketError finds it, so a reported error and a
        // failed option call share the closing code below.
        platform::SetLastError(static_cast<uint32_t>(value));
        uint32_t mapped = MapWinsockError(kContextConnect, value);
        // A value of 0 means that no error has come up yet, so the wait goes on; 10060, for one,
        // falls through and ends the connect as timed out.
        if (mapped == 0 || mapped == ERROR_NETWORK_MODULE_BUSY ||
            mapped == ERROR_NETWORK_MODULE_ALREADY_CONNECTED)
            return;  // still under way
    }
    int32_t winsock = LastSocketError();
    uint32_t mapped = MapWinsockError(kContextConnect, winsock);
    if (mapped != ERROR_NETWORK_MODULE_BUSY) c.socketError = winsock;
    CloseSequence(c);
    if (mapped != 0) c.error = mapped;
}

}  // namespace

ConnectionState::~ConnectionState() = default;

[[gnu::hot]] bool ConnectionState::IsReadable() {
    if (socket == platform::kInvalidSocket) return false;
    // A negative result, a failed test, counts as not readable just like 0.
    return platform::IsReadable(socket) > 0;
}

// The default hooks do nothing and accept the connection. Overriding them together with SendRaw
// and RecvRaw changes the transport without touching the state machine.
void ConnectionState::OnConnecting(const char*) {}

uint32_t ConnectionState::OnConnected() { return 0; }

long ConnectionState::SendRaw(const uint8_t* data, size_t length) {
    return platform::SendSocket(socket, data, length);
}

// A positive result is a byte count and 0 is the peer's end of stream; for other results Recv
// looks at the last socket error.
long ConnectionState::RecvRaw(uint8_t* buffer, size_t length) {
    return platform::ReceiveSocket(socket, buffer, length);
}

void ConnectionState::OnClosing() {}

uint32_t ConnectionState::Connect(const char* host, uint16_t port) {
    // Status 2 also remains after the peer has closed, so the owner must call Close before it can
    // connect again.
    if (status == kStatusConnecting || status == kStatusFailed) return ERROR_NETWORK_MODULE_BUSY;
    if (status == kStatusConnected) {
        error = ERROR_NETWORK_MODULE_ALREADY_CONNECTED;
        return ERROR_INTERNAL;
    }
    if (status != kStatusClosed) return ERROR_INTERNAL;
    // Each connect gets its own object, so a late resolver from an earlier attempt cannot write
    // into this one.
    auto address = std::make_shared<ResolvingAddress>();
    address->connectionId = id;
    // A null host is treated as an empty one, which ResolveAddress replaces with the machine's own
    // name.
    address->host = host ? host : "";
    address->port = port;
    OnConnecting(host ? host : "");
    readable = kReadUnknown;
    phase = kPhaseResolving;
    status = kStatusConnecting;
    resolvingAddress = address;
    try {
        if (g_failNextThreadStart) {
            g_failNextThreadStart = false;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        // The thread gets a shared pointer of its own and never touches the connection, so it may
        // outlive both the attempt and the table entry.
        std::thread(ResolveAddressThread, address).detach();
    } catch (const std::system_error&) {
        // Without a resolver the connect cannot go on: it ends as a failed one.
        resolvingAddress.reset();
        CloseWithError(*this, ERROR_INTERNAL);
        return ERROR_INTERNAL;
    }
    return ERROR_OK;
}

void Initialize() {
    if (g_table) return;
    g_table = new Table;
    if (!g_socketsStarted) {
        platform::SocketStartup(2);
        g_socketsStarted = true;
    }
}

// Ids from before no longer resolve to a connection: GetStatus gives -1 for them, and calls such
// as Send return the not-initialised error.
void Shutdown() {
    if (!g_table) return;
    if (g_socketsStarted) {
        platform::SocketCleanup();
        g_socketsStarted = false;
    }
    delete g_table;
    g_table = nullptr;
}

bool IsInitialized() { return g_table != nullptr; }

uint64_t CreateConnection() {
    uint64_t id = ++g_nextId;
    // Without a table the id is still returned but stands for no connection, so later calls treat
    // it as unknown.
    if (g_table) (*g_table)[id] = std::make_shared<ConnectionState>(id);
    return id;
}

[[gnu::hot]] std::shared_ptr<ConnectionState> FindConnection(uint64_t id) {
    if (!g_table) return nullptr;
    auto it = g_table->find(id);
    return it == g_table->end() ? nullptr : it->second;
}

void DestroyConnection(uint64_t id) {
    if (g_table) g_table->erase(id);
}

[[gnu::hot]] ConnectionStatus GetStatus(uint64_t id) {
    auto c = FindConnection(id);
    return c ? c->status : kStatusUnknown;
}

uint32_t GetError(uint64_t id) {
    auto c = FindConnection(id);
    // An unknown id and a module that is not running give the same error.
    return c ? c->error : ERROR_NETWORK_MODULE_NOT_INITIALIZED;
}

void SetError(uint64_t id, uint32_t status) {
    if (auto c = FindConnection(id)) c->error = status;
}

int32_t GetSocketError(uint64_t id) {
    auto c = FindConnection(id);
    return c ? c->socketError : -1;
}

uint32_t Connect(uint64_t id, const char* host, uint16_t port) {
    auto c = FindConnection(id);
    return c ? c->Connect(host, port) : ERROR_NETWORK_MODULE_NOT_INITIALIZED;
}

uint32_t Close(uint64_t id) {
    auto c = FindConnection(id);
    if (!c) return ERROR_NETWORK_MODULE_NOT_INITIALIZED;
    // Any status but closed goes through the sequence, so this also cancels a running connect. A
    // second Close returns 0 without calling OnClosing again.
    if (c->status != kStatusClosed) CloseSequence(*c);
    return ERROR_OK;
}

uint32_t Send(uint64_t id, const uint8_t* data, size_t length, size_t* sent) {
    // The count is written on every path, so that a caller never advances by bytes that did not go.
    if (sent) *sent = 0;
    auto c = FindConnection(id);
    if (!c) return ERROR_NETWORK_MODULE_NOT_INITIALIZED;
    if (c->status != kStatusConnected) return ERROR_INTERNAL;
    if (length == 0) return ERROR_OK;
    size_t count = 0;
    int failures = 0;
    // Failures are counted over the whole call and progress does not reset them: two busy answers
    // are retried at once, the third ends the loop. If 600 of 1000 bytes go out before that, *sent
    // is 600, the result is ERROR_INTERNAL and the connection stays open.
    while (count < length) {
        long n = c->SendRaw(data + count, length - count);
        if (n > 0) {
            count += static_cast<size_t>(n);
            continue;
        }
        ++failures;
        uint32_t mapped = MapWinsockError(kContextSend, LastSocketError());
        if (mapped == ERROR_NETWORK_MODULE_BUSY && failures < 3) continue;
        break;
    }
    if (sent) *sent = count;
    if (count == length) return ERROR_OK;
    // Busy means that the socket's buffer is full and the caller can send the rest later. Any
    // other error resets the connection.
    if (MapWinsockError(kContextSend, LastSocketError()) != ERROR_NETWORK_MODULE_BUSY) AbortiveClose(*c);
    return ERROR_INTERNAL;
}

[[gnu::hot]] uint32_t Recv(uint64_t id, uint8_t* buffer, size_t length, size_t* received) {
    if (received) *received = 0;
    auto c = FindConnection(id);
    if (!c) return ERROR_NETWORK_MODULE_NOT_INITIALIZED;
    if (c->status != kStatusConnected) return ERROR_INTERNAL;
    // A receive still needs a readiness test that says readable, but what one test (or a receive
    // that emptied the socket) already answered in this pass is not asked again: the answer
    // stands until the connection's next Update.
    if (c->readable == kReadDrained) return ERROR_NETWORK_MODULE_NOT_READY_TO_READ;
    if (c->readable == kReadUnknown && !c->IsReadable()) {
        c->readable = kReadDrained;
        return ERROR_NETWORK_MODULE_NOT_READY_TO_READ;
    }
    // After a receive that fills the buffer more may be waiting, so the next call has to test
    // again.
    c->readable = kReadUnknown;  // the answer is used up by this receive
    int failures = 0;
    while (true) {
        long n = c->RecvRaw(buffer, length);
        if (n > 0) {
            // Asked for 4096 and given 1000, the socket is taken as empty and the next Recv
            // returns not ready without a system call. Exactly 4096 leaves the question open.
            if (static_cast<size_t>(n) < length) c->readable = kReadDrained;
            if (received) *received = static_cast<size_t>(n);
            return ERROR_OK;
        }
        if (n == 0) {
            // A result of 0 is read as the end of the stream, so length must be above 0. The
            // socket stays open until Close, and further receives return ERROR_INTERNAL.
            c->status = kStatusFailed;  // the peer closed; the owner closes
            return ERROR_INTERNAL;
        }
        ++failures;
        if (MapWinsockError(kContextReceive, LastSocketError()) == ERROR_NETWORK_MODULE_BUSY && failures < 3)
            continue;
        break;
    }
    uint32_t mapped = MapWinsockError(kContextReceive, LastSocketError());
    // Readable, yet nothing to take after every retry: nothing has arrived, nothing failed.
    if (mapped == ERROR_NETWORK_MODULE_BUSY) return ERROR_NETWORK_MODULE_NOT_READY_TO_READ;
    // AbortiveClose leaves the error field alone, so GetError can still tell the reason after the
    // close.
    c->error = mapped;
    AbortiveClose(*c);
    return ERROR_INTERNAL;
}

void UpdateConnectionState(uint64_t id) {
    auto c = FindConnection(id);
    if (!c) return;
    c->readable = kReadUnknown;  // a new pass asks the socket afresh
    // The phase is tested once, so a connect started by UpdateResolving is first checked in the
    // next call. In the idle and connected phases only the cached answer is cleared.
    if (c->phase == kPhaseResolving) {
        UpdateResolving(*c);
    } else if (c->phase == kPhaseConnecting) {
        UpdateConnecting(*c);
    }
}

// Writes the peer's address as text, an IPv4 one in its IPv6-mapped form. On false the buffer may
// already hold the prefix or part of the text, so use it only after true.
bool GetPeerAddress(uint64_t id, char* buffer, int size) {
    auto c = FindConnection(id);
    if (!c || !buffer || size <= 0) return false;
    platform::SocketAddress address;
    std::memset(address.bytes, 0, sizeof address.bytes);
    int length = sizeof address.bytes;
    if (platform::GetPeerName(c->socket, &address, &length) != 0) return false;
    int prefix = 0;
    if (platform::AddressFamily(address) == platform::kAfInet) {
        prefix = SNPrintf(buffer, static_cast<size_t>(size), "%s", "::ffff:");
        // The count leaves out the terminating zero, so a count equal to size already means that
        // the prefix was cut.
        if (prefix < 0 || prefix >= size) return false;
    }
    // The text names the address only.
    platform::SetAddressPort(address, 0);
    std::u16string wide;
    if (!platform::AddressToText(address, length, &wide) || wide.size() >= 66) return false;
    // With a size of 20 the 7 prefix characters leave room for 13, that is, 12 characters of
    // address and the terminating zero.
    size_t room = static_cast<size_t>(size - prefix);
    if (wide.size() + 1 > room) return false;
    for (size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] > 0x7F) return false;
        buffer[prefix + static_cast<int>(i)] = static_cast<char>(wide[i]);
    }
    buffer[prefix + static_cast<int>(wide.size())] = '\0';
    return true;
}

[[gnu::hot]] bool IsReadable(uint64_t id) {
    auto c = FindConnection(id);
    if (!c) return false;
    // A fresh answer, which the next receive then uses instead of asking again.
    const bool ready = c->IsReadable();
    // A negative answer also makes Recv return not ready until the next update or another
    // IsReadable that finds data.
    c->readable = ready ? kReadReady : kReadDrained;
    return ready;
}

void ResolveAddressThread(std::shared_ptr<ResolvingAddress> address) { ResolveAddress(*address); }

// Blocks for as long as the system lookup takes, which is why it has a thread of its own. Each way
// out stores a final status; without one the connection would stay in the resolving phase.
void ResolveAddress(ResolvingAddress& r) {
    if (r.host.empty()) {
        char name[256] = {};
        if (platform::GetHostName(name, sizeof name) == 0) r.host = name;
    }
    std::string service = std::to_string(r.port);
    platform::AddressHints hints;
    // No family is asked for, so the lookup may return IPv4 as well as IPv6 addresses.
    hints.family = platform::kAfUnspec;
    hints.type = platform::kSockStream;
    hints.protocol = platform::kIpProtoTcp;
    std::vector<platform::AddressInfo> results;
    int rc = platform::ResolveAddress(r.host.c_str(), service.c_str(), hints, &results);
    if (rc != 0) {
        r.resolverError = rc;
        r.resolutionStatus.store(kResolutionFailed, std::memory_order_release);
        return;
    }
    if (results.empty()) {
        r.resolutionStatus.store(kResolutionFailed, std::memory_order_release);
        return;
    }
    // Only the first address is tried; if connecting to it fails, the connect fails.
    const platform::AddressInfo& first = results.front();
    if (first.family == platform::kAfInet) {
        std::memcpy(r.address.bytes, first.address.bytes, platform::kSocketAddressInet4Size);
        r.family = kFamilyInet;
    } else if (first.family == platform::kAfInet6) {
        std::memcpy(r.address.bytes, first.address.bytes, platform::kSocketAddressInet6Size);
        r.family = kFamilyInet6;
    }
    // The release store comes last, because the owner reads the address and family as soon as it
    // sees this status.
    r.resolutionStatus.store(kResolutionDone, std::memory_order_release);
}

uint32_t MapWinsockError(uint32_t context, int32_t winsockError) {
    if (winsockError == 0) return ERROR_OK;
    if (context == kContextConnect) {
        switch (winsockError) {
            case 10004:
                return ERROR_NETWORK_MODULE_INTERRUPTED;
            case 10013:
                return ERROR_NETWORK_MODULE_SOCKET_PERMISSION_DENIED;
            case 10014:
                return ERROR_NETWORK_MODULE_BAD_ADDRESS;
            // These three say that the operation would block or is already in progress, so the
            // connect code keeps waiting on them.
            case 10035:
            case 10036:
            case 10037:
                return ERROR_NETWORK_MODULE_BUSY;
            case 10050:
                return ERROR_NETWORK_MODULE_NETWORK_DOWN;
            case 10051:
            case 10065:
                return ERROR_NETWORK_MODULE_NETWORK_UNREACHABLE;
            case 10053:
                return ERROR_NETWORK_MODULE_CONNECTION_ABORTED;
            case 10054:
                return ERROR_NETWORK_MODULE_CONNECTION_RESET;
            case 10056:
                return ERROR_NETWORK_MODULE_ALREADY_CONNECTED;
            case 10060:
                return ERROR_TIMED_OUT;
            case 10061:
                return ERROR_NETWORK_MODULE_CONNECTION_REFUSED;
            default:
                return ERROR_INTERNAL;
        }
    }
    // Sends and receives tell apart only "would block" and everything else: 10054 gives connection
    // reset for a connect but ERROR_INTERNAL here.
    if ((context == kContextSend || context == kContextReceive) && winsockError == 10035)
        return ERROR_NETWORK_MODULE_BUSY;
    return ERROR_INTERNAL;
}

namespace testing {
// The flag stays set until a Connect gets as far as starting its thread, and that Connect clears
// it.
void FailNextThreadStart() { g_failNextThreadStart = true; }
}  // namespace testing

}  // namespace hyv::network

// IPv4 is 1 in the SDK and 2 in Winsock, IPv6 is 2 and 23. An unknown value leaves *winsockFamily
// unchanged.
bool HYVNetAddressFamilyToWinsock(uint32_t family, int* winsockFamily) {
    int out;
    if (family == 0) {
        out = 0;
    } else if (family == 1) {
        out = 2;
    } else if (family == 2) {
        out = 23;
    } else if (family >= 3 && family <= 22) {
        out = static_cast<int>(family);
    } else if (family == 23) {
        out = 24;
    } else if (family == 24) {
        out = 25;
    } else if (family == 25) {
        out = 26;
    } else if (family == 26) {
        out = 28;
    } else if (family == 27) {
        out = 6;
    } else if (family == 28) {
        out = 7;
    } else {
        HYV_LOG(hyv::log::GetDefaultChannel(), hyv::log::Level::kDebug)
            .Field("event", "unsupported_address_family_found")
            .Field("method", "HYVNetAddressFamilyToWinsock")
            .Field("value", family);
        return false;
    }
    // A null pointer is allowed for callers that only ask whether the family is known.
    if (winsockFamily) *winsockFamily = out;
    return true;
}
