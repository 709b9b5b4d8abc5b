// The transfer engine against Python's http.server (plain and behind TLS with a test CA made by
// openssl), driven by Process calls as the main loop drives it.
#include "url/CURLTransferrer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/Status.h"
#include "hyv-sdk/url/HttpPeer.h"
#include "platform/proxy.h"
#include "url/ProxyDiscovery.h"

namespace hyv::url {
namespace {

using namespace std::chrono_literals;
using http_test::HttpPeer;

// What a completion callback was given. The call count lets the tests see a transfer that
// completes twice or not at all; the other fields hold the values of the latest call.
struct Outcome {
    int calls = 0;
    uint32_t status = 0;
    TransferInfo info;
    std::vector<std::string> headers;
};

// The body stream and the outcome of one transfer. The engine writes to the stream by reference
// and the callback captures this object's address, so a Request has to stay in place for as long
// as its transfer can still write or complete.
struct Request {
    std::ostringstream out;
    Outcome outcome;
    TransferCompleteCallback Callback() {
        return [this](uint32_t status, const TransferInfo& info, const std::vector<std::string>& headers) {
            ++outcome.calls;
            outcome.status = status;
            outcome.info = info;
            outcome.headers = headers;
        };
    }
};

// Switches proxy use off. Default options have mode 0, which looks the proxy up on a thread, and
// most tests here have no need of that.
TransferOptions Direct() {
    TransferOptions o;
    o.proxyMode = kProxyModeNone;
    return o;
}

// Runs Process until `done` holds or the time is up; returns the longest single Process call.
template <typename Pred>
std::chrono::nanoseconds Drive(CURLTransferrer& engine, Pred done, std::chrono::milliseconds limit = 15s) {
    std::chrono::nanoseconds longest{0};
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the first Process, so one that already holds makes no call. A
    // condition that is always false turns this into a pump for a fixed time, which the tests use
    // to show that nothing more happens.
    while (!done() && std::chrono::steady_clock::now() < end) {
        const auto t0 = std::chrono::steady_clock::now();
        engine.Process();
        longest = std::max(longest, std::chrono::steady_clock::now() - t0);
        // The sleep lies outside the measured span, so the result counts only time spent inside
        // the engine.
        std::this_thread::sleep_for(1ms);
    }
    return longest;
}

// Drives until `done` holds; false when the time ran out first.
template <typename Pred>
bool DriveUntil(CURLTransferrer& engine, Pred done, std::chrono::milliseconds limit = 15s) {
    Drive(engine, done, limit);
    return done();
}

// A loopback port that takes connections into its backlog and never answers: a proxy that
// shows whether anything was sent its way.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // Each step runs only if the one before it worked, and a failure leaves the port at 0 for
        // the test to notice. The address is bound with port 0, so the system picks a free one and
        // getsockname tells which.
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~SilentListener() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor twice.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    uint16_t port() const { return port_; }
    // Whether a connection is waiting to be accepted.
    bool Connected() const {
        // A listening socket polls as readable while a connection waits in its queue. The timeout
        // of 0 makes this a look at the present moment, not a wait.
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Counts the responses a transfer went through, as the engine keeps the header lines of every hop.
// Each comparison is true when the line begins with HTTP/ and adds 1.
int StatusLines(const std::vector<std::string>& headers) {
    int n = 0;
    for (const auto& h : headers) n += h.rfind("HTTP/", 0) == 0;
    return n;
}

// The servers and their files are shared by a whole suite, while each test gets an engine of its
// own. The proxy fixture below derives from this one and counts as a second suite, so the static
// setup runs again for it.
class TransferTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // libcurl reads these variables by itself. If one were set on the machine, transfers could
        // go through a proxy the tests know nothing of.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                              "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(v);
        }
        dir_ = new http_test::TempDir();
        small_ = "five!";
        // Exactly 1048576 bytes, which is also the limit set in BodyLimit; change the two
        // together.
        big_ = http_test::RandomBytes(1 << 20, 7);
        http_test::WriteFile(*dir_ / "small", small_);
        http_test::WriteFile(*dir_ / "big", big_);
        // Has to come before the TLS servers, which load the key and certificate files at their
        // start, and before the command below, which signs with ca.key.
        ASSERT_TRUE(http_test::MakeTestPki(dir_->path()));
        // A leaf that names another host, signed by the same root.
        const std::string d = "'" + dir_->path() + "'";
        ASSERT_EQ(
            0, std::system(("cd " + d +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                            "-keyout wrong.key -out wrong.pem -days 2 -subj /CN=wrong.example "
                            "-addext subjectAltName=DNS:wrong.example -CA ca.pem -CAkey ca.key 2>/dev/null")
                               .c_str()));
        plain_ = new HttpPeer({"--root", dir_->path(), "--lifetime", "120"});
        tls_ = new HttpPeer(
            {"--root", dir_->path(), "--lifetime", "120", "--tls", *dir_ / "leaf.pem", *dir_ / "leaf.key"});
        wrongName_ = new HttpPeer(
            {"--root", dir_->path(), "--lifetime", "120", "--tls", *dir_ / "wrong.pem", *dir_ / "wrong.key"});
        ASSERT_NE(0, plain_->port());
        ASSERT_NE(0, tls_->port());
        ASSERT_NE(0, wrongName_->port());
    }
    static void TearDownTestSuite() {
        // The servers go before the directory, since they serve their files out of it.
        delete plain_;
        delete tls_;
        delete wrongName_;
        delete dir_;
    }

    void SetUp() override { engine_.Initialize(); }
    void TearDown() override { engine_.Shutdown(); }

    // The test root is in no system store, so an engine needs this file to accept the TLS servers
    // here.
    CURLTransferrer::Settings TrustTestRoot() {
        CURLTransferrer::Settings s;
        s.caFile = *dir_ / "ca.pem";
        return s;
    }

    // Runs one GET to its end and checks what holds for every accepted transfer: a nonzero id, one
    // completion, and the same id in the callback. Without an engine it uses the fixture's. Pass a
    // Request to see the body, as the local one goes away on return. Not for transfers that Get
    // refuses, since their id is 0.
    Outcome Fetch(const std::string& url, CURLTransferrer* engine = nullptr, Request* req = nullptr) {
        CURLTransferrer& e = engine != nullptr ? *engine : engine_;
        Request local;
        Request& r = req != nullptr ? *req : local;
        uint32_t id = e.Get(url, Direct(), r.out, r.Callback());
        EXPECT_NE(0u, id);
        Drive(e, [&] { return r.outcome.calls > 0; });
        EXPECT_EQ(1, r.outcome.calls) << url;
        EXPECT_EQ(id, r.outcome.info.transferId);
        return r.outcome;
    }

