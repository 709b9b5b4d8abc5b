// The SDK's handlers against the RPC test service over TLS websockets on loopback: the connection
// handler's connect and metering, the authentication handler's logon and tokens, the typed stubs
// as the service receives them, and what the SDK's log never shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/FileSystem.h"
#include "base/Options.h"
#include "base/Status.h"
#include "content/ContentHandle.h"
#include "content/Sha256.h"
#include "hyv-sdk/low/FakeClock.h"
#include "low/AuthenticationHandler.h"
#include "low/ConnectionHandler.h"
#include "low/LowLevelAPI.h"
#include "low/MeteringHandler.h"
#include "low/ServiceRegistration.h"
#include "low/ServiceStubs.h"
#include "network/NetworkModule.h"
#include "platform/sockets.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/SSLModule.h"
#include "url/CURLTransferrer.h"

namespace {

using namespace std::chrono_literals;
namespace auth = hyv::protocol::authentication::v2::client;

// The two markers differ so that a hit in the log search tells which token leaked. This one has 22
// characters, the secret_length that the service records for the first logon.
constexpr char kWebToken[] = "WEBTOKEN-MARKER-7f3a9c";
constexpr char kAuthToken[] = "AUTHTOKEN-MARKER-51d2e8";

// Runs the handlers as a client's main loop would. Start launches the service and the SDK, Until
// pumps the HTTP engine and the connection, and the callbacks append short strings to events_ that
// tests wait for or compare. What the service saw is read afterwards from its record lines.
class HandlersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tlstest::Pki::Get();  // SSL_CERT_FILE: the root both the websocket and the downloads trust
        ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    }

    // Each test has a cache of its own.
    void SetUp() override {
        // The process id and the test name keep parallel runs and other tests out of this folder,
        // so the exact file counts in the tests hold.
        cache_ = std::filesystem::temp_directory_path() /
                 ("kst-handlers-cache-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(cache_);
        // The SDK derives its cache folder from this variable, so it has to be set before a
        // connection starts to look for metering content.
        setenv("ALLUSERSPROFILE", cache_.c_str(), 1);
    }

    // `connections` is the number of connections after which the service exits. A test that opens
    // a second one must pass 2.
    void Start(const std::string& scenario, int connections = 1) {
        service_ = std::make_unique<tlstest::PeerProcess>(std::vector<std::string>{
            KST_SYSTEM_PYTHON, std::string(KST_PEERS_DIR) + "/rpc_service.py", "--python-dir",
            std::string(KST_BINARY_DIR) + "/python", "--pki", tlstest::Pki::Get().dir, "--scenario", scenario,
            "--lifetime", "60", "--connections", std::to_string(connections)});
        // The first line the service prints is its port. Text that is not a number, or an empty
        // line, gives 0 and stops the test at the next check.
        port_ = static_cast<uint16_t>(std::atoi(service_->ReadLine(20000).c_str()));
        ASSERT_GT(port_, 0);
        hyv::low::InitializeOptions options;
        options.protobufOwnership = 0;
        options.meteringLevel = 1;
        options.logLevel = 1;  // every record the SDK makes
        options.logFunction = [this](hyv::log::Level, const std::string& text) { log_.push_back(text); };
        ASSERT_EQ(hyv::low::Initialize(options), 1);
        // The engine is initialised before it becomes the global transferrer, through which the
        // metering downloads run.
        auto engine = std::make_unique<hyv::url::CURLTransferrer>();
        engine->Initialize();
        hyv::url::g_transferrer = std::move(engine);
        // Created before the connection handler, which receives a plain pointer to it; TearDown
        // releases the two in the opposite order.
        metering_ = std::make_unique<hyv::MeteringHandler>();
        connection_ = std::make_unique<hyv::ConnectionHandler>(metering_.get());
        // Runs inside Connect, before the connect response, so the services are registered on the
        // new connection by the time it is ready.
        connection_->SetOnConnectionCreated([this](hyv::rpc::ConnectionId id) {
            events_.push_back("created");
            auth_.RegisterServices(id);
            hyv::RegisterSessionServiceOutbound(id);
            hyv::RegisterPresenceServiceOutbound(id);
            // Before the connect response: not connected yet, so nothing is sent.
            auth_.GenerateAuthToken("C0", 1, [this](const hyv::RPCStatus& s, const std::string& token) {
                // The quotes make an empty token visible, as in "early token 3021 ''".
                events_.push_back("early token " + std::to_string(s.code) + " '" + token + "'");
            });
        });
        connection_->SetOnReady([this](hyv::rpc::ConnectionId) { events_.push_back("ready"); });
        // The code is part of the event text, so a test checks for a string such as "disconnected
        // 1".
        connection_->SetOnDisconnected([this](hyv::rpc::ConnectionId, const hyv::StatusResult& s) {
            events_.push_back("disconnected " + std::to_string(s.code));
        });
        // Registered on auth_, not on the connection, so it stays in place when a test replaces
        // the connection handler.
        auth_.AddLogonCompleteCallback(
            [this](const std::string& clientId, const auth::LogonCompleteNotification& n) {
                events_.push_back("logon complete " + clientId + " " + std::to_string(n.error_code()));
            });
    }

    void TearDown() override {
        // The connection goes first because it holds a pointer to the metering handler. The HTTP
        // engine and the SDK follow once neither handler is left, and the cache folder is removed
        // last.
        connection_.reset();
        metering_.reset();
        if (hyv::url::g_transferrer) hyv::url::g_transferrer->Shutdown();
        hyv::url::g_transferrer.reset();
        hyv::low::Shutdown();
        platform::testing::ResetSockets();
        std::filesystem::remove_all(cache_);
    }

    // The main loop's work: the HTTP engine, then the connection handler.
    bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // The HTTP engine runs first, so a download that finishes in this turn can be picked
            // up by the connection handler in the same turn.
            if (hyv::url::g_transferrer) hyv::url::g_transferrer->Process();
            // Drains all pending work before the condition is tested. Several callbacks may run in
            // between, so a condition on an exact count should name the final count of a batch.
            // connection_ must not be null here.
            while (connection_->Process()) {
            }
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        // One last test, for work done in the final turn before the limit passed.
        return done();
    }
    // Compares whole strings, so "ready" does not match "ready again". Events are not cleared
    // during a test, which is why a second connection needs a text of its own.
    bool Saw(const std::string& event) {
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    bool ConnectAndWaitReady() {
        // EXPECT is used because the ASSERT macros cannot return from a method that yields a bool.
        // The last argument is the region that GetConnectedRegion gives back.
        EXPECT_TRUE(connection_->Connect("localhost", port_, 1));
        return Until([&] { return Saw("ready"); });
    }
    // Every record line of the service until it exits (its lifetime or its connection count).
    std::vector<std::string> ServiceRecord() {
        std::vector<std::string> lines;
        // An empty line ends the reading, whether the service has exited or has been silent for
        // the whole wait. Lines are consumed, so a test collects them once and searches the
        // result.
        for (std::string line = service_->ReadLine(2000); !line.empty(); line = service_->ReadLine(2000)) {
            lines.push_back(line);
        }
        return lines;
    }
    // Counts the lines that contain all the parts, in whatever order they appear. Passing the
    // direction along with a method name separates requests from the service's own frames.
    static size_t Count(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
        size_t n = 0;
        for (const std::string& l : lines) {
            bool all = true;
            for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
            n += all;
        }
        return n;
    }
    // Counts matching lines over the whole test, so after a second connection the expected number
    // includes those of the first.
    size_t LogCount(const std::string& part) const {
        size_t n = 0;
        for (const std::string& l : log_) n += l.find(part) != std::string::npos;
        return n;
    }

    std::filesystem::path cache_;
    std::unique_ptr<tlstest::PeerProcess> service_;
    uint16_t port_ = 0;
    std::unique_ptr<hyv::MeteringHandler> metering_;
    std::unique_ptr<hyv::ConnectionHandler> connection_;
    // A plain member, so tests can add callbacks before they connect, and its logon record
    // outlasts a single connection.
    hyv::AuthenticationHandler auth_;
    // In call order, which lets a test check by index what came first.
    std::vector<std::string> events_;
    std::vector<std::string> log_;
};

