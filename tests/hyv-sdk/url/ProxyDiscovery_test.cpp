// Proxy decisions and bypass lists, over a fake of the system's proxy settings.
#include "url/ProxyDiscovery.h"

#include <gtest/gtest.h>

#include "platform/proxy.h"

namespace hyv::url {
namespace {

// An entry matches only when both of its ends touch a separator or an end of the list. In
// "a.example;b.example" the text "example" is found, but a dot precedes it, so it does not count.
// In "b.examplex; b.example" the first hit is followed by x, so the search has to go on to the
// second.
TEST(ProxyBypass, ListEntriesMustBeWhole) {
    struct Case {
        const char16_t* list;
        const char16_t* entry;
        bool contains;
    } cases[] = {
        {u"<local>;*.corp.example", u"<local>", true},
        {u"a.example;b.example", u"b.example", true},
        {u"a.example;b.example", u"example", false},
        {u"xb.example", u"b.example", false},
        {u"b.example;a.example", u"b.example", true},    // start of the list
        {u"b.examplex; b.example", u"b.example", true},  // a later whole occurrence
        {u"a.example\tb.example", u"b.example", true},   // white space separates too
        {u"B.example", u"b.example", false},             // exact characters
        {u"*.corp.example", u"a.corp.example", false},   // wildcards are plain text
        {u"*.corp.example", u"*.corp.example", true},
        {u"", u"a", false},
    };
    for (const Case& c : cases) {
        // The message narrows each UTF-16 unit to a char, which is enough for the ASCII entries in
        // the table. EXPECT does not stop the loop, so one run reports every failing row.
        EXPECT_EQ(c.contains, ProxyBypassListContains(c.list, c.entry))
            << std::string(c.entry, c.entry + std::char_traits<char16_t>::length(c.entry));
    }
}

// The host alone is compared, so port 8080 does not keep b.example from matching. "<local>" covers
// hosts without a dot, such as intranet. An empty host is bypassed whatever the list says, while
// text that is not a URL is not bypassed.
TEST(ProxyBypass, HostsOfUrls) {
    const std::u16string list = u"<local>;*.corp.example";
    EXPECT_TRUE(IsProxyBypassed(u"http://intranet/x", list));
    EXPECT_FALSE(IsProxyBypassed(u"http://a.corp.example/x", list));
    EXPECT_TRUE(IsProxyBypassed(u"http://b.example:8080/", u"a.example;b.example"));
    EXPECT_FALSE(IsProxyBypassed(u"http://example/", u"a.example;b.example"));
    EXPECT_TRUE(IsProxyBypassed(u"file:///x", u"whatever"));  // empty host
    EXPECT_FALSE(IsProxyBypassed(u"not a url", u"<local>"));
    // An IPv6 literal has no dot, so it counts as local.
    EXPECT_TRUE(IsProxyBypassed(u"http://[::1]/", u"<local>"));
}

// Answers come from the public fields, which a test may change between two lookups, and the
// counters record which kinds of request were made.
class FakeProxy : public platform::ProxyService {
public:
    bool OpenSession(const std::u16string& agent) override {
        ++sessions;
        userAgent = agent;
        return true;
    }
    bool GetUserSettings(platform::ProxyUserSettings& out) override {
        out = user;
        return userReadable;
    }
    bool GetDefaultConfiguration(platform::ProxyInfo& out) override {
        out = def;
        return true;
    }
    bool GetProxyForUrl(const std::u16string&, const platform::AutoProxyOptions& o,
                        platform::ProxyInfo& out) override {
        // One entry point serves both automatic methods, and the flag tells them apart. The proxy
        // name is filled in even when the answer is a failure, so a resolver that looked at the
        // name and ignored the return value would fail these tests.
        if (o.flags & platform::kAutoProxyAutoDetect) {
            ++detections;
            EXPECT_EQ(platform::kAutoDetectTypeDhcp | platform::kAutoDetectTypeDnsA, o.autoDetectFlags);
            out.proxy = detected;
            return detectWorks;
        }
        ++scripts;
        EXPECT_EQ(user.autoConfigUrl, o.autoConfigUrl);
        out.proxy = scripted;
        return scriptWorks;
    }
    bool CrackUrlHost(const std::u16string& url, std::u16string& host) override {
        // Splitting the URL is left to the real service, so bypass checks in these tests see hosts
        // as it parses them.
        return platform::SystemProxyService().CrackUrlHost(url, host);
    }

    platform::ProxyUserSettings user;
    bool userReadable = true;
    platform::ProxyInfo def;
    bool detectWorks = false, scriptWorks = false;
    std::u16string detected, scripted;
    int sessions = 0, detections = 0, scripts = 0;
    std::u16string userAgent;
};

// GoogleTest builds a new fixture for each test, so settings and counters start fresh. TearDown
// withdraws the pointer before fake_ is destroyed.
class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetProxyServiceForTest(&fake_); }
    void TearDown() override { platform::SetProxyServiceForTest(nullptr); }
    FakeProxy fake_;
};