    static http_test::TempDir* dir_;
    static HttpPeer* plain_;
    static HttpPeer* tls_;
    static HttpPeer* wrongName_;
    static std::string small_, big_;
    CURLTransferrer engine_;
};

http_test::TempDir* TransferTest::dir_ = nullptr;
HttpPeer* TransferTest::plain_ = nullptr;
HttpPeer* TransferTest::tls_ = nullptr;
HttpPeer* TransferTest::wrongName_ = nullptr;
std::string TransferTest::small_, TransferTest::big_;

TEST_F(TransferTest, DownloadsABodyExactly) {
    Request r;
    Outcome o = Fetch(plain_->Url("/files/big"), nullptr, &r);
    EXPECT_EQ(0u, o.status);
    EXPECT_EQ(big_.size(), o.info.bytesReceived);
    EXPECT_TRUE(o.info.contentLengthKnown);
    EXPECT_EQ(big_.size(), o.info.contentLength);
    // Compared as a truth value so that a failure does not print a megabyte of random bytes.
    EXPECT_TRUE(r.out.str() == big_);
    ASSERT_FALSE(o.headers.empty());
    EXPECT_EQ(0u, o.headers.front().rfind("HTTP/1.1 200", 0));
    // Lines are stored with their line ends, and the last one is the blank line that closes the
    // header block.
    EXPECT_EQ("\r\n", o.headers.back());
}

struct StatusCase {
    const char* path;
    uint32_t status;
    int statusLines;  // -1: not checked
};

TEST_F(TransferTest, StatusOfEachOutcome) {
    // At most five redirects are followed. /redirect/5 gives five 302 responses and a 200, so six
    // status lines and success. /redirect/6 gives six 302 responses, stops at the last and reports
    // 14000 + 302 = 14302. A body without a length may end with the connection and still succeed,
    // while one cut short is a failure.
    const StatusCase cases[] = {
        {"/status/404", ERROR_HTTP_FILE_NOT_FOUND, 1},
        {"/status/500", 14500, 1},
        {"/status/503", 14503, 1},
        {"/redirect/3/files/small", 0, 4},
        {"/redirect/5/files/small", 0, 6},
        {"/redirect/6/files/small", 14302, 6},  // the sixth redirect is not followed
        {"/short/100", ERROR_HTTP_FAILED, 1},
        {"/close-delimited/50", 0, 1},
        {"/nul-header", ERROR_HTTP_FAILED, -1},           // libcurl itself refuses a NUL in a header line
        {"/redirect-to?file:///etc/hostname", 14302, 1},  // only http and https are followed
    };
    for (const StatusCase& c : cases) {
        Outcome o = Fetch(plain_->Url(c.path));
        EXPECT_EQ(c.status, o.status) << c.path;
        if (c.statusLines >= 0) {
            EXPECT_EQ(c.statusLines, StatusLines(o.headers)) << c.path;
        }
    }
}

TEST_F(TransferTest, RedirectLengthDoesNotApplyToTheFinalBody) {
    // The 302 carries a Content-Length; the final 200 is chunked and has none.
    Request r;
    Outcome o = Fetch(plain_->Url("/redirect/1/chunked/big"), nullptr, &r);
    EXPECT_EQ(0u, o.status);
    // The length noted from the redirect has to be dropped when the next status line arrives, or a
    // caller would measure the final body against the wrong total.
    EXPECT_FALSE(o.info.contentLengthKnown);
    EXPECT_TRUE(r.out.str() == big_);
    EXPECT_EQ(2, StatusLines(o.headers));
}

TEST_F(TransferTest, RedirectBodiesNeverReachTheStream) {
    Request r;
    Outcome o = Fetch(plain_->Url("/redirect/2/files/small"), nullptr, &r);
    EXPECT_EQ(0u, o.status);
    EXPECT_EQ(small_, r.out.str());
    // The length, like the body, is that of the final response: five bytes for "five!".
    EXPECT_EQ(small_.size(), o.info.contentLength);
}

TEST_F(TransferTest, LengthHeaderOnlyInItsExactSpelling) {
    Outcome o = Fetch(plain_->Url("/lowercase-length"));
    EXPECT_EQ(0u, o.status);
    // The engine takes the length from its own reading of the header lines, which is
    // case-sensitive. The body still arrives in full, as libcurl does its own parsing.
    EXPECT_FALSE(o.info.contentLengthKnown);
    EXPECT_EQ(5u, o.info.bytesReceived);
}

TEST_F(TransferTest, ConnectAndUrlFailures) {
    // A port nobody listens on: bind one, note it, close it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

    EXPECT_EQ(ERROR_HTTP_COULDNT_CONNECT, Fetch(refused).status);
    // A space in the host name makes the URL malformed, so this fails before any connection is
    // tried.
    EXPECT_EQ(ERROR_HTTP_MALFORMED_URL, Fetch("http://exa mple/").status);
    Request r;
    // The scheme is refused from the start and not just after a redirect: no byte of the local
    // file may reach the stream.
    Outcome o = Fetch("file:///etc/hostname", nullptr, &r);
    EXPECT_NE(0u, o.status);
    EXPECT_EQ(0u, o.info.bytesReceived);
    EXPECT_TRUE(r.out.str().empty());
}

TEST_F(TransferTest, HttpsVerifiesTheServer) {
    CURLTransferrer trusting(TrustTestRoot());
    trusting.Initialize();
    Request r;
    Outcome ok = Fetch(tls_->Url("/files/big", "https", "localhost"), &trusting, &r);
    EXPECT_EQ(0u, ok.status);
    EXPECT_TRUE(r.out.str() == big_);
    // The same server passes under its address and under localhost, so the leaf has to cover both
    // names.
    EXPECT_EQ(0u, Fetch(tls_->Url("/files/small", "https", "127.0.0.1"), &trusting).status);
    // A root nobody trusts, and a certificate for another name.
    EXPECT_EQ(ERROR_HTTP_FAILED, Fetch(tls_->Url("/files/small", "https", "localhost")).status);
    EXPECT_EQ(ERROR_HTTP_FAILED,
              Fetch(wrongName_->Url("/files/small", "https", "localhost"), &trusting).status);
    // An https redirect to plain http is followed (both schemes are allowed).
    const std::string hop = "/redirect-to?" + plain_->Url("/files/small");
    EXPECT_EQ(0u, Fetch(tls_->Url(hop, "https", "localhost"), &trusting).status);
    trusting.Shutdown();
}

