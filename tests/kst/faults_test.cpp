// kst beside a stand-in game, through the fault-injecting proxy, against the
// scripted RPC test service: the sign-on chain through 1-byte writes, a stall
// past the request time-out, resets and corrupted bytes at chosen places of
// the first connection (the reconnect then signs in, and every pending step
// completes exactly once), and a load of pushes and requests from the service
// under which memory stays bounded and the game's exit is still seen at once;
// a service that keeps sending requests while it reads nothing is cut off at
// kst's send bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ServiceRun.h"
#include "peers/FaultProxy.h"

namespace {

using kst_test::Contains;
using kst_test::HasFaketime;
using kst_test::InOrder;
using kst_test::RunResult;
using kst_test::StandInGame;

const std::vector<std::string> kFaketimeX10 = {"/usr/bin/faketime", "-f", "+0 x10"};

// One TLS record as the proxy saw it pass.
struct TlsRecord {
    bool down;  // from the service to kst
    long at;    // offset of its header in its direction (from run to run, the
                // signature of the key exchange may differ by a byte or two)
    int type;   // content type: 22 handshake, 20 change cipher spec, 23 application data
    long length;
    long Middle() const { return at + 5 + length / 2; }  // a place that never moves out of it
};

// The records of a clean first connection, in the order they arrived (a
// record only arrives after the one that caused it): where a fault lands.
struct ConnectionMap {
    std::vector<TlsRecord> records;

    // The index of the first record of kst's `n`-th request (0: the upgrade
    // request, 1: Connect, 2: Logon, 3: CreateSession), or -1. A request is
    // a run of kst's application-data records with none of the service's
    // between them (a request may take more than one record).
    long Up(int n) const {
        for (size_t i = 0; i < records.size(); ++i) {
            const bool starts = !records[i].down && records[i].type == 23 &&
                                (i == 0 || records[i - 1].down || records[i - 1].type != 23);
            if (starts && n-- == 0) return static_cast<long>(i);
        }
        return -1;
    }
    std::string Text() const {
        std::string text;
        for (const TlsRecord& r : records) {
            text += std::string(r.down ? "  down" : "  up") + " at " + std::to_string(r.at) + " type " +
                    std::to_string(r.type) + " length " + std::to_string(r.length) + "\n";
        }
        return text;
    }
    // The first record of the service after kst's `n`-th request: its reply.
    const TlsRecord* ReplyTo(int n) const {
        for (long i = Up(n); i >= 0 && i < static_cast<long>(records.size()); ++i) {
            if (records[i].down) return &records[i];
        }
        return nullptr;
    }
    // The service's last record before kst's `n`-th request: what kst waited
    // for.
    const TlsRecord* LastBefore(int n) const {
        for (long i = Up(n) - 1; i >= 0; --i) {
            if (records[i].down) return &records[i];
        }
        return nullptr;
    }
    const TlsRecord* FirstDown(int type) const {
        for (const TlsRecord& r : records) {
            if (r.down && r.type == type) return &r;
        }
        return nullptr;
    }
    // The service's largest handshake record: its certificate chain.
    const TlsRecord* Certificates() const {
        const TlsRecord* largest = nullptr;
        for (const TlsRecord& r : records) {
            if (r.down && r.type == 22 && (!largest || r.length > largest->length)) largest = &r;
        }
        return largest;
    }
};

long Count(const std::vector<std::string>& messages, const std::string& message) {
    return std::count(messages.begin(), messages.end(), message);
}

long CountStartingWith(const std::vector<std::string>& messages, const std::string& prefix) {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.starts_with(prefix); });
}

