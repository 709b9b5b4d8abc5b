// The kst program run as a user (or the game's launcher) runs it: its command
// line, its log file, the game's exit, a failing look-up, the not-found
// time-out and a termination signal. Each run gets its own data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>

#include "KstRun.h"

namespace {

using kst_test::InOrder;
using kst_test::KstRun;
using kst_test::RunProgram;
using kst_test::RunResult;
using kst_test::StandInGame;
using kst_test::TempDir;
using kst_test::kKst;

const std::vector<std::string> kGoodTail = {"--program_id",    "ABCD",     "--program_version", "7",
                                            "--login_address", "localhost"};

std::vector<std::string> WithTail(std::vector<std::string> head) {
    head.insert(head.end(), kGoodTail.begin(), kGoodTail.end());
    return head;
}

// Help, usage and every refusal: what is printed where, the exit status (4002
// reads as 162, 4004 as 164) and the log's last lines. The program sees its
// name as "prog".
TEST_F(KstRun, CommandLineTable) {
    const std::string usage =
        "prog -login_address <string> [-login_port <{?}>] -pid <{?}> -process_path <string>\n"
        "    -program_id <string> -program_version <{?}>\n"
        "prog [-?|-help|-usage]\n";
    const std::string help =
        "prog OPTIONS...\n"
        "prog [-?|-help|-usage]\n"
        "\n"
        "OPTIONS:\n"
        "  -login_address <string>  <no description provided>\n"
        "  -login_port <{?}>        <no description provided>\n"
        "  -pid <{?}>               <no description provided>\n"
        "  -process_path <string>   <no description provided>\n"
        "  -program_id <string>     <no description provided>\n"
        "  -program_version <{?}>   <no description provided>\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {{"--usage"}, usage, "", 4002},
        {{"-usage", "--pid", "1"}, usage, "", 4002},
        {{"--help"}, help, "", 4002},
        {{"-?"}, help, "", 4002},
        {{}, "", "Required option is missing: \"-pid <{?}>\"\n", 4004},
        {WithTail({"--pid", "abc", "--process_path", "/x"}), "",
         "\"abc\" is not a valid value for option \"-pid <{?}>\". Argument must be an integer of type "
         "'{?}'.\n",
         4004},
        {WithTail({"--pid", "1", "--process_path", "/x", "--login_port", "72820"}), "",
         "\"72820\" is not a valid value for option \"-login_port <{?}>\". Argument must be an integer of "
         "type "
         "'{?}'.\n",
         4004},
        {{"--pid=1", "--process_path=/x", "--program_id=A", "--program_version=-1", "--login_address=h"},
         "",
         "\"-1\" is not a valid value for option \"-program_version <{?}>\". Argument must be an integer of "
         "type "
         "'{?}'.\n",
         4004},
        {WithTail({"--pid", "1", "--process_path", "/x", "--bogus"}), "", "Invalid Option: \"--bogus\"\n",
         4004},
        {{"--process_path", "/x", "--program_id", "A", "--program_version", "1", "--login_address", "h",
          "--pid"},
         "",
         "Option requires an argument: \"-pid <{?}>\"\n",
         4004},
        {WithTail({"--pid", "1", "--process_path", "/x", "--pid", "2"}), "",
         "Option \"-pid <{?}>\" set more than once by argument \"2\"\n", 4004},
        {WithTail({"--process_path", "/x"}), "", "Required option is missing: \"-pid <{?}>\"\n", 4004},
        {WithTail({"--pid", "-1", "--process_path", "/x"}), "", "", 4002},
        {WithTail({"--pid", "12", "--process_path="}), "", "", 4002},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE("arguments: " + shown);
        TempDir::RemoveTree(data_.Path() + "/Quenlar");
        std::vector<std::string> argv = {"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProgram(kKst, argv, Env());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exitStatus, static_cast<int>(c.code & 0xFF));
        const std::vector<std::string> messages = kst_test::Messages(LogText());
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages[0], "KST Start");
        EXPECT_EQ(messages[1], "Command line arguments: " + shown);
        if (c.code == 4002) {
            EXPECT_EQ(messages[messages.size() - 3], "Missing pid or process path");
        }
        EXPECT_EQ(messages[messages.size() - 2], "Failed to parse command line");
        EXPECT_EQ(messages.back(), "Exit code=" + std::to_string(c.code));
    }
}

