// kst beside a running game, against the scripted RPC test service on
// loopback: the sign-on chain (connect, log in, create the game session,
// publish the presence), fatal statuses at each step, the time-out retry,
// reconnection with its back-off, the auth-token refresh, and secrets kept
// out of every output. Launch options are written with the launch-options
// tool into a private config folder; trust comes from the test PKI.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "ServiceRun.h"
#include "platform/tls/TlsTestSupport.h"

namespace {

using kst_test::Contains;
using kst_test::HasFaketime;
using kst_test::HasLibFaketime;
using kst_test::InOrder;
using kst_test::kAuthToken;
using kst_test::kDemoCode;
using kst_test::kKst;
using kst_test::kLibFaketime;
using kst_test::kWebToken;
using kst_test::RunProgram;
using kst_test::RunResult;
using kst_test::StandInGame;

// A log line's message with its time stamp in seconds (UTC, as written).
struct StampedMessage {
    double seconds;
    std::string message;
};

std::vector<StampedMessage> StampedMessages(const std::string& logText) {
    std::vector<StampedMessage> out;
    for (const std::string& line : kst_test::SplitLines(logText)) {
        std::tm tm{};
        double secondsOfMinute = 0;
        char level = 0;
        if (std::sscanf(line.c_str(), "%c %d-%d-%d %d:%d:%lf", &level, &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &secondsOfMinute) != 7) {
            continue;
        }
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        out.push_back({static_cast<double>(timegm(&tm)) + secondsOfMinute, kst_test::Message(line)});
    }
    return out;
}

// For each "Reconnecting in N" line, N and the time until the next connect
// attempt ("Connecting to server."); a last line with no attempt after it is
// left out.
std::vector<std::pair<int, double>> ReconnectGaps(const std::string& logText) {
    const std::vector<StampedMessage> lines = StampedMessages(logText);
    std::vector<std::pair<int, double>> gaps;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].message.starts_with("Reconnecting in ")) continue;
        for (size_t j = i + 1; j < lines.size(); ++j) {
            if (lines[j].message.starts_with("Connecting to server.")) {
                gaps.emplace_back(std::atoi(lines[i].message.c_str() + 16),
                                  lines[j].seconds - lines[i].seconds);
                break;
            }
        }
    }
    return gaps;
}

// The gaps are the announced delays: never shorter, and late by no more than
// a few passes of the (sped-up, loaded) loop.
::testing::AssertionResult GapsAre(const std::vector<std::pair<int, double>>& gaps,
                                   const std::vector<int>& delays) {
    std::string all;
    for (const auto& [delay, gap] : gaps) all += " " + std::to_string(delay) + ":" + std::to_string(gap);
    if (gaps.size() < delays.size()) return ::testing::AssertionFailure() << "gaps:" << all;
    for (size_t i = 0; i < delays.size(); ++i) {
        if (gaps[i].first != delays[i] || gaps[i].second < delays[i] || gaps[i].second > delays[i] + 2.0) {
            return ::testing::AssertionFailure()
                   << "gap " << i << " is not " << delays[i] << " s; gaps:" << all;
        }
    }
    return ::testing::AssertionSuccess();
}

class SignOn : public kst_test::ServiceRun {};

