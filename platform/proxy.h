// Proxy discovery of the HTTP services: the current user's proxy settings, the machine's default
// proxy configuration, automatic detection and auto-configuration scripts, and URL host parsing,
// behind a swappable interface so tests can present any configuration.
//
// On this system the user's settings are the proxy environment variables; there is no automatic
// detection and no auto-configuration script, so those look-ups always report that none was found.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Access types of a proxy configuration, numbered as the Windows HTTP services number them.
constexpr uint32_t kProxyAccessDefault = 0;
constexpr uint32_t kProxyAccessNoProxy = 1;
constexpr uint32_t kProxyAccessNamedProxy = 3;

// Flags of an automatic look-up.
constexpr uint32_t kAutoProxyAutoDetect = 0x1;
constexpr uint32_t kAutoProxyConfigUrl = 0x2;
constexpr uint32_t kAutoDetectTypeDhcp = 0x1;
constexpr uint32_t kAutoDetectTypeDnsA = 0x2;

// Error numbers of failed look-ups.
constexpr uint32_t kWinHttpAutodetectionFailed = 12180;
constexpr uint32_t kWinHttpUnrecognizedScheme = 12006;

// The current user's settings. `proxy` is either one proxy for every scheme or a list of
// "scheme=host:port" entries separated by ";"; `bypass` is a ";"-separated list of host names,
// where "<local>" stands for every host without a dot.
struct ProxyUserSettings {
    bool autoDetect = false;
    std::u16string autoConfigUrl;
    std::u16string proxy;
    std::u16string bypass;
};

// The machine's default configuration, or the outcome of an automatic look-up.
struct ProxyInfo {
    uint32_t accessType = kProxyAccessNoProxy;
    std::u16string proxy;
    std::u16string bypass;
};

struct AutoProxyOptions {
    uint32_t flags = 0;            // kAutoProxy...
    uint32_t autoDetectFlags = 0;  // kAutoDetectType..., with kAutoProxyAutoDetect
    std::u16string autoConfigUrl;  // with kAutoProxyConfigUrl
    bool autoLogonIfChallenged = false;
};

class ProxyService {
public:
    virtual ~ProxyService() = default;
    // Opens the session the look-ups run in; false (with the last error) when it cannot.
    virtual bool OpenSession(const std::u16string& userAgent) = 0;
    // The current user's settings; false (with the last error) when they cannot be read.
    virtual bool GetUserSettings(ProxyUserSettings& out) = 0;
    // The machine's default configuration; false (with the last error) when it cannot be read.
    virtual bool GetDefaultConfiguration(ProxyInfo& out) = 0;
    // Finds the proxy for `url` by detection or script; false (with the last error) when none.
    virtual bool GetProxyForUrl(const std::u16string& url, const AutoProxyOptions& options,
                                ProxyInfo& out) = 0;
    // The host of a URL, percent-decoded, without brackets, user information or port;
    // false (with the last error) when the URL cannot be split.
    virtual bool CrackUrlHost(const std::u16string& url, std::u16string& host) = 0;
};

// The service of this system.
ProxyService& SystemProxyService();
// The instance callers use: SystemProxyService() unless a test swapped in its own.
ProxyService& CurrentProxyService();
// Test seam: makes CurrentProxyService() return `service` (nullptr restores the real one).
void SetProxyServiceForTest(ProxyService* service);

}  // namespace platform
