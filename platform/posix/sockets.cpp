// Stream sockets over BSD sockets and poll.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/errors.h"

namespace platform {

namespace {

// Length of the per-call arrays below. They are indexed by the numeric value of SocketCall with no
// bounds check, so a new enumerator needs a larger count here.
constexpr int kCallCount = 10;

// Failures and overrides that tests plant in the calls below. The mutex guards the arrays and the
// resolver; sendLimit is atomic so that SendSocket can read it without the lock.
struct Injection {
    std::mutex mutex;
    int remaining[kCallCount] = {};
    uint32_t error[kCallCount] = {};
    testing::Resolver resolver;
    std::atomic<size_t> sendLimit{0};
};

Injection& Injected() {
    static Injection* injection = new Injection;  // used by resolver threads until the very end
    return *injection;
}

// True (with the last error set) when an injected failure of the call is due.
bool InjectedFailure(testing::SocketCall call) {
    Injection& in = Injected();
    std::lock_guard<std::mutex> lock(in.mutex);
    int i = static_cast<int>(call);
    // A count of 2 makes the next two calls fail and lets the third through to the system.
    if (in.remaining[i] <= 0) return false;
    --in.remaining[i];
    SetLastError(in.error[i]);
    return true;
}

// Translates an errno value into the last error and returns kSocketError, so int and long callers
// can return it directly; callers with another failure value ignore the result.
int Fail(int err) {
    SetLastError(WsaErrorFromErrno(err));
    return kSocketError;
}

// AF_UNSPEC is 0 here, so unknown families need the separate value -1. SystemResolve accepts 0 as
// "either family", while OpenSocket refuses it along with -1.
int NativeFamily(int family) {
    if (family == kAfInet) return AF_INET;
    if (family == kAfInet6) return AF_INET6;
    if (family == kAfUnspec) return AF_UNSPEC;
    return -1;
}

// Winsock layout -> native address; false for a family or size that does not fit.
bool ToNative(const SocketAddress& address, int size, sockaddr_storage* out, socklen_t* outSize) {
    std::memset(out, 0, sizeof *out);
    uint16_t family = AddressFamily(address);
    if (family == kAfInet && size >= kSocketAddressInet4Size) {
        auto* a = reinterpret_cast<sockaddr_in*>(out);
        a->sin_family = AF_INET;
        // Port and address are in network byte order in both layouts, so the bytes are copied
        // without swapping: port at offset 2, IPv4 address at offset 4.
        std::memcpy(&a->sin_port, address.bytes + 2, 2);
        std::memcpy(&a->sin_addr, address.bytes + 4, 4);
        *outSize = sizeof(sockaddr_in);
        return true;
    }
    if (family == kAfInet6 && size >= kSocketAddressInet6Size) {
        auto* a = reinterpret_cast<sockaddr_in6*>(out);
        a->sin6_family = AF_INET6;
        // The IPv6 layout has the port at 2, the flow information at 4, the 16 address bytes at 8
        // and the scope id at 24.
        std::memcpy(&a->sin6_port, address.bytes + 2, 2);
        std::memcpy(&a->sin6_flowinfo, address.bytes + 4, 4);
        std::memcpy(&a->sin6_addr, address.bytes + 8, 16);
        std::memcpy(&a->sin6_scope_id, address.bytes + 24, 4);
        *outSize = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Native address -> Winsock layout; the size, or 0 for another family.
int FromNative(const sockaddr* in, SocketAddress* out) {
    std::memset(out->bytes, 0, sizeof out->bytes);
    if (in->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(in);
        // Only the low byte of the two-byte family is written; the high byte stays zero from the
        // memset above.
        out->bytes[0] = kAfInet;
        std::memcpy(out->bytes + 2, &a->sin_port, 2);
        std::memcpy(out->bytes + 4, &a->sin_addr, 4);
        return kSocketAddressInet4Size;
    }
    if (in->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(in);
        out->bytes[0] = kAfInet6;
        std::memcpy(out->bytes + 2, &a->sin6_port, 2);
        std::memcpy(out->bytes + 4, &a->sin6_flowinfo, 4);
        std::memcpy(out->bytes + 8, &a->sin6_addr, 16);
        std::memcpy(out->bytes + 24, &a->sin6_scope_id, 4);
        return kSocketAddressInet6Size;
    }
    return 0;
}

// Returns the error code itself instead of setting the last error, with 0 for success. Entries are
// appended, so whatever the vector already holds is kept.
int SystemResolve(const char* host, const char* service, const AddressHints& hints,
                  std::vector<AddressInfo>* results) {
    addrinfo h{};
    h.ai_family = NativeFamily(hints.family);
    if (h.ai_family < 0) return static_cast<int>(kWsaEafnosupport);
    h.ai_socktype = hints.type == kSockStream ? SOCK_STREAM : 0;
    h.ai_protocol = hints.protocol == kIpProtoTcp ? IPPROTO_TCP : 0;
    h.ai_flags = 0;
    addrinfo* list = nullptr;
    // errno carries meaning only for some resolver failures; clearing it keeps a stale value from
    // an earlier call out of the translation below.
    errno = 0;
    int rc = getaddrinfo(host, service, &h, &list);
    if (rc != 0) return static_cast<int>(WsaErrorFromResolver(rc, errno));
    for (addrinfo* p = list; p; p = p->ai_next) {
        AddressInfo info;
        info.addressSize = FromNative(p->ai_addr, &info.address);
        // FromNative gives 0 for a family other than IPv4 or IPv6. Such entries are dropped, so
        // success can still add nothing.
        if (info.addressSize == 0) continue;
        info.family = AddressFamily(info.address);
        info.type = kSockStream;
        info.protocol = kIpProtoTcp;
        results->push_back(info);
    }
    freeaddrinfo(list);
    return 0;
}

}  // namespace

// BSD sockets need no process-wide setup, so startup and cleanup have nothing to do and need no
// pairing.
int SocketStartup(uint16_t) { return 0; }
int SocketCleanup() { return 0; }

SocketHandle OpenSocket(int family, int type, int protocol) {
    if (InjectedFailure(testing::SocketCall::kOpen)) return kInvalidSocket;
    int native = NativeFamily(family);
    if (native <= 0) {
        SetLastError(kWsaEafnosupport);
        return kInvalidSocket;
    }
    if (type != kSockStream) {
        SetLastError(kWsaEsocktnosupport);
        return kInvalidSocket;
    }
    // SOCK_CLOEXEC sets the flag as the descriptor is created, leaving no gap in which another
    // thread could fork and exec a child that inherits it. A protocol other than TCP is passed on
    // unchanged, and 0 lets the system choose.
    int fd = socket(native, SOCK_STREAM | SOCK_CLOEXEC, protocol == kIpProtoTcp ? IPPROTO_TCP : protocol);
    if (fd < 0) {
        Fail(errno);
        return kInvalidSocket;
    }
    return fd;
}

int CloseSocket(SocketHandle socket) {
    if (socket < 0) {
        SetLastError(kWsaEnotsock);
        return kSocketError;
    }
    // On Linux the descriptor is already released when close reports EINTR. Calling it again could
    // close a descriptor that another thread has just been given, so this counts as success.
    if (close(static_cast<int>(socket)) != 0 && errno != EINTR) return Fail(errno);
    return 0;
}

int SetNonBlocking(SocketHandle socket, bool nonBlocking) {
    if (InjectedFailure(testing::SocketCall::kSetNonBlocking)) return kSocketError;
    int fd = static_cast<int>(socket);
    // The current flags are read first so that changing O_NONBLOCK leaves the other status flags
    // as they were.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return Fail(errno == EBADF ? ENOTSOCK : errno);
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) != 0) return Fail(errno);
    return 0;
}

// On entry size holds the room at value, and on success the bytes written. Values are copied with
// memcpy, so the caller's buffer needs no particular alignment.
int GetSocketOption(SocketHandle socket, SocketOption option, void* value, int* size) {
    if (InjectedFailure(testing::SocketCall::kGetOption)) return kSocketError;
    int fd = static_cast<int>(socket);
    if (option == SocketOption::kLinger) {
        if (!value || !size || *size < static_cast<int>(sizeof(Linger))) {
            SetLastError(kWsaEfault);
            return kSocketError;
        }
        linger l{};
        socklen_t n = sizeof l;
        if (getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &n) != 0) return Fail(errno);
        // The switch is normalised to 0 or 1, and the seconds are narrowed to the 16 bits the
        // Winsock structure has for them.
        Linger out{static_cast<uint16_t>(l.l_onoff ? 1 : 0), static_cast<uint16_t>(l.l_linger)};
        std::memcpy(value, &out, sizeof out);
        *size = sizeof out;
        return 0;
    }
    if (!value || !size || *size < static_cast<int>(sizeof(int))) {
        SetLastError(kWsaEfault);
        return kSocketError;
    }
    int name = option == SocketOption::kReceiveBuffer ? SO_RCVBUF
               : option == SocketOption::kSendBuffer  ? SO_SNDBUF
                                                      : SO_ERROR;
    int v = 0;
    socklen_t n = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, name, &v, &n) != 0) return Fail(errno);
    // Reading SO_ERROR also clears it on the socket, so a second read gives 0 unless a new error
    // has come up. The stored value is an errno and needs translating like any other.
    if (option == SocketOption::kError) {
        v = static_cast<int>(WsaErrorFromErrno(v));
    } else if (option == SocketOption::kReceiveBuffer || option == SocketOption::kSendBuffer) {
        // The system reports twice the size it was given (its own bookkeeping); report the size as
        // it was asked for, so that a read after a write gives the value written.
        v /= 2;
    }
    std::memcpy(value, &v, sizeof v);
    *size = sizeof v;
    return 0;
}

