/*
 * Follows a log statement from its operands to the entry that sinks receive, and checks the text
 * made of it. A builder gathers the message in a stream and hands over the finished entry when it
 * is destroyed, either to a collector given by the test or through the registry to the registered
 * sinks. Line and timestamp formatting are tested directly, without a statement. The registry is
 * shared by the process, so tests that add a sink destroy it before they end, and the thread name
 * tests run in new threads because a name, once found, stays with its thread.
 */
#include "jvo/log/Log.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jvo/LogTestUtil.h"
#include "jvo/log/ThreadNames.h"

namespace {

using jvo::log::Entry;
using kst_test::RecordingSink;

constexpr jvo::log::Channel kApp{"Kestrane", 0, 1};
// The 3 reappears below as the flags of an entry built on this channel.
constexpr jvo::log::Channel kFlagged{"HYV", 3, 1};

std::string Line(const Entry& entry) {
    std::ostringstream out;
    jvo::log::FormatLogLine(out, entry);
    return out.str();
}

// Collects dispatched entries without the registry.
class Collector final : public jvo::log::ILogDispatcher {
public:
    // Copies each text into a string of its own, because the tests read the entries after the
    // builder that made them is gone.
    void Dispatch(const Entry& e) override {
        entries.push_back({std::string(e.channel), std::string(e.time), std::string(e.file),
                           std::string(e.message), std::string(e.thread), e.level, e.line, e.flags});
    }
    std::vector<kst_test::SeenEntry> entries;
};

TEST(LogLine, ByteForByte) {
    Entry e = kst_test::MakeEntry("Removing old/extra log file: kst-20261101T101010.000001.log", 1);
    e.channel = "Main";
    // A thread without a name leaves an empty pair of braces, and an entry without a source file
    // gets no position at the end.
    e.thread = "";
    EXPECT_EQ(
        Line(e),
        "D 2026-12-17 11:51:54.012345 [Main] {} Removing old/extra log file: kst-20261101T101010.000001.log");
    e.thread = "Main";
    e.file = "a";
    e.line = 7;
    e.level = 4;
    EXPECT_EQ(Line(e),
              "E 2026-12-17 11:51:54.012345 [Main] {Main} Removing old/extra log file: "
              "kst-20261101T101010.000001.log (a:7)");
    // A raw entry is the message alone: time, channel, thread and even the file position set above
    // are left out.
    e.flags = jvo::log::kEntryRaw;
    EXPECT_EQ(Line(e), "Removing old/extra log file: kst-20261101T101010.000001.log");
}

TEST(LogLine, LevelLetters) {
    const char* letters = "NDIWEF";
    // The level is the index into the letters, so 1 gives D and 4 gives E. Level 6 is the first
    // one past the table and gives a question mark.
    for (uint32_t level = 0; level < 6; ++level) {
        EXPECT_EQ(Line(kst_test::MakeEntry("m", level))[0], letters[level]);
    }
    EXPECT_EQ(Line(kst_test::MakeEntry("m", 6))[0], '?');
}

TEST(Timestamp, Modes) {
    // Mode 0 is the compact form used in file names, mode 1 the form used in log lines. A million
    // ticks of 100 ns are 100000 microseconds.
    EXPECT_EQ(jvo::log::FormatLogTimestamp(1000000, 0), "19700101T000000.100000");
    EXPECT_EQ(jvo::log::FormatLogTimestamp(1000000, 1), "1970-01-01 00:00:00.100000");
    const int64_t t = 17662554140123459;  // 2025-09-20 ... with 12345.9 us
    // Position 19 is just past the seconds. The fraction is cut, not rounded: 123459 ticks are
    // 12345.9 microseconds and print as 012345.
    EXPECT_EQ(jvo::log::FormatLogTimestamp(t, 1).substr(19), ".012345");
    EXPECT_EQ(jvo::log::FormatLogTimestamp(0, 7), "");  // no such mode
}

// glibc's calendar and strftime against ours, across many times and both
// sides of second boundaries (the per-second cache must never go stale).
TEST(Timestamp, AgreesWithStrftime) {
    // The fixed seed gives the same times on every run, so a failure can be repeated.
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<int64_t> ticks(0, 4102444800LL * 10000000);  // 1970..2100
    for (int i = 0; i < 20000; ++i) {
        int64_t t = ticks(random);
        // Going back to the whole second and one tick further ends in the second before: 25000000
        // becomes 19999999, which prints with .999999.
        if (i % 3 == 1) t = (t / 10000000) * 10000000 - 1;  // last tick of a second
        if (i % 3 == 2) t = (t / 10000000) * 10000000;      // first tick of a second
        const time_t seconds = static_cast<time_t>(t / 10000000);
        struct tm calendar;
        ASSERT_NE(gmtime_r(&seconds, &calendar), nullptr);
        char text[64], expected1[80], expected0[80];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &calendar);
        // The remainder below one second is in ticks; dividing by ten gives microseconds, padded
        // to six digits.
        snprintf(expected1, sizeof expected1, "%s.%06d", text, static_cast<int>((t % 10000000) / 10));
        strftime(text, sizeof text, "%Y%m%dT%H%M%S", &calendar);
        snprintf(expected0, sizeof expected0, "%s.%06d", text, static_cast<int>((t % 10000000) / 10));
        // Both modes are asked for the same time in direct succession, so text cached for one mode
        // and returned for the other would show up.
        ASSERT_EQ(jvo::log::FormatLogTimestamp(t, 1), expected1) << t;
        ASSERT_EQ(jvo::log::FormatLogTimestamp(t, 0), expected0) << t;
    }
}

