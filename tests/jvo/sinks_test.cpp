/*
 * Checks the log sinks by the answers of Log and Accepts, by the exact text they write and by what
 * they hand to the sinks inside them. Recording sinks put their entries into a Shared object
 * declared before the sink under test, so the results can still be read when the sink is gone. The
 * text comparisons rely on the fixed time, channel and thread that MakeEntry fills in. With
 * ThreadedSink the inner sink runs on a writer thread, so those tests look at the results only
 * after Stop.
 */
#include "jvo/log/Sinks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jvo/LogTestUtil.h"
#include "jvo/TempDir.h"
#include "jvo/log/ThreadNames.h"
#include "platform/debug_output.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace {

using jvo::log::Entry;
using jvo::log::SinkPtr;
using kst_test::MakeEntry;
using kst_test::RecordingSink;

// A string stream that counts its flushes.
class CountingBuffer final : public std::stringbuf {
public:
    int syncs = 0;

protected:
    // A flush of the owning stream reaches the buffer here, so each one adds one to the count.
    // Returning 0 reports success; -1 would make the stream set badbit.
    int sync() override {
        ++syncs;
        return 0;
    }
};

TEST(Composites, FirstConsumerAndEveryChild) {
    RecordingSink::Shared a, b;
    // MultiSink<0> goes through its children until one answers true. SnoopSink passes the entry on
    // to a but answers false itself, so b is reached too and its false becomes the result.
    jvo::log::MultiSink<0> first(std::make_unique<jvo::log::SnoopSink>(std::make_unique<RecordingSink>(&a)),
                                 std::make_unique<RecordingSink>(&b, false));
    EXPECT_FALSE(first.Log(MakeEntry("x")));  // B's answer
    EXPECT_FALSE(first.Accepts(MakeEntry("x")));
    // One entry each after a Log and an Accepts: asking Accepts must not deliver anything.
    EXPECT_EQ(a.Snapshot().size(), 1u);
    EXPECT_EQ(b.Snapshot().size(), 1u);

    RecordingSink::Shared c;
    // NullSink answers true, which ends the walk before c sees the entry.
    jvo::log::MultiSink<0> nullFirst(std::make_unique<jvo::log::NullSink>(),
                                     std::make_unique<RecordingSink>(&c));
    EXPECT_TRUE(nullFirst.Log(MakeEntry("x")));
    EXPECT_TRUE(c.Snapshot().empty());

    // Without children the two modes differ: MultiSink<1> answers true to Log but false to
    // Accepts, while MultiSink<0> answers false to Log.
    EXPECT_TRUE(jvo::log::MultiSink<1>(std::vector<SinkPtr>{}).Log(MakeEntry("x")));
    EXPECT_FALSE(jvo::log::MultiSink<0>(std::vector<SinkPtr>{}).Log(MakeEntry("x")));
    EXPECT_FALSE(jvo::log::MultiSink<1>(std::vector<SinkPtr>{}).Accepts(MakeEntry("x")));

    RecordingSink::Shared d, e;
    // MultiSink<1> hands the entry to both children whatever they answer, and its own answer is
    // true although e refuses.
    jvo::log::MultiSink<1> all(std::make_unique<RecordingSink>(&d, true),
                               std::make_unique<RecordingSink>(&e, false));
    EXPECT_TRUE(all.Log(MakeEntry("x")));
    EXPECT_EQ(d.Snapshot().size() + e.Snapshot().size(), 2u);
    all.Start();
    all.Flush();
    all.Stop();
    EXPECT_EQ(d.starts + d.flushes + d.stops, 3);
    EXPECT_EQ(e.starts + e.flushes + e.stops, 3);
}