TEST_F(HandlersTest, SignOnWithMeteringFromTheCacheOrTheService) {
    const std::string scenario =
        std::string(R"({"metering": "default", "auth_token": ")") + kAuthToken + "\"}";
    // Two connections: the first downloads the metering content, the second has to find it in the
    // cache.
    Start(scenario, 2);
    ASSERT_TRUE(ConnectAndWaitReady());
    EXPECT_EQ(events_[0], "created");
    EXPECT_EQ(events_[1], "early token 3021 ''");  // at once, before the connect response
    EXPECT_EQ(connection_->GetClientInstanceId(), "C1");
    EXPECT_EQ(connection_->GetConnectedRegion(), 1u);
    EXPECT_GT(connection_->GetServerTime(), 0);
    EXPECT_EQ(LogCount("event=Connection metering enabled.|connection_id=" +
                       std::to_string(connection_->GetConnectionId())),
              1u);
    // The content is in the cache, at the path its handle names: the cache folder, the first two
    // pairs of hash digits, the 64 digits of its SHA-256 and its usage.
    std::vector<std::filesystem::path> cached;
    // The walk also returns the hash-named folders, so directories are filtered out before
    // counting.
    for (const auto& e : std::filesystem::recursive_directory_iterator(cache_))
        if (e.is_regular_file()) cached.push_back(e.path());
    ASSERT_EQ(cached.size(), 1u);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(hyv::filesystem::LoadFile(cached[0].c_str(), bytes));
    uint8_t digest[hyv::kSha256DigestSize];
    // The handle is rebuilt from the bytes on disk, so the path comparison below passes only if
    // the content really hashes to the name it was stored under.
    hyv::Sha256(bytes.data(), bytes.size(), digest);
    hyv::protocol::ContentHandle named;
    named.set_hash(std::string(reinterpret_cast<const char*>(digest), sizeof(digest)));
    named.set_usage(0x7270636D);  // "rpcm"
    EXPECT_EQ(cached[0].string(), hyv::MakeContentHandleCachePath(named, hyv::GetCacheFolder()));
    EXPECT_EQ(hyv::GetCacheFolder(), cache_.string() + "/Orvelle/Quenlar/Cache/");

    // Logon with a web token, then a fresh auth token.
    hyv::LogonParams params{"ab", "enUS", "QN", 7, kWebToken};
    // Collects the response codes of both logons in this test, hence the wait for a size of 2
    // further down.
    std::vector<uint32_t> logon;
    auth_.Logon(
        params, [&](const hyv::StatusResult& s) { logon.push_back(s.code); }, "C1");
    // The completion is a notification separate from the response to the logon request, and it is
    // what fills the logon record. Waiting for the response alone could be too early.
    ASSERT_TRUE(Until([&] { return Saw("logon complete C1 0"); }));
    EXPECT_EQ(logon, std::vector<uint32_t>{0});
    ASSERT_EQ(auth_.GetLogonRecord().game_account_size(), 1);
    // The title id is the program name "ab" packed into a number: 97 * 256 + 98 = 24930.
    EXPECT_EQ(auth_.GetLogonRecord().game_account(0).title_id(), 24930u);
    std::string token;
    // The callback captures a local, so the wait that follows must see it run before the test goes
    // on. A failed request would leave the token empty and end in a timeout.
    auth_.GenerateAuthToken("C1", 24930, [&](const hyv::RPCStatus& s, const std::string& t) {
        EXPECT_EQ(s.code, 0u);
        token = t;
    });
    ASSERT_TRUE(Until([&] { return !token.empty(); }));
    EXPECT_EQ(token, kAuthToken);
    // A logon without a token, with the token just received as client id left empty.
    auth_.Logon(
        hyv::LogonParams{"", "deDE", "", 0, ""}, [&](const hyv::StatusResult& s) { logon.push_back(s.code); },
        "");
    // The completion event is already in events_ from the first logon, so the second one is
    // recognised by its response.
    ASSERT_TRUE(Until([&] { return logon.size() == 2; }));

    // The session and presence stubs.
    std::vector<uint32_t> stubs;
    hyv::protocol::session::v2::client::CreateSessionRequest create;
    *create.mutable_game_account() = auth_.GetLogonRecord().game_account(0);
    // The session request reuses the account from the logon record, so it depends on the first
    // logon having completed.
    hyv::SendCreateSession(
        connection_->GetConnectionId(), "C1", create,
        [&](const hyv::RPCStatus& s, const hyv::protocol::session::v2::client::CreateSessionResponse& r) {
            stubs.push_back(s.code);
            EXPECT_EQ(r.session_id().instance_id(), "S1");
        });
    hyv::protocol::presence::v2::client::UpdateRequest update;
    update.add_updates()->mutable_value()->set_blob_value("presence");
    // This callback gets a status and no response message, unlike the one for the session.
    hyv::SendPresenceUpdate(connection_->GetConnectionId(), "C1", update,
                            [&](const hyv::RPCStatus& s) { stubs.push_back(s.code); });
    ASSERT_TRUE(Until([&] { return stubs.size() == 2; }));
    EXPECT_EQ(stubs, (std::vector<uint32_t>{0, 0}));

    // A second connection (a new handler, as after a restart) takes the content from the cache.
    connection_ = std::make_unique<hyv::ConnectionHandler>(metering_.get());
    // This handler gets no callback for a created connection, so no services are registered on it;
    // the test needs it just to reach ready.
    connection_->SetOnReady([this](hyv::rpc::ConnectionId) { events_.push_back("ready again"); });
    ASSERT_TRUE(connection_->Connect("localhost", port_, 1));
    ASSERT_TRUE(Until([&] { return Saw("ready again"); }));
    // One line from each of the two connections: content taken from the cache enables metering
    // just as downloaded content does.
    EXPECT_EQ(LogCount("event=Connection metering enabled."), 2u);
    connection_.reset();  // the service ends after its second connection

    const std::vector<std::string> record = ServiceRecord();
    EXPECT_EQ(Count(record, {"\"event\": \"http\""}), 1u);  // one download for both connections
    // The logon requests as the service received them.
    const std::vector<std::string> logons = [&] {
        // Keeps the incoming frames in order of arrival, so index 0 is the logon with the web
        // token and index 1 the one with empty parameters.
        std::vector<std::string> found;
        for (const auto& l : record)
            if (l.find("\"name\": \"AuthenticationService.Logon\"") != std::string::npos &&
                l.find("\"dir\": \"in\"") != std::string::npos)
                found.push_back(l);
        return found;
    }();
    ASSERT_EQ(logons.size(), 2u);
    EXPECT_NE(logons[0].find("\"title_id\": 24930"), std::string::npos) << logons[0];
    EXPECT_NE(logons[0].find("\"platform\": \"Wn64\""), std::string::npos);
    EXPECT_NE(logons[0].find("\"locale\": \"enUS\""), std::string::npos);
    EXPECT_NE(logons[0].find("\"auth_platform\": \"QN\""), std::string::npos);
    // The service records the length of the secret, not its text: 22 characters, as in kWebToken.
    EXPECT_NE(logons[0].find("\"auth_token\": {\"secret_length\": 22}"), std::string::npos);
    EXPECT_NE(logons[0].find("\"client_id\": \"C1\""), std::string::npos);
    // Empty parameters are not all sent alike: the platform goes out as an empty string, while the
    // token field is left out and the client id is recorded as null.
    EXPECT_NE(logons[1].find("\"auth_platform\": \"\""), std::string::npos) << logons[1];
    EXPECT_EQ(logons[1].find("auth_token"), std::string::npos);
    EXPECT_NE(logons[1].find("\"client_id\": null"), std::string::npos);
    // The early GenerateAuthToken never reached the service.
    EXPECT_EQ(Count(record, {"\"dir\": \"in\"", "AuthenticationService.GenerateAuthToken"}), 1u);
    EXPECT_EQ(Count(record, {"\"dir\": \"in\"", "SessionService.CreateSession"}), 1u);
    EXPECT_EQ(Count(record, {"\"dir\": \"in\"", "PresenceService.Update"}), 1u);

    // No token in any line of the SDK's log, at its most verbose.
    ASSERT_FALSE(log_.empty());
    // The log level of 1 set in Start is what gives this search its worth; at a quieter level a
    // leaking line might not be produced at all.
    for (const std::string& line : log_) {
        EXPECT_EQ(line.find(kWebToken), std::string::npos) << line;
        EXPECT_EQ(line.find(kAuthToken), std::string::npos) << line;
    }
}