TEST(Statement, BelowThresholdBuildsNothingAndEvaluatesNothing) {
    int evaluated = 0;
    // Counts its own calls, which reveals whether a statement evaluated its operands.
    auto operand = [&] {
        ++evaluated;
        return "x";
    };
    RecordingSink::Shared seen;
    std::unique_ptr<jvo::log::Sink> sink = std::make_unique<RecordingSink>(&seen);
    jvo::log::SinkRegistry::Instance()->AddSink(sink);

    // The level is tested before the stream expression runs, so a dropped statement costs neither
    // the operand nor an entry.
    JVO_LOG(kApp, jvo::log::kVerbose) << operand();
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(seen.Snapshot().empty());

    if (true)
        JVO_LOG(kApp, 0) << operand();  // the macro nests safely under an if
    else
        ADD_FAILURE();

    // Level 0 was dropped on kApp just above but passes here: the limit belongs to the channel.
    // This is the first call of the operand, hence the count of 1.
    JVO_LOG(jvo::log::MainChannel(), 0) << operand();
    EXPECT_EQ(evaluated, 1);
    JVO_LOG(kApp, jvo::log::kError) << "n=" << 5 << ' ' << 1.5;
    jvo::log::SinkRegistry::DestroyInstance();

    const auto entries = seen.Snapshot();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].channel, "Main");
    EXPECT_EQ(entries[0].level, 0u);
    EXPECT_EQ(entries[0].message, "x");
    EXPECT_EQ(entries[1].channel, "Kestrane");
    EXPECT_EQ(entries[1].message, "n=5 1.5");
    // A statement made with the macro carries no source position, so file and line stay empty.
    EXPECT_EQ(entries[1].file, "");
    EXPECT_EQ(entries[1].line, 0u);
    EXPECT_EQ(seen.starts, 1);
    EXPECT_EQ(seen.stops, 1);
}