// The normal life: the game is seen, then exits; the program follows with 0.
TEST_F(KstRun, GameExitEndsTheRunWithZero) {
    StandInGame game;
    const RunResult r =
        Kst(WithTail({"--pid", std::to_string(game.Pid()), "--process_path", game.Path()}), [&](pid_t) {
            EXPECT_TRUE(WaitForMessage("Game session pid running: true"));
            game.End();
        });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> messages = kst_test::Messages(LogText());
    EXPECT_TRUE(InOrder(
        messages,
        {"KST Start", "Game session pid running: true", "Game session pid running: false",
         "Shutdown invoked, source=game process exit detected", "KST shutting down, err=0", "Exit code=0"}));
    EXPECT_EQ(messages.back(), "Exit code=0");
}

// SIGTERM asks for the same orderly stop; SIGPIPE is ignored and both
// termination signals are caught, as the kernel reports.
TEST_F(KstRun, TerminationSignalStopsInOrder) {
    StandInGame game;
    const RunResult r =
        Kst(WithTail({"--pid", std::to_string(game.Pid()), "--process_path", game.Path()}), [&](pid_t pid) {
            EXPECT_TRUE(WaitForMessage("Game session pid running: true"));
            const std::string status = kst_test::ReadFile("/proc/" + std::to_string(pid) + "/status");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(status, m, std::regex(R"(SigIgn:\s*([0-9a-f]+))")));
            const unsigned long long ignored = std::stoull(m[1], nullptr, 16);
            ASSERT_TRUE(std::regex_search(status, m, std::regex(R"(SigCgt:\s*([0-9a-f]+))")));
            const unsigned long long caught = std::stoull(m[1], nullptr, 16);
            EXPECT_TRUE(ignored & (1ull << (SIGPIPE - 1)));
            EXPECT_TRUE(caught & (1ull << (SIGTERM - 1)));
            EXPECT_TRUE(caught & (1ull << (SIGINT - 1)));
            kill(pid, SIGTERM);
        });
    EXPECT_EQ(r.exitStatus, 0);
    const std::vector<std::string> messages = kst_test::Messages(LogText());
    EXPECT_TRUE(InOrder(
        messages, {"Game session pid running: true", "Shutdown invoked, source=termination signal SIGTERM",
                   "KST shutting down, err=0", "Exit code=0"}));
    EXPECT_EQ(messages.back(), "Exit code=0");
}

// A pid of 0 passes the command line and fails the first look-up: 4003 (163).
// A control character in an argument cannot end the logged command line.
TEST_F(KstRun, PidZeroFailsTheLookUp) {
    const RunResult r = Kst({"--pid=", "--process_path", "/x", "--program_id", "AB\nI fake line",
                             "--program_version", "1", "--login_address", "h"});
    EXPECT_EQ(r.exitStatus, 4003 & 0xFF);
    const std::vector<std::string> messages = kst_test::Messages(LogText());
    EXPECT_TRUE(InOrder(
        messages,
        {"Command line arguments: --pid= --process_path /x --program_id AB\\x0AI fake line "
         "--program_version 1 --login_address h ",
         "Failure in jvo GetRunningProcess err=2 oserr=0", "KST shutting down, err=4003", "Exit code=4003"}));
    EXPECT_EQ(messages.back(), "Exit code=4003");
}