// The whole chain on the happy path: the log lines in order, what went on the
// wire, the auth token requested once the session exists, and the game's exit
// ending the run with 0. Neither token shows in the log or the outputs.
TEST_F(SignOn, HappyPath) {
    WriteLaunchOptions();
    StartService(R"({"auth_token": ")" + kAuthToken + R"("})");
    StandInGame game;
    const RunResult r = RunKst(game, [&] {
        EXPECT_TRUE(WaitForMessage("UpdatePresence complete", 30));
        EXPECT_TRUE(WaitForReceived("AuthenticationService.GenerateAuthToken", 1));
    });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::vector<std::string> messages = kst_test::Messages(LogText());
    EXPECT_TRUE(InOrder(messages, {"Game session pid running: true",
                                   "Connecting to server. address=localhost port=" + std::to_string(port_),
                                   "Login complete ciid=C1", "CreateSession complete",
                                   "UpdatePresence complete", "Game session pid running: false",
                                   "Shutdown invoked, source=game process exit detected", "Exit code=0"}));
    EXPECT_EQ(messages.back(), "Exit code=0");

    const std::vector<std::string> connect = Received("ConnectionService.Connect");
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_TRUE(Contains(connect[0], "\"use_bindless_rpc\": true")) << connect[0];
    const std::vector<std::string> logon = Received("AuthenticationService.Logon");
    ASSERT_EQ(logon.size(), 1u);
    EXPECT_TRUE(Contains(logon[0], "\"title_id\": " + std::to_string(kDemoCode))) << logon[0];
    EXPECT_TRUE(Contains(logon[0], "\"platform\": \"Wn64\"")) << logon[0];
    EXPECT_TRUE(Contains(logon[0], "\"locale\": \"enUS\"")) << logon[0];
    EXPECT_TRUE(Contains(logon[0], "\"application_version\": 7")) << logon[0];
    EXPECT_TRUE(Contains(logon[0], "\"auth_token\": {\"secret_length\": " + std::to_string(kWebToken.size())))
        << logon[0];
    EXPECT_TRUE(Contains(logon[0], "\"client_id\": \"C1\"")) << logon[0];
    const std::vector<std::string> session = Received("SessionService.CreateSession");
    ASSERT_EQ(session.size(), 1u);
    EXPECT_TRUE(Contains(session[0], "\"id\": 1001")) << session[0];
    ASSERT_EQ(Received("PresenceService.Update").size(), 1u);
    const std::vector<std::string> token = Received("AuthenticationService.GenerateAuthToken");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_TRUE(Contains(token[0], "\"title_id\": " + std::to_string(kDemoCode))) << token[0];

    for (const std::string& secret : {kWebToken, kAuthToken}) {
        EXPECT_FALSE(Contains(LogText(), secret));
        EXPECT_FALSE(Contains(r.out, secret));
        EXPECT_FALSE(Contains(r.err, secret));
    }
}

// A fatal status at each step ends the run with 0 after "Fatal HYV error=";
// nothing after the failing step is sent.
TEST_F(SignOn, FatalStatusAtEachStep) {
    struct Case {
        const char* name;
        std::string scenario;
        std::string fatal;
        const char* notSent;  // the next step's method
    };
    const std::vector<Case> cases = {
        {"logon reply", R"({"rules": [{"when": "AuthenticationService.Logon", "reply": {"status": 10}}]})",
         "Fatal HYV error=ErrorInfo code: ERROR_NO_AUTH (10)", "SessionService.CreateSession"},
        {"logon complete error code",
         R"({"rules": [{"when": "AuthenticationService.Logon", "reply": {"status": 0},
             "then": [{"push": "AuthenticationListener.OnLogonComplete", "body": {"error_code": 52}}]}]})",
         "Fatal HYV error=ErrorInfo code: ERROR_GAME_ACCOUNT_BANNED (52)", "SessionService.CreateSession"},
        {"external challenge",
         R"({"rules": [{"when": "AuthenticationService.Logon", "reply": {"status": 0},
             "then": [{"push": "AuthenticationListener.OnExternalChallenge",
                       "body": {"payload_type": "web\nI forged"}}]}]})",
         "Fatal HYV error=ErrorInfo code: ERROR_DENIED (3) message: External challenge",
         "SessionService.CreateSession"},
        {"create session reply",
         R"({"rules": [{"when": "SessionService.CreateSession", "reply": {"status": 60, "reason": "dup"}}]})",
         "Fatal HYV error=ErrorInfo code: ERROR_SESSION_DUPLICATE (60) message: dup",
         "PresenceService.Update"},
        {"session created status",
         R"({"rules": [{"when": "SessionService.CreateSession", "reply": {"status": 0},
             "then": [{"push": "SessionListener.OnSessionCreated", "body": {"status": 53}}]}]})",
         "Fatal HYV error=ErrorInfo code: ERROR_GAME_ACCOUNT_SUSPENDED (53)", "PresenceService.Update"},
        {"no game account (a non-fatal logon failure)",
         R"({"rules": [{"when": "AuthenticationService.Logon", "reply": {"status": 2}}]})",
         "Fatal HYV error=ErrorInfo code: ERROR_NO_GAME_ACCOUNT (12) message: No game account found on "
         "Quenlar "
         "account!",
         "SessionService.CreateSession"},
    };
    WriteLaunchOptions();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetLastRun();
        StartService(c.scenario);
        StandInGame game;
        const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForMessage(c.fatal, 30)); });
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        const std::vector<std::string> messages = kst_test::Messages(LogText());
        EXPECT_TRUE(InOrder(messages, {c.fatal, "Shutdown invoked, source=fatal HYV error", "Exit code=0"}));
        // The run ends by itself, before the game does.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "Game session pid running: false"), 0);
        EXPECT_TRUE(Received(c.notSent).empty());
        // A text the service sent cannot forge a log line.
        EXPECT_FALSE(Contains(LogText(), "\nI forged"));
    }
}