// Occurrences of `part` in `text`.
long Occurrences(const std::string& text, const std::string& part) {
    long n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The time stamp of a log line ("D 2026-12-27 05:24:13.934080 [...") in
// seconds, or -1.
double LineSeconds(const std::string& line) {
    std::tm tm{};
    double seconds = 0;
    if (std::sscanf(line.c_str(), "%*c %d-%d-%d %d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &seconds) != 6) {
        return -1;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) + seconds;
}

// A value in kB of /proc/<pid>/status ("VmHWM", "VmRSS"), or -1.
long StatusKb(pid_t pid, const std::string& key) {
    for (const std::string& line :
         kst_test::SplitLines(kst_test::ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
        if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

class Faults : public kst_test::ServiceRun {
protected:
    void SetUp() override {
        ServiceRun::SetUp();
        WriteLaunchOptions();
    }
    void TearDown() override {
        proxy_.reset();
        if (HasFailure())
            std::fprintf(stderr, "---- the clean connection's records\n%s", map_.Text().c_str());
        ServiceRun::TearDown();
    }

    // The proxy in front of the service, for `connections` connections; kst
    // is sent to it.
    void StartProxy(std::vector<std::string> faults, int connections = 1) {
        faults.insert(faults.end(), {"--connections", std::to_string(connections), "--timeout", "60"});
        proxy_ = std::make_unique<peers::FaultProxy>(port_, faults);
        ASSERT_GT(proxy_->port, 0) << "the proxy did not start";
        loginPort_ = proxy_->port;
    }

    // The proxy's lines up to its exit (it exits once its connections closed).
    std::vector<std::string> ProxyLines() {
        std::vector<std::string> lines;
        for (std::string line = proxy_->process.ReadLine(20000); !line.empty();
             line = proxy_->process.ReadLine(20000)) {
            lines.push_back(line);
        }
        return lines;
    }

    // A clean sign-on through a tracing proxy, once for the whole file: the
    // handshake and the frames have the same sizes on every run, give or take
    // a byte or two of the key exchange's signature.
    const ConnectionMap& Map() {
        ConnectionMap& map = map_;
        if (!map.records.empty()) return map;
        StartService("{}");
        StartProxy({"--trace-records"});
        StandInGame game;
        const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForMessage("UpdatePresence complete", 30)); });
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        for (const std::string& line : ProxyLines()) {
            char direction[8] = {};
            int connection = 0, type = 0;
            long at = 0, length = 0;
            if (std::sscanf(line.c_str(), "record %7s %d at %ld type %d length %ld", direction, &connection,
                            &at, &type, &length) == 5 &&
                connection == 1) {
                map.records.push_back({std::string(direction) == "down", at, type, length});
            }
        }
        EXPECT_GE(map.Up(3), 0) << "the clean run's map is too short";
        ForgetLastRun();
        return map;
    }

    // Runs kst (clock sped up ten times) until the chain completed; the
    // messages of its log.
    std::vector<std::string> RunUntilSignedIn(int seconds = 40) {
        StandInGame game;
        const RunResult r = RunKst(
            game, [&] { EXPECT_TRUE(WaitForMessage("UpdatePresence complete", seconds)); }, kFaketimeX10);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_FALSE(Contains(r.err, "Sanitizer")) << r.err;
        return kst_test::Messages(LogText());
    }

    // One loss, one reconnect 5 s later, and the chain completing on it.
    static void ExpectOneLossThenSignedIn(const std::vector<std::string>& messages) {
        EXPECT_EQ(CountStartingWith(messages, "Disconnect encountered. status="), 1);
        EXPECT_EQ(Count(messages, "Reconnecting in 5"), 1);
        const auto loss = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
            return m.starts_with("Disconnect encountered. status=");
        });
        EXPECT_NE(std::find(loss, messages.end(), "Reconnecting in 5"), messages.end());
        EXPECT_TRUE(InOrder(messages, {"Reconnecting in 5", "Login complete ciid=C1",
                                       "CreateSession complete", "UpdatePresence complete"}));
        EXPECT_EQ(Count(messages, "CreateSession complete"), 1);
        EXPECT_EQ(Count(messages, "UpdatePresence complete"), 1);
    }

    // A fault ("reset", "corrupt") in the middle of `record` of the first
    // connection: one loss, and the chain completing on the second; the
    // messages of the log.
    std::vector<std::string> RunWithFaultInTheFirstConnection(const std::string& fault,
                                                              const TlsRecord& record) {
        ForgetLastRun();
        StartService("{}", 2);
        const std::string at = std::to_string(record.Middle());
        StartProxy({"--" + fault + "-at", at, "--fault-connections", "1"}, 2);
        const std::vector<std::string> messages = RunUntilSignedIn();
        ExpectOneLossThenSignedIn(messages);
        EXPECT_EQ(proxy_->process.ReadLineStartingWith(fault), fault + " down at " + at);
        return messages;
    }

    std::unique_ptr<peers::FaultProxy> proxy_;
    static inline ConnectionMap map_;
};