// A game that is never seen ends the run after 60 s with 1001 (233), under a
// clock sped up a hundred times (the steady clock and sleeps included).
TEST_F(KstRun, GameNeverSeenTimesOut) {
    if (access("/usr/bin/faketime", X_OK) != 0) GTEST_SKIP() << "faketime is not installed";
    StandInGame game;  // running, but not the executable named
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    std::vector<std::string> args = {"/usr/bin/faketime", "-f", "+0 x100", kKst};
    for (const std::string& a :
         WithTail({"--pid", std::to_string(game.Pid()), "--process_path", "/nonexistent/game"})) {
        args.push_back(a);
    }
    std::vector<std::string> env = Env();
    env.push_back("ASAN_OPTIONS=" + asan);
    const RunResult r = RunProgram("/usr/bin/faketime", args, env, 60);
    EXPECT_EQ(r.exitStatus, 1001 & 0xFF) << r.err;
    const std::vector<std::string> lines = kst_test::SplitLines(LogText());
    const std::vector<std::string> messages = kst_test::Messages(LogText());
    EXPECT_TRUE(InOrder(
        messages, {"Time out detected after 60 seconds", "KST shutting down, err=1001", "Exit code=1001"}));
    // The time-out line is written 60 s (of the sped-up clock) after the start.
    ASSERT_GE(lines.size(), 3u);
    auto seconds = [](const std::string& line) {
        std::tm tm{};
        strptime(line.substr(2, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        return static_cast<double>(timegm(&tm)) + std::stod(line.substr(21, 7));
    };
    double timeout = 0;
    for (const std::string& line : lines) {
        if (kst_test::Message(line) == "Time out detected after 60 seconds") timeout = seconds(line);
    }
    const double elapsed = timeout - seconds(lines.front());
    EXPECT_GT(elapsed, 60.0);
    EXPECT_LT(elapsed, 90.0);  // loose: a real stall of 10 ms is a whole second here
}

// The log file: its place (both folders made on a first run, private to the
// user), its time-stamped name, its line format, and the pruning of old files
// of both stems on a prepared folder.
TEST_F(KstRun, LogFileNameFormatAndPruning) {
    ASSERT_EQ(mkdir((data_.Path() + "/Quenlar").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(LogFolder().c_str(), 0700), 0);
    const time_t now = time(nullptr);
    auto make = [&](const std::string& name, time_t written) {
        const std::string path = LogFolder() + "/" + name;
        kst_test::TempDir::RemoveTree(path);
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("old\n", f);
        fclose(f);
        const timespec times[2] = {{written, 0}, {written, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const time_t day = 24 * 3600;
    make("kst-20260101T000000.000000.log", now - 30 * day);  // too old
    make("KST-Upper.LOG", now - 15 * day);                   // too old, letter case ignored
    make("kst-hyv-20260101T000000.000000.log", now - 20 * day);
    make("kst-recent.txt", now - 30 * day);  // not a log file
    make("other.log", now - 30 * day);       // no stem of ours
    // 16 recent "kst" files: with the new one, 17, so the two oldest go.
    for (int i = 0; i < 16; ++i) make("kst-r" + std::to_string(100 + i) + ".log", now - 3600 - (16 - i) * 60);
    // 3 recent "kst-hyv" files: counted under their own stem, all kept.
    for (int i = 0; i < 3; ++i) make("kst-hyv-r" + std::to_string(i) + ".log", now - 7200 - i);

    const RunResult r = Kst(WithTail({"--pid", "0", "--process_path", "/x"}));
    ASSERT_EQ(r.exitStatus, 4003 & 0xFF);

    struct stat st {};
    ASSERT_EQ(stat(LogFolder().c_str(), &st), 0);
    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(stat((LogFolder() + "/" + files[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The name's time is the UTC time of opening (within a few seconds of now).
    std::tm tm{};
    ASSERT_NE(strptime(files[0].substr(4, 15).c_str(), "%Y%m%dT%H%M%S", &tm), nullptr);
    EXPECT_LE(std::llabs(static_cast<long long>(timegm(&tm) - now)), 5);

    std::vector<std::string> remaining = kst_test::ListFiles(LogFolder());
    remaining.erase(std::remove(remaining.begin(), remaining.end(), files[0]), remaining.end());
    std::vector<std::string> expected = {"kst-hyv-r0.log", "kst-hyv-r1.log", "kst-hyv-r2.log",
                                         "kst-recent.txt", "other.log"};
    for (int i = 2; i < 16; ++i) expected.push_back("kst-r" + std::to_string(100 + i) + ".log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(remaining, expected);

    const std::string text = LogText();
    const std::regex lineFormat(
        R"([NDIWEF] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[[A-Za-z]+\] \{[A-Za-z]*\} .+)");
    std::vector<std::string> removed;
    for (const std::string& line : kst_test::SplitLines(text)) {
        EXPECT_TRUE(std::regex_match(line, lineFormat)) << line;
        const std::string prefix = "Removing old/extra log file: ";
        if (kst_test::Message(line).rfind(prefix, 0) == 0) {
            EXPECT_EQ(line.substr(0, 2), "D ");
            EXPECT_NE(line.find(" [Main] {} "), std::string::npos) << line;
            removed.push_back(kst_test::Message(line).substr(prefix.size()));
        }
    }
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"KST-Upper.LOG", "kst-20260101T000000.000000.log",
                                                 "kst-hyv-20260101T000000.000000.log", "kst-r100.log",
                                                 "kst-r101.log"}));
    EXPECT_NE(text.find("D "), std::string::npos);
    EXPECT_NE(text.find(" [Kestrane] {Main} KST Start\n"), std::string::npos);
}

}  // namespace