// Launch options: none at all is fatal before any logon; a missing web token
// alone signs in without a token.
TEST_F(SignOn, LaunchOptions) {
    {
        SCOPED_TRACE("no launch options");
        StartService("{}");
        StandInGame game;
        const RunResult r = RunKst(game, [&] {
            EXPECT_TRUE(
                WaitForMessage("Fatal HYV error=ErrorInfo code: ERROR_REGISTRY_OPEN_KEY_ERROR (1921) "
                               "message: Failed to read "
                               "registry for SSO locale",
                               30));
        });
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_TRUE(Received("AuthenticationService.Logon").empty());
    }
    {
        SCOPED_TRACE("no web token");
        ForgetLastRun();
        WriteLaunchOptions(true, false);
        StartService("{}");
        StandInGame game;
        const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForMessage("UpdatePresence complete", 30)); });
        EXPECT_EQ(r.exitStatus, 0);
        const std::vector<std::string> logon = Received("AuthenticationService.Logon");
        ASSERT_EQ(logon.size(), 1u);
        EXPECT_FALSE(Contains(logon[0], "auth_token")) << logon[0];
        EXPECT_TRUE(Contains(logon[0], "\"auth_platform\": \"\"")) << logon[0];
    }
}

// A time-out (3006) is retried once and the chain completes; a second one in
// a row goes on to the next step, which then finds no game account.
TEST_F(SignOn, TimeoutRetriedOnce) {
    WriteLaunchOptions();
    {
        SCOPED_TRACE("3006 then 0");
        StartService(
            R"({"rules": [{"when": "AuthenticationService.Logon", "nth": 1, "reply": {"status": 3006}}]})");
        StandInGame game;
        const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForMessage("UpdatePresence complete", 30)); });
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_TRUE(
            InOrder(kst_test::Messages(LogText()), {"Timeout encountered for Login. Retrying...",
                                                    "Login complete ciid=C1", "UpdatePresence complete"}));
        EXPECT_EQ(Received("AuthenticationService.Logon").size(), 2u);
    }
    {
        SCOPED_TRACE("3006 twice");
        ForgetLastRun();
        StartService(R"({"rules": [{"when": "AuthenticationService.Logon", "reply": {"status": 3006}}]})");
        StandInGame game;
        const std::string fatal =
            "Fatal HYV error=ErrorInfo code: ERROR_NO_GAME_ACCOUNT (12) message: No game account found on "
            "Quenlar "
            "account!";
        const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForMessage(fatal, 30)); });
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(Received("AuthenticationService.Logon").size(), 2u);
    }
}