TEST(Composites, FilterDecidesAlone) {
    RecordingSink::Shared inner;
    // MakeEntry uses the channel "Chan", so the predicate says no and the inner sink's true never
    // comes into play.
    jvo::log::FilteredSink rejecting(std::make_unique<RecordingSink>(&inner, true),
                                     [](const Entry& e) { return e.channel == "HYV"; });
    EXPECT_FALSE(rejecting.Log(MakeEntry("x")));
    EXPECT_FALSE(rejecting.Accepts(MakeEntry("x")));
    EXPECT_TRUE(inner.Snapshot().empty());

    RecordingSink::Shared refusing;
    jvo::log::FilteredSink passing([](const Entry&) { return true; },
                                   std::make_unique<RecordingSink>(&refusing, false));
    EXPECT_TRUE(passing.Accepts(MakeEntry("x")));  // the inner sink is not asked
    EXPECT_FALSE(passing.Log(MakeEntry("x")));     // the inner sink's answer
    EXPECT_EQ(refusing.Snapshot().size(), 1u);

    jvo::log::SnoopSink snoop(std::make_unique<jvo::log::NullSink>());
    EXPECT_FALSE(snoop.Log(MakeEntry("x")));
    EXPECT_FALSE(snoop.Accepts(MakeEntry("x")));
}

TEST(StreamSink, ColoursNewlinesAndFlushes) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    {
        jvo::log::StreamSink sink(&out, true);
        EXPECT_TRUE(sink.Log(MakeEntry("warn", 3)));
        // The reset code comes before the line feed, so the colour ends within its own line. Level
        // 3 gives both the letter W and the colour [35m.
        EXPECT_EQ(buffer.str(), "\x1b[35mW 2026-12-17 11:51:54.012345 [Chan] {T} warn\x1b[0m\n");
        EXPECT_EQ(buffer.syncs, 1);
    }
    // Indexed by level, without the escape character that Log puts in front. Levels 0 and 2 share
    // the plain reset code.
    const char* expected[] = {"[0m", "[90m", "[0m", "[35m", "[31m", "[91m"};
    for (uint32_t level = 0; level < 6; ++level) {
        EXPECT_STREQ(jvo::log::StreamSink::ColourCode(level), expected[level]);
    }

    CountingBuffer plain;
    std::ostream out2(&plain);
    jvo::log::StreamSink sink(&out2, false);
    // The raw flag leaves out the time, channel and thread; the no-newline flag leaves out the
    // line feed and with it the flush. The count therefore stays 0 until the second entry
    // completes the line.
    EXPECT_TRUE(sink.Log(MakeEntry("part one, ", 2, jvo::log::kEntryRaw | jvo::log::kEntryNoNewline)));
    EXPECT_EQ(plain.syncs, 0);
    sink.Log(MakeEntry("part two", 2, jvo::log::kEntryRaw));
    EXPECT_EQ(plain.str(), "part one, part two\n");
    EXPECT_EQ(plain.syncs, 1);
}

TEST(StreamSink, FailedStreamRecoversForTheNextLine) {
    std::ostringstream out;
    jvo::log::StreamSink sink(&out, false);
    // A stream with badbit set ignores output, so the text can arrive only if the sink clears the
    // state itself.
    out.setstate(std::ios::badbit);
    sink.Log(MakeEntry("after a failure", 2, jvo::log::kEntryRaw));
    EXPECT_EQ(out.str(), "after a failure\n");
}

TEST(DebugSink, LineThenSeparateLineFeed) {
    platform::testing::DebugOutputCapture capture;
    jvo::log::DebugSink sink;
    EXPECT_TRUE(sink.Log(MakeEntry("one", 1)));
    EXPECT_TRUE(sink.Log(MakeEntry("two", 1, jvo::log::kEntryRaw | jvo::log::kEntryNoNewline)));
    const auto records = capture.Records();
    // Two entries give three records: "one" makes its text and a separate line feed, "two" only
    // its text. ASSERT stops the test before the indexing below could run past the end.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "D 2026-12-17 11:51:54.012345 [Chan] {T} one");
    EXPECT_EQ(records[1].text, "\n");
    EXPECT_EQ(records[2].text, "two");
}

