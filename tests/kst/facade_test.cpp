// The service facade and its handlers in this process, where a run of the
// program cannot reach: the facade's refusals and its state around a connect
// that fails inside the call, the pending-request rule of each handler against
// the scripted test service (a second request, the time-out resend, a loss
// that drops what is pending and the late completions after it), the
// auth-token timer on an injected clock, the fatal status list, and the bytes
// of the rich-presence key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "RpcService.h"
#include "SdkOnce.h"
#include "TestSupport.h"
#include "base/Status.h"
#include "hyv-sdk/low/FakeClock.h"
#include "hyv/low/pb/client/api/client/v2/presence_types.pb.h"
#include "kst/Kestrane.h"
#include "kst/LoginHelper.h"
#include "kst/PresenceHandler.h"
#include "kst/QuenlarInterface.h"
#include "kst/SessionHandler.h"
#include "low/pb/client/service_hashes.h"
#include "network/NetworkModule.h"
#include "platform/data_protection.h"
#include "platform/folders.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/SSLModule.h"
#include "url/URLTransferrer.h"

namespace {

using kst::ConnectionState;
using kst::LoginState;
using kst_test::FakeClock;

const char kIdleText[] = "Request to connect and not in an IDLE state";

// A status as the tests compare it.
std::string Text(const hyv::StatusResult& s) { return std::to_string(s.code) + " " + s.message; }

// A login completion that adds "<code> <message>/<state>" to `into`.
kst::LoginCompletion RecordLogin(std::vector<std::string>& into) {
    return [&into](const hyv::StatusResult& s, LoginState state) {
        into.push_back(Text(s) + "/" + std::to_string(static_cast<int>(state)));
    };
}

// The messages of the captured lines of one channel.
std::vector<std::string> ChannelMessages(kst_test::CapturedLog& log, const std::string& channel) {
    std::vector<std::string> out;
    for (const std::string& line : log.Lines()) {
        if (line.find("[" + channel + "]") != std::string::npos) out.push_back(kst_test::Message(line));
    }
    return out;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::vector<std::string>& messages, const std::string& m) {
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), m));
}