TEST_F(TransferTest, StalledServerTimesOutWithoutBlocking) {
    CURLTransferrer::Settings s;
    // Less than 100 bytes a second for one second counts as stalled. The test covers a server that
    // goes silent as well as one that still sends, but too little.
    s.lowSpeedLimitBytes = 100;
    s.lowSpeedTimeSeconds = 1;
    CURLTransferrer engine(s);
    engine.Initialize();
    for (const char* path : {"/stall", "/slow/10"}) {
        Request r;
        ASSERT_NE(0u, engine.Get(plain_->Url(path), Direct(), r.out, r.Callback()));
        // The longest single Process call is kept, since an engine that blocked inside one call
        // until the time-out would still report the right status.
        auto longest = Drive(engine, [&] { return r.outcome.calls > 0; });
        EXPECT_EQ(1, r.outcome.calls);
        EXPECT_EQ(ERROR_HTTP_TIMEOUT, r.outcome.status) << path;
        // Never blocks on the network (generous bound for a loaded machine under sanitizers).
        EXPECT_LT(longest, 250ms) << path;
    }
    engine.Shutdown();
}

TEST_F(TransferTest, ConnectTimeOut) {
    CURLTransferrer::Settings s;
    s.connectTimeoutMs = 300;
    CURLTransferrer engine(s);
    engine.Initialize();
    // A listening socket whose backlog is full never completes another handshake.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ASSERT_EQ(0, listen(l, 0));
    socklen_t len = sizeof(a);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // The sockets are non-blocking, so connect returns at once and its result does not matter.
        // They must stay open until the transfer has timed out, because they are what fills the
        // queue.
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.push_back(c);
    }
    Request r;
    engine.Get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", Direct(), r.out, r.Callback());
    Drive(engine, [&] { return r.outcome.calls > 0; });
    EXPECT_EQ(1, r.outcome.calls);
    // An unanswered connect gives the time-out code, unlike a refused one, which gives
    // ERROR_HTTP_COULDNT_CONNECT.
    EXPECT_EQ(ERROR_HTTP_TIMEOUT, r.outcome.status);
    for (int c : fillers) close(c);
    close(l);
    engine.Shutdown();
}

TEST_F(TransferTest, BodyLimit) {
    CURLTransferrer::Settings s;
    // The limit is inclusive: a body of 1048576 bytes still passes, as the last fetch shows. A
    // body without end is cut off with no more than that counted as received, and the last two
    // fetches show that a failure leaves the engine usable.
    s.maxBodySize = 1 << 20;
    CURLTransferrer engine(s);
    engine.Initialize();
    Request endless;
    Outcome o = Fetch(plain_->Url("/endless"), &engine, &endless);
    EXPECT_EQ(ERROR_HTTP_FAILED, o.status);
    EXPECT_LE(o.info.bytesReceived, s.maxBodySize);
    Outcome huge = Fetch(plain_->Url("/huge-length"), &engine);
    EXPECT_EQ(ERROR_HTTP_FAILED, huge.status);
    EXPECT_EQ(0u, Fetch(plain_->Url("/files/big"), &engine).status);  // exactly the limit
    engine.Shutdown();
}

TEST_F(TransferTest, CancelCompletesOnceWith14005) {
    Request r;
    uint32_t id = engine_.Get(plain_->Url("/slow/20"), Direct(), r.out, r.Callback());
    // Lets the transfer get under way for 200 ms, so that the cancel meets a running one.
    Drive(
        engine_, [] { return false; }, 200ms);
    EXPECT_EQ(0, r.outcome.calls);
    engine_.Cancel(id);
    // The callback has run by the time Cancel returns, without another Process. Callers must be
    // ready for it to be called inside their own call.
    EXPECT_EQ(1, r.outcome.calls);
    EXPECT_EQ(ERROR_HTTP_DOWNLOAD_ABORTED, r.outcome.status);
    engine_.Cancel(id);          // finished: nothing
    engine_.Cancel(0x7fffffff);  // unknown: nothing
    Drive(
        engine_, [] { return false; }, 300ms);
    EXPECT_EQ(1, r.outcome.calls);
    EXPECT_EQ(0u, engine_.TransferCount());
}

// libcurl refusing a transfer, or its multi handle failing its wait: each transfer completes
// once with a failure, a refused one is reported as not started, and nothing spins.
TEST_F(TransferTest, MultiHandleFailures) {
    CURLTransferrer engine;
    engine.Initialize();
    engine.SetMultiFaultForTest(CURLTransferrer::MultiFault::kAddHandle);
    Request refused;
    // A refused transfer returns 0 and still calls back once. A caller must not report the failure
    // a second time on seeing the 0.
    EXPECT_EQ(0u, engine.Get(plain_->Url("/files/small"), Direct(), refused.out, refused.Callback()));
    EXPECT_EQ(1, refused.outcome.calls) << "completed inside Get";
    EXPECT_EQ(ERROR_HTTP_FAILED, refused.outcome.status);
    EXPECT_EQ(0u, engine.TransferCount());

    engine.SetMultiFaultForTest(CURLTransferrer::MultiFault::kNone);
    Request stuck, queued;
    ASSERT_NE(0u, engine.Get(plain_->Url("/slow/20"), Direct(), stuck.out, stuck.Callback()));
    ASSERT_NE(0u, engine.Get(plain_->Url("/slow/20"), Direct(), queued.out, queued.Callback()));
    // Set once both transfers are in, so the fault strikes running ones. A failed wait belongs to
    // no single transfer and therefore ends all of them.
    engine.SetMultiFaultForTest(CURLTransferrer::MultiFault::kWait);
    Drive(
        engine, [&] { return stuck.outcome.calls > 0 && queued.outcome.calls > 0; }, 2s);
    EXPECT_EQ(1, stuck.outcome.calls);
    EXPECT_EQ(ERROR_HTTP_FAILED, stuck.outcome.status);
    EXPECT_EQ(1, queued.outcome.calls);
    EXPECT_EQ(0u, engine.TransferCount());
    EXPECT_TRUE(engine.IsIdle()) << "backs off instead of calling libcurl on every pass";

    // The failure must not stick to the engine: with the fault gone the next transfer has to
    // succeed.
    engine.SetMultiFaultForTest(CURLTransferrer::MultiFault::kNone);
    Request again;
    ASSERT_NE(0u, engine.Get(plain_->Url("/files/small"), Direct(), again.out, again.Callback()));
    ASSERT_TRUE(DriveUntil(engine, [&] { return again.outcome.calls > 0; }))
        << "the transfer never completed";
    EXPECT_EQ(1, again.outcome.calls);
    EXPECT_EQ(ERROR_OK, again.outcome.status);
    EXPECT_EQ(small_, again.out.str());
    EXPECT_EQ(refused.outcome.calls + stuck.outcome.calls, 2);
    engine.Shutdown();
}

