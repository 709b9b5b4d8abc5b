// kst beside a stand-in game against the scripted RPC test service: launch
// options written with the launch-options tool into a private config folder,
// trust from the test PKI, the service's record read back, and faketime for
// the long timers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KstRun.h"
#include "RpcService.h"
#include "platform/tls/TlsTestSupport.h"

namespace kst_test {

inline const std::string kHyvreg = KST_HYVREG;
inline const std::string kLaunchKey = "Software\\Orvelle\\Quenlar\\Launch Options\\DEMO";
// Markers that must never show in a log line or an output.
inline const std::string kWebToken = "WEBTOKEN-marker-5f3a9";
inline const std::string kAuthToken = "AUTHTOKEN-marker-77c1";
// "DEMO" as a four-character code.
inline constexpr uint32_t kDemoCode = 0x44454D4F;

inline bool HasFaketime() { return access("/usr/bin/faketime", X_OK) == 0; }

// The faketime library itself, for a clock whose offset a test moves while
// the program runs.
inline const std::string kLibFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
inline bool HasLibFaketime() { return access(kLibFaketime.c_str(), R_OK) == 0; }

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ServiceRun : public KstRun {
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
                         ReadFile(record_).c_str());
        }
    }

    std::vector<std::string> RunEnv() const {
        std::vector<std::string> env = Env();
        env.push_back("XDG_CONFIG_HOME=" + config_);
        // The content cache of the run's own (below the data folder).
        env.push_back("ALLUSERSPROFILE=" + CacheRoot());
        return env;
    }
    std::string CacheRoot() const { return data_.Path() + "/programdata"; }

    // The launcher's part: a locale and a protected web token.
    void WriteLaunchOptions(bool locale = true, bool webToken = true) {
        if (locale) {
            const RunResult r =
                RunProgram(kHyvreg, {"hyvreg", "set-string", kLaunchKey, "LOCALE", "enUS"}, RunEnv());
            ASSERT_EQ(r.exitStatus, 0) << r.err;
        }
        if (webToken) {
            const std::string command = "printf '%s' '" + kWebToken + "' | XDG_CONFIG_HOME='" + config_ +
                                        "' '" + kHyvreg + "' set-protected '" + kLaunchKey + "' WEB_TOKEN";
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
    }

    // Starts the service with a scenario; it serves `connections` connections.
    // Between the cases of a table: the service's record and the log of the
    // run before go.
    void ForgetLastRun() {
        std::remove(record_.c_str());
        TempDir::RemoveTree(LogFolder());
    }

    void StartService(const std::string& scenario, int connections = 1, int lifetime = 60) {
        service_ = StartRpcService(scenario, record_, port_, connections, lifetime);
        ASSERT_GT(port_, 0) << "the service did not start";
    }

    std::vector<std::string> KstArgs(const StandInGame& game, int port) const {
        return {"--pid",
                std::to_string(game.Pid()),
                "--process_path",
                game.Path(),
                "--program_id",
                "DEMO",
                "--program_version",
                "7",
                "--login_address",
                "localhost",
                "--login_port",
                std::to_string(port)};
    }

    // Runs kst beside a running game; `whileRunning` decides when the game
    // ends (it ends after it at the latest).
    RunResult RunKst(StandInGame& game, const std::function<void()>& whileRunning,
                     const std::vector<std::string>& wrapper = {}, int timeoutSeconds = 60,
                     const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> argv = wrapper;
        argv.push_back(kKst);
        const std::vector<std::string> args = KstArgs(game, loginPort_ ? loginPort_ : port_);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = RunEnv();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        if (!wrapper.empty() || !extraEnv.empty()) env.push_back("ASAN_OPTIONS=" + AsanOptionsForFaketime());
        return RunProgram(argv[0], argv, env, timeoutSeconds, [&](pid_t pid) {
            kstPid_ = pid;
            if (whileRunning) whileRunning();
            game.End();
        });
    }

    static std::string AsanOptionsForFaketime() {
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        return asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    }

    std::vector<std::string> Received(const std::string& method) const {
        return ReceivedFrames(record_, method);
    }

    size_t HttpFetches() const {
        size_t n = 0;
        for (const std::string& line : SplitLines(ReadFile(record_))) {
            if (line.find("\"event\": \"http\"") != std::string::npos) ++n;
        }
        return n;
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
    int loginPort_ = 0;  // the port kst is sent to; 0: the service's
    pid_t kstPid_ = -1;  // of the run under way (the wrapper's, when there is one)
};

}  // namespace kst_test