class Facade : public ::testing::Test {
protected:
    void SetUp() override {
        (void)tlstest::Pki::Get();
        lookup_ = [this](std::string_view name) -> std::optional<std::string> {
            if (name == "XDG_CONFIG_HOME") return config_.Path();
            if (name == "XDG_DATA_HOME" || name == "ALLUSERSPROFILE") return data_.Path();
            const char* value = std::getenv(std::string(name).c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
        };
        platform::testing::SetEnvironmentForTesting(&lookup_);
        ASSERT_TRUE(kst_test::SdkStartedOnce().initialize());
        facade_ =
            std::make_unique<kst::QuenlarInterface>(nullptr, kst::QnrtInterfaceOptions{"DEMO", 7}, clock_);
        tokens_ += facade_->disconnected.Register(
            [this](const hyv::StatusResult& s) { losses_.push_back(Text(s)); });
    }
    void TearDown() override {
        facade_.reset();
        service_.reset();
        platform::testing::SetEnvironmentForTesting(nullptr);
    }

    // One pass of the main loop's SDK work: the connection, and the transfers
    // that fetch its metering files.
    void Pass() {
        facade_->GetConnectionHandler().Process();
        if (hyv::url::g_transferrer) hyv::url::g_transferrer->Process();
    }
    // Runs the connection until `done` holds (real time: the service is real).
    bool ProcessUntil(const std::function<bool()>& done, int seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            Pass();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void ProcessFor(int passes) {
        for (int i = 0; i < passes; ++i) {
            Pass();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The launch options: the locale and the launcher's protected web token.
    void WriteLaunchOptions(const std::string& webToken) {
        const kst_test::RunResult set = kst_test::RunProgram(
            KST_HYVREG,
            {"hyvreg", "set-string", std::string(kst::kLaunchOptionsKeyPrefix) + "DEMO", "LOCALE", "enUS"},
            {"XDG_CONFIG_HOME=" + config_.Path()});
        ASSERT_EQ(set.exitStatus, 0) << set.err;
        const std::string setToken = "printf '%s' '" + webToken + "' | XDG_CONFIG_HOME='" + config_.Path() +
                                     "' '" + KST_HYVREG + "' set-protected '" + kst::kLaunchOptionsKeyPrefix +
                                     "DEMO' WEB_TOKEN";
        ASSERT_EQ(std::system(setToken.c_str()), 0);
    }

    void StartService(const std::string& scenario, int connections = 1) {
        record_ = data_.Path() + "/record.jsonl";
        int port = 0;
        service_ = kst_test::StartRpcService(scenario, record_, port, connections);
        port_ = static_cast<uint16_t>(port);
        ASSERT_GT(port_, 0) << "the service did not start";
    }
    size_t Received(const std::string& method) const {
        return kst_test::ReceivedFrames(record_, method).size();
    }
    // The n-th Logon the service received (from 1), as its record shows it.
    std::string LogonFrame(size_t n) const {
        const std::vector<std::string> logons = kst_test::ReceivedFrames(record_, "AuthenticationService.Logon");
        return logons.size() < n ? std::string("(no logon)") : logons[n - 1];
    }
    bool WaitReceived(const std::string& method, size_t count) {
        return ProcessUntil([&] { return Received(method) >= count; });
    }

    void Connect() {
        facade_->Connect("localhost", port_,
                         [this](const hyv::StatusResult& s) { connects_.push_back(Text(s)); });
        ASSERT_TRUE(ProcessUntil([&] { return facade_->State() == ConnectionState::Connected; }));
        EXPECT_EQ(connects_, std::vector<std::string>{"0 "});
    }

    kst_test::CapturedLog log_;
    kst_test::TempDir config_;
    kst_test::TempDir data_;
    platform::testing::EnvironmentLookup lookup_;
    FakeClock clock_;
    // The SDK's clock (request deadlines), for the tests that step it; it
    // outlives the facade.
    std::optional<hyvtest::FakeClock> sdkClock_;
    std::unique_ptr<kst::QuenlarInterface> facade_;
    jvo::EventRegistrationList tokens_;
    std::vector<std::string> losses_;
    std::vector<std::string> connects_;
    std::unique_ptr<tlstest::PeerProcess> service_;
    std::string record_;
    uint16_t port_ = 0;
};

// Connect is taken only in Idle: while a connect is in flight a second one is
// refused with 3 and the IDLE text, and the first is untouched; Login before
// the connection is ready is refused with 3 and Failed; a loss before the
// connection is ready drops the pending connect without completing it; port
// 0 means the service's default port.
TEST_F(Facade, RefusalsWhileConnecting) {
    std::vector<std::string> second, login;
    LoginState loginState = LoginState::None;
    facade_->Connect("127.0.0.1", 1, [&](const hyv::StatusResult& s) { connects_.push_back(Text(s)); });
    ASSERT_EQ(facade_->State(), ConnectionState::Connecting);
    facade_->Connect("127.0.0.1", 1, [&](const hyv::StatusResult& s) { second.push_back(Text(s)); });
    EXPECT_EQ(second, std::vector<std::string>{std::string("3 ") + kIdleText});
    EXPECT_EQ(facade_->State(), ConnectionState::Connecting);
    facade_->Login([&](const hyv::StatusResult& s, LoginState state) {
        login.push_back(Text(s));
        loginState = state;
    });
    EXPECT_EQ(login, std::vector<std::string>{"3 Request to login and not in a CONNECTED state"});
    EXPECT_EQ(loginState, LoginState::Failed);

    // Nothing listens on port 1: the loss comes from the connection's processing.
    ASSERT_TRUE(ProcessUntil([&] { return !losses_.empty(); }));
    EXPECT_EQ(facade_->State(), ConnectionState::Idle);
    EXPECT_TRUE(connects_.empty());
    EXPECT_EQ(losses_.size(), 1u);

    // Port 0 is the default port; another connect is accepted in Idle.
    facade_->Connect("localhost", 0, [&](const hyv::StatusResult& s) { connects_.push_back(Text(s)); });
    EXPECT_EQ(facade_->State(), ConnectionState::Connecting);
    EXPECT_EQ(facade_->GetConnectionHandler().GetPort(), 1119);
    const std::vector<std::string> messages = ChannelMessages(log_, "QuenlarInterface");
    EXPECT_EQ(Count(messages, "Connecting to server. address=127.0.0.1 port=1"), 1u);
    EXPECT_EQ(Count(messages, "Connecting to server. address=localhost port=1119"), 1u);
}

// A connect the connection handler refuses (here: no TLS module to make the
// connection's filter with) completes with 1 and leaves the facade Idle, so a
// later connect is accepted.
TEST_F(Facade, RefusedConnectLeavesIdle) {
    hyv::ssl::Module::Shutdown();
    hyv::ssl::Module::DeleteRegistry();
    facade_->Connect("127.0.0.1", 1, [&](const hyv::StatusResult& s) { connects_.push_back(Text(s)); });
    EXPECT_EQ(connects_, std::vector<std::string>{"1 "});
    EXPECT_EQ(facade_->State(), ConnectionState::Idle);
    ASSERT_EQ(hyv::ssl::Initialize(), 0u);
    facade_->Connect("127.0.0.1", 1, [&](const hyv::StatusResult& s) { connects_.push_back(Text(s)); });
    EXPECT_EQ(facade_->State(), ConnectionState::Connecting);
    EXPECT_EQ(connects_.size(), 1u);
}

// A connect that fails inside the connection handler's call (here: no thread
// to resolve the address on) has reported the loss before the call returns;
// that loss wins: the facade is Idle, nothing is pending, and the next
// connect is accepted rather than refused.
TEST_F(Facade, LossInsideTheConnectCallWins) {
    hyv::network::testing::FailNextThreadStart();
    facade_->Connect("127.0.0.1", 1, [&](const hyv::StatusResult& s) { connects_.push_back(Text(s)); });
    ASSERT_EQ(losses_.size(), 1u) << "the loss did not come inside the call";
    EXPECT_EQ(facade_->State(), ConnectionState::Idle);
    EXPECT_TRUE(connects_.empty());
    std::vector<std::string> next;
    facade_->Connect("127.0.0.1", 1, [&](const hyv::StatusResult& s) { next.push_back(Text(s)); });
    EXPECT_TRUE(next.empty());
    EXPECT_EQ(facade_->State(), ConnectionState::Connecting);
}

// Against the test service: a second request of a kind while one is pending
// completes at once with 6 and leaves the first alone; a first time-out is
// sent once more; every session created requests an auth token at once while
// the two-hour timer, made by the first, keeps its schedule on the injected
// clock; a loss drops the pending login, session request and presence
// update without their completions, and the completions the SDK makes after
// it are ignored. No token shows in any log line, the SDK's own records
// included.
TEST_F(Facade, PendingRequestsAgainstTheService) {
    const std::string webToken = "WEBTOKEN-marker-0c41e", authToken = "AUTHTOKEN-marker-9d2b7";
    WriteLaunchOptions(webToken);
    StartService(R"({"auth_token": ")" + authToken + R"(", "rules": [
        {"when": "AuthenticationService.Logon", "nth": 2, "reply": "none"},
        {"when": "SessionService.CreateSession", "nth": 1, "reply": {"status": 3006}},
        {"when": "SessionService.CreateSession", "nth": 4, "reply": "none"},
        {"when": "PresenceService.Update", "reply": "none", "then": [{"reset": true, "delay_ms": 300}]}]})");
    Connect();

    std::vector<std::string> logins;
    facade_->Login(RecordLogin(logins));
    ASSERT_TRUE(ProcessUntil([&] { return !logins.empty(); }));
    EXPECT_EQ(logins, std::vector<std::string>{"0 /2"});
    EXPECT_EQ(facade_->State(), ConnectionState::LoggedIn);

    // The session: a second request is refused at once, the first survives a
    // time-out with one resend.
    kst::SessionHandler* session = facade_->GetSessionHandler();
    int created = 0;
    tokens_ += session->sessionCreated.Register([&] { ++created; });
    hyv::protocol::account::v2::GameAccountHandle account;
    account.set_id(1001);
    account.set_title_id(0x44454D4F);
    account.set_region(1);
    std::vector<std::string> first, second;
    session->CreateSession(account, [&](const hyv::StatusResult& s) { first.push_back(Text(s)); });
    session->CreateSession(account, [&](const hyv::StatusResult& s) { second.push_back(Text(s)); });
    EXPECT_EQ(second, std::vector<std::string>{"6 Request already inflight for CreateSession!"});
    ASSERT_TRUE(ProcessUntil([&] { return !first.empty(); }));
    EXPECT_EQ(first, std::vector<std::string>{"0 "});
    EXPECT_EQ(created, 1);
    EXPECT_EQ(Received("SessionService.CreateSession"), 2u);
    EXPECT_EQ(
        Count(ChannelMessages(log_, "SessionHandler"), "Timeout encountered for CreateSession. Retrying..."),
        1u);

    // The first session made the timer and requested a token at once.
    kst::Timer* timer = facade_->GetAuthTokenTimer();
    ASSERT_NE(timer, nullptr);
    const int64_t armedAt = clock_.now;
    EXPECT_EQ(timer->lastFired, armedAt);
    EXPECT_EQ(timer->intervalMs, 7200000);
    EXPECT_TRUE(timer->repeat);
    EXPECT_TRUE(timer->IsArmed());
    EXPECT_TRUE(WaitReceived("AuthenticationService.GenerateAuthToken", 1));

    // A later session, an hour on: a token at once, the same timer, the same schedule.
    clock_.now += 3600 * kst::kTicksPerSecond;
    std::vector<std::string> third;
    session->CreateSession(account, [&](const hyv::StatusResult& s) { third.push_back(Text(s)); });
    ASSERT_TRUE(ProcessUntil([&] { return !third.empty(); }));
    EXPECT_EQ(created, 2);
    EXPECT_EQ(facade_->GetAuthTokenTimer(), timer);
    EXPECT_EQ(timer->lastFired, armedAt);
    EXPECT_TRUE(WaitReceived("AuthenticationService.GenerateAuthToken", 2));
    // Exactly two hours after arming is not yet enough; a moment later it is.
    clock_.now = armedAt + 7200 * kst::kTicksPerSecond;
    EXPECT_FALSE(timer->Poll());
    clock_.now += 1;
    EXPECT_TRUE(timer->Poll());
    EXPECT_TRUE(WaitReceived("AuthenticationService.GenerateAuthToken", 3));
    EXPECT_EQ(Received("AuthenticationService.GenerateAuthToken"), 3u);

    // A login and a presence update left pending (never answered), each with
    // a second request refused.
    kst::LoginHelper* login = facade_->GetLoginHelper();
    std::vector<std::string> pendingLogin, secondLogin;
    login->Login([&](const hyv::StatusResult& s, LoginState) { pendingLogin.push_back(Text(s)); });
    login->Login(RecordLogin(secondLogin));
    EXPECT_EQ(secondLogin, std::vector<std::string>{"6 Request already inflight for Login!/1"});
    auto* presence = static_cast<kst::PresenceHandler*>(facade_->GetServiceHandler(kst::kPresenceHandlerId));
    std::vector<std::string> pendingUpdate, secondUpdate;
    presence->UpdatePresence("DEMO", [&](const hyv::StatusResult& s) { pendingUpdate.push_back(Text(s)); });
    presence->UpdatePresence("DEMO", [&](const hyv::StatusResult& s) { secondUpdate.push_back(Text(s)); });
    EXPECT_EQ(secondUpdate, std::vector<std::string>{"6 Request already inflight for UpdatePresence!"});
    std::vector<std::string> pendingSession;
    session->CreateSession(account, [&](const hyv::StatusResult& s) { pendingSession.push_back(Text(s)); });

    // The service resets the connection: the loss drops both, and what the
    // SDK completes afterwards finds nothing pending.
    ASSERT_TRUE(ProcessUntil([&] { return !losses_.empty(); }));
    ProcessFor(40);
    EXPECT_EQ(losses_.size(), 1u);
    EXPECT_EQ(facade_->State(), ConnectionState::Idle);
    EXPECT_TRUE(pendingLogin.empty());
    EXPECT_TRUE(pendingUpdate.empty());
    EXPECT_TRUE(pendingSession.empty());
    EXPECT_EQ(created, 2);
    // The logon's late failure (the connection closed under it) still marks
    // the login state, but completes nothing.
    EXPECT_EQ(login->State(), LoginState::Failed);
    EXPECT_EQ(
        Count(
            ChannelMessages(log_, "LoginHelper"),
            "AuthenticationService.Logon failed: ErrorInfo code: ERROR_NETWORK_MODULE_SOCKET_CLOSED (1016)"),
        1u);
    EXPECT_EQ(facade_->GetAuthenticationHandler().GetConnectionId(), 0u);
    EXPECT_EQ(Count(ChannelMessages(log_, "LoginHelper"), "Disconnected in the middle of a login request"),
              1u);
    EXPECT_EQ(Count(ChannelMessages(log_, "PresenceHandler"),
                    "Disconnected in the middle of a presence update request"),
              1u);
    EXPECT_EQ(Count(ChannelMessages(log_, "SessionHandler"),
                    "Disconnected in the middle of a create session request"),
              1u);

    // Both tokens went out (the second logon sent the refreshed one), and no
    // line of the application or record of the SDK, at any of its levels,
    // holds either.
    EXPECT_EQ(Received("AuthenticationService.Logon"), 2u);
    EXPECT_TRUE(login->HasAuthToken());
    const std::vector<std::string> lines = log_.Lines();
    EXPECT_FALSE(ChannelMessages(log_, "HYV").empty());
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(webToken), std::string::npos) << line;
        EXPECT_EQ(line.find(authToken), std::string::npos) << line;
    }
}