TEST(FileSink, WritesAPrivateFile) {
    kst_test::TempDir dir;
    const std::string path = dir / "kst.log";
    {
        jvo::log::FileSink sink(path, false, false);
        EXPECT_TRUE(sink.IsOpen());
        sink.Log(MakeEntry("first"));
        sink.Log(MakeEntry("second", 4));
        // Read while the sink is still open, so the lines must have reached the file by the time
        // Log returns, not just on destruction.
        EXPECT_EQ(kst_test::ReadFile(path),
                  "I 2026-12-17 11:51:54.012345 [Chan] {T} first\n"
                  "E 2026-12-17 11:51:54.012345 [Chan] {T} second\n");
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; what remains is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        // With true as the last argument the existing content is kept and new lines go after it.
        jvo::log::FileSink appending(path, false, true);
        appending.Log(MakeEntry("third", 2, jvo::log::kEntryRaw));
    }
    EXPECT_EQ(kst_test::ReadFile(path),
              "I 2026-12-17 11:51:54.012345 [Chan] {T} first\n"
              "E 2026-12-17 11:51:54.012345 [Chan] {T} second\n"
              "third\n");
    { jvo::log::FileSink truncating(path, false, false); }
    // Opening with false as the last argument empties the file even when nothing is logged.
    EXPECT_EQ(kst_test::ReadFile(path), "");
}

TEST(FileSink, MissingFolderWritesNothingAndConsumes) {
    kst_test::TempDir dir;
    // The sink does not create the missing parent folder. It still answers true, so inside a
    // MultiSink<0> it would end the walk like an open one.
    jvo::log::FileSink sink(dir / "missing/kst.log", false, false);
    EXPECT_FALSE(sink.IsOpen());
    EXPECT_TRUE(sink.Log(MakeEntry("lost")));
    EXPECT_TRUE(sink.Accepts(MakeEntry("lost")));
}

TEST(FileSink, WriteFailureDoesNotSilenceLaterLines) {
    kst_test::TempDir dir;
    const std::string path = dir / "kst.log";
    jvo::log::FileSink sink(path, false, false);
    std::atomic<bool> full{true};
    // Fails just the write calls, and only while full is set; nullopt lets the call go ahead.
    platform::FileHook hook = [&](platform::FileCall call, std::string_view) -> std::optional<uint32_t> {
        if (call == platform::FileCall::Write && full) return platform::kWinDiskFull;
        return std::nullopt;
    };
    platform::SetFileHookForTesting(&hook);
    sink.Log(MakeEntry("lost while the disk is full", 2, jvo::log::kEntryRaw));
    full = false;
    sink.Log(MakeEntry("written again", 2, jvo::log::kEntryRaw));
    // The hook is a local declared after the sink, so it is destroyed first. Unregistering it here
    // keeps the sink's destructor from reaching a dead hook.
    platform::SetFileHookForTesting(nullptr);
    EXPECT_EQ(kst_test::ReadFile(path), "written again\n");
}

TEST(ThreadedSink, DropsBeforeStartAndAfterStop) {
    RecordingSink::Shared seen;
    jvo::log::ThreadedSink sink(std::make_unique<RecordingSink>(&seen, false));
    EXPECT_FALSE(sink.Log(MakeEntry("before")));  // the inner sink's Accepts
    sink.Start();
    EXPECT_TRUE(sink.IsRunning());
    sink.Log(MakeEntry("during"));
    sink.Stop();
    EXPECT_FALSE(sink.IsRunning());
    sink.Log(MakeEntry("after"));
    const auto entries = seen.Snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "during");
    EXPECT_EQ(entries[0].thread, "T");  // the entry's thread, not the writer's
}

TEST(ThreadedSink, StopWritesEverythingQueuedInOrder) {
    RecordingSink::Shared seen;
    {
        jvo::log::ThreadedSink sink(std::make_unique<RecordingSink>(&seen));
        sink.Start();
        std::string big(100000, 'b');  // larger than one queue chunk
        // The text is a temporary that ends with the statement, while the writer may get to it
        // later, so the sink has to copy it inside Log.
        for (int i = 0; i < 1000; ++i) sink.Log(MakeEntry(i == 500 ? big : std::to_string(i)));
        sink.Stop();
        const auto entries = seen.Snapshot();
        ASSERT_EQ(entries.size(), 1000u);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(entries[i].message, i == 500 ? big : std::to_string(i));
    }
    // Destroying a sink that was already stopped must not write anything a second time.
    EXPECT_EQ(seen.Snapshot().size(), 1000u);
}

