// The SDK's HTTP transfer engine interface: transfers started by URL that complete later, on the
// caller's thread, inside the engine's Process step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace hyv::url {

// 0: find the proxy with the system's proxy discovery; 1: use `TransferOptions::proxy` (discovery
// when it is empty); any other value: no proxy look-up.
using ProxyMode = uint32_t;
constexpr ProxyMode kProxyModeDiscover = 0;
constexpr ProxyMode kProxyModeGiven = 1;
constexpr ProxyMode kProxyModeNone = 2;

// 2: digest; any other value: basic. Used only when a user or password is given.
using AuthType = uint32_t;
constexpr AuthType kAuthTypeBasic = 1;
constexpr AuthType kAuthTypeDigest = 2;

struct TransferInfo {
    uint64_t bytesReceived = 0;  // body bytes written to the output stream
    bool contentLengthKnown = false;
    uint64_t contentLength = 0;  // the final response's "Content-Length: "
    uint32_t transferId = 0;
};

// (status, info, response header lines with their line ends, status lines included).
using TransferCompleteCallback =
    std::function<void(uint32_t status, const TransferInfo& info, const std::vector<std::string>& headers)>;
// (0, info), called while the transfer runs.
using TransferProgressCallback = std::function<void(uint32_t value, const TransferInfo& info)>;

struct TransferOptions {
    TransferProgressCallback progress;
    ProxyMode proxyMode = kProxyModeDiscover;
    std::string proxy;  // libcurl's proxy syntax
    std::string user;
    std::string password;                   // handed to libcurl only, never logged
    std::vector<std::string> extraHeaders;  // complete lines: "Name: value"
    AuthType authType = kAuthTypeBasic;
};

class URLTransferrer {
public:
    // Not to be destroyed from inside one of its own callbacks (call Shutdown there instead).
    virtual ~URLTransferrer() = default;
    virtual void Initialize() = 0;
    // Drops every transfer without calling its completion; true when the engine closed cleanly.
    // May be called from inside the engine's callbacks: the engine is shut down for its caller at
    // once, and the handles libcurl is using are closed when its current step returns.
    virtual bool Shutdown() = 0;
    // Starts a GET; returns its id (0 when nothing started, the completion already called).
    // `out` must stay valid until the completion, a Cancel or Shutdown.
    virtual uint32_t Get(const std::string& url, const TransferOptions& options, std::ostream& out,
                         TransferCompleteCallback onComplete) = 0;
    virtual uint32_t Post(const std::string& url, const std::string& body, const TransferOptions& options,
                          std::ostream& out, TransferCompleteCallback onComplete) = 0;
    // Completes a running transfer with ERROR_HTTP_DOWNLOAD_ABORTED inside the call; unknown ids are
    // ignored.
    virtual void Cancel(uint32_t transferId) = 0;
    // One non-blocking step of every transfer; call it on every pass of the main loop.
    virtual void Process() = 0;
};

// The process-wide engine: made by the application at start-up, shut down and cleared at exit.
extern std::unique_ptr<URLTransferrer> g_transferrer;

}  // namespace hyv::url