TEST_F(TransferTest, CompletionThatCancelsAndStartsTransfers) {
    Request a, b, c;
    uint32_t idB = 0;
    bool startedC = false;
    // This callback runs inside Process and changes the set of transfers from there, so the engine
    // must not go on using a position in its list, or a transfer, that the callback has removed.
    // Cancelling b also runs b's callback inside this one.
    uint32_t idA =
        engine_.Get(plain_->Url("/files/small"), Direct(), a.out,
                    [&](uint32_t status, const TransferInfo& info, const std::vector<std::string>& h) {
                        a.Callback()(status, info, h);
                        engine_.Cancel(info.transferId);  // itself: already finished
                        engine_.Cancel(idB);
                        engine_.Get(plain_->Url("/files/small"), Direct(), c.out, c.Callback());
                        startedC = true;
                    });
    // The callback above captured idB by reference and thus sees the id stored here, which is in
    // place before the first Process.
    idB = engine_.Get(plain_->Url("/slow/20"), Direct(), b.out, b.Callback());
    ASSERT_NE(0u, idA);
    Drive(engine_, [&] { return c.outcome.calls > 0; });
    EXPECT_TRUE(startedC);
    EXPECT_EQ(1, a.outcome.calls);
    EXPECT_EQ(0u, a.outcome.status);
    EXPECT_EQ(1, b.outcome.calls);
    EXPECT_EQ(ERROR_HTTP_DOWNLOAD_ABORTED, b.outcome.status);
    EXPECT_EQ(1, c.outcome.calls);
    EXPECT_EQ(small_, c.out.str());
}

TEST_F(TransferTest, ProgressCallbackThatCancelsItsOwnTransfer) {
    Request r;
    uint32_t id = 0;
    TransferOptions o = Direct();
    o.progress = [&](uint32_t value, const TransferInfo& info) {
        EXPECT_EQ(0u, value);
        // Progress callbacks come from inside libcurl's perform, where the handle cannot be
        // cleaned up yet. The cancel has to complete the transfer now and leave the handle until
        // perform has returned.
        if (info.bytesReceived > 0) engine_.Cancel(id);
    };
    id = engine_.Get(plain_->Url("/files/big"), o, r.out, r.Callback());
    Drive(engine_, [&] { return r.outcome.calls > 0; });
    // Goes on for 200 ms after the completion, in which a second callback for the same transfer
    // would show up.
    Drive(
        engine_, [] { return false; }, 200ms);
    EXPECT_EQ(1, r.outcome.calls);
    EXPECT_EQ(ERROR_HTTP_DOWNLOAD_ABORTED, r.outcome.status);
}

// Shutdown while libcurl is inside perform: from a completion that runs inside a Cancel made by a
// progress callback, and from the progress callback itself. The handles libcurl is using are
// cleaned up only after perform returns, no other transfer completes, and the engine is shut down
// for its caller at once.
TEST_F(TransferTest, ShutdownFromInsideACallback) {
    // The first round nests progress callback, Cancel, completion and Shutdown. The second calls
    // Shutdown straight from the progress callback.
    for (bool viaCompletion : {true, false}) {
        SCOPED_TRACE(viaCompletion ? "completion inside Cancel" : "progress callback");
        CURLTransferrer engine;
        engine.Initialize();
        Request r, other;
        uint32_t id = 0;
        bool shut = false, shutResult = false;
        auto shutDown = [&] {
            shut = true;
            shutResult = engine.Shutdown();
        };
        TransferOptions o = Direct();
        o.progress = [&](uint32_t, const TransferInfo& info) {
            // Waits for the first body bytes, so that the transfer is well under way, and does
            // nothing more once the shutdown has been made.
            if (info.bytesReceived == 0 || shut) return;
            if (viaCompletion) {
                engine.Cancel(id);
            } else {
                shutDown();
            }
        };
        // A second transfer in flight, to show that a shutdown drops the others without calling
        // them back.
        ASSERT_NE(0u, engine.Get(plain_->Url("/slow/20"), Direct(), other.out, other.Callback()));
        id = engine.Get(plain_->Url("/files/big"), o, r.out,
                        [&](uint32_t status, const TransferInfo& info, const std::vector<std::string>& h) {
                            r.Callback()(status, info, h);
                            if (viaCompletion) shutDown();
                        });
        ASSERT_NE(0u, id);
        Drive(engine, [&] { return shut; });
        ASSERT_TRUE(shut);
        EXPECT_TRUE(shutResult);
        // Shutdown itself completes nothing. The one call in the first round comes from Cancel; in
        // the second round the transfer ends without a word.
        EXPECT_EQ(viaCompletion ? 1 : 0, r.outcome.calls);
        if (viaCompletion) {
            EXPECT_EQ(ERROR_HTTP_DOWNLOAD_ABORTED, r.outcome.status);
        }
        EXPECT_EQ(0u, engine.TransferCount());
        // Process on an engine that is shut down has to be harmless, as a main loop may keep
        // calling it.
        Drive(
            engine, [] { return false; }, 100ms);
        EXPECT_EQ(0, other.outcome.calls);
        Request after;
        EXPECT_EQ(0u, engine.Get(plain_->Url("/files/small"), Direct(), after.out, after.Callback()));
        EXPECT_EQ(ERROR_API_NOT_READY, after.outcome.status);
        // The engine can be brought up again.
        engine.Initialize();
        EXPECT_EQ(0u, Fetch(plain_->Url("/files/small"), &engine).status);
        EXPECT_TRUE(engine.Shutdown());
    }
}