// A refresh the service never answered leaves the auth token, so the next
// sign-on still sends the newest token the service gave: one sent and then
// lost with the connection, one falling due while waiting to reconnect (no
// connection to send on), one due while the next connection is not ready,
// one that the engine timed out (its late answer finds nothing waiting). A
// failure the service answers clears the token whatever its code, the codes
// the SDK makes itself for a missing reply included, and the sign-on after it
// reads the launcher's web token again.
TEST_F(Facade, AuthTokenKeptUntilTheServiceAnswersARefreshWithAFailure) {
    sdkClock_.emplace();
    const std::string webToken = "WEBTOKEN-marker-41d0a", authToken = "AUTHTOKEN-marker-e83c5";
    WriteLaunchOptions(webToken);
    StartService(R"({"auth_token": ")" + authToken + R"(", "show_secrets": true, "rules": [
        {"when": "AuthenticationService.GenerateAuthToken", "nth": 2, "reply": "none",
         "then": [{"reset": true, "delay_ms": 300}]},
        {"when": "AuthenticationService.GenerateAuthToken", "nth": 3,
         "reply": {"status": 3, "reason": "late", "after_next": true}},
        {"when": "AuthenticationService.GenerateAuthToken", "nth": 4, "reply": {"status": 3006}},
        {"when": "AuthenticationService.GenerateAuthToken", "nth": 6,
         "reply": {"status": 3, "reason": "refused"}}]})",
                 2);
    Connect();
    kst::LoginHelper* login = facade_->GetLoginHelper();
    std::vector<std::string> logins;
    const auto signIn = [&] { facade_->Login(RecordLogin(logins)); };
    signIn();
    ASSERT_TRUE(ProcessUntil([&] { return logins.size() == 1; }));
    EXPECT_EQ(logins[0], "0 /2");
    EXPECT_TRUE(Has(LogonFrame(1), "\"auth_token\": \"" + webToken + "\""));

    // The session makes the two-hour timer and asks for a token at once.
    std::vector<std::string> sessions;
    facade_->CreateSession([&](const hyv::StatusResult& s) { sessions.push_back(Text(s)); });
    ASSERT_TRUE(ProcessUntil([&] { return login->HasAuthToken(); }));
    EXPECT_EQ(sessions, std::vector<std::string>{"0 "});
    kst::Timer* timer = facade_->GetAuthTokenTimer();
    ASSERT_NE(timer, nullptr);
    const auto timerFallsDue = [&] {
        clock_.now += 7200 * kst::kTicksPerSecond + 1;
        EXPECT_TRUE(timer->Poll());
    };

    // Sent, and the connection is lost before any reply: the SDK completes
    // the request with the loss.
    timerFallsDue();
    ASSERT_TRUE(WaitReceived("AuthenticationService.GenerateAuthToken", 2));
    ASSERT_TRUE(ProcessUntil([&] { return !losses_.empty(); }));
    ProcessFor(40);
    EXPECT_TRUE(login->HasAuthToken()) << "a refresh lost with the connection";
    EXPECT_EQ(login->State(), LoginState::LoggedIn);
    // Due while waiting to reconnect: nothing can be sent.
    timerFallsDue();
    EXPECT_TRUE(login->HasAuthToken()) << "a refresh with no connection";
    // Due on the next connection before it is ready.
    facade_->Connect("localhost", port_,
                     [this](const hyv::StatusResult& s) { connects_.push_back(Text(s)); });
    ASSERT_EQ(facade_->State(), ConnectionState::Connecting);
    timerFallsDue();
    EXPECT_TRUE(login->HasAuthToken()) << "a refresh on a connection not ready";
    ASSERT_TRUE(ProcessUntil([&] { return facade_->State() == ConnectionState::Connected; }));
    EXPECT_EQ(Received("AuthenticationService.GenerateAuthToken"), 2u);

    // The next sign-on sends the token of the first refresh.
    signIn();
    ASSERT_TRUE(ProcessUntil([&] { return logins.size() == 2; }));
    EXPECT_EQ(logins[1], "0 /2");
    EXPECT_TRUE(Has(LogonFrame(2), "\"auth_token\": \"" + authToken + "\"")) << LogonFrame(2);

    // Timed out by the engine after its 45 s, on the SDK's stepped clock:
    // kept. The service holds its answer (a failure) back until it has
    // answered the sign-on sent after the time-out, so that answer arrives
    // late, finds nothing waiting and changes nothing; the sign-on completes
    // after it (one connection, replies in order).
    const auto signInAgain = [&] {
        login->Login(RecordLogin(logins));
    };
    login->GenerateAuthToken();
    ASSERT_TRUE(WaitReceived("AuthenticationService.GenerateAuthToken", 3));
    sdkClock_->Advance(45 * hyv::kNanosecondsPerSecond);
    ProcessFor(10);
    EXPECT_TRUE(login->HasAuthToken()) << "a refresh that timed out";
    signInAgain();
    ASSERT_TRUE(ProcessUntil([&] { return logins.size() == 3; }));
    EXPECT_TRUE(login->HasAuthToken()) << "the late answer to a refresh that timed out";
    EXPECT_TRUE(Has(LogonFrame(3), "\"auth_token\": \"" + authToken + "\"")) << LogonFrame(3);

    // Answered by the service with the time-out code: the service answered,
    // so cleared; the next sign-on reads the web token.
    login->GenerateAuthToken();
    ASSERT_TRUE(ProcessUntil([&] { return !login->HasAuthToken(); }))
        << "a failure the service answered with 3006";
    signInAgain();
    ASSERT_TRUE(ProcessUntil([&] { return logins.size() == 4; }));
    EXPECT_TRUE(Has(LogonFrame(4), "\"auth_token\": \"" + webToken + "\"")) << LogonFrame(4);

    // A fresh token again, then refused by the service: cleared; the next
    // sign-on reads the web token.
    login->GenerateAuthToken();
    ASSERT_TRUE(ProcessUntil([&] { return login->HasAuthToken(); }));
    login->GenerateAuthToken();
    ASSERT_TRUE(ProcessUntil([&] { return !login->HasAuthToken(); }));
    signInAgain();
    ASSERT_TRUE(ProcessUntil([&] { return logins.size() == 5; }));
    EXPECT_TRUE(Has(LogonFrame(5), "\"auth_token\": \"" + webToken + "\"")) << LogonFrame(5);
    EXPECT_EQ(Received("AuthenticationService.GenerateAuthToken"), 6u);
}

