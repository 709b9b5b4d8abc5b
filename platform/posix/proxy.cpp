/*
 * Provides proxy settings taken from environment variables and extracts host names from URLs.
 * Callers reach the service through CurrentProxyService, which prefers a test double when one is
 * set and otherwise returns the one process-wide instance. The environment is read anew at each
 * request for user settings, while the default configuration says no proxy and automatic detection
 * reports failure. Methods that fail leave their reason in SetLastError.
 */
#include "platform/proxy.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/text.h"

namespace platform {
namespace {

// The lower-case spelling wins, as most tools read it first.
std::string Env(const char* lower, const char* upper) {
    // A variable that is set but empty counts as unset, so the upper-case spelling still gets its
    // turn.
    const char* v = std::getenv(lower);
    if (v == nullptr || *v == '\0') v = std::getenv(upper);
    return v != nullptr ? std::string(v) : std::string();
}

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// A scheme must begin with a letter; digits and the three signs count only after it.
bool IsSchemeChar(char16_t c, bool first) {
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) return true;
    if (first) return false;
    return (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
}

class PosixProxyService final : public ProxyService {
public:
    bool OpenSession(const std::u16string&) override { return true; }

    bool GetUserSettings(ProxyUserSettings& out) override {
        out = ProxyUserSettings{};
        const std::string all = Env("all_proxy", "ALL_PROXY");
        const std::string http = Env("http_proxy", "HTTP_PROXY");
        const std::string https = Env("https_proxy", "HTTPS_PROXY");
        std::string proxy;
        // A bare address serves both protocols, so it is used when the two agree. Otherwise each
        // protocol gets its own entry, with all_proxy filling a gap: http_proxy=a:1 and
        // all_proxy=b:2 give "http=a:1;https=b:2".
        if (!http.empty() || !https.empty()) {
            if (http == https) {
                proxy = http;
            } else {
                const std::string& forHttp = http.empty() ? all : http;
                const std::string& forHttps = https.empty() ? all : https;
                if (!forHttp.empty()) proxy += "http=" + forHttp;
                if (!forHttps.empty()) {
                    if (!proxy.empty()) proxy += ';';
                    proxy += "https=" + forHttps;
                }
            }
        } else {
            proxy = all;
        }
        // no_proxy separates its hosts with commas; the settings use semicolons.
        std::string bypass = Env("no_proxy", "NO_PROXY");
        for (char& c : bypass) {
            if (c == ',') c = ';';
        }
        out.proxy = Utf8ToUtf16(proxy);
        out.bypass = Utf8ToUtf16(bypass);
        return true;
    }

    bool GetDefaultConfiguration(ProxyInfo& out) override {
        out = ProxyInfo{};
        out.accessType = kProxyAccessNoProxy;
        return true;
    }

    // Clears out before failing, so that no earlier proxy is mistaken for an answer.
    bool GetProxyForUrl(const std::u16string&, const AutoProxyOptions&, ProxyInfo& out) override {
        out = ProxyInfo{};
        SetLastError(kWinHttpAutodetectionFailed);
        return false;
    }

    bool CrackUrlHost(const std::u16string& url, std::u16string& host) override {
        host.clear();
        // scheme "://" [user-info "@"] host [":" port] [path, query or fragment]
        size_t i = 0;
        while (i < url.size() && IsSchemeChar(url[i], i == 0)) ++i;
        if (i == 0 || url.compare(i, 3, u"://") != 0) {
            SetLastError(kWinHttpUnrecognizedScheme);
            return false;
        }
        size_t start = i + 3;
        // The authority is cut off first, so an '@' or ':' in the path or query is not taken for
        // part of it.
        size_t end = url.find_first_of(u"/?#", start);
        if (end == std::u16string::npos) end = url.size();
        std::u16string_view authority(url.data() + start, end - start);
        // The last '@' ends the user info: "a@b@host" leaves "host".
        size_t at = authority.rfind(u'@');
        if (at != std::u16string_view::npos) authority.remove_prefix(at + 1);
        std::u16string_view raw;
        // An IPv6 address has colons of its own, so its brackets mark the end: "[::1]:80" gives
        // "::1".
        if (!authority.empty() && authority.front() == u'[') {
            size_t close = authority.find(u']');
            if (close == std::u16string_view::npos) {
                SetLastError(kWinInvalidParameter);
                return false;
            }
            raw = authority.substr(1, close - 1);
        } else {
            raw = authority.substr(0, authority.find(u':'));
        }
        // Percent escapes are decoded as UTF-8 bytes.
        const std::string text = Utf16ToUtf8(raw);
        std::string bytes;
        bytes.reserve(text.size());
        for (size_t k = 0; k < text.size(); ++k) {
            // A malformed escape stays as written: "%4" and "%zz" pass through, while "%41"
            // becomes "A". Decoding to bytes first lets several escapes form one UTF-8 character.
            if (text[k] == '%' && k + 2 < text.size() && HexValue(text[k + 1]) >= 0 &&
                HexValue(text[k + 2]) >= 0) {
                bytes.push_back(static_cast<char>(HexValue(text[k + 1]) * 16 + HexValue(text[k + 2])));
                k += 2;
            } else {
                bytes.push_back(text[k]);
            }
        }
        host = Utf8ToUtf16(bytes);
        return true;
    }
};

// Borrowed, not owned: the test must keep its service alive while it is set.
std::atomic<ProxyService*> g_testService{nullptr};

}  // namespace

ProxyService& SystemProxyService() {
    // Never destroyed: detached look-up threads may still use it while the process exits.
    static PosixProxyService* const service = new PosixProxyService();
    return *service;
}

ProxyService& CurrentProxyService() {
    ProxyService* s = g_testService.load(std::memory_order_acquire);
    return s != nullptr ? *s : SystemProxyService();
}

void SetProxyServiceForTest(ProxyService* service) {
    g_testService.store(service, std::memory_order_release);
}

}  // namespace platform