// Every byte a write of its own, both ways: the whole chain completes.
TEST_F(Faults, SignOnThroughOneByteWrites) {
    StartService("{}");
    StartProxy({"--one-byte", "--direction", "both"});
    StandInGame game;
    const RunResult r = RunKst(game, [&] { EXPECT_TRUE(WaitForMessage("UpdatePresence complete", 40)); });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(InOrder(kst_test::Messages(LogText()), {"Login complete ciid=C1", "CreateSession complete",
                                                        "UpdatePresence complete", "Exit code=0"}));
    EXPECT_EQ(Received("AuthenticationService.Logon").size(), 1u);
    const long down = proxy_->ClosedField("down");
    EXPECT_GT(down, 2000);
    EXPECT_EQ(proxy_->ClosedField("writes_down"), down);
    EXPECT_EQ(proxy_->ClosedField("writes_up"), proxy_->ClosedField("up"));
}

// A reply held back from its middle on, past the request time-out (45 s of a
// clock sped up ten times; the proxy's stall is in real time). The Connect reply: the connect
// fails with 3006, the connection is given up, and the reconnect signs in.
// The Logon reply: the logon is sent once more on the same connection; the
// late reply and both logons' pushes then arrive, and the login completes
// once (one session is created).
TEST_F(Faults, StallPastTheRequestTimeOut) {
    if (!HasFaketime()) GTEST_SKIP() << "faketime is not installed";
    const ConnectionMap& map = Map();
    const struct {
        const char* name;
        const TlsRecord* record;
        const char* seconds;
        std::vector<std::string> lines;
        const char* method;  // sent twice
        long logins;
    } cases[] = {
        {"Connect reply",
         map.ReplyTo(1),
         "8",
         {"Disconnect encountered. status=ErrorInfo code: ERROR_RPC_REQUEST_TIMED_OUT (3006)",
          "Reconnecting in 5", "Login complete ciid=C1", "UpdatePresence complete"},
         "ConnectionService.Connect",
         1},
        {"Logon reply",
         map.ReplyTo(2),
         "6",
         {"AuthenticationService.Logon failed: ErrorInfo code: ERROR_RPC_REQUEST_TIMED_OUT (3006)",
          "Timeout encountered for Login. Retrying...", "Login complete ciid=C1", "CreateSession complete",
          "UpdatePresence complete"},
         "AuthenticationService.Logon",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.record, nullptr);
        ForgetLastRun();
        const bool reconnects = c.lines[0].starts_with("Disconnect encountered.");
        StartService("{}", reconnects ? 2 : 1);
        StartProxy(
            {"--stall", std::to_string(c.record->Middle()) + ":" + c.seconds, "--fault-connections", "1"},
            reconnects ? 2 : 1);
        const std::vector<std::string> messages = RunUntilSignedIn();
        EXPECT_TRUE(InOrder(messages, c.lines));
        if (reconnects) {
            ExpectOneLossThenSignedIn(messages);
        } else {
            EXPECT_EQ(CountStartingWith(messages, "Disconnect encountered."), 0);
            EXPECT_EQ(Count(messages, "CreateSession complete"), 1);
            EXPECT_EQ(Received("SessionService.CreateSession").size(), 1u);
        }
        EXPECT_EQ(Count(messages, "Login complete ciid=C1"), c.logins);
        EXPECT_EQ(Received(c.method).size(), 2u);
    }
}