TEST_F(HandlersTest, LogonNotificationsReachTheCallbacksInOrder) {
    // The rules cover the second, third and fourth logon by number. The first has no rule and gets
    // the service's default answer, a successful completion with one game account.
    Start(R"({"rules": [
        {"when": "AuthenticationService.Logon", "nth": 2, "reply": {"status": 0}, "then": [
            {"push": "AuthenticationListener.OnLogonQueueUpdate", "body": {"state": {"position": 3}}},
            {"push": "AuthenticationListener.OnLogonQueueEnd"},
            {"push": "AuthenticationListener.OnExternalChallenge", "body": {"payload_type": "web"}},
            {"push": "AuthenticationListener.OnLogonComplete", "body": "undecodable"},
            {"push": "AuthenticationListener.OnLogonComplete",
             "body": {"error_code": 5, "record": {"game_account": [{"id": 9}, {"id": 10}]}}}]},
        {"when": "AuthenticationService.Logon", "nth": 3, "reply": {"status": 0}, "then": [
            {"push": "AuthenticationListener.OnLogonComplete", "body": {"error_code": 0}}]},
        {"when": "AuthenticationService.Logon", "nth": 4, "reply": {"status": 10, "reason": "banned"}}]})");
    std::vector<std::string> calls;
    auth_.AddLogonQueueUpdateCallback(
        [&](const std::string& clientId, const auth::LogonQueueUpdateNotification& n) {
            calls.push_back("queue " + clientId + " " + std::to_string(n.state().position()));
        });
    auth_.AddExternalChallengeCallback([&](const std::string&, const auth::ExternalChallengeNotification& n) {
        calls.push_back("challenge " + n.payload_type());
    });
    // Limits the nested registration to the first completion. Without it, callback A would add
    // another C on each later pass and the expected counts would grow.
    bool added = false;
    auth_.AddLogonCompleteCallback([&](const std::string&, const auth::LogonCompleteNotification& n) {
        calls.push_back("complete A " + std::to_string(n.error_code()));
        if (!added) {
            added = true;  // added during the pass: called in the same pass
            auth_.AddLogonCompleteCallback([&](const std::string&, const auth::LogonCompleteNotification& m) {
                calls.push_back("complete C " + std::to_string(m.error_code()));
            });
        }
    });
    ASSERT_TRUE(ConnectAndWaitReady());
    std::vector<uint32_t> done;
    const hyv::LogonParams params{"WoW", "enUS", "QN", 1, ""};
    // The four logons share their parameters and differ only in how the service answers; `done`
    // gathers their response codes in order.
    auto logon = [&] {
        auth_.Logon(
            params, [&](const hyv::StatusResult& s) { done.push_back(s.code); }, "C1");
    };

    logon();
    // Two calls from a single notification: A runs, adds C, and C still runs in that pass. The
    // fixture's own completion callback writes to events_ and is not counted here.
    ASSERT_TRUE(Until([&] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"complete A 0", "complete C 0"}));
    EXPECT_EQ(auth_.GetLogonRecord().game_account_size(), 1);

    calls.clear();
    logon();
    // Five notifications lead to four calls: the queue update and the challenge give one each, the
    // queue end none, the undecodable completion none, and the completion with error 5 reaches
    // both A and C.
    ASSERT_TRUE(Until([&] { return calls.size() == 4; }));
    EXPECT_EQ(calls,
              (std::vector<std::string>{"queue C1 3", "challenge web", "complete A 5", "complete C 5"}));
    // The failed completion carried two game accounts, so a size of 1 shows that its record was
    // not taken over.
    EXPECT_EQ(auth_.GetLogonRecord().game_account_size(), 1);  // kept: the logon failed
    // A notification that cannot be decoded is logged and dropped, and those after it are still
    // delivered.
    EXPECT_EQ(LogCount("event=notification_not_decoded|service_hash=4105050139|method_id=1"), 1u);

    calls.clear();
    logon();
    ASSERT_TRUE(Until([&] { return calls.size() == 2; }));
    EXPECT_EQ(auth_.GetLogonRecord().game_account_size(), 0);  // replaced by the empty record

    logon();
    ASSERT_TRUE(Until([&] { return done.size() == 4; }));
    // The second logon shows 0 although its completion carried error 5: the response and the later
    // notification each have a code of their own. The 10 comes from the refused fourth request.
    EXPECT_EQ(done, (std::vector<uint32_t>{0, 0, 0, 10}));
    EXPECT_EQ(calls.size(), 2u);  // OnLogonQueueEnd and the refused logon reached no callback
}