TEST(Statement, EntryFieldsFlagsAndNulCut) {
    Collector collector;
    // Taken before the first builder and again after the last, to bracket the time stored in the
    // entries.
    const int64_t before = jvo::log::CurrentTicks();
    {
        // The inner block matters: the entry is dispatched when the builder is destroyed at its
        // end.
        jvo::log::EntryBuilder builder(kFlagged, 2, &collector);
        // The message ends at the first zero character, so the b after it is lost.
        builder.Stream() << "a" << '\0' << "b";
    }
    {
        jvo::log::EntryBuilder builder(kApp, 3, &collector);
        // AddFlags returns the builder, which allows the chain. The channel brings no flags of its
        // own, so the result is the raw flag alone.
        builder.AddFlags(jvo::log::kEntryRaw).Stream() << std::hex << 255;
    }
    {
        jvo::log::EntryBuilder builder(kApp, 3, &collector);
        builder.Stream() << 255;  // no manipulator left over from the last statement
    }
    const int64_t after = jvo::log::CurrentTicks();
    ASSERT_EQ(collector.entries.size(), 3u);
    EXPECT_EQ(collector.entries[0].message, "a");
    EXPECT_EQ(collector.entries[0].flags, 3u);  // the channel's flags
    EXPECT_EQ(collector.entries[0].channel, "HYV");
    EXPECT_EQ(collector.entries[1].message, "ff");
    EXPECT_EQ(collector.entries[1].flags, jvo::log::kEntryRaw);
    EXPECT_EQ(collector.entries[2].message, "255");
    const std::string& time = collector.entries[0].time;
    // Comparing the texts is the same as comparing the times, because the fields have fixed widths
    // and run from year to microsecond.
    EXPECT_GE(time, jvo::log::FormatLogTimestamp(before, 1));
    EXPECT_LE(time, jvo::log::FormatLogTimestamp(after, 1));
}

// An operand whose output itself logs: the inner statement gets its own body.
struct Chatty {};
std::ostream& operator<<(std::ostream& out, const Chatty&) {
    JVO_LOG(jvo::log::MainChannel(), 2) << "inner";
    return out << "outer-part";
}

TEST(Statement, OperandThatLogs) {
    RecordingSink::Shared seen;
    std::unique_ptr<jvo::log::Sink> sink = std::make_unique<RecordingSink>(&seen);
    jvo::log::SinkRegistry::Instance()->AddSink(sink);
    // The outer message already holds its first part when the operand logs. The inner statement
    // finishes first and is therefore the first entry, and neither text may leak into the other.
    JVO_LOG(kApp, 2) << "a " << Chatty() << " b";
    jvo::log::SinkRegistry::DestroyInstance();
    const auto entries = seen.Snapshot();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "inner");
    EXPECT_EQ(entries[1].message, "a outer-part b");
}

TEST(Registry, NoSinkDropsAndFailingSinkIsContained) {
    JVO_LOG(kApp, 2) << "nobody listens";  // dropped without error

    class Throwing final : public jvo::log::Sink {
    public:
        bool Log(const Entry&) override { throw std::runtime_error("boom"); }
    };
    RecordingSink::Shared seen;
    std::unique_ptr<jvo::log::Sink> bad = std::make_unique<Throwing>();
    std::unique_ptr<jvo::log::Sink> good = std::make_unique<RecordingSink>(&seen);
    // The throwing sink is added first, so an exception that escaped it would keep the entry from
    // the second sink.
    EXPECT_TRUE(jvo::log::SinkRegistry::Instance()->AddSink(bad));
    EXPECT_EQ(bad, nullptr);
    jvo::log::SinkRegistry::Instance()->AddSink(good);
    JVO_LOG(kApp, 2) << "still delivered";
    jvo::log::SinkRegistry::DestroyInstance();
    JVO_LOG(kApp, 2) << "after the end";
    ASSERT_EQ(seen.Snapshot().size(), 1u);
    EXPECT_EQ(seen.Snapshot()[0].message, "still delivered");
}

TEST(Registry, ConcurrentFirstUseMakesOneInstance) {
    // Every thread writes a slot of its own, so no lock is needed; the slots are read after all
    // threads have been joined.
    std::vector<jvo::log::SinkRegistry*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = jvo::log::SinkRegistry::Instance(); });
    for (auto& t : threads) t.join();
    for (auto* r : seen) EXPECT_EQ(r, seen[0]);
}