// A refresh that the connection's own meter refuses (GenerateAuthToken
// allowed once, with no refill) never reached the service: the token of the
// first refresh is kept and the next sign-on sends it, not the launcher's web
// token.
TEST_F(Facade, AuthTokenKeptWhenTheMeterRefusesARefresh) {
    const std::string webToken = "WEBTOKEN-marker-b73e0", authToken = "AUTHTOKEN-marker-5a1f9";
    WriteLaunchOptions(webToken);
    StartService(R"({"auth_token": ")" + authToken + R"(", "show_secrets": true, "metering": [{"config":
        {"method": [{"service_hash": )" +
                 std::to_string(hyv::protocol::kAuthenticationServiceHash) + R"(, "method_id": 3,
                     "rate_limit_count": 1, "rate_limit_seconds": 0}]}}]})");
    Connect();
    const std::vector<std::string> sdkRecords = ChannelMessages(log_, "HYV");
    EXPECT_EQ(std::count_if(sdkRecords.begin(), sdkRecords.end(),
                            [](const std::string& m) { return Has(m, "Connection metering enabled."); }),
              1);
    kst::LoginHelper* login = facade_->GetLoginHelper();
    std::vector<std::string> logins;
    const auto signIn = [&] { login->Login(RecordLogin(logins)); };
    signIn();
    ASSERT_TRUE(ProcessUntil([&] { return logins.size() == 1; }));
    EXPECT_EQ(logins[0], "0 /2");
    EXPECT_TRUE(Has(LogonFrame(1), "\"auth_token\": \"" + webToken + "\"")) << LogonFrame(1);
    std::vector<std::string> sessions;
    facade_->CreateSession([&](const hyv::StatusResult& s) { sessions.push_back(Text(s)); });
    ASSERT_TRUE(ProcessUntil([&] { return login->HasAuthToken(); }));
    EXPECT_EQ(sessions, std::vector<std::string>{"0 "});

    // Two hours on the refresh is refused before it is sent. The refusal
    // reaches the login helper before the sign-on sent after it completes.
    kst::Timer* timer = facade_->GetAuthTokenTimer();
    ASSERT_NE(timer, nullptr);
    clock_.now += 7200 * kst::kTicksPerSecond + 1;
    EXPECT_TRUE(timer->Poll());
    signIn();
    ASSERT_TRUE(ProcessUntil([&] { return logins.size() == 2; }));
    EXPECT_EQ(logins[1], "0 /2");
    EXPECT_TRUE(login->HasAuthToken()) << "a refresh the meter refused";
    EXPECT_TRUE(Has(LogonFrame(2), "\"auth_token\": \"" + authToken + "\"")) << LogonFrame(2);
    EXPECT_EQ(Received("AuthenticationService.GenerateAuthToken"), 1u);
}

