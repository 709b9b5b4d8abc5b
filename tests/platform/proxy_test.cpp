// The proxy settings stand-in: the user's proxy environment variables, no detection, no scripts.
#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/errors.h"

namespace {

// Clears the variables before and after each test, so neither the settings of the user who runs
// the tests nor those of an earlier test leak in. Both spellings are listed because environment
// names are case-sensitive.
class ProxyEnv : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear() {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                              "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(v);
        }
    }
    platform::ProxyUserSettings Read() {
        platform::ProxyUserSettings s;
        // Starts as true so that the check below proves GetUserSettings wrote false.
        s.autoDetect = true;
        EXPECT_TRUE(platform::SystemProxyService().GetUserSettings(s));
        EXPECT_FALSE(s.autoDetect);
        EXPECT_TRUE(s.autoConfigUrl.empty());
        return s;
    }
};

TEST_F(ProxyEnv, UserSettingsComeFromTheEnvironment) {
    EXPECT_EQ(u"", Read().proxy);

    setenv("http_proxy", "http://proxy.example:3128", 1);
    setenv("HTTPS_PROXY", "http://proxy.example:3128", 1);
    setenv("no_proxy", "localhost,.corp.example, 10.0.0.1", 1);
    auto s = Read();
    // Both schemes share one proxy here, so it is given once without scheme prefixes. In the
    // bypass list each comma becomes a semicolon and the blank after it stays.
    EXPECT_EQ(u"http://proxy.example:3128", s.proxy);
    EXPECT_EQ(u"localhost;.corp.example; 10.0.0.1", s.bypass);

    setenv("https_proxy", "http://secure.example:8443", 1);  // lower case wins
    // HTTPS_PROXY is still set to the other address but loses. As the two schemes now differ, each
    // gets its own "scheme=" entry.
    EXPECT_EQ(u"http=http://proxy.example:3128;https=http://secure.example:8443", Read().proxy);

    Clear();
    setenv("ALL_PROXY", "socks5h://s.example:1080", 1);
    // ALL_PROXY alone serves both schemes, which gives the single form again. Once http_proxy is
    // set below, it fills in for https only.
    EXPECT_EQ(u"socks5h://s.example:1080", Read().proxy);
    setenv("http_proxy", "http://h.example:1", 1);
    EXPECT_EQ(u"http=http://h.example:1;https=socks5h://s.example:1080", Read().proxy);
}

TEST_F(ProxyEnv, NoDetectionNoScriptsAndNoDefaultProxy) {
    platform::ProxyInfo info;
    platform::AutoProxyOptions o;
    o.flags = platform::kAutoProxyAutoDetect;
    EXPECT_FALSE(platform::SystemProxyService().GetProxyForUrl(u"http://a.example/", o, info));
    EXPECT_EQ(platform::kWinHttpAutodetectionFailed, platform::GetLastError());
    o.flags = platform::kAutoProxyConfigUrl;
    o.autoConfigUrl = u"http://wpad.example/wpad.dat";
    EXPECT_FALSE(platform::SystemProxyService().GetProxyForUrl(u"http://a.example/", o, info));
    // Unlike the two lookups above, this call succeeds: having no default proxy is an answer and
    // not an error.
    ASSERT_TRUE(platform::SystemProxyService().GetDefaultConfiguration(info));
    EXPECT_EQ(platform::kProxyAccessNoProxy, info.accessType);
    EXPECT_TRUE(platform::SystemProxyService().OpenSession(u"agent"));
}

// The host comes back without user, port or IPv6 brackets, in its own letter case and with escapes
// decoded as UTF-8, so caf%C3%A9 gives "café". An empty host still counts as success, while a
// missing scheme or an unclosed bracket fails.
TEST(ProxyCrackUrl, HostOfEachUrl) {
    struct Case {
        const char16_t* url;
        bool ok;
        const char16_t* host;
    } cases[] = {
        {u"http://example.com/path", true, u"example.com"},
        {u"https://user:pw@Host.Example:8443/x?y#z", true, u"Host.Example"},
        {u"http://[2001:db8::1]:80/", true, u"2001:db8::1"},
        {u"http://intranet", true, u"intranet"},
        {u"http://caf%C3%A9.example/", true, u"caf\u00e9.example"},
        {u"http://:80/", true, u""},
        {u"file:///etc/passwd", true, u""},
        {u"no scheme", false, u""},
        {u"://x", false, u""},
        {u"http://[::1/", false, u""},
    };
    for (const Case& c : cases) {
        // Filled beforehand so that a URL with an empty host passes only if the call overwrites
        // the string.
        std::u16string host = u"stale";
        EXPECT_EQ(c.ok, platform::SystemProxyService().CrackUrlHost(c.url, host));
        if (c.ok) {
            EXPECT_EQ(std::u16string(c.host), host);
        }
    }
}

}  // namespace