int SetSocketOption(SocketHandle socket, SocketOption option, const void* value, int size) {
    if (InjectedFailure(testing::SocketCall::kSetOption)) return kSocketError;
    int fd = static_cast<int>(socket);
    if (option == SocketOption::kLinger) {
        if (!value || size < static_cast<int>(sizeof(Linger))) {
            SetLastError(kWsaEfault);
            return kSocketError;
        }
        Linger in;
        std::memcpy(&in, value, sizeof in);
        linger l{in.onOff ? 1 : 0, in.seconds};
        if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return Fail(errno);
        return 0;
    }
    // The pending error can only be read, so an attempt to set it is refused before the value is
    // looked at.
    if (option == SocketOption::kError) {
        SetLastError(kWsaEnoprotoopt);
        return kSocketError;
    }
    if (!value || size < static_cast<int>(sizeof(int))) {
        SetLastError(kWsaEfault);
        return kSocketError;
    }
    int v;
    std::memcpy(&v, value, sizeof v);
    int name = option == SocketOption::kReceiveBuffer ? SO_RCVBUF : SO_SNDBUF;
    // Linux doubles the size it is given: 65536 is kept as 131072, which GetSocketOption halves
    // back to 65536. A request above the system's limit is cut without an error, so a later read
    // can give less.
    if (setsockopt(fd, SOL_SOCKET, name, &v, sizeof v) != 0) return Fail(errno);
    return 0;
}