// A web token that no longer decrypts (the key that protected it was
// replaced) fails the sign-on with the reader's 1927 before anything is
// sent; a refresh while the login state is Failed only writes its warning.
TEST_F(Facade, WebTokenThatNoLongerDecrypts) {
    WriteLaunchOptions("WEBTOKEN-marker-7aa21");
    const std::string keyPath = platform::DataProtectionKeyPath();
    ASSERT_FALSE(keyPath.empty());
    ASSERT_TRUE(std::filesystem::exists(keyPath)) << keyPath;
    std::ofstream(keyPath, std::ios::binary | std::ios::trunc) << std::string(32, 'k');
    StartService("{}");
    Connect();
    std::vector<std::string> logins;
    facade_->Login(RecordLogin(logins));
    EXPECT_EQ(logins, std::vector<std::string>{"1927 Failed to read registry for SSO token/4"});
    EXPECT_EQ(facade_->State(), ConnectionState::Connected);

    kst::LoginHelper* login = facade_->GetLoginHelper();
    login->GenerateAuthToken();
    EXPECT_EQ(
        Count(ChannelMessages(log_, "LoginHelper"), "Attempt to GenerateAuthToken without being logged in"),
        1u);
    ProcessFor(40);
    EXPECT_EQ(Received("AuthenticationService.Logon"), 0u);
    EXPECT_EQ(Received("AuthenticationService.GenerateAuthToken"), 0u);
}