// Requests the service never answers time out after 45 s (a clock sped up
// ten times): an unanswered logon is sent once more and the chain completes;
// an unanswered connect is a loss, and the reconnect 5 s later signs in.
TEST_F(SignOn, UnansweredRequestsTimeOut) {
    if (!HasFaketime()) GTEST_SKIP() << "faketime is not installed";
    const struct {
        const char* name;
        std::string rule;
        int connections;
        std::vector<std::string> lines;
        const char* method;  // sent twice
    } cases[] = {
        {"logon",
         R"({"when": "AuthenticationService.Logon", "nth": 1, "reply": "none"})",
         1,
         {"Timeout encountered for Login. Retrying...", "Login complete ciid=C1", "UpdatePresence complete"},
         "AuthenticationService.Logon"},
        {"connect",
         R"({"when": "ConnectionService.Connect", "nth": 1, "reply": "none"})",
         2,
         {"Disconnect encountered. status=ErrorInfo code: ERROR_RPC_REQUEST_TIMED_OUT (3006)",
          "Reconnecting in 5", "Login complete ciid=C1", "UpdatePresence complete"},
         "ConnectionService.Connect"},
    };
    WriteLaunchOptions();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetLastRun();
        StartService(R"({"rules": [)" + c.rule + "]}", c.connections);
        StandInGame game;
        const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForMessage("UpdatePresence complete", 40)); },
                                   {"/usr/bin/faketime", "-f", "+0 x10"});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_TRUE(InOrder(kst_test::Messages(LogText()), c.lines));
        EXPECT_EQ(Received(c.method).size(), 2u);
    }
}

// Notifications the service pushes while signing in reach their log lines; a
// second game account is reported and the first one is used.
TEST_F(SignOn, NotificationsAndTwoAccounts) {
    WriteLaunchOptions();
    StartService(R"({"accounts": [{"id": 7, "region": 2}, {"id": 8, "region": 2}],
        "rules": [{"when": "AuthenticationService.Logon", "default_pushes": true,
                   "then": [{"push": "AuthenticationListener.OnLogonQueueUpdate", "body": {"state": {"position": 4}}}]},
                  {"when": "SessionService.CreateSession", "default_pushes": true,
                   "then": [{"push": "SessionListener.OnSessionQueueUpdated",
                             "body": {"position": 3, "avg_creation_time_ms": 20, "queued_time_ms": 10}},
                            {"push": "SessionListener.OnSessionQueueEnd", "body": {}}]},
                  {"when": "PresenceService.Update",
                   "then": [{"push": "SessionListener.OnSessionDestroyed", "body": {"status": 1}, "delay_ms": 50}]}]})");
    StandInGame game;
    const RunResult r =
        RunKst(game, [&] { EXPECT_TRUE(WaitForMessage("OnSessionDestroyed triggered", 30)); });
    EXPECT_EQ(r.exitStatus, 0);
    const std::vector<std::string> messages = kst_test::Messages(LogText());
    EXPECT_TRUE(InOrder(
        messages, {"Login queue update ciid=C1 position=4", "Login complete ciid=C1",
                   "Unexpected multiple game accounts encountered!",
                   "OnSessionQueueUpdated triggered position=3 avg_creation_time_ms=20 queued_time_ms=10",
                   "OnSessionQueueEnd triggered", "OnSessionCreated triggered", "CreateSession complete",
                   "UpdatePresence complete", "OnSessionDestroyed triggered"}));
    const std::vector<std::string> session = Received("SessionService.CreateSession");
    ASSERT_EQ(session.size(), 1u);
    EXPECT_TRUE(Contains(session[0], "\"id\": 7")) << session[0];
    // A destroyed session is neither created again nor the end of the run.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Shutdown invoked, source=fatal HYV error"), 0);
}

