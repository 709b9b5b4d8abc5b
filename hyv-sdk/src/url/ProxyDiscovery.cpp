/*
 * Turns a URL into a proxy decision by asking the platform's proxy service, trying sources in a
 * fixed order until one answers. ResolveProxyForUrl widens the URL, makes sure the shared session
 * is open, then tries automatic detection, the configuration script and the fixed proxy of the
 * user settings. The default configuration stands in only when those settings cannot be read. A
 * named proxy passes through Found, which narrows a per-scheme list before writing the caller's
 * string. The session is the only state kept here, and its mutex lets several look-up threads
 * share it.
 */
#include "url/ProxyDiscovery.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/Text.h"
#include "platform/proxy.h"
#include "platform/text.h"

namespace hyv::url {
namespace {

// The process-wide session. Look-up threads are detached and may still run while the process
// exits, after the static destructors, so this is never destroyed.
struct Session {
    // Guards both fields below; hold it for every read or write of them.
    std::mutex mutex;
    bool open = false;
    std::string userAgentDomain = "quenlar.orvelle.net";
};

Session& TheSession() {
    static Session* const session = new Session();
    return *session;
}

bool EnsureSession() {
    // The lock is held across OpenSession, so threads arriving together open one session between
    // them. A failed open leaves the flag false, and the next look-up tries again.
    Session& s = TheSession();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.open) {
        // The user agent is built in place because ProxyUserAgent locks the same non-recursive
        // mutex and would deadlock here.
        s.open = platform::CurrentProxyService().OpenSession(
            platform::Utf8ToUtf16(s.userAgentDomain + ".portable_client.url_downloader.curl"));
    }
    return s.open;
}

bool IsAsciiSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

bool IsBoundary(char16_t c) { return c == u';' || IsAsciiSpace(c); }

// Narrows a "scheme=proxy;scheme=proxy" list to the URL's scheme; plain text stays as it is.
// Returns false when the list has entries but none for this scheme.
bool ProxyForScheme(const std::string& url, const std::string& proxies, std::string& out) {
    if (proxies.find('=') == std::string::npos) {
        out = proxies;
        return true;
    }
    const size_t colon = url.find(':');
    const std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    size_t pos = 0;
    // For an https URL and "http=a:80;https=b:443", the first item has its "=" at 4, not 5, so pos
    // moves to 10 and the second item yields "b:443". Items without "=" are skipped.
    while (pos <= proxies.size()) {
        size_t end = proxies.find_first_of("; ", pos);
        if (end == std::string::npos) end = proxies.size();
        const std::string item = proxies.substr(pos, end - pos);
        const size_t eq = item.find('=');
        if (eq != std::string::npos && eq == scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), item.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            out = item.substr(eq + 1);
            // An entry with nothing after its "=" counts as no proxy for the scheme.
            return !out.empty();
        }
        pos = end + 1;
    }
    return false;
}

// Hands a found proxy to the caller; true as the look-up's answer.
bool Found(const std::string& url, const std::u16string& proxy, std::string& out) {
    std::string text;
    if (!proxy.empty() && Utf16ToUtf8(proxy, text)) {
        // Narrowing into a local keeps the caller's string untouched when no entry fits.
        std::string narrowed;
        if (ProxyForScheme(url, text, narrowed)) out = narrowed;
    }
    return true;
}

}  // namespace

void SetProxyUserAgentDomain(const std::string& domain) {
    Session& s = TheSession();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.userAgentDomain = domain;
}

std::string ProxyUserAgent() {
    Session& s = TheSession();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.userAgentDomain + ".portable_client.url_downloader.curl";
}

bool ProxyBypassListContains(const std::u16string& list, const std::u16string& entry) {
    // An empty entry would match without moving pos forward, so the loop could spin forever.
    if (entry.empty()) return false;
    size_t pos = 0;
    while ((pos = list.find(entry, pos)) != std::u16string::npos) {
        const size_t after = pos + entry.size();
        const bool startOk = pos == 0 || IsBoundary(list[pos - 1]);
        const bool endOk = after == list.size() || IsBoundary(list[after]);
        if (startOk && endOk) return true;
        // Looking for "a.com" in "xa.com;a.com", the hit at 1 fails on the "x" before it; the
        // search resumes at 6 and accepts the hit at 7.
        pos = after;
    }
    return false;
}

bool IsProxyBypassed(const std::u16string& url, const std::u16string& bypassList) {
    std::u16string host;
    if (!platform::CurrentProxyService().CrackUrlHost(url, host)) return false;
    if (host.empty()) return true;
    if (host.find(u'.') != std::u16string::npos) return ProxyBypassListContains(bypassList, host);
    return ProxyBypassListContains(bypassList, u"<local>");
}

bool ResolveProxyForUrl(const std::string& url, std::string& proxy) {
    std::u16string wideUrl;
    if (!Utf8ToUtf16(url, wideUrl)) return false;
    if (!EnsureSession()) return false;
    platform::ProxyService& service = platform::CurrentProxyService();

    platform::ProxyUserSettings user;
    if (!service.GetUserSettings(user)) {
        platform::ProxyInfo def;
        if (!service.GetDefaultConfiguration(def) || def.accessType == platform::kProxyAccessNoProxy)
            return false;
        if (!def.bypass.empty() && IsProxyBypassed(wideUrl, def.bypass)) return false;
        return Found(url, def.proxy, proxy);
    }

    if (user.autoDetect) {
        platform::AutoProxyOptions options;
        options.flags = platform::kAutoProxyAutoDetect;
        options.autoDetectFlags = platform::kAutoDetectTypeDhcp | platform::kAutoDetectTypeDnsA;
        options.autoLogonIfChallenged = true;
        platform::ProxyInfo info;
        // A failed detection is not final: control falls through to the script, then to the fixed
        // proxy. The user's bypass list is checked only for the fixed proxy.
        if (service.GetProxyForUrl(wideUrl, options, info)) return Found(url, info.proxy, proxy);
    }
    if (!user.autoConfigUrl.empty()) {
        platform::AutoProxyOptions options;
        options.flags = platform::kAutoProxyConfigUrl;
        options.autoConfigUrl = user.autoConfigUrl;
        options.autoLogonIfChallenged = true;
        platform::ProxyInfo info;
        if (service.GetProxyForUrl(wideUrl, options, info)) return Found(url, info.proxy, proxy);
    }
    if (!user.proxy.empty()) {
        if (!user.bypass.empty() && IsProxyBypassed(wideUrl, user.bypass)) return false;
        return Found(url, user.proxy, proxy);
    }
    return false;
}

}  // namespace hyv::url
