// kst beside a running game, against the scripted RPC test service on
// loopback: the sign-on chain (connect, log in, create the game session,
// publish the presence), fatal statuses at each step, the time-out retry,
// reconnection with its back-off, the auth-token refresh, and secrets kept
// out of every output. Launch options are written with the launch-options
// tool into a private config folder; trust comes from the test PKI.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "KstRun.h"
#include "platform/tls/TlsTestSupport.h"

namespace {

using kst_test::InOrder;
using kst_test::kKst;
using kst_test::RunProgram;
using kst_test::RunResult;
using kst_test::StandInGame;

const std::string kHyvreg = KST_HYVREG;
const std::string kLaunchKey = "Software\\Orvelle\\Quenlar\\Launch Options\\DEMO";
// Markers that must never show in a log line or an output.
const std::string kWebToken = "WEBTOKEN-marker-5f3a9";
const std::string kAuthToken = "AUTHTOKEN-marker-77c1";
// "DEMO" as a four-character code.
constexpr uint32_t kDemoCode = 0x44454D4F;

bool HasFaketime() { return access("/usr/bin/faketime", X_OK) == 0; }

class SignOn : public kst_test::KstRun {
protected:
    void SetUp() override {
        (void)tlstest::Pki::Get();  // trusted through SSL_CERT_FILE from here on
        config_ = data_.Path() + "/config";
        record_ = data_.Path() + "/record.jsonl";
    }
    void TearDown() override {
        service_.reset();
        if (HasFailure()) {
            std::fprintf(stderr, "---- kst log\n%s---- service record\n%s", LogText().c_str(),
                         kst_test::ReadFile(record_).c_str());
        }
    }

    std::vector<std::string> RunEnv() const {
        std::vector<std::string> env = Env();
        env.push_back("XDG_CONFIG_HOME=" + config_);
        return env;
    }