// A loss after the session, forced by the service or a TCP reset: the loss
// is logged, the reconnect comes 5 s later (a clock sped up ten times), and
// the second logon sends the refreshed auth token instead of the launcher's
// web token. Neither token shows in the log or the outputs.
TEST_F(SignOn, LossAfterTheSessionReconnectsWithTheAuthToken) {
    if (!HasFaketime()) GTEST_SKIP() << "faketime is not installed";
    const struct {
        const char* name;
        std::string action;
        std::string disconnect;
    } cases[] = {
        {"forced disconnect",
         R"({"force_disconnect": {"error_code": 3, "reason": "bye\nI forged"}, "delay_ms": 100})",
         "Disconnect encountered. status=ErrorInfo code: ERROR_DENIED (3)"},
        {"TCP reset", R"({"reset": true, "delay_ms": 100})",
         "Disconnect encountered. status=ErrorInfo code: ERROR_NETWORK_MODULE_SOCKET_CLOSED (1016)"},
    };
    WriteLaunchOptions();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetLastRun();
        StartService(R"({"auth_token": ")" + kAuthToken + R"(", "show_secrets": true,
            "rules": [{"when": "AuthenticationService.GenerateAuthToken", "nth": 1, "connection": 1,
                       "then": [)" +
                         c.action + "]}]}",
                     2);
        StandInGame game;
        const RunResult r =
            RunKst(game, [&] { EXPECT_TRUE(WaitForReceived("PresenceService.Update", 2, 40)); },
                   {"/usr/bin/faketime", "-f", "+0 x10"});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        const std::string log = LogText();
        const std::vector<std::string> messages = kst_test::Messages(log);
        EXPECT_TRUE(InOrder(messages, {"UpdatePresence complete", c.disconnect, "Reconnecting in 5",
                                       "Login complete ciid=C1", "UpdatePresence complete"}));
        EXPECT_TRUE(GapsAre(ReconnectGaps(log), {5}));
        const std::vector<std::string> logon = Received("AuthenticationService.Logon");
        ASSERT_EQ(logon.size(), 2u);
        EXPECT_TRUE(Contains(logon[0], "\"auth_token\": \"" + kWebToken + "\"")) << logon[0];
        EXPECT_TRUE(Contains(logon[1], "\"auth_token\": \"" + kAuthToken + "\"")) << logon[1];
        for (const std::string& secret : {kWebToken, kAuthToken}) {
            EXPECT_FALSE(Contains(log, secret));
            EXPECT_FALSE(Contains(r.out, secret));
            EXPECT_FALSE(Contains(r.err, secret));
        }
        EXPECT_FALSE(Contains(log, "\nI forged"));
    }
}

// No service listening: each failed connect doubles the wait, 5, 10, 20 s,
// and the waits are kept (time stamps under a clock sped up ten times).
TEST_F(SignOn, BackOffDoublesWhileTheServiceIsDown) {
    if (!HasFaketime()) GTEST_SKIP() << "faketime is not installed";
    WriteLaunchOptions();
    port_ = 1;  // nothing listens there: every connect is refused at once
    StandInGame game;
    const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForMessage("Reconnecting in 40", 40)); },
                               {"/usr/bin/faketime", "-f", "+0 x10"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(InOrder(kst_test::Messages(LogText()), {"Reconnecting in 5", "Reconnecting in 10",
                                                        "Reconnecting in 20", "Reconnecting in 40"}));
    EXPECT_TRUE(GapsAre(ReconnectGaps(LogText()), {5, 10, 20}));
}