// An object owned by a transfer's completion that runs `onDrop` when the engine lets the transfer go.
struct OwnedByCompletion {
    TransferCompleteCallback complete;
    std::function<void()> onDrop;
    ~OwnedByCompletion() { onDrop(); }
    static TransferCompleteCallback Of(std::shared_ptr<OwnedByCompletion> owned) {
        return [owned = std::move(owned)](uint32_t status, const TransferInfo& info,
                                          const std::vector<std::string>& headers) {
            owned->complete(status, info, headers);
        };
    }
};

// Shutdown drops transfers whose completions own objects that cancel transfers, their own among
// them, and start one when they go: they find the engine shut down, no other completion runs.
TEST_F(TransferTest, ShutdownDropsTransfersWhoseCallbacksCancelAndStartTransfersAsTheyGo) {
    SilentListener silent;  // the transfers wait for an answer until they are dropped
    ASSERT_NE(0, silent.port());
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    CURLTransferrer engine;
    engine.Initialize();
    Request a, b, late;
    uint32_t idA = 0, idB = 0, idLate = 1;
    auto owned = std::make_shared<OwnedByCompletion>();
    owned->complete = a.Callback();
    owned->onDrop = [&] {
        engine.Cancel(idA);
        engine.Cancel(idB);
        idLate = engine.Get(url, Direct(), late.out, late.Callback());
    };
    idA = engine.Get(url, Direct(), a.out, OwnedByCompletion::Of(std::move(owned)));
    idB = engine.Get(url, Direct(), b.out, b.Callback());
    ASSERT_NE(0u, idA);
    ASSERT_NE(0u, idB);
    EXPECT_TRUE(engine.Shutdown());
    EXPECT_EQ(0, a.outcome.calls);
    EXPECT_EQ(0, b.outcome.calls);
    EXPECT_EQ(0u, idLate);
    EXPECT_EQ(1, late.outcome.calls);
    EXPECT_EQ(ERROR_API_NOT_READY, late.outcome.status);
    EXPECT_EQ(0u, engine.TransferCount());
}

// A transfer cancelled inside libcurl's step goes once that step has returned; its completion owns
// an object that starts another transfer as it goes, which runs that step again: the new transfer
// completes, the cancelled one completed once.
TEST_F(TransferTest, ATransferCancelledInsideTheStepMayStartAnotherAsItGoes) {
    Request a, late;
    uint32_t idA = 0, idLate = 0;
    TransferOptions o = Direct();
    o.progress = [&](uint32_t, const TransferInfo& info) {
        if (info.bytesReceived > 0) engine_.Cancel(idA);
    };
    auto owned = std::make_shared<OwnedByCompletion>();
    owned->complete = a.Callback();
    owned->onDrop = [&] {
        idLate = engine_.Get(plain_->Url("/files/small"), Direct(), late.out, late.Callback());
    };
    idA = engine_.Get(plain_->Url("/files/big"), o, a.out, OwnedByCompletion::Of(std::move(owned)));
    ASSERT_NE(0u, idA);
    ASSERT_TRUE(DriveUntil(engine_, [&] { return late.outcome.calls > 0; }))
        << "the later transfer never completed";
    EXPECT_EQ(1, a.outcome.calls);
    EXPECT_EQ(ERROR_HTTP_DOWNLOAD_ABORTED, a.outcome.status);
    EXPECT_NE(0u, idLate);
    EXPECT_EQ(1, late.outcome.calls);
    EXPECT_EQ(ERROR_OK, late.outcome.status);
    EXPECT_EQ(small_, late.out.str());
}

TEST_F(TransferTest, NotInitialisedAndShutdown) {
    CURLTransferrer engine;
    Request before;
    EXPECT_EQ(0u, engine.Get(plain_->Url("/files/small"), Direct(), before.out, before.Callback()));
    EXPECT_EQ(1, before.outcome.calls);
    // Before Initialize, as after Shutdown, Get returns 0 and reports the reason through the
    // callback before it returns.
    EXPECT_EQ(ERROR_API_NOT_READY, before.outcome.status);

    engine.Initialize();
    Request running;
    EXPECT_NE(0u, engine.Get(plain_->Url("/slow/20"), Direct(), running.out, running.Callback()));
    EXPECT_TRUE(engine.Shutdown());
    // The owner of a running transfer gets no completion on shutdown and must not wait for one.
    EXPECT_EQ(0, running.outcome.calls);
    Request after;
    EXPECT_EQ(0u, engine.Get(plain_->Url("/files/small"), Direct(), after.out, after.Callback()));
    EXPECT_EQ(ERROR_API_NOT_READY, after.outcome.status);
}

TEST_F(TransferTest, IdsCountAcrossEngines) {
    Request a, b;
    uint32_t first = engine_.Get(plain_->Url("/files/small"), Direct(), a.out, a.Callback());
    CURLTransferrer other;
    other.Initialize();
    uint32_t second = other.Get(plain_->Url("/files/small"), Direct(), b.out, b.Callback());
    EXPECT_NE(0u, first);
    // The counter belongs to the process and not to the engine, so an id is not repeated between
    // two engines. The exact step of 1 holds because no other Get comes between the two.
    EXPECT_EQ(first + 1, second);
    other.Shutdown();
}

TEST_F(TransferTest, IdleEngineSkipsLibcurlForAHundredMilliseconds) {
    Fetch(plain_->Url("/files/small"));
    // The engine is not idle right after a completion. It takes a further pass that finds nothing
    // to do, so the test waits for that.
    Drive(
        engine_, [&] { return engine_.IsIdle(); }, 1s);
    ASSERT_TRUE(engine_.IsIdle());
    const uint64_t calls = engine_.MultiCallCount();
    engine_.Process();
    engine_.Process();
    // Both calls fall within the back-off and must leave libcurl alone. The sleep of 110 ms then
    // outlasts the 100 ms, and the next Process has to call it again.
    EXPECT_EQ(calls, engine_.MultiCallCount());
    std::this_thread::sleep_for(110ms);
    engine_.Process();
    EXPECT_GT(engine_.MultiCallCount(), calls);

    // Without a back-off the engine polls libcurl on every call and never idles.
    CURLTransferrer::Settings s;
    s.idleBackoffMs = 0;
    CURLTransferrer eager(s);
    eager.Initialize();
    Outcome o = Fetch(plain_->Url("/files/big"), &eager);
    EXPECT_EQ(0u, o.status);
    const uint64_t before = eager.MultiCallCount();
    eager.Process();
    eager.Process();
    EXPECT_FALSE(eager.IsIdle());
    // Each Process makes two calls into the multi handle, so two of them add four. A change in how
    // Process uses libcurl changes this number.
    EXPECT_EQ(before + 4, eager.MultiCallCount());
    eager.Shutdown();
}