TEST(ThreadNames, CachedAfterRegistrationAndKeptAfterUnregistration) {
    std::thread([] {
        Collector collector;
        { jvo::log::EntryBuilder(kApp, 2, &collector).Stream() << "1"; }
        // The statement above found no name. That empty result is not kept, so the next statement
        // picks up the name registered here.
        jvo::ThreadNameRecord record;
        jvo::RegisterThreadName(record, "Main");
        { jvo::log::EntryBuilder(kApp, 2, &collector).Stream() << "2"; }
        // The name was found by the second statement and is cached for this thread, so it still
        // appears after the record has been removed.
        jvo::UnregisterThreadName(&record);
        { jvo::log::EntryBuilder(kApp, 2, &collector).Stream() << "3"; }
        ASSERT_EQ(collector.entries.size(), 3u);
        EXPECT_EQ(collector.entries[0].thread, "");
        EXPECT_EQ(collector.entries[1].thread, "Main");
        EXPECT_EQ(collector.entries[2].thread, "Main");
        EXPECT_EQ(jvo::log::GetCurrentThreadName(), "Main");
    }).join();
}

TEST(ThreadNames, LongNamesAreCutAndDoubleRecordsRemovedTogether) {
    std::thread([] {
        jvo::ThreadNameRecord record;
        const std::string longName(100, 'n');
        jvo::RegisterThreadName(record, longName.c_str());
        // Of the 100 characters the first 63 are kept, both in the record and in what the look-up
        // returns.
        EXPECT_EQ(std::string(record.name), longName.substr(0, 63));
        EXPECT_EQ(jvo::log::GetCurrentThreadName(), longName.substr(0, 63));
        jvo::UnregisterThreadName(&record);
    }).join();
    // A fresh thread is needed, because a name that has once been looked up would be returned from
    // the cache and hide the removal.
    std::thread([] {
        // Registered twice, removed once: no pointer is left, so the first
        // look-up of this thread finds nothing.
        jvo::ThreadNameRecord record;
        jvo::RegisterThreadName(record, "Twice");
        jvo::RegisterThreadName(record, "Twice");
        jvo::UnregisterThreadName(&record);
        EXPECT_EQ(jvo::log::GetCurrentThreadName(), "");
    }).join();
}

}  // namespace

namespace {

// The direct paths of the statement stream give what the standard operators
// give, for every kind of operand and with formatting flags set.
TEST(Statement, OperandsFormatAsTheStandardStreamDoes) {
    Collector collector;
    std::ostringstream expected;
    {
        jvo::log::EntryBuilder builder(kApp, 2, &collector);
        // Writes each value to the statement stream and to a standard stream, so the expected text
        // comes from the library and not from a literal.
        auto emit = [&](auto&&... values) {
            ((builder.Stream() << values), ...);
            ((expected << values), ...);
        };
        const char* nullText = nullptr;
        (void)nullText;
        const std::string text = "str";
        // An array that is not const may select another overload than a string literal does.
        char mutableText[] = "mut";
        // The list includes the extremes of the 64-bit types; INT64_MIN has no positive
        // counterpart, so a conversion that simply negates would fail on it. Signed and unsigned
        // char have to print as characters, not numbers.
        emit(1, -2, 3u, -4LL, 5ULL, static_cast<short>(-6), static_cast<unsigned short>(7), 'c', "lit", text,
             std::string_view("view"), mutableText, 1.5, 2.25f, true, static_cast<signed char>('s'),
             static_cast<unsigned char>('u'), INT64_MIN, UINT64_MAX);
        // Hex lasts until dec resets it, while the width applies to the next operand only: pad is
        // filled to six characters and the 10 is not.
        builder.Stream() << std::hex << 255 << ' ' << std::setw(6) << "pad" << std::dec << 10;
        expected << std::hex << 255 << ' ' << std::setw(6) << "pad" << std::dec << 10;
    }
    // Checked after the block, as the entry does not exist until the builder is destroyed.
    ASSERT_EQ(collector.entries.size(), 1u);
    EXPECT_EQ(collector.entries[0].message, expected.str());
}

}  // namespace