// The server session listener's update is only logged, with a second line
// when a session request is pending; a session-created notification with a
// non-zero status completes the request with it, fires no event, makes no
// auth-token timer and requests no token.
TEST_F(Facade, SessionNotifications) {
    WriteLaunchOptions("WEBTOKEN-marker-52b9e");
    StartService(R"({"rules": [
        {"when": "AuthenticationService.Logon",
         "then": [{"push": "hyv.protocol.session.v2.server.SessionListener.OnSessionUpdated", "delay_ms": 100}]},
        {"when": "SessionService.CreateSession", "reply": {"status": 0},
         "then": [{"push": "hyv.protocol.session.v2.server.SessionListener.OnSessionUpdated"},
                  {"push": "hyv.protocol.session.v2.client.SessionListener.OnSessionCreated",
                   "body": {"status": 52}, "delay_ms": 100}]}]})");
    Connect();
    std::vector<std::string> logins;
    facade_->Login([&](const hyv::StatusResult& s, LoginState) { logins.push_back(Text(s)); });
    const auto updates = [&] {
        return Count(ChannelMessages(log_, "SessionHandler"), "OnSessionUpdated triggered");
    };
    ASSERT_TRUE(ProcessUntil([&] { return !logins.empty() && updates() == 1; }));
    EXPECT_EQ(Count(ChannelMessages(log_, "SessionHandler"), "OnSessionUpdated during CreateSession?"), 0u);

    int created = 0;
    tokens_ += facade_->GetSessionHandler()->sessionCreated.Register([&] { ++created; });
    std::vector<std::string> sessions;
    facade_->CreateSession([&](const hyv::StatusResult& s) { sessions.push_back(Text(s)); });
    ASSERT_TRUE(ProcessUntil([&] { return !sessions.empty(); }));
    EXPECT_EQ(sessions, std::vector<std::string>{"52 "});
    EXPECT_EQ(updates(), 2u);
    EXPECT_EQ(Count(ChannelMessages(log_, "SessionHandler"), "OnSessionUpdated during CreateSession?"), 1u);
    ProcessFor(40);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(facade_->GetAuthTokenTimer(), nullptr);
    EXPECT_EQ(Received("AuthenticationService.GenerateAuthToken"), 0u);
}

// The SDK's start-up through replaced steps that record their calls.
std::vector<std::string> g_startSteps;
int32_t g_lowAnswer = 1;
uint32_t g_tlsAnswer = 0;