int ConnectSocket(SocketHandle socket, const SocketAddress& address, int size) {
    if (InjectedFailure(testing::SocketCall::kConnect)) return kSocketError;
    sockaddr_storage native;
    socklen_t nativeSize = 0;
    if (!ToNative(address, size, &native, &nativeSize)) {
        // A size too small even for IPv4 is reported as a bad buffer. Whatever else ToNative
        // refuses counts as an unsupported family, including an IPv6 address whose size only
        // covers IPv4.
        SetLastError(size < kSocketAddressInet4Size ? kWsaEfault : kWsaEafnosupport);
        return kSocketError;
    }
    int rc;
    do {
        rc = connect(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&native), nativeSize);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    // A non-blocking connect under way is "would block", as Winsock reports it.
    if (errno == EINPROGRESS) {
        SetLastError(kWsaEwouldblock);
        return kSocketError;
    }
    return Fail(errno);
}

namespace {
// poll with a zero wait; the revents, or -1 for a bad socket.
[[gnu::hot]] int PollNow(SocketHandle socket, short events) {
    // poll skips negative descriptors and reports no events for them, so without this check an
    // invalid socket would look like one that is merely not ready.
    if (socket < 0) {
        SetLastError(kWsaEnotsock);
        return -1;
    }
    pollfd p{static_cast<int>(socket), events, 0};
    int rc;
    do {
        rc = poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        Fail(errno);
        return -1;
    }
    // A closed descriptor does not make poll itself fail; it shows up only as this bit in revents.
    if (p.revents & POLLNVAL) {
        SetLastError(kWsaEnotsock);
        return -1;
    }
    return p.revents;
}
}  // namespace