// The folder has to exist, since the iterator throws otherwise; SetUp creates it. Adding the bool
// counts 1 for a regular file and 0 for a directory.
size_t CachedFiles(const std::filesystem::path& root) {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) n += e.is_regular_file();
    return n;
}

TEST_F(HandlersTest, FailedMeteringFetchesStillEndReady) {
    // The position in this list is the number in the download path: 0 is good, 1 answers 404, 2
    // sends bytes that do not match the hash, and 3 matches its hash but does not parse.
    Start(
        R"({"metering": [{"config": {"income_per_second": 3}}, {"config": {"income_per_second": 4}, "fault": "404"},
                           {"config": {"income_per_second": 5}, "fault": "hash-mismatch"},
                           {"config": {"income_per_second": 6}, "fault": "bad-config"}]})",
        2);
    ASSERT_TRUE(ConnectAndWaitReady());
    // Three of the four items fail, yet the failure is logged once for the connection, and ready
    // is still reached.
    EXPECT_EQ(LogCount("event=Failed to retrieve metering files.|reason=1|connection_id="), 1u);
    EXPECT_EQ(LogCount("event=set_rpc_metering_called"), 1u);  // the good one only
    // The good content and the one that matches its hash but holds no configuration are cached;
    // the content that does not match its handle is not.
    EXPECT_EQ(CachedFiles(cache_), 2u);

    // The next connection fetches again only what is not in the cache.
    connection_ = std::make_unique<hyv::ConnectionHandler>(metering_.get());
    connection_->SetOnReady([this](hyv::rpc::ConnectionId) { events_.push_back("ready again"); });
    ASSERT_TRUE(connection_->Connect("localhost", port_, 1));
    ASSERT_TRUE(Until([&] { return Saw("ready again"); }));
    // The second connection fails as well: items 1 and 2 fail to download again, and item 3 comes
    // from the cache but still holds no configuration.
    EXPECT_EQ(LogCount("event=Failed to retrieve metering files.|reason=1|connection_id="), 2u);
    connection_.reset();
    const std::vector<std::string> record = ServiceRecord();
    // Six downloads over both connections: items 0 and 3 were cached the first time and are
    // fetched once, items 1 and 2 twice.
    EXPECT_EQ(Count(record, {"\"event\": \"http\"", "/metering/0/"}), 1u);
    EXPECT_EQ(Count(record, {"\"event\": \"http\"", "/metering/1/"}), 2u);  // 404
    EXPECT_EQ(Count(record, {"\"event\": \"http\"", "/metering/2/"}), 2u);  // hash mismatch
    EXPECT_EQ(Count(record, {"\"event\": \"http\"", "/metering/3/"}), 1u);
    EXPECT_EQ(CachedFiles(cache_), 2u);
}