TEST(ThreadedSink, CopiesTextsUpToTheirFirstNul) {
    RecordingSink::Shared seen;
    jvo::log::ThreadedSink sink(std::make_unique<RecordingSink>(&seen));
    sink.Start();
    // The explicit lengths keep the NUL inside the views: 8 characters go in and the 4 before the
    // NUL come out. The level, flags and line number pass unchanged.
    Entry e = MakeEntry(std::string_view("mess\0age", 8), 5, 2);
    e.channel = std::string_view("ch\0x", 4);
    e.file = "f.cpp";
    e.line = 9;
    sink.Log(e);
    sink.Stop();
    const auto entries = seen.Snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "mess");
    EXPECT_EQ(entries[0].channel, "ch");
    EXPECT_EQ(entries[0].file, "f.cpp");
    EXPECT_EQ(entries[0].line, 9u);
    EXPECT_EQ(entries[0].level, 5u);
    EXPECT_EQ(entries[0].flags, 2u);
    EXPECT_EQ(entries[0].time, "2026-12-17 11:51:54.012345");
    EXPECT_EQ(entries[0].thread, "T");
}

// The writer names itself and survives an inner sink that throws.
class ThrowingOnOdd final : public jvo::log::Sink {
public:
    explicit ThrowingOnOdd(RecordingSink::Shared* shared) : inner_(shared) {}
    bool Log(const Entry& e) override {
        if (std::stoi(std::string(e.message)) % 2) throw std::runtime_error("odd");
        writer = jvo::log::GetCurrentThreadName();
        return inner_.Log(e);
    }
    // Set on the writer thread without a lock, so it may be read only after Stop.
    std::string writer;

private:
    RecordingSink inner_;
};

TEST(ThreadedSink, InnerExceptionsCostNothingElse) {
    RecordingSink::Shared seen;
    auto throwing = std::make_unique<ThrowingOnOdd>(&seen);
    // Ownership moves into the sink below; this pointer stays valid only as long as the sink
    // lives.
    ThrowingOnOdd* raw = throwing.get();
    jvo::log::ThreadedSink sink(std::move(throwing));
    sink.Start();
    for (int i = 0; i < 100; ++i) sink.Log(MakeEntry(std::to_string(i)));
    sink.Stop();
    const auto entries = seen.Snapshot();
    // Of 0 to 99 the 50 even numbers get through, so entry 3 is "6". A throw loses its own entry
    // and no other.
    ASSERT_EQ(entries.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(entries[i].message, std::to_string(2 * i));
    EXPECT_EQ(raw->writer, "ThreadedLogPolicy");
}

TEST(ThreadedSink, FlushWhileProducersLogLosesNothing) {
    RecordingSink::Shared seen;
    jvo::log::ThreadedSink sink(std::make_unique<RecordingSink>(&seen));
    sink.Start();
    constexpr int kProducers = 4, kPerProducer = 5000;
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // The index is captured by value because the loop changes it; the rest is shared by
        // reference and outlives the threads, which are joined below.
        producers.emplace_back([&, p] {
            const std::string thread = "P" + std::to_string(p);
            for (int i = 0; i < kPerProducer; ++i) {
                const std::string message = std::to_string(i);
                Entry e = MakeEntry(message);
                e.thread = thread;
                sink.Log(e);
            }
            ++done;
        });
    }
    while (done < kProducers) sink.Flush();
    // All logging is over once done reaches 4, but destroying a thread that was not joined would
    // end the process.
    for (auto& t : producers) t.join();
    sink.Stop();
    std::map<std::string, int> next;
    const auto entries = seen.Snapshot();
    ASSERT_EQ(entries.size(), static_cast<size_t>(kProducers * kPerProducer));
    for (const auto& e : entries) {
        // Order is promised only within one producer. Each thread name has its own counter
        // starting at 0, so P0 and P1 may interleave freely, but each must count up without gaps.
        ASSERT_EQ(e.message, std::to_string(next[e.thread]++)) << e.thread;
    }
}

}  // namespace