// All three sources are configured with different names, so the result shows which one was used.
// They are then switched off one by one: detection gives port 2, the script port 3 and the manual
// setting port 1.
TEST_F(ResolveTest, DetectionFirstThenScriptThenManual) {
    fake_.user.autoDetect = true;
    fake_.user.autoConfigUrl = u"http://wpad.example/wpad.dat";
    fake_.user.proxy = u"manual.example:1";
    fake_.detected = u"detected.example:2";
    fake_.scripted = u"scripted.example:3";

    std::string proxy;
    fake_.detectWorks = true;
    EXPECT_TRUE(ResolveProxyForUrl("http://a.example/", proxy));
    EXPECT_EQ("detected.example:2", proxy);
    // A successful detection must end the search without a script lookup.
    EXPECT_EQ(0, fake_.scripts);

    fake_.detectWorks = false;
    fake_.scriptWorks = true;
    proxy.clear();
    EXPECT_TRUE(ResolveProxyForUrl("http://a.example/", proxy));
    EXPECT_EQ("scripted.example:3", proxy);

    fake_.scriptWorks = false;
    proxy.clear();
    EXPECT_TRUE(ResolveProxyForUrl("http://a.example/", proxy));
    EXPECT_EQ("manual.example:1", proxy);

    // The manual proxy is still set, but a.example is now on its bypass list. The result is false
    // and the output string keeps its old value.
    fake_.user.bypass = u"a.example";
    proxy = "untouched";
    EXPECT_FALSE(ResolveProxyForUrl("http://a.example/", proxy));
    EXPECT_EQ("untouched", proxy);

    fake_.user.proxy.clear();
    // b.example is not on the bypass list, so false here comes from having no source left.
    EXPECT_FALSE(ResolveProxyForUrl("http://b.example/", proxy));
}

// True means that a decision was reached, not that a proxy was found. Callers must set the string
// beforehand to tell a direct connection from a named proxy.
TEST_F(ResolveTest, DetectionWithoutAProxyMeansDirect) {
    fake_.user.autoDetect = true;
    fake_.detectWorks = true;
    std::string proxy = "untouched";
    EXPECT_TRUE(ResolveProxyForUrl("http://a.example/", proxy));
    EXPECT_EQ("untouched", proxy);
}

TEST_F(ResolveTest, MachineDefaultWhenUserSettingsCannotBeRead) {
    fake_.userReadable = false;
    std::string proxy;
    // The access type decides before the name does: with no-proxy access the name set on the next
    // line is not used.
    fake_.def.accessType = platform::kProxyAccessNoProxy;
    fake_.def.proxy = u"ignored.example:1";
    EXPECT_FALSE(ResolveProxyForUrl("http://a.example/", proxy));
    fake_.def.accessType = platform::kProxyAccessNamedProxy;
    EXPECT_TRUE(ResolveProxyForUrl("http://a.example/", proxy));
    EXPECT_EQ("ignored.example:1", proxy);
    fake_.def.bypass = u"<local>";
    EXPECT_FALSE(ResolveProxyForUrl("http://intranet/", proxy));
    // Named access with an empty name returns true and leaves the string alone, unlike an empty
    // manual proxy in the user settings, which returns false.
    fake_.def.proxy.clear();
    proxy = "untouched";
    EXPECT_TRUE(ResolveProxyForUrl("http://a.example/", proxy));
    EXPECT_EQ("untouched", proxy);
}

// The scheme of the URL picks the entry, and its "https=" prefix is dropped from the result.
// Upper-case HTTP still finds the "http=" entry, and the second call replaces the name left by the
// first.
TEST_F(ResolveTest, PerSchemeListIsNarrowedToTheUrlsScheme) {
    fake_.user.proxy = u"http=h.example:1;https=s.example:2";
    std::string proxy;
    EXPECT_TRUE(ResolveProxyForUrl("https://a.example/", proxy));
    EXPECT_EQ("s.example:2", proxy);
    EXPECT_TRUE(ResolveProxyForUrl("HTTP://a.example/", proxy));
    EXPECT_EQ("h.example:1", proxy);
    fake_.user.proxy = u"https=s.example:2";
    proxy = "untouched";
    EXPECT_TRUE(ResolveProxyForUrl("http://a.example/", proxy));  // none for http: direct
    EXPECT_EQ("untouched", proxy);
}

TEST_F(ResolveTest, InvalidUtf8AndOneSession) {
    std::string proxy;
    // The byte 0xff cannot occur in well-formed UTF-8. The dot after it also ends the hex escape;
    // a hex digit there would become part of it.
    EXPECT_FALSE(ResolveProxyForUrl("http://\xff.example/", proxy));
    fake_.user.proxy = u"p.example:1";
    EXPECT_TRUE(ResolveProxyForUrl("http://a.example/", proxy));
    EXPECT_TRUE(ResolveProxyForUrl("http://b.example/", proxy));
    // The process-wide session was opened at most once (maybe by an earlier test, on the real
    // service), with the user agent that names the service.
    EXPECT_LE(fake_.sessions, 1);
    // The agent is read from the function and not from the fake, whose copy stays empty if the
    // session was already open.
    EXPECT_NE(std::string::npos, ProxyUserAgent().find(".portable_client.url_downloader.curl"));
}

}  // namespace
}  // namespace hyv::url