// A reset in the middle of a record of the first connection, from the TLS
// handshake to the replies of each step: one loss, one reconnect, and every
// step pending at the loss gets exactly one completion (its "Disconnected in
// the middle of" warning), none twice and none lost.
TEST_F(Faults, ResetMidRecordReconnectsAndCompletesEachStepOnce) {
    if (!HasFaketime()) GTEST_SKIP() << "faketime is not installed";
    const ConnectionMap& map = Map();
    struct Case {
        const char* name;
        const TlsRecord* record;
        long logins;          // "Login complete" lines: one per connection that got that far
        const char* warning;  // the pending step's, or none
        size_t logons;        // Logon requests the service received
    };
    const Case cases[] = {
        {"TLS handshake (server hello)", map.FirstDown(22), 1, nullptr, 1},
        {"TLS handshake (certificates)", map.Certificates(), 1, nullptr, 1},
        {"TLS handshake (server's finished)", map.LastBefore(0), 1, nullptr, 1},
        {"upgrade reply", map.ReplyTo(0), 1, nullptr, 1},
        {"Connect reply", map.ReplyTo(1), 1, nullptr, 1},
        {"Logon reply", map.ReplyTo(2), 1, "Disconnected in the middle of a login request", 2},
        {"CreateSession reply", map.ReplyTo(3), 2, "Disconnected in the middle of a create session request",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.record, nullptr);
        const std::vector<std::string> messages = RunWithFaultInTheFirstConnection("reset", *c.record);
        EXPECT_EQ(Count(messages, "Login complete ciid=C1"), c.logins);
        for (const char* warning : {"Disconnected in the middle of a login request",
                                    "Disconnected in the middle of a create session request",
                                    "Disconnected in the middle of a presence update request"}) {
            EXPECT_EQ(Count(messages, warning), c.warning && std::string(c.warning) == warning ? 1 : 0)
                << warning;
        }
        if (c.warning) {
            EXPECT_TRUE(InOrder(messages, {c.warning, "Reconnecting in 5"}));
        }
        EXPECT_EQ(Received("AuthenticationService.Logon").size(), c.logons);
    }
}