TEST_F(TransferTest, PostAndBasicAuthentication) {
    Request r;
    TransferOptions o = Direct();
    o.extraHeaders = {"X-Test: one"};
    engine_.Post(plain_->Url("/echo"), "posted body", o, r.out, r.Callback());
    ASSERT_TRUE(DriveUntil(engine_, [&] { return r.outcome.calls > 0; })) << "the post never completed";
    EXPECT_EQ(1, r.outcome.calls);
    EXPECT_EQ(0u, r.outcome.status);
    // The server answers with the body, a line of two dashes and then the request headers. The
    // first check therefore covers the posted text and the second the extra header.
    EXPECT_EQ(0u, r.out.str().rfind("posted body\n--\n", 0));
    EXPECT_NE(std::string::npos, r.out.str().find("X-Test: one"));

    // A wrong password ends in 14000 plus the HTTP status: 401 gives 14401.
    for (auto [password, status] : {std::pair{"secret", 0u}, std::pair{"wrong", 14401u}}) {
        Request a;
        TransferOptions ao = Direct();
        ao.user = "user";
        ao.password = password;
        engine_.Get(plain_->Url("/auth-basic"), ao, a.out, a.Callback());
        ASSERT_TRUE(DriveUntil(engine_, [&] { return a.outcome.calls > 0; })) << password;
        EXPECT_EQ(1, a.outcome.calls) << password;
        EXPECT_EQ(status, a.outcome.status) << password;
        if (status == 0) {
            EXPECT_EQ("welcome\n", a.out.str());
        }
    }
}

// Proxy discovery through a fake of the system's proxy settings.
class FakeProxy : public platform::ProxyService {
public:
    bool OpenSession(const std::u16string&) override { return true; }
    // Runs on the look-up thread. The count goes up and is announced before the wait, so
    // WaitForLookUps can return while the look-up is still held here. The wait gives the mutex up,
    // which is what lets Release in.
    bool GetUserSettings(platform::ProxyUserSettings& out) override {
        std::unique_lock<std::mutex> lock(mutex);
        ++lookUps;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
        out = settings;
        return true;
    }
    // Succeeds with an empty configuration, so the user's settings are the only source of a proxy
    // in these tests.
    bool GetDefaultConfiguration(platform::ProxyInfo& out) override {
        out = {};
        return true;
    }
    bool GetProxyForUrl(const std::u16string&, const platform::AutoProxyOptions&,
                        platform::ProxyInfo&) override {
        return false;
    }
    bool CrackUrlHost(const std::u16string& url, std::u16string& host) override {
        // Taking the host out of a URL is left to the real service, so the bypass rules work on
        // real host names.
        return platform::SystemProxyService().CrackUrlHost(url, host);
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        cv.notify_all();
    }
    void Hold() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = true;
    }
    // Returns false after five seconds instead of hanging when the look-up does not start. The
    // count is not reset, so a second look-up in one test is awaited with 2.
    bool WaitForLookUps(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return lookUps >= n; });
    }
    platform::ProxyUserSettings settings;
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;
    int lookUps = 0;  // look-ups that reached the user's settings
};

class ProxyTransferTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        platform::SetProxyServiceForTest(&fake_);
    }
    void TearDown() override {
        // Comes first, because a look-up still held would otherwise wait on the fake for good and
        // touch it after it is destroyed.
        fake_.Release();
        TransferTest::TearDown();
        // A look-up thread may still be finishing; wait until it let go of the fake.
        std::this_thread::sleep_for(50ms);
        // Done last: up to here a finishing look-up may still ask for the service and must not be
        // given the system's own.
        platform::SetProxyServiceForTest(nullptr);
    }
    FakeProxy fake_;
};

TEST_F(ProxyTransferTest, DiscoveredProxyCarriesTheTransfer) {
    // The peer also answers proxy requests (absolute URLs), so a host that does not exist works.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(plain_->port());
    // Widens each character by itself, which is right for plain ASCII text such as this URL.
    fake_.settings.proxy = std::u16string(proxy.begin(), proxy.end());
    Request r;
    TransferOptions o;  // mode 0: discovery
    // Names under .invalid do not resolve, so the transfer can succeed only if the proxy from the
    // look-up is really used.
    engine_.Get("http://content.invalid/files/small", o, r.out, r.Callback());
    Drive(engine_, [&] { return r.outcome.calls > 0; });
    EXPECT_EQ(1, r.outcome.calls);
    EXPECT_EQ(0u, r.outcome.status);
    EXPECT_EQ(small_, r.out.str());
}

// The host is on the bypass list: the transfer completes from the peer itself, and the proxy
// (which would take the connection and never answer) sees nothing.
TEST_F(ProxyTransferTest, BypassedHostGoesDirect) {
    SilentListener proxy;
    ASSERT_NE(0, proxy.port());
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    fake_.settings.proxy = std::u16string(proxyUrl.begin(), proxyUrl.end());
    // The list separates its entries with a semicolon and a space. The match is the second entry,
    // so stopping after the first would send the transfer to the silent listener.
    fake_.settings.bypass = u"other.example; 127.0.0.1";
    Request r;
    TransferOptions o;
    o.proxyMode = kProxyModeGiven;  // with an empty proxy text: discovery
    const uint32_t id = engine_.Get(plain_->Url("/files/small"), o, r.out, r.Callback());
    ASSERT_NE(0u, id);
    EXPECT_TRUE(DriveUntil(engine_, [&] { return r.outcome.calls > 0; })) << "the transfer never completed";
    EXPECT_EQ(1, r.outcome.calls);
    EXPECT_EQ(0u, r.outcome.status);
    EXPECT_EQ(id, r.outcome.info.transferId);
    EXPECT_EQ(small_, r.out.str());
    EXPECT_EQ(small_.size(), r.outcome.info.bytesReceived);
    // The completed body alone does not rule out an attempt through the proxy first; the empty
    // queue does.
    EXPECT_FALSE(proxy.Connected());
}