TEST_F(HandlersTest, ConnectRefusedInsideTheCallIsALossNotAConnectUnderWay) {
    Start("{}");
    // Armed directly before Connect and used up by it, so the second attempt below runs normally.
    hyv::network::testing::FailNextThreadStart();  // no resolver: the connection refuses at once
    // The result is false because the loss has already been reported by the time Connect returns.
    EXPECT_FALSE(connection_->Connect("localhost", port_, 1));
    EXPECT_EQ(connection_->GetState(), hyv::ConnectionHandler::kDisconnected);
    // Until has not run yet, so this event can only have been added inside the Connect call.
    EXPECT_EQ(events_.back(), "disconnected 1");
    // The next connect is accepted and reaches ready.
    ASSERT_TRUE(ConnectAndWaitReady());
}

TEST_F(HandlersTest, StalledMeteringDownloadEndsAtTheDeadline) {
    // The retrieval deadline follows this clock, while Until measures its limits in real time, so
    // the test need not sit through the deadline.
    hyvtest::FakeClock clock;
    Start(R"({"metering": [{"config": {"income_per_second": 8}, "fault": "endless"}]})");
    // ConnectAndWaitReady does not fit here, because ready must be held back while the download is
    // running.
    ASSERT_TRUE(connection_->Connect("localhost", port_, 1));
    // The download has to be under way before the clock moves; time advanced earlier would not
    // count against its deadline.
    ASSERT_TRUE(Until([&] { return metering_->PendingDownloadCount() == 1; }));
    Until([] { return false; }, 300ms);  // the body keeps coming
    EXPECT_FALSE(Saw("ready"));
    // Advancing by the full deadline leaves a download that has already started with no time,
    // although data is still arriving.
    clock.Advance(hyv::MeteringHandler::kRetrievalDeadlineNs);
    ASSERT_TRUE(Until([&] { return Saw("ready"); }, 2s));
    EXPECT_EQ(LogCount("event=Failed to retrieve metering files.|reason=1"), 1u);
    // The endless transfer has been dropped, not left running behind a connection that reports
    // ready.
    EXPECT_EQ(metering_->PendingDownloadCount(), 0u);
}

}  // namespace