// One byte of a TLS record altered on its way to kst, in the handshake or in
// the Connect reply: the record is refused, the connection ends as a loss,
// and the reconnect (after its back-off) signs in; nothing crashes.
TEST_F(Faults, CorruptedTlsRecordEndsTheConnectionCleanly) {
    if (!HasFaketime()) GTEST_SKIP() << "faketime is not installed";
    const ConnectionMap& map = Map();
    const struct {
        const char* name;
        const TlsRecord* record;
    } cases[] = {
        {"certificates", map.Certificates()},
        {"server's finished (encrypted)", map.LastBefore(0)},
        {"Connect reply", map.ReplyTo(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.record, nullptr);
        const std::vector<std::string> messages = RunWithFaultInTheFirstConnection("corrupt", *c.record);
        EXPECT_EQ(Count(messages, "Login complete ciid=C1"), 1);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer builds are several times slower (the thread sanitizer's nearly
// twice as slow again), and the address sanitizer's allocator keeps freed
// memory in quarantine: a smaller load and a bound that only catches a runaway.
// The exit also takes longer (the leak check walks the whole heap).
constexpr long kPushes = 20000;
constexpr long kRequests = 2000;
constexpr long kBoundKb = 1024 * 1024;
constexpr double kExitMarginSeconds = 1.0;
#else
constexpr long kPushes = 100000;
constexpr long kRequests = 10000;
constexpr long kBoundKb = 96 * 1024;
constexpr double kExitMarginSeconds = 0.2;
#endif

// While data keeps arriving, one main-loop pass makes this many steps of the
// connection (each hands on at most one message) before the loop goes on. The
// game's exit can wait for the rest of the pass under way when the game ends,
// then for the whole pass whose watch sees it (that pass is the last): two
// passes, and one more for the swings of the machine's speed under load.
constexpr long kStepsPerPass = 10000;
constexpr double kExitPasses = 3;

// Once signed in, the service pushes a notification (1 KiB of unknown fields
// each: about 100 MB in all) as fast as the connection takes it, and sends
// echo requests and requests of a service kst does not know faster than they
// are answered. kst handles every push (one log line each), answers each
// echo and refuses each unknown one with 3010, exactly once; its peak memory
// stays far below what holding the pushes would take; and it ends within a
// few passes of its main loop after the game's end, also in the middle of a
// burst (a pass timed by how long this build took per push in the same run).
TEST_F(Faults, LoadOfPushesAndRequests) {
    std::string padding = "7ae807";  // field 15, length 1000
    padding.append(2000, '0');
    const auto scenario = [&](long pushes) {
        return R"({"rules": [{"when": "PresenceService.Update", "then": [
            {"push": "SessionListener.OnSessionQueueEnd", "count": )" +
               std::to_string(pushes) + R"(, "body": {"hex": ")" + padding + R"("}},
            {"request": "ConnectionService.Echo", "count": )" +
               std::to_string(kRequests) + R"(, "body": {"time": 7, "payload": "abc"}},
            {"request": {"service_hash": 195948557, "method_id": 1}, "count": )" +
               std::to_string(kRequests) + "}]}]}";
    };
    const auto responses = [&](int status) {
        long n = 0;
        for (const std::string& line : kst_test::SplitLines(kst_test::ReadFile(record_))) {
            if (Contains(line, "\"dir\": \"in\", \"kind\": \"response\"") &&
                Contains(line, "\"status\": " + std::to_string(status) + ",")) {
                ++n;
            }
        }
        return n;
    };
    // Runs kst against `pushes` pushes until `done` (or `seconds`), then ends
    // the game: the run, its peak resident memory then, how long the run took
    // to end after the game, and the bound on that: a margin plus a few passes
    // at the time per push handled before kst saw the game's end (a step hands
    // on at most one message, so no step takes longer on average).
    struct LoadRun {
        RunResult result;
        long peakKb = -1;
        double exitSeconds = 0;
        double secondsPerPush = 0;
        double exitBoundSeconds = 0;
    };
    const auto secondsPerPush = [&] {
        double first = -1, last = -1;
        long n = 0;
        for (const std::string& line : kst_test::SplitLines(LogText())) {
            const std::string message = kst_test::Message(line);
            if (message == "Game session pid running: false") break;
            if (message != "OnSessionQueueEnd triggered") continue;
            last = LineSeconds(line);
            if (n++ == 0) first = last;
        }
        EXPECT_GT(n, 1) << "no pushes handled before the game's end was seen";
        return n > 1 ? (last - first) / static_cast<double>(n - 1) : 0.0;
    };
    const auto runLoad = [&](long pushes, const std::function<bool()>& done, int seconds) {
        ForgetLastRun();
        StartService(scenario(pushes), 1, 120);
        StartProxy({});
        LoadRun run;
        std::chrono::steady_clock::time_point gameEnded;
        StandInGame game;
        run.result = RunKst(
            game,
            [&] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
                while (std::chrono::steady_clock::now() < deadline && !done()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                run.peakKb = StatusKb(kstPid_, "VmHWM");
                gameEnded = std::chrono::steady_clock::now();
            },
            {}, seconds + 30);
        run.exitSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gameEnded).count();
        EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
        run.secondsPerPush = secondsPerPush();
        run.exitBoundSeconds = kExitMarginSeconds + kExitPasses * kStepsPerPass * run.secondsPerPush;
        EXPECT_LT(run.exitSeconds, run.exitBoundSeconds)
            << "a pass of " << kStepsPerPass << " steps at " << run.secondsPerPush * 1000 << " ms per push";
        std::fprintf(stderr, "exit %.2f s after the game; bound %.2f s (%.3f ms per push handled)\n",
                     run.exitSeconds, run.exitBoundSeconds, run.secondsPerPush * 1000);
        EXPECT_TRUE(InOrder(kst_test::Messages(LogText()),
                            {"Game session pid running: false",
                             "Shutdown invoked, source=game process exit detected", "Exit code=0"}));
        return run;
    };
    {
        SCOPED_TRACE("the whole load");
        const LoadRun run = runLoad(
            kPushes,
            [&] {
                return Occurrences(LogText(), "OnSessionQueueEnd triggered") >= kPushes &&
                       responses(0) >= kRequests && responses(3010) >= kRequests;
            },
            90);
        EXPECT_EQ(Occurrences(LogText(), "OnSessionQueueEnd triggered"), kPushes);
        // Every request answered once: the echoes with 0, the unknown
        // service's with 3010.
        EXPECT_EQ(responses(0), kRequests);
        EXPECT_EQ(responses(3010), kRequests);
        EXPECT_GT(run.peakKb, 0);
        EXPECT_LT(run.peakKb, kBoundKb);
        std::fprintf(
            stderr,
            "load: %ld pushes, 2 x %ld requests; kst peak resident %ld kB; exit %.2f s after the game\n",
            kPushes, kRequests, run.peakKb, run.exitSeconds);
    }
    // KST_BURST_RUNS repeats this case (bench/kst/flood_exit.py reads its lines).
    const char* repeat = std::getenv("KST_BURST_RUNS");
    const int bursts = repeat ? std::max(1, std::atoi(repeat)) : 1;
    for (int burst = 0; burst < bursts; ++burst) {
        SCOPED_TRACE("the game ends in the middle of a burst");
        const LoadRun run = runLoad(
            10 * kPushes, [&] { return Occurrences(LogText(), "OnSessionQueueEnd triggered") >= 1000; }, 30);
        EXPECT_LT(Occurrences(LogText(), "OnSessionQueueEnd triggered"), 10 * kPushes);
        std::fprintf(stderr, "burst: exit %.2f s after the game\n", run.exitSeconds);
    }
}

// The burst is usually cut short by the close (about 30 MB of it go out), so
// its size costs little once the bound works.
constexpr long kLargeEchoes = 2000;
#if defined(__SANITIZE_ADDRESS__)
// A bound that only catches a runaway (freed memory stays in the sanitizer's
// quarantine, see above).
constexpr long kStalledPeerBoundKb = 1024 * 1024;
#else
constexpr long kStalledPeerBoundKb = 64 * 1024;
#endif

// Once signed in, the service sends echo requests of 60 kB each (whose
// answers carry the payload back) while the proxy holds back everything kst
// sends: the answers wait in kst's send queue up to its bound, the connection
// is then closed as a loss, and kst reconnects after its back-off and signs in
// again on the second connection. Its peak memory stays far below what
// keeping all the answers would take (about 120 MB).
TEST_F(Faults, PeerThatStopsReadingIsCutOffAtTheSendBound) {
    const ConnectionMap& map = Map();
    // kst's sign-on ends with its last request of the clean run; the stall
    // begins a little behind it, in the first answer.
    long signOnEnd = -1;
    for (const TlsRecord& r : map.records) {
        if (!r.down && r.type == 23) signOnEnd = std::max(signOnEnd, r.at + 5 + r.length);
    }
    ASSERT_GT(signOnEnd, 0);
    ForgetLastRun();
    const std::string scenario =
        R"({"rules": [{"when": "PresenceService.Update", "connection": 1, "then": [
            {"request": "ConnectionService.Echo", "count": )" +
        std::to_string(kLargeEchoes) + R"(, "body": {"time": 7, "payload": ")" + std::string(60000, 'x') +
        R"("}}]}]})";
    StartService(scenario, 2, 180);
    const std::string stallAt = std::to_string(signOnEnd + 1024);
    StartProxy({"--direction", "up", "--stall", stallAt + ":90", "--fault-connections", "1"}, 2);
    long peakKb = -1;
    StandInGame game;
    const RunResult r = RunKst(
        game,
        [&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
            while (std::chrono::steady_clock::now() < deadline &&
                   Count(kst_test::Messages(LogText()), "UpdatePresence complete") < 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            peakKb = StatusKb(kstPid_, "VmHWM");
        },
        {}, 150);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_FALSE(Contains(r.err, "Sanitizer")) << r.err;
    EXPECT_EQ(proxy_->process.ReadLineStartingWith("stall"), "stall up at " + stallAt);
    const std::vector<std::string> messages = kst_test::Messages(LogText());
    const std::string loss =
        "Disconnect encountered. status=ErrorInfo code: ERROR_NETWORK_MODULE_SOCKET_CLOSED (1016)";
    EXPECT_EQ(CountStartingWith(messages, "Disconnect encountered."), 1);
    EXPECT_EQ(Count(messages, "Reconnecting in 5"), 1);
    EXPECT_TRUE(
        InOrder(messages, {"UpdatePresence complete", loss, "Reconnecting in 5", "Login complete ciid=C1",
                           "CreateSession complete", "UpdatePresence complete", "Exit code=0"}));
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, kStalledPeerBoundKb);
    // The service's burst on the first connection.
    long sent = -1;
    for (const std::string& line : kst_test::SplitLines(kst_test::ReadFile(record_))) {
        const size_t at = line.find("\"sent\": ");
        if (Contains(line, "\"event\": \"burst\"") && at != std::string::npos)
            sent = std::atol(line.c_str() + at + 8);
    }
    // How much of it went out is up to the proxy's buffering and the
    // machine's load (under load the whole burst can be in the proxy before
    // kst's queue reaches its bound): only printed. The close itself and the
    // memory bound above are what show the bound working.
    EXPECT_GT(sent, 0);
    std::fprintf(stderr,
                 "stalled peer: %ld of %ld echo requests sent before the close; kst peak resident %ld kB\n",
                 sent, kLargeEchoes, peakKb);
}

}  // namespace