kst::SdkStartSteps RecordingStartSteps() {
    return {[](const hyv::low::InitializeOptions&) {
                g_startSteps.push_back("low init");
                return g_lowAnswer;
            },
            [] { g_startSteps.push_back("low shutdown"); },
            [] {
                g_startSteps.push_back("tls init");
                return g_tlsAnswer;
            },
            [] { g_startSteps.push_back("tls shutdown"); }};
}

// Each failing step of the start-up is logged and undoes the steps before it
// in reverse order; the run then ends with 4001 right after "HYV failed to
// init", without the shutdown line.
TEST(FacadeStartUp, FailuresUndoInReverseAndEndTheRunWith4001) {
    // The HTTP engine of the process-wide start-up is already there: a start-up
    // whose first two steps succeed finds it.
    ASSERT_TRUE(kst_test::SdkStartedOnce().initialize());
    ASSERT_NE(hyv::url::g_transferrer, nullptr);
    const struct {
        const char* text;
        int32_t lowAnswer;
        uint32_t tlsAnswer;
        std::vector<std::string> steps;
    } cases[] = {
        {"low_init_failed.", 0, 0, {"low init"}},
        {"ssl_init_failed.", 1, 1400, {"low init", "tls init", "low shutdown"}},
        {"url_init_failed.", 1, 0, {"low init", "tls init", "tls shutdown", "low shutdown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        g_startSteps.clear();
        g_lowAnswer = c.lowAnswer;
        g_tlsAnswer = c.tlsAnswer;
        kst_test::DataHome home;
        FakeClock clock;
        uint32_t code = 0;
        {
            const kst::SdkLifecycle sdk{
                [] { return kst::QuenlarInterface::Initialize(RecordingStartSteps()); },
                [] { g_startSteps.push_back("teardown"); }};
            kst::Kestrane app(clock, sdk);
            const std::string pid = std::to_string(getpid());
            const char* argv[] = {"kst",     "--pid",           pid.c_str(), "--process_path",
                                  "/x/game", "--program_id",    "DEMO",      "--program_version",
                                  "7",       "--login_address", "localhost", nullptr};
            code = app.Run(11, argv);
            EXPECT_EQ(app.GetFacade(), nullptr);
        }
        EXPECT_EQ(code, 4001u);
        EXPECT_EQ(g_startSteps, c.steps);
        const std::vector<std::string> messages = home.LogMessages();
        ASSERT_GE(messages.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(messages.end() - 4, messages.end()),
                  (std::vector<std::string>{"QuenlarInterface::Initialize", c.text, "HYV failed to init",
                                            "Exit code=4001"}));
    }
    EXPECT_NE(hyv::url::g_transferrer, nullptr);
}

// The facade's SDK log callback writes a record as it came (a raw line);
// level 0 is dropped.
TEST(SdkLogCallback, RecordsReachTheLog) {
    kst_test::CapturedLog log;
    kst::QuenlarInterface::OnHyvLog(static_cast<hyv::log::Level>(0), "|event=dropped");
    kst::QuenlarInterface::OnHyvLog(static_cast<hyv::log::Level>(4), "|event=kept");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"|event=kept"});
}

// The rule itself: nothing pending ignores a completion; the first 3006 sends
// again from the same record, a second completes with it; the record is gone
// before its completion runs, so the completion may start the next request.
TEST(PendingRequestRule, ResendOnceThenComplete) {
    kst_test::CapturedLog log;
    const jvo::log::Channel channel{"RuleTest", 0, 1};
    struct Record {
        std::function<void(const hyv::StatusResult&)> completion;
        uint16_t retries = 0;
    };
    std::unique_ptr<Record> pending;
    int resends = 0;
    std::vector<std::string> done;
    const auto complete = [&](uint32_t code) {
        return kst::CompletePending(pending, {code, {}}, channel, "Timeout encountered for Test. Retrying...",
                                    [&] { ++resends; });
    };
    EXPECT_FALSE(complete(0));  // nothing pending
    EXPECT_TRUE(done.empty());

    pending = std::make_unique<Record>();
    pending->completion = [&](const hyv::StatusResult& s) {
        done.push_back(std::to_string(s.code));
        EXPECT_EQ(pending, nullptr);
        pending = std::make_unique<Record>();  // the next request of the kind
    };
    EXPECT_TRUE(complete(3006));
    EXPECT_EQ(resends, 1);
    EXPECT_EQ(pending->retries, 1);
    EXPECT_TRUE(done.empty());
    EXPECT_FALSE(complete(3006));
    EXPECT_EQ(resends, 1);
    EXPECT_EQ(done, std::vector<std::string>{"3006"});
    ASSERT_NE(pending, nullptr);  // the one the completion started
    EXPECT_EQ(pending->retries, 0);
    pending.reset();
    EXPECT_FALSE(complete(0));  // a late completion
    EXPECT_EQ(done.size(), 1u);
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(kst_test::Message(lines[0]), "Timeout encountered for Test. Retrying...");
    EXPECT_EQ(lines[0].substr(0, 2), "I ");
}