// A connect that fails inside its own call (no thread can be started for the
// address look-up) reports the loss before the call returns: the next attempt
// is armed from inside the reconnect timer's callback and keeps the back-off,
// no attempt is refused as a second connect, and the run goes on until the
// game exits.
TEST_F(SignOn, ConnectFailingInsideTheCallKeepsReconnecting) {
    if (!HasLibFaketime()) GTEST_SKIP() << "libfaketime is not installed";
    WriteLaunchOptions();
    port_ = 1;
    const std::string failThreads = data_.Path() + "/fail-threads";
    StandInGame game;
    const RunResult r = RunKst(game,
                               [&] {
                                   // From the second attempt on (the log writer and the first look-up
                                   // have their threads).
                                   ASSERT_TRUE(WaitForMessage("Reconnecting in 5", 20));
                                   std::ofstream(failThreads) << "on\n";
                                   EXPECT_TRUE(WaitForMessage("Reconnecting in 40", 30));
                               },
                               {}, 60,
                               {"LD_PRELOAD=" + std::string(KST_FAIL_THREADS) + ":" + kLibFaketime,
                                "FAKETIME=+0 x10", "KST_FAIL_THREADS_FILE=" + failThreads});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string log = LogText();
    const std::vector<std::string> messages = kst_test::Messages(log);
    const std::string failedInside = "Disconnect encountered. status=ErrorInfo code: ERROR_INTERNAL (1)";
    EXPECT_TRUE(InOrder(messages, {"Reconnecting in 5", failedInside, "Reconnecting in 10", failedInside,
                                   "Reconnecting in 20", failedInside, "Reconnecting in 40",
                                   "Shutdown invoked, source=game process exit detected", "Exit code=0"}));
    EXPECT_TRUE(GapsAre(ReconnectGaps(log), {5, 10, 20}));
    for (const std::string& m : messages) EXPECT_FALSE(m.starts_with("Fatal HYV error=")) << m;
}

// A connect that completes starts the back-off again: two refused upgrades
// wait 5 and 10 s, the third connection signs in and is then lost, and the
// next wait is 5 s again.
TEST_F(SignOn, CompletedConnectResetsTheBackOff) {
    if (!HasFaketime()) GTEST_SKIP() << "faketime is not installed";
    WriteLaunchOptions();
    StartService(R"({"rules": [{"when": "handshake", "nth": [1, 2], "status": 503},
        {"when": "PresenceService.Update", "nth": 1,
         "then": [{"force_disconnect": {"error_code": 3}, "delay_ms": 100}]}]})",
                 4);
    StandInGame game;
    const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForReceived("PresenceService.Update", 2, 50)); },
                               {"/usr/bin/faketime", "-f", "+0 x10"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string log = LogText();
    EXPECT_TRUE(InOrder(kst_test::Messages(log),
                        {"Reconnecting in 5", "Reconnecting in 10", "UpdatePresence complete",
                         "Reconnecting in 5", "UpdatePresence complete"}));
    EXPECT_TRUE(GapsAre(ReconnectGaps(log), {5, 10, 5}));
}

