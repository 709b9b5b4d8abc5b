/*
 * Tests the clean-up of old log files, the naming of new ones, and the installing of a sink tree
 * into the process-wide registry. Pruning tests build a temporary folder with chosen modification
 * times, pass in a fixed "now", and compare both the recorded messages and the files left behind.
 * Setup tests go through SetupLogSink inside a LoggingScope, whose end shuts the registry down, so
 * results that depend on the sinks having stopped are read after that block. The last test sends
 * entries from several threads through a writer thread into a real file and parses it again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jvo/LogTestUtil.h"
#include "jvo/TempDir.h"
#include "jvo/log/LogFiles.h"
#include "jvo/log/ThreadNames.h"

namespace {

using jvo::log::LoggingConfiguration;
using kst_test::RecordingSink;
using kst_test::TempDir;

// Times given to the logging code count 100 ns ticks, while file modification times in these tests
// are whole seconds. Keep the two apart: a value in seconds has to be multiplied by this before it
// is passed as a log time.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kNowSeconds = 1766000000;  // 2025-12-17
constexpr int64_t kNow = kNowSeconds * kTicksPerSecond;
constexpr jvo::log::Channel kChannel{"Kestrane", 0, 1};

// Lists whatever the folder contains, subfolders included. The folder must exist, since
// directory_iterator throws otherwise.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// The two prefixes overlap: "kst-hyv-0.log" also begins with "kst-", yet the tests expect it to be
// counted under "kst-hyv" alone.
LoggingConfiguration Config(const std::string& folder) {
    LoggingConfiguration config;
    config.directory = folder;
    config.filePrefixes = {"kst-hyv", "kst"};
    return config;
}

// Registers a recorder, runs `body`, ends the registry and returns the
// messages logged meanwhile.
template <typename Body>
std::vector<std::string> Logged(Body body) {
    // Declared before the sink that keeps a pointer to it, and read after the registry has gone,
    // so it has to outlive both.
    RecordingSink::Shared seen;
    std::unique_ptr<jvo::log::Sink> sink = std::make_unique<RecordingSink>(&seen);
    jvo::log::SinkRegistry::Instance()->AddSink(sink);
    body();
    // Ending the registry here also leaves a clean start for the next test, as the instance is
    // shared by the whole process.
    jvo::log::SinkRegistry::DestroyInstance();
    std::vector<std::string> messages;
    for (const auto& e : seen.Snapshot()) {
        EXPECT_EQ(e.channel, "Main");
        EXPECT_EQ(e.level, 1u);
        messages.push_back(e.message);
    }
    return messages;
}

TEST(TimestampedFileName, InsertsTheTimeBeforeTheExtensionOfTheName) {
    // 1,000,000 ticks are 0.1 s after the epoch, hence the fraction .100000 in the names below.
    const int64_t t = 1000000;
    EXPECT_EQ(jvo::log::MakeTimestampedFileName("C:\\logs.d\\kst.log", t),
              "C:\\logs.d\\kst-19700101T000000.100000.log");
    // A point in a folder name is not the extension.
    EXPECT_EQ(jvo::log::MakeTimestampedFileName("C:\\logs.d\\kst", t),
              "C:\\logs.d\\kst-19700101T000000.100000");
    EXPECT_EQ(jvo::log::MakeTimestampedFileName("/l.d/kst", t), "/l.d/kst-19700101T000000.100000");
    EXPECT_EQ(jvo::log::MakeTimestampedFileName("kst.log", t), "kst-19700101T000000.100000.log");
    EXPECT_EQ(jvo::log::MakeTimestampedFileName("", t), "-19700101T000000.100000");
    // Without a time argument the result can't be predicted, so just its shape is checked.
    EXPECT_TRUE(std::regex_match(jvo::log::MakeTimestampedFileName("/x/kst.log"),
                                 std::regex(R"(/x/kst-\d{8}T\d{6}\.\d{6}\.log)")));
}

TEST(Prune, KeepsTheFifteenNewestPerStem) {
    TempDir dir;
    std::vector<std::string> kst;
    for (int i = 0; i < 20; ++i) {
        // The files are one minute apart and start six days before now, well inside the 14-day
        // limit. That leaves the count as the sole reason for removal: 20 files less the 15
        // allowed makes i = 0 to 4 go.
        const int64_t written = kNowSeconds - 6 * 24 * 3600 + i * 60;
        const std::string name = jvo::log::MakeTimestampedFileName("kst.log", written * kTicksPerSecond);
        kst_test::WriteFile(dir / name, "");
        kst_test::SetModificationTime(dir / name, written);
        kst.push_back(name);
    }
    // These are one to three hours old, newer than all the kst files. Were they counted with them,
    // there would be 23 files and 8 removals instead of 5.
    for (int i = 0; i < 3; ++i) {
        const std::string name = "kst-hyv-" + std::to_string(i) + ".log";
        kst_test::WriteFile(dir / name, "");
        kst_test::SetModificationTime(dir / name, kNowSeconds - 3600 * (i + 1));
    }
    const auto messages = Logged([&] { jvo::log::PruneOldLogs(Config(dir.Path()), dir.Path(), kNow); });
    ASSERT_EQ(messages.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(messages[i], "Removing old/extra log file: " + kst[i]);
    const auto names = Names(dir.Path());
    // 15 files of the one stem and 3 of the other.
    EXPECT_EQ(names.size(), 18u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(names.count(kst[i]), i < 5 ? 0u : 1u);
}

TEST(Prune, AgeCaseExtensionsAndTies) {
    TempDir dir;
    // The age limit is exclusive: a file goes at 14 days plus one second and stays at exactly 14
    // days.
    const int64_t fourteenDays = 14 * 24 * 3600;
    auto make = [&](const std::string& name, int64_t written) {
        kst_test::WriteFile(dir / name, "");
        kst_test::SetModificationTime(dir / name, written);
    };
    make("KST-OLD.LOG", kNowSeconds - fourteenDays - 1);  // too old
    make("kst-edge.log", kNowSeconds - fourteenDays);     // exactly 14 days: stays
    // Time 0 makes this file and the next ones far too old, so they survive because their names
    // don't match, not because of their age.
    make("kst.txt", 0);
    make("other.log", 0);
    make("kst-x.log.bak", 0);
    make(".log", 0);
    make("kstx.log", kNowSeconds - 100);
    ASSERT_EQ(mkdir((dir / "kst-dir.log").c_str(), 0700), 0);  // counted, cannot be deleted
    kst_test::SetModificationTime(dir / "kst-dir.log", 0);
    // kst-hyv files: 16 fresh, two of them of the oldest time; the first name goes.
    for (int i = 0; i < 14; ++i) make("kst-hyv-" + std::to_string(10 + i) + ".log", kNowSeconds - 10 + i);
    // With the 14 above this makes 16, one over the limit. Both share the oldest time, so the name
    // decides; "b" is created first so that creation order can't give the expected answer by
    // chance.
    make("kst-hyv-b.log", kNowSeconds - 50);
    make("kst-hyv-a.log", kNowSeconds - 50);

    const auto messages = Logged([&] { jvo::log::PruneOldLogs(Config(dir.Path()), dir.Path(), kNow); });
    // The message is logged for kst-dir.log although the folder is still there afterwards, so it
    // reports an attempt and not a success. The order is checked too: KST-OLD.LOG comes first even
    // though the folder's time is older.
    EXPECT_EQ(messages, (std::vector<std::string>{"Removing old/extra log file: KST-OLD.LOG",
                                                  "Removing old/extra log file: kst-dir.log",
                                                  "Removing old/extra log file: kst-hyv-a.log"}));
    const auto names = Names(dir.Path());
    EXPECT_EQ(names.count("KST-OLD.LOG"), 0u);
    EXPECT_EQ(names.count("kst-hyv-a.log"), 0u);
    for (const char* kept : {"kst-edge.log", "kst.txt", "other.log", "kst-x.log.bak", ".log", "kstx.log",
                             "kst-dir.log", "kst-hyv-b.log"}) {
        EXPECT_EQ(names.count(kept), 1u) << kept;
    }
}

// A log that is still being written (here by a file sink of this test) is never deleted, even when
// it is the oldest: it is skipped, and pruned as any other once its writer has closed it.
TEST(Prune, LeavesALogThatIsStillBeingWritten) {
    TempDir dir;
    std::vector<std::string> kst;
    for (int i = 0; i < 17; ++i) {
        kst.push_back(dir / ("kst-" + std::to_string(10 + i) + ".log"));
        kst_test::WriteFile(kst.back(), "");
    }
    auto writer = std::make_unique<jvo::log::FileSink>(kst[0], false, true);
    ASSERT_TRUE(writer->IsOpen());
    // The times are set after the sink has opened its file, so that opening it can't leave the
    // oldest log with a fresh time.
    for (int i = 0; i < 17; ++i) kst_test::SetModificationTime(kst[i], kNowSeconds - 3600 + i);

    const auto messages = Logged([&] { jvo::log::PruneOldLogs(Config(dir.Path()), dir.Path(), kNow); });
    // 17 files are two over the limit, so the two oldest are picked. The one in use is announced
    // but stays, and no newer file is removed in its place: 16 remain.
    EXPECT_EQ(messages, (std::vector<std::string>{"Removing old/extra log file: kst-10.log",
                                                  "Removing old/extra log file: kst-11.log"}));
    auto names = Names(dir.Path());
    EXPECT_EQ(names.size(), 16u);
    EXPECT_EQ(names.count("kst-10.log"), 1u);
    EXPECT_EQ(names.count("kst-11.log"), 0u);

    writer.reset();
    // Runs outside Logged, so nothing records its messages and the folder listing is the evidence.
    // One of the 16 files is over the limit, and it is the one just closed.
    jvo::log::PruneOldLogs(Config(dir.Path()), dir.Path(), kNow);
    names = Names(dir.Path());
    EXPECT_EQ(names.size(), 15u);
    EXPECT_EQ(names.count("kst-10.log"), 0u);
}

TEST(Prune, UnreadableFolderChangesNothing) {
    TempDir dir;
    const auto messages = Logged([&] { jvo::log::PruneOldLogs(Config(dir.Path()), dir / "missing", kNow); });
    EXPECT_TRUE(messages.empty());
}

TEST(SetupLogSink, DisabledChangesNothingAndTheCallerKeepsTheTree) {
    TempDir dir;
    LoggingConfiguration config = Config(dir / "logs");
    config.disabled = true;
    RecordingSink::Shared seen;
    std::unique_ptr<jvo::log::Sink> tree = std::make_unique<RecordingSink>(&seen);
    jvo::log::SetupLogSink(config, tree);
    EXPECT_NE(tree, nullptr);
    EXPECT_EQ(seen.starts, 0);
    // An empty listing also shows that the "logs" folder was not created.
    EXPECT_TRUE(Names(dir.Path()).empty());
}

TEST(SetupLogSink, RegistersOnceCreatesTheFolderAndPrunes) {
    TempDir dir;
    const LoggingConfiguration config = Config(dir / "Quenlar/Logs");
    RecordingSink::Shared seen;
    std::unique_ptr<jvo::log::Sink> tree = std::make_unique<RecordingSink>(&seen);
    // Kept because the call below empties `tree`, while the second call needs the same object
    // again.
    jvo::log::Sink* raw = tree.get();
    {
        jvo::log::LoggingScope scope(config);
        // That mkdir succeeds shows that constructing the scope has not made the folder.
        ASSERT_EQ(mkdir((dir / "Quenlar").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir / "Quenlar/Logs").c_str(), 0700), 0);
        kst_test::WriteFile(dir / "Quenlar/Logs/kst-old.log", "");
        // SetupLogSink takes no time, so pruning goes by the real clock; 1000 s after the epoch is
        // too old on any sensible clock.
        kst_test::SetModificationTime(dir / "Quenlar/Logs/kst-old.log", 1000);
        jvo::log::SetupLogSink(config, tree);
        EXPECT_EQ(tree, nullptr);  // the registry owns it now
        EXPECT_EQ(seen.starts, 1);

        // For a moment two owners hold the same object. The call has to empty `again`, or the sink
        // would be deleted twice, once here and once by the registry.
        std::unique_ptr<jvo::log::Sink> again(raw);
        jvo::log::SetupLogSink(config, again);
        EXPECT_EQ(again, nullptr);  // still owned once, by the registry
        EXPECT_EQ(seen.starts, 1);
        EXPECT_EQ(scope.Configuration().filePrefixes.size(), 2u);
    }
    EXPECT_EQ(seen.stops, 1);
    const auto entries = seen.Snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "Removing old/extra log file: kst-old.log");
    EXPECT_TRUE(Names(dir / "Quenlar/Logs").empty());
}

// A run never deletes its own log, also when it is the oldest of its stem (the clock was set back
// since 15 later logs were written): the run goes on writing into the file at its name.
TEST(SetupLogSink, ARunKeepsItsOwnLogWhenItIsTheOldest) {
    TempDir dir;
    const LoggingConfiguration config = Config(dir / "Logs");
    ASSERT_EQ(mkdir(config.directory.c_str(), 0700), 0);
    // Based on the real clock, as setup uses it too. The 15 files lie an hour ahead, so the log
    // created below is the oldest of 16 and gets picked for removal.
    const int64_t later = std::time(nullptr) + 3600;
    for (int i = 0; i < 15; ++i) {
        const std::string name = config.directory + "/kst-later-" + std::to_string(10 + i) + ".log";
        kst_test::WriteFile(name, "");
        kst_test::SetModificationTime(name, later + i);
    }
    const std::string own = config.directory + "/kst-own.log";
    {
        jvo::log::LoggingScope scope(config);
        std::unique_ptr<jvo::log::Sink> tree = std::make_unique<jvo::log::FileSink>(own, false, false);
        jvo::log::SetupLogSink(config, tree);
        JVO_LOG(kChannel, jvo::log::kInfo) << "still here";
    }
    EXPECT_EQ(Names(config.directory).size(), 16u);
    const std::string written = kst_test::ReadFile(own);
    // The run's own log records the attempt to remove it, which proves that it was picked and then
    // spared because it was open.
    EXPECT_NE(written.find("Removing old/extra log file: kst-own.log"), std::string::npos) << written;
    EXPECT_NE(written.find("still here"), std::string::npos) << written;
}

TEST(SetupLogSink, FolderThatCannotBeMadeStillRegisters) {
    TempDir dir;
    // A regular file stands where a parent folder would be needed, so creating "file/logs" has to
    // fail.
    kst_test::WriteFile(dir / "file", "");
    RecordingSink::Shared seen;
    std::unique_ptr<jvo::log::Sink> tree = std::make_unique<RecordingSink>(&seen);
    {
        jvo::log::LoggingScope scope(Config(dir / "file/logs"));
        jvo::log::SetupLogSink(scope.Configuration(), tree);
        EXPECT_EQ(seen.starts, 1);
    }
    EXPECT_EQ(seen.stops, 1);
}

// The whole chain as the application builds it: statements from many threads
// through the registry and the writer thread into a time-stamped file.
TEST(LogFile, ManyThreadsNothingLostNothingInterleaved) {
    TempDir dir;
    const LoggingConfiguration config = Config(dir / "Logs");
    const std::string path = jvo::log::MakeTimestampedFileName(config.directory + "/kst.log");
    constexpr int kThreads = 8, kPerThread = 4000;
    {
        jvo::log::LoggingScope scope(config);
        ASSERT_EQ(mkdir(config.directory.c_str(), 0700), 0);
        // Entries of channel HYV are accepted by the first branch and end in the NullSink; the
        // rest go on to the writer thread and the file. An HYV entry that reached the file would
        // fail the pattern below, which demands [Kestrane].
        std::unique_ptr<jvo::log::Sink> tree = std::make_unique<jvo::log::MultiSink<0>>(
            std::make_unique<jvo::log::FilteredSink>(
                std::make_unique<jvo::log::NullSink>(),
                [](const jvo::log::Entry& e) { return e.channel == "HYV"; }),
            std::make_unique<jvo::log::ThreadedSink>(
                std::make_unique<jvo::log::FileSink>(path, false, false)));
        jvo::log::SetupLogSink(config, tree);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                jvo::ScopedThreadName name(("Worker" + std::to_string(t)).c_str());
                for (int i = 0; i < kPerThread; ++i) {
                    JVO_LOG(kChannel, jvo::log::kInfo)
                        << "thread " << t << " line " << i << " payload " << std::string(i % 50, 'x');
                }
            });
        }
        constexpr jvo::log::Channel kHyv{"HYV", 0, 1};
        JVO_LOG(kHyv, jvo::log::kInfo) << "discarded";
        // Joined inside the scope, so that no thread still logs while the registry shuts down.
        for (auto& thread : threads) thread.join();
    }
    std::istringstream in(kst_test::ReadFile(path));
    // The worker number is matched as a single digit, so kThreads can't go above 10 without
    // changing this pattern.
    const std::regex shape(
        R"(I \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[Kestrane\] \{Worker(\d)\} thread (\d) line (\d+) payload (x*))");
    std::vector<int> next(kThreads, 0);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int t = std::stoi(m[1]);
        ASSERT_EQ(std::stoi(m[2]), t);
        // Lines of different threads may alternate freely, but within a thread the numbers must
        // run 0, 1, 2 and so on. A lost, repeated or swapped line fails here.
        ASSERT_EQ(std::stoi(m[3]), next[t]) << "out of order for thread " << t;
        ASSERT_EQ(m[4].length(), next[t] % 50);
        ++next[t];
        ++lines;
    }
    // Catches lines missing at the end of a thread's output, which the order check can't see: 8
    // times 4000 makes 32000.
    EXPECT_EQ(lines, kThreads * kPerThread);
}

}  // namespace