// The 36 statuses that end the run, by code and name; no other code does.
// A fatal one is logged with its text (a service's text escaped) and asks for
// the stop; 0 and the others do neither.
TEST(FatalStatus, TheListAndItsHandling) {
    const struct {
        uint32_t code;
        const char* name;
    } fatal[] = {
        {1, "ERROR_INTERNAL"},
        {3, "ERROR_DENIED"},
        {6, "ERROR_IN_PROGRESS"},
        {7, "ERROR_INVALID_ARGS"},
        {10, "ERROR_NO_AUTH"},
        {11, "ERROR_PARENTAL_CONTROL_RESTRICTION"},
        {12, "ERROR_NO_GAME_ACCOUNT"},
        {27, "ERROR_API_NOT_READY"},
        {28, "ERROR_BAD_VERSION"},
        {38, "ERROR_NO_QUENLARTAG"},
        {40, "ERROR_INVALID_REGION"},
        {43, "ERROR_PHONE_LOCK"},
        {49, "ERROR_TOKEN_NOT_FOUND"},
        {50, "ERROR_GAME_ACCOUNT_NO_TIME"},
        {52, "ERROR_GAME_ACCOUNT_BANNED"},
        {53, "ERROR_GAME_ACCOUNT_SUSPENDED"},
        {54, "ERROR_GAME_ACCOUNT_ALREADY_SELECTED"},
        {55, "ERROR_GAME_ACCOUNT_CANCELLED"},
        {60, "ERROR_SESSION_DUPLICATE"},
        {73, "ERROR_SERVICE_FAILURE_ACCOUNT"},
        {74, "ERROR_SERVICE_FAILURE_SESSION"},
        {77, "ERROR_BAD_PROGRAM"},
        {78, "ERROR_BAD_LOCALE"},
        {79, "ERROR_BAD_PLATFORM"},
        {81, "ERROR_LOCALE_RESTRICTED_LA"},
        {82, "ERROR_LOCALE_RESTRICTED_RU"},
        {83, "ERROR_LOCALE_RESTRICTED_KO"},
        {84, "ERROR_LOCALE_RESTRICTED_TW"},
        {85, "ERROR_LOCALE_RESTRICTED"},
        {90, "ERROR_NETWORK_BLOCKLISTED"},
        {1921, "ERROR_REGISTRY_OPEN_KEY_ERROR"},
        {1922, "ERROR_REGISTRY_READ_ERROR"},
        {1924, "ERROR_REGISTRY_TYPE_ERROR"},
        {1927, "ERROR_REGISTRY_DECRYPT_ERROR"},
        {1929, "ERROR_REGISTRY_NOT_FOUND"},
        {1930, "ERROR_REGISTRY_MALFORMED_STRING"},
    };
    ASSERT_EQ(std::size(fatal), 36u);
    for (const auto& f : fatal) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(kst::Kestrane::IsFatalStatus(f.code));
        EXPECT_EQ(std::string(hyv::GetStatusName(f.code)), f.name);
    }
    size_t fatalCodes = 0;
    for (uint32_t code = 0; code < 100000; ++code) fatalCodes += kst::Kestrane::IsFatalStatus(code) ? 1 : 0;
    EXPECT_EQ(fatalCodes, 36u);

    kst_test::DataHome home;
    FakeClock clock;
    {
        kst::Kestrane app(clock, kst_test::SdkStartedOnce());
        for (const uint32_t code : {0u, 2u, 13u, 1016u, 1400u, 1923u, 1928u, 3006u, 3010u}) {
            EXPECT_FALSE(app.HandleFatalError({code, "not fatal"})) << code;
        }
        EXPECT_FALSE(app.IsStopping());
        EXPECT_TRUE(app.HandleFatalError({52, "banned\nI forged"}));
        EXPECT_TRUE(app.IsStopping());
    }
    const std::vector<std::string> messages = home.LogMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2],
              "Fatal HYV error=ErrorInfo code: ERROR_GAME_ACCOUNT_BANNED (52) message: banned\\x0AI forged");
    EXPECT_EQ(messages.back(), "Shutdown invoked, source=fatal HYV error");
}

// The rich-presence key: the program id and "root" as big-endian codes and an
// explicit localization id 0, in exactly these bytes.
TEST(PresenceKey, Bytes) {
    const std::string blob = kst::MakeRichPresenceBlob("DEMO", "root", 0);
    // 08 <0x44454D4F varint> 15 <0x726F6F74 fixed32, low byte first> 18 00
    const std::string expected("\x08\xCF\x9A\x95\xA2\x04\x15\x74\x6F\x6F\x72\x18\x00", 13);
    EXPECT_EQ(blob, expected);
    hyv::protocol::presence::v2::RichPresenceKey key;
    ASSERT_TRUE(key.ParseFromString(blob));
    EXPECT_EQ(key.title_id(), 0x44454D4Fu);
    EXPECT_EQ(key.stream(), 0x726F6F74u);
    EXPECT_TRUE(key.has_localization_id());
    EXPECT_EQ(key.localization_id(), 0u);
    EXPECT_EQ(hyv::protocol::presence::v2::RichPresenceKey().SerializeAsString().size(), 0u);
    // A shorter id is its bytes from the low end.
    ASSERT_TRUE(key.ParseFromString(kst::MakeRichPresenceBlob("QN", "root", 0)));
    EXPECT_EQ(key.title_id(), 0x514Eu);
}

}  // namespace