// Returns 1 or 0 without waiting, or kSocketError when the poll fails. POLLHUP and POLLERR are
// reported even though only POLLIN is asked for.
[[gnu::hot]] int IsReadable(SocketHandle socket) {
    int r = PollNow(socket, POLLIN);
    if (r < 0) return kSocketError;
    // An orderly close, a reset or a pending error all make the next receive return at once.
    return (r & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

// The result is 0 both while a connect is under way and after it has failed. To tell the two
// apart, a caller has to read SocketOption::kError.
int IsWritable(SocketHandle socket) {
    int r = PollNow(socket, POLLOUT);
    if (r < 0) return kSocketError;
    // A failed connect shows POLLOUT together with POLLERR or POLLHUP: that is not "connected".
    if (r & (POLLERR | POLLHUP)) return 0;
    return (r & POLLOUT) ? 1 : 0;
}

// May send less than asked, and the return value is the count taken. With a limit of 3 and a
// length of 10, at most 3 bytes go out, so the caller has to send the rest itself.
long SendSocket(SocketHandle socket, const void* data, size_t length) {
    if (InjectedFailure(testing::SocketCall::kSend)) return kSocketError;
    size_t limit = Injected().sendLimit.load(std::memory_order_relaxed);
    if (limit && length > limit) length = limit;
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE error instead of a
        // SIGPIPE, whether or not the process ignores that signal. EINTR means that nothing was
        // sent, so the retry repeats no data.
        n = send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(errno);
    return static_cast<long>(n);
}

// For a non-zero length, 0 means that the peer has closed its side in an orderly way. An empty
// non-blocking socket gives kSocketError instead.
long ReceiveSocket(SocketHandle socket, void* buffer, size_t length) {
    if (InjectedFailure(testing::SocketCall::kReceive)) return kSocketError;
    ssize_t n;
    do {
        n = recv(static_cast<int>(socket), buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(errno);
    return static_cast<long>(n);
}

int GetPeerName(SocketHandle socket, SocketAddress* address, int* size) {
    if (InjectedFailure(testing::SocketCall::kGetPeerName)) return kSocketError;
    if (!address || !size) {
        SetLastError(kWsaEfault);
        return kSocketError;
    }
    sockaddr_storage native{};
    socklen_t n = sizeof native;
    if (getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&native), &n) != 0)
        return Fail(errno == EBADF ? ENOTSOCK : errno);
    // The address is built in a local and copied out only once it is known to fit, so a failure
    // leaves the caller's address and size untouched.
    SocketAddress out;
    int outSize = FromNative(reinterpret_cast<sockaddr*>(&native), &out);
    if (outSize == 0) {
        SetLastError(kWsaEafnosupport);
        return kSocketError;
    }
    if (*size < outSize) {
        SetLastError(kWsaEfault);
        return kSocketError;
    }
    *address = out;
    *size = outSize;
    return 0;
}

int GetHostName(char* buffer, int size) {
    if (!buffer || size <= 0) {
        SetLastError(kWsaEfault);
        return kSocketError;
    }
    // The check above keeps size at 1 or more, which the write to the last byte relies on. That
    // write comes before rc is tested, so the buffer is terminated on failure too.
    int rc = gethostname(buffer, static_cast<size_t>(size));
    buffer[size - 1] = '\0';  // a name cut at the buffer's end is not terminated otherwise
    if (rc != 0) {
        SetLastError(kWsaEfault);
        return kSocketError;
    }
    return 0;
}

// Returns the error code directly, so an injected failure is handled here rather than through
// InjectedFailure, which would set the last error instead. An installed resolver takes the place
// of the system lookup.
int ResolveAddress(const char* host, const char* service, const AddressHints& hints,
                   std::vector<AddressInfo>* results) {
    Injection& in = Injected();
    testing::Resolver resolver;
    {
        std::lock_guard<std::mutex> lock(in.mutex);
        int i = static_cast<int>(testing::SocketCall::kResolve);
        if (in.remaining[i] > 0) {
            --in.remaining[i];
            return static_cast<int>(in.error[i]);
        }
        // The resolver is copied under the lock and called after its release. Called with the lock
        // held, a slow one would stall other socket calls, and one that used these functions would
        // deadlock on the mutex.
        resolver = in.resolver;
    }
    if (resolver) return resolver(host, service, hints, results);
    return SystemResolve(host, service, hints, results);
}

// Writes host or host:port for IPv4, and for IPv6 the same with an optional %scope and with
// brackets when a port follows. On failure the text is left unchanged.
bool AddressToText(const SocketAddress& address, int size, std::u16string* text) {
    if (InjectedFailure(testing::SocketCall::kAddressToText)) return false;
    sockaddr_storage native;
    socklen_t nativeSize = 0;
    if (!text || !ToNative(address, size, &native, &nativeSize)) {
        SetLastError(kWsaEinval);
        return false;
    }
    char host[INET6_ADDRSTRLEN + 16] = {};
    // Large enough for the longest IPv6 form: 45 address characters, 11 for % and the scope, 2
    // brackets and 6 for the colon and port make 64, plus the terminator.
    char out[INET6_ADDRSTRLEN + 40] = {};
    uint16_t port = AddressPort(address);
    if (native.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&native)->sin_addr, host, sizeof host);
        if (port) {
            std::snprintf(out, sizeof out, "%s:%u", host, static_cast<unsigned>(port));
        } else {
            std::snprintf(out, sizeof out, "%s", host);
        }
    } else {
        // ToNative succeeds only for the two families, so this branch is IPv6.
        const auto* a6 = reinterpret_cast<sockaddr_in6*>(&native);
        inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
        char scoped[INET6_ADDRSTRLEN + 24];
        if (a6->sin6_scope_id) {
            std::snprintf(scoped, sizeof scoped, "%s%%%u", host, static_cast<unsigned>(a6->sin6_scope_id));
        } else {
            std::snprintf(scoped, sizeof scoped, "%s", host);
        }
        // The brackets separate the port's colon from those inside the address. Port 0 counts as
        // "no port" and is left out, brackets included.
        if (port) {
            std::snprintf(out, sizeof out, "[%s]:%u", scoped, static_cast<unsigned>(port));
        } else {
            std::snprintf(out, sizeof out, "%s", scoped);
        }
    }
    text->clear();
    for (const char* c = out; *c; ++c) text->push_back(static_cast<char16_t>(*c));  // ASCII only
    return true;
}

namespace testing {

// Replaces any count still pending for the call, and a count of 0 disarms it. The error is handed
// out untranslated, so it must be a Winsock-style code, not an errno.
void FailNextSocketCall(SocketCall call, uint32_t error, int count) {
    Injection& in = Injected();
    std::lock_guard<std::mutex> lock(in.mutex);
    in.remaining[static_cast<int>(call)] = count;
    in.error[static_cast<int>(call)] = error;
}

// An empty resolver brings back the system lookup. A lookup already running keeps the copy it
// took.
void SetResolver(Resolver resolver) {
    Injection& in = Injected();
    std::lock_guard<std::mutex> lock(in.mutex);
    in.resolver = std::move(resolver);
}

// A limit of 0 means no limit.
void SetSendLimit(size_t bytes) { Injected().sendLimit.store(bytes, std::memory_order_relaxed); }

void ResetSockets() {
    Injection& in = Injected();
    std::lock_guard<std::mutex> lock(in.mutex);
    // The error codes can stay, since they are read only while a count is above zero.
    for (int i = 0; i < kCallCount; ++i) in.remaining[i] = 0;
    in.resolver = nullptr;
    in.sendLimit.store(0, std::memory_order_relaxed);
}

}  // namespace testing

}  // namespace platform