    // The launcher's part: a locale and a protected web token.
    void WriteLaunchOptions(bool locale = true, bool webToken = true) {
        if (locale) {
            const RunResult r = RunProgram(kHyvreg, {"hyvreg", "set-string", kLaunchKey, "LOCALE", "enUS"}, RunEnv());
            ASSERT_EQ(r.exitStatus, 0) << r.err;
        }
        if (webToken) {
            const std::string command = "printf '%s' '" + kWebToken + "' | XDG_CONFIG_HOME='" + config_ + "' '" +
                                        kHyvreg + "' set-protected '" + kLaunchKey + "' WEB_TOKEN";
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
    }

    // Starts the service with a scenario; it serves `connections` connections.
    void StartService(const std::string& scenario, int connections = 1, int lifetime = 60) {
        service_ = std::make_unique<tlstest::PeerProcess>(std::vector<std::string>{
            KST_SYSTEM_PYTHON, std::string(KST_PEERS_DIR) + "/rpc_service.py", "--python-dir",
            std::string(KST_BINARY_DIR) + "/python", "--pki", tlstest::Pki::Get().dir, "--scenario",
            scenario.empty() ? "{}" : scenario, "--record", record_, "--connections", std::to_string(connections),
            "--lifetime", std::to_string(lifetime)});
        port_ = std::atoi(service_->ReadLine(20000).c_str());
        ASSERT_GT(port_, 0) << "the service did not start";
    }

    std::vector<std::string> KstArgs(const StandInGame& game, int port) const {
        return {"--pid",          std::to_string(game.Pid()), "--process_path",    game.Path(),
                "--program_id",   "DEMO",                     "--program_version", "7",
                "--login_address", "localhost",               "--login_port",      std::to_string(port)};
    }

    // Runs kst beside a running game; `whileRunning` decides when the game
    // ends (it ends after it at the latest).
    RunResult RunKst(StandInGame& game, const std::function<void()>& whileRunning,
                     const std::vector<std::string>& wrapper = {}, int timeoutSeconds = 60) {
        std::vector<std::string> argv = wrapper;
        argv.push_back(kKst);
        const std::vector<std::string> args = KstArgs(game, port_);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = RunEnv();
        if (!wrapper.empty()) env.push_back("ASAN_OPTIONS=" + AsanOptionsForFaketime());
        return RunProgram(argv[0], argv, env, timeoutSeconds, [&](pid_t) {
            if (whileRunning) whileRunning();
            game.End();
        });
    }

    static std::string AsanOptionsForFaketime() {
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        return asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    }

    // The record lines of the frames the service received for a method.
    std::vector<std::string> Received(const std::string& method) const {
        std::vector<std::string> frames;
        for (const std::string& line : kst_test::SplitLines(kst_test::ReadFile(record_))) {
            if (line.find("\"event\": \"frame\"") != std::string::npos &&
                line.find("\"dir\": \"in\"") != std::string::npos &&
                line.find("\"name\": \"" + method + "\"") != std::string::npos) {
                frames.push_back(line);
            }
        }
        return frames;
    }

    bool WaitForReceived(const std::string& method, size_t count, int seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Received(method).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string config_;
    std::string record_;
    std::unique_ptr<tlstest::PeerProcess> service_;
    int port_ = 0;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
                                   "Login complete ciid=C1", "CreateSession complete", "UpdatePresence complete",
                                   "Game session pid running: false",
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
         "Fatal HYV error=ErrorInfo code: ERROR_SESSION_DUPLICATE (60) message: dup", "PresenceService.Update"},
        {"session created status",
         R"({"rules": [{"when": "SessionService.CreateSession", "reply": {"status": 0},
             "then": [{"push": "SessionListener.OnSessionCreated", "body": {"status": 53}}]}]})",
         "Fatal HYV error=ErrorInfo code: ERROR_GAME_ACCOUNT_SUSPENDED (53)", "PresenceService.Update"},
        {"no game account (a non-fatal logon failure)",
         R"({"rules": [{"when": "AuthenticationService.Logon", "reply": {"status": 2}}]})",
         "Fatal HYV error=ErrorInfo code: ERROR_NO_GAME_ACCOUNT (12) message: No game account found on Quenlar "
         "account!",
         "SessionService.CreateSession"},
    };
    WriteLaunchOptions();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(record_.c_str());
        kst_test::TempDir::RemoveTree(LogFolder());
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
            EXPECT_TRUE(WaitForMessage(
                "Fatal HYV error=ErrorInfo code: ERROR_REGISTRY_OPEN_KEY_ERROR (1921) message: Failed to read "
                "registry for SSO locale",
                30));
        });
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_TRUE(Received("AuthenticationService.Logon").empty());
    }
    {
        SCOPED_TRACE("no web token");
        std::remove(record_.c_str());
        kst_test::TempDir::RemoveTree(LogFolder());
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
        StartService(R"({"rules": [{"when": "AuthenticationService.Logon", "nth": 1, "reply": {"status": 3006}}]})");
        StandInGame game;
        const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForMessage("UpdatePresence complete", 30)); });
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_TRUE(InOrder(kst_test::Messages(LogText()),
                            {"Timeout encountered for Login. Retrying...", "Login complete ciid=C1",
                             "UpdatePresence complete"}));
        EXPECT_EQ(Received("AuthenticationService.Logon").size(), 2u);
    }
    {
        SCOPED_TRACE("3006 twice");
        std::remove(record_.c_str());
        kst_test::TempDir::RemoveTree(LogFolder());
        StartService(R"({"rules": [{"when": "AuthenticationService.Logon", "reply": {"status": 3006}}]})");
        StandInGame game;
        const std::string fatal =
            "Fatal HYV error=ErrorInfo code: ERROR_NO_GAME_ACCOUNT (12) message: No game account found on Quenlar "
            "account!";
        const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForMessage(fatal, 30)); });
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(Received("AuthenticationService.Logon").size(), 2u);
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
    const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForMessage("OnSessionDestroyed triggered", 30)); });
    EXPECT_EQ(r.exitStatus, 0);
    const std::vector<std::string> messages = kst_test::Messages(LogText());
    EXPECT_TRUE(InOrder(messages, {"Login queue update ciid=C1 position=4", "Login complete ciid=C1",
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

// A forced disconnect after the session: the loss is logged, the reconnect
// comes 5 s later (a clock sped up ten times), and the second logon sends the
// refreshed auth token instead of the launcher's web token.
TEST_F(SignOn, ForcedDisconnectReconnectsWithTheAuthToken) {
    if (!HasFaketime()) GTEST_SKIP() << "faketime is not installed";
    WriteLaunchOptions();
    StartService(R"({"auth_token": ")" + kAuthToken + R"(", "show_secrets": true,
        "rules": [{"when": "AuthenticationService.GenerateAuthToken", "nth": 1, "connection": 1,
                   "then": [{"force_disconnect": {"error_code": 3, "reason": "bye"}, "delay_ms": 100}]}]})",
                 2);
    StandInGame game;
    const RunResult r = RunKst(
        game,
        [&] {
            EXPECT_TRUE(WaitForReceived("PresenceService.Update", 2, 40));
        },
        {"/usr/bin/faketime", "-f", "+0 x10"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::vector<std::string> messages = kst_test::Messages(LogText());
    EXPECT_TRUE(InOrder(messages, {"UpdatePresence complete", "Disconnect encountered. status=ErrorInfo code: "
                                                              "ERROR_DENIED (3)",
                                   "Reconnecting in 5", "Login complete ciid=C1", "UpdatePresence complete"}));
    const std::vector<std::string> logon = Received("AuthenticationService.Logon");
    ASSERT_EQ(logon.size(), 2u);
    EXPECT_TRUE(Contains(logon[0], "\"auth_token\": \"" + kWebToken + "\"")) << logon[0];
    EXPECT_TRUE(Contains(logon[1], "\"auth_token\": \"" + kAuthToken + "\"")) << logon[1];
    for (const std::string& secret : {kWebToken, kAuthToken}) EXPECT_FALSE(Contains(LogText(), secret));
}

// No service listening: each failed connect doubles the wait, 5, 10, 20 s.
TEST_F(SignOn, BackOffDoublesWhileTheServiceIsDown) {
    if (!HasFaketime()) GTEST_SKIP() << "faketime is not installed";
    WriteLaunchOptions();
    port_ = 1;  // nothing listens there: every connect is refused at once
    StandInGame game;
    const RunResult r = RunKst(
        game, [&] { EXPECT_TRUE(WaitForMessage("Reconnecting in 40", 40)); }, {"/usr/bin/faketime", "-f", "+0 x20"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(InOrder(kst_test::Messages(LogText()),
                        {"Reconnecting in 5", "Reconnecting in 10", "Reconnecting in 20", "Reconnecting in 40"}));
}

}  // namespace