TEST_F(ProxyTransferTest, CancelledWhileLookingUp) {
    // Set without the lock, which is fine while no look-up thread exists yet.
    fake_.hold = true;
    Request r;
    uint32_t id = engine_.Get(plain_->Url("/files/small"), TransferOptions{}, r.out, r.Callback());
    engine_.Process();  // starts the look-up thread, which now waits
    engine_.Cancel(id);
    // The cancel completes the transfer at once and does not wait for the held look-up. The result
    // released below comes for a transfer that is gone, and it must neither restart it nor
    // complete it again.
    EXPECT_EQ(1, r.outcome.calls);
    fake_.Release();
    Drive(
        engine_, [] { return false; }, 300ms);
    EXPECT_EQ(1, r.outcome.calls);
    EXPECT_EQ(ERROR_HTTP_DOWNLOAD_ABORTED, r.outcome.status);
}

TEST_F(ProxyTransferTest, LookUpOutlivingTheEngine) {
    fake_.settings.proxy = u"http://127.0.0.1:9";
    auto engine = std::make_unique<CURLTransferrer>();
    engine->Initialize();
    // Shut down while the look-up runs: its result is dropped.
    fake_.Hold();
    Request r;
    ASSERT_NE(0u, engine->Get(plain_->Url("/files/small"), TransferOptions{}, r.out, r.Callback()));
    engine->Process();
    // Makes sure the thread has got as far as the fake. Without this the shutdown could come
    // before the look-up had begun and the case would not be tested.
    ASSERT_TRUE(fake_.WaitForLookUps(1));
    EXPECT_TRUE(engine->Shutdown());
    fake_.Release();
    Drive(
        *engine, [] { return false; }, 100ms);
    EXPECT_EQ(0, r.outcome.calls);
    // Destroyed while the look-up runs: the thread still has its queue and proxy text to write to
    // (the sanitizers check the late write).
    engine->Initialize();
    fake_.Hold();
    Request late;
    ASSERT_NE(0u, engine->Get(plain_->Url("/files/small"), TransferOptions{}, late.out, late.Callback()));
    engine->Process();
    // Two, because the look-up from the first half of the test is already in the count.
    ASSERT_TRUE(fake_.WaitForLookUps(2));
    engine->Shutdown();
    engine.reset();
    fake_.Release();
    // Gives the released thread time to deliver its result to an engine that no longer exists.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0, late.outcome.calls);
}

TEST_F(ProxyTransferTest, NoThreadForTheLookUp) {
    // The starter reports that no thread could be made and drops the work. The proxy set on the
    // next line would be looked up if a thread ran, so the success below shows that the engine
    // went ahead without discovery and did not fail or wait.
    engine_.SetThreadStarterForTest([](std::function<void()>) { return false; });
    fake_.settings.proxy = u"http://127.0.0.1:9";
    Request r;
    engine_.Get(plain_->Url("/files/small"), TransferOptions{}, r.out, r.Callback());
    Drive(engine_, [&] { return r.outcome.calls > 0; });
    EXPECT_EQ(1, r.outcome.calls);
    EXPECT_EQ(0u, r.outcome.status);  // ran without a proxy
    EXPECT_EQ(small_, r.out.str());
}

// Look-up threads are detached, so one may still run while the process exits, after the static
// destructors. The child of the test below exits while one look-up holds the discovery session
// open and a second waits for it; the probe, registered before any static object exists, runs
// after all of them are destroyed and only then lets the look-ups go on.
constexpr char kLongDomain[] = "a-domain-name-too-long-for-any-short-string.example";

// State shared between the child's main thread, its look-up threads and the exit handler. It lives
// on the heap and is left there, since a static object would be gone by the time the handler and
// the threads use it.
struct ExitProbe {
    std::mutex mutex;
    std::condition_variable cv;
    bool staticsGone = false;
    int sessions = 0;
    std::u16string secondAgent;
    platform::ProxyService* fake = nullptr;
};
ExitProbe* g_exitProbe = nullptr;  // set only in the child; never freed

// Linux lists one entry for each thread of the process here. Detached threads cannot be joined, so
// counting is how the handler learns that they have ended.
size_t ThreadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

void AfterStaticDestructors() {
    ExitProbe* p = g_exitProbe;
    // The handler is registered in every process that runs this program, also in those without the
    // exit test, and has nothing to do there.
    if (p == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->staticsGone = true;
        p->cv.notify_all();
    }
    // Waits up to 500 * 10 ms = 5 seconds until only the main thread is left. After that no thread
    // can write secondAgent any more, so it is read below without the lock.
    for (int i = 0; i < 500 && ThreadCount() > 1; ++i) usleep(10000);
    if (ThreadCount() > 1) _exit(2);  // a look-up never finished
    const std::string agent = std::string(kLongDomain) + ".portable_client.url_downloader.curl";
    // The agent text was built by the second look-up after the static destructors had run. The
    // comparison shows that the domain it is made from was still intact then. The exit codes 2, 3
    // and 4 tell the failures of this test apart.
    if (p->secondAgent != std::u16string(agent.begin(), agent.end())) _exit(3);
}

// 101 is the earliest constructor priority open to programs, as lower ones are reserved. Exit
// handlers run in the reverse order of registration, mixed with the destructors of static objects,
// so the one registered first runs last.
__attribute__((constructor(101))) void RegisterExitProbe() { std::atexit(&AfterStaticDestructors); }

// The first session request waits for the end of the static destructors and fails, so the second
// look-up opens the session itself; that one then goes on with the system's own service.
class ExitProxy : public platform::ProxyService {
public:
    bool OpenSession(const std::u16string& agent) override {
        std::unique_lock<std::mutex> lock(g_exitProbe->mutex);
        // Waking the main thread here is what lets the child go on to exit, which in turn ends the
        // wait below. The mutex is given up during the wait, so the exit handler can set
        // staticsGone.
        if (++g_exitProbe->sessions == 1) {
            g_exitProbe->cv.notify_all();
            g_exitProbe->cv.wait(lock, [] { return g_exitProbe->staticsGone; });
            return false;
        }
        g_exitProbe->secondAgent = agent;
        platform::SetProxyServiceForTest(nullptr);
        return true;
    }
    bool GetUserSettings(platform::ProxyUserSettings&) override { return false; }
    bool GetDefaultConfiguration(platform::ProxyInfo&) override { return false; }
    bool GetProxyForUrl(const std::u16string&, const platform::AutoProxyOptions&,
                        platform::ProxyInfo&) override {
        return false;
    }
    bool CrackUrlHost(const std::u16string&, std::u16string&) override { return false; }
};