// The auth token is refreshed once per two hours of the clock, steady clock
// included: the clock's offset is moved while the program runs, to just
// before the first period's end, past it, and past the second one.
TEST_F(SignOn, AuthTokenRefreshedOncePerTwoHours) {
    if (!HasLibFaketime()) GTEST_SKIP() << "libfaketime is not installed";
    WriteLaunchOptions();
    StartService(R"({"auth_token": ")" + kAuthToken + R"("})");
    const std::string offsetFile = data_.Path() + "/faketime-offset";
    const auto setOffset = [&](const std::string& offset) {
        std::ofstream(offsetFile, std::ios::trunc) << offset << "\n";
    };
    setOffset("+0");
    const auto count = [&] { return Received("AuthenticationService.GenerateAuthToken").size(); };
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
    std::vector<size_t> counts;
    StandInGame game;
    const RunResult r = RunKst(
        game,
        [&] {
            EXPECT_TRUE(WaitForReceived("AuthenticationService.GenerateAuthToken", 1, 30));
            settle();
            counts.push_back(count());
            setOffset("+7150");  // 50 s before the period ends
            settle();
            counts.push_back(count());
            setOffset("+7260");
            EXPECT_TRUE(WaitForReceived("AuthenticationService.GenerateAuthToken", 2, 10));
            settle();
            counts.push_back(count());
            setOffset("+14460");
            EXPECT_TRUE(WaitForReceived("AuthenticationService.GenerateAuthToken", 3, 10));
            settle();
            counts.push_back(count());
        },
        {}, 60,
        {"LD_PRELOAD=" + kLibFaketime, "FAKETIME_TIMESTAMP_FILE=" + offsetFile, "FAKETIME_NO_CACHE=1"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(counts, (std::vector<size_t>{1, 1, 2, 3}));
    // The connection lived through the jumps: one sign-on only.
    EXPECT_EQ(Received("AuthenticationService.Logon").size(), 1u);
    EXPECT_FALSE(Contains(LogText(), kAuthToken));
}

// The two-hour refresh falls due while kst waits to reconnect (the clock's
// offset moves 7300 s after "Reconnecting in 5"): with no connection, or none
// ready, nothing is sent, the refreshed token is kept and the second logon
// sends it, not the launcher's web token; the second session asks for a new
// one at once.
TEST_F(SignOn, RefreshDueWhileReconnectingKeepsTheAuthToken) {
    if (!HasLibFaketime()) GTEST_SKIP() << "libfaketime is not installed";
    WriteLaunchOptions();
    StartService(R"({"auth_token": ")" + kAuthToken + R"(", "show_secrets": true,
        "rules": [{"when": "AuthenticationService.GenerateAuthToken", "nth": 1,
                   "then": [{"reset": true, "delay_ms": 100}]}]})",
                 2);
    const std::string offsetFile = data_.Path() + "/faketime-offset";
    const auto setOffset = [&](const std::string& offset) {
        std::ofstream(offsetFile, std::ios::trunc) << offset << "\n";
    };
    setOffset("+0");
    double movedAt = 0;
    StandInGame game;
    const RunResult r = RunKst(
        game,
        [&] {
            ASSERT_TRUE(WaitForMessage("Reconnecting in 5", 30));
            setOffset("+7300");
            movedAt =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            EXPECT_TRUE(WaitForReceived("AuthenticationService.GenerateAuthToken", 2, 30));
        },
        {}, 60,
        {"LD_PRELOAD=" + kLibFaketime, "FAKETIME_TIMESTAMP_FILE=" + offsetFile, "FAKETIME_NO_CACHE=1"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // The clock moved before the second connection was opened.
    double secondOpened = 0;
    for (const std::string& line : kst_test::SplitLines(kst_test::ReadFile(record_))) {
        if (Contains(line, "\"event\": \"handshake\", \"conn\": 2")) {
            secondOpened = std::atof(line.c_str() + line.find("\"t\": ") + 5);
        }
    }
    EXPECT_GT(secondOpened, movedAt);
    const std::vector<std::string> logon = Received("AuthenticationService.Logon");
    ASSERT_EQ(logon.size(), 2u);
    EXPECT_TRUE(Contains(logon[0], "\"auth_token\": \"" + kWebToken + "\"")) << logon[0];
    EXPECT_TRUE(Contains(logon[1], "\"auth_token\": \"" + kAuthToken + "\"")) << logon[1];
    const std::vector<std::string> refresh = Received("AuthenticationService.GenerateAuthToken");
    ASSERT_EQ(refresh.size(), 2u);
    EXPECT_TRUE(Contains(refresh[1], "\"conn\": 2")) << refresh[1];
    EXPECT_TRUE(InOrder(kst_test::Messages(LogText()),
                        {"UpdatePresence complete", "Reconnecting in 5", "Login complete ciid=C1",
                         "CreateSession complete", "UpdatePresence complete"}));
    for (const std::string& m : kst_test::Messages(LogText())) {
        EXPECT_FALSE(m.starts_with("Fatal HYV error=")) << m;
    }
}

// Metering content named by the connect response is fetched and cached on the
// first run, and taken from the cache on the second.
TEST_F(SignOn, MeteringContentCachedAcrossRuns) {
    WriteLaunchOptions();
    for (const size_t fetches : {1u, 0u}) {
        SCOPED_TRACE(fetches == 1 ? "first run" : "second run");
        ForgetLastRun();
        StartService(R"({"metering": "default"})");
        StandInGame game;
        const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForMessage("UpdatePresence complete", 30)); });
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(HttpFetches(), fetches);
        EXPECT_FALSE(kst_test::ListFiles(CacheRoot()).empty());
    }
}

}  // namespace