TEST(ProxyLookUpAtExit, FindsTheDiscoveryStateAlive) {
    // A fresh process: the discovery session must not be open yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child passes only with exit code 0, which needs both look-ups to end and the agent text
    // to match. Its engine and stream are made with new and not deleted, so the look-ups are still
    // open when std::exit runs the static destructors and then the probe.
    EXPECT_EXIT(
        {
            g_exitProbe = new ExitProbe();
            platform::SystemProxyService();  // made now, so destroyed at exit before the probe runs
            g_exitProbe->fake = new ExitProxy();
            platform::SetProxyServiceForTest(g_exitProbe->fake);
            SetProxyUserAgentDomain(kLongDomain);
            auto* engine = new CURLTransferrer();
            engine->Initialize();
            auto* out = new std::ostringstream();
            engine->Get("http://127.0.0.1:9/a", TransferOptions{}, *out, [](auto...) {});
            engine->Get("http://127.0.0.1:9/b", TransferOptions{}, *out, [](auto...) {});
            engine->Process();
            {
                std::unique_lock<std::mutex> lock(g_exitProbe->mutex);
                if (!g_exitProbe->cv.wait_for(lock, 5s, [] { return g_exitProbe->sessions == 1; })) _exit(4);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hyv::url

namespace hyv::url {
namespace {

// The header callback on its own, with lines libcurl would pass on.
TEST(HeaderCallback, ContentLengthRules) {
    // "Content-Length: " has 16 characters, so the number has to start right after them. A length
    // of 0 counts as unknown, as does one above 2147483647, the largest signed 32-bit value. The
    // size limit leaves out the line end: 16 + 1 + 19 spaces = 36 is still read, and one space
    // more is not.
    struct Case {
        std::string line;
        bool known;
        uint64_t length;
    } cases[] = {
        {"Content-Length: 1234\r\n", true, 1234},
        {"Content-Length: 1234\n", true, 1234},
        {"Content-Length: 0\r\n", false, 0},
        {"content-length: 99\r\n", false, 0},
        {"Content-Length:  99\r\n", false, 0},  // the 17th character must be a digit
        {"Content-Length: 2147483647\r\n", true, 2147483647},
        {"Content-Length: 2147483648\r\n", false, 0},  // out of range: unknown
        {"Content-Length: 12abc\r\n", true, 12},
        {"Content-Length: 1" + std::string(19, ' ') + "\r\n", true, 1},   // 36 characters
        {"Content-Length: 1" + std::string(20, ' ') + "\r\n", false, 0},  // 37 characters
    };
    for (const Case& c : cases) {
        CURLTransferrer::Transfer t;
        std::string line = c.line;
        // Returning the full size tells libcurl that the line was accepted. A length that cannot
        // be used is no reason to stop the transfer, and the line is still kept in the list.
        EXPECT_EQ(line.size(), CURLTransferrer::HeaderCallback(line.data(), 1, line.size(), &t));
        EXPECT_EQ(c.known, t.info.contentLengthKnown) << c.line;
        EXPECT_EQ(c.length, t.info.contentLength) << c.line;
        ASSERT_EQ(1u, t.headers.size());
        EXPECT_EQ(c.line, t.headers[0]);
    }
}

TEST(HeaderCallback, NulByteFailsAndStatusLineResetsTheLength) {
    CURLTransferrer::Transfer t;
    // The size is given because the text holds a NUL, at which the plain constructor would stop.
    // It counts 12 bytes including the NUL and the line end.
    std::string bad("X-Bad: a\0b\r\n", 12);
    // libcurl takes any result other than the size it passed as a failure and ends the transfer,
    // so 0 refuses the line.
    EXPECT_EQ(0u, CURLTransferrer::HeaderCallback(bad.data(), 1, bad.size(), &t));
    EXPECT_TRUE(t.headers.empty());

    std::string len = "Content-Length: 25\r\n", status = "HTTP/1.1 200 OK\r\n";
    CURLTransferrer::HeaderCallback(len.data(), 1, len.size(), &t);
    EXPECT_TRUE(t.info.contentLengthKnown);
    CURLTransferrer::HeaderCallback(status.data(), 1, status.size(), &t);
    // A status line begins a new response, so the length from the one before no longer applies.
    // The list is not cleared, and both lines stay in it.
    EXPECT_FALSE(t.info.contentLengthKnown);
    EXPECT_EQ(2u, t.headers.size());
}

TEST(MapCurlResult, Table) {
    EXPECT_EQ(0u, CURLTransferrer::MapCurlResult(CURLE_OK, 200));
    EXPECT_EQ(14004u, CURLTransferrer::MapCurlResult(CURLE_URL_MALFORMAT, 0));
    for (CURLcode c : {CURLE_COULDNT_RESOLVE_PROXY, CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_CONNECT}) {
        EXPECT_EQ(14001u, CURLTransferrer::MapCurlResult(c, 0));
    }
    EXPECT_EQ(14404u, CURLTransferrer::MapCurlResult(CURLE_HTTP_RETURNED_ERROR, 404));
    // Only the error code libcurl gives is mapped here. A 404 keeps its number as 14404, while a
    // 403 falls back to the general failure 14003, the same code a rejected certificate gets
    // below.
    EXPECT_EQ(14003u, CURLTransferrer::MapCurlResult(CURLE_HTTP_RETURNED_ERROR, 403));
    EXPECT_EQ(14006u, CURLTransferrer::MapCurlResult(CURLE_WRITE_ERROR, 0));
    EXPECT_EQ(14002u, CURLTransferrer::MapCurlResult(CURLE_OPERATION_TIMEDOUT, 0));
    EXPECT_EQ(14005u, CURLTransferrer::MapCurlResult(CURLE_ABORTED_BY_CALLBACK, 0));
    EXPECT_EQ(14003u, CURLTransferrer::MapCurlResult(CURLE_PEER_FAILED_VERIFICATION, 0));
}

}  // namespace
}  // namespace hyv::url
