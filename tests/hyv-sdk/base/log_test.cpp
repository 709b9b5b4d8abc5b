/*
 * Takes SDK log records from statement to finished line. A logger must be registered and given a
 * sink first; a HYV_LOG statement then passes the channel's and the logger's level checks, builds
 * its fields, and the sink receives the text. Loggers and sinks are process-wide state, so a test
 * that registers one removes its sinks before it ends. The other tests cover the time, redaction
 * and protobuf helpers, partly by direct calls and partly through a captured line.
 */
#include "base/Log.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hyv/low/pb/client/account_types.pb.h"
#include "hyv/low/pb/client/api/client/v2/authentication_service.pb.h"
#include "hyv/low/pb/client/api/client/v2/session_listener.pb.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "line_match.h"

namespace {

using hyv::log::Level;

struct Captured {
    Level level;
    std::string text;
};

// A registered logger with a function sink that keeps every line it is given.
class Capture {
public:
    // The lambda keeps this and AddSink gets the address of sink_, so a Capture has to stay where
    // it was built. lines is declared before sink_ and so already exists when the first record
    // arrives.
    explicit Capture(int32_t logger_level)
        : sink_([this](Level level, const std::string& text) {
              lines.push_back({level, text});
          }) {
        id_ = hyv::log::RegisterLogger(logger_level);
        hyv::log::AddSink(id_, &sink_);
    }
    // Runs before the members are destroyed, so no later record can reach a dead sink. RemoveSinks
    // goes first because the registry cannot be empty while this logger still has its sink.
    ~Capture() {
        hyv::log::RemoveSinks(id_);
        hyv::log::FreeRegistryIfEmpty();
    }
    uint32_t id() const { return id_; }
    std::vector<Captured> lines;

private:
    hyv::log::FunctionSink sink_;
    uint32_t id_ = 0;
};

// Runs first: the logger counter is process-wide and counts up from 1.
TEST(SdkLog, FirstLoggerIdIsOne) {
    // The current id is 0 until a logger exists. Any test that registered a logger earlier in the
    // same process would break the exact numbers below.
    EXPECT_EQ(hyv::log::GetCurrentLoggerId(), 0u);
    Capture capture(1);
    EXPECT_EQ(capture.id(), 1u);
    EXPECT_EQ(hyv::log::GetCurrentLoggerId(), 1u);
    // The first logger is still registered, and the count goes on to 2. Since second is destroyed
    // first, its FreeRegistryIfEmpty call comes while capture still has its sink.
    Capture second(1);
    EXPECT_EQ(second.id(), 2u);
}

TEST(SdkLog, Channels) {
    EXPECT_STREQ(hyv::log::GetDefaultChannel().name, "HYV");
    EXPECT_STREQ(hyv::log::GetProcessChannel().name, "Process");
    EXPECT_STREQ(hyv::log::GetRpcChannel().name, "RPC");
    EXPECT_STREQ(hyv::log::GetProtobufChannel().name, "Protobuf");
    for (const hyv::log::Channel* c : {&hyv::log::GetDefaultChannel(), &hyv::log::GetProcessChannel(),
                                       &hyv::log::GetRpcChannel(), &hyv::log::GetProtobufChannel()}) {
        EXPECT_EQ(c->level, 1);
        EXPECT_EQ(c->flags, 0u);
    }
    // Compares addresses, not contents: the getter has to return the same object on both calls
    // rather than an equal copy.
    EXPECT_EQ(&hyv::log::GetDefaultChannel(), &hyv::log::GetDefaultChannel());
}

TEST(SdkLog, LineFormat) {
    Capture capture(1);
    // Fields appear in the order of the calls. MatchesLine wants equal lengths, so the pattern
    // also fixes the fraction of the time at six digits.
    HYV_LOG(hyv::log::GetDefaultChannel(), Level::kDebug)
        .Field("event", "path_is_empty")
        .Field("method", "filesystem::LoadFile");
    // Covers the value types: -7 keeps its sign, the largest uint64_t prints in full, true becomes
    // 1, and a string with a space goes in without quotes.
    HYV_LOG(hyv::log::GetRpcChannel(), Level::kError)
        .Field("event", "x")
        .Field("count", 42)
        .Field("neg", int64_t{-7})
        .Field("big", uint64_t{18446744073709551615u})
        .Field("flag", true)
        .Field("text", std::string("a b"));
    ASSERT_EQ(capture.lines.size(), 2u);  // two statements, two calls
    EXPECT_EQ(capture.lines[0].level, Level::kDebug);
    EXPECT_TRUE(
        MatchesLine(capture.lines[0].text,
                    "D ##:##:##.###### [HYV] |event=path_is_empty|method=filesystem::LoadFile (:0)\n"))
        << capture.lines[0].text;
    EXPECT_TRUE(MatchesLine(capture.lines[1].text,
                            "E ##:##:##.###### [RPC] "
                            "|event=x|count=42|neg=-7|big=18446744073709551615|flag=1|text=a b (:0)\n"))
        << capture.lines[1].text;
}

// A record is delivered when its level reaches both the channel's and the logger's threshold. With
// channel 1 and logger 3, kInfo clears the first and misses the second, while kWarning clears
// both; with channel 4 and logger 1, kWarning already fails at the channel.
TEST(SdkLog, Gates) {
    const struct {
        int32_t channel_level;
        int32_t logger_level;
        Level level;
        bool delivered;
    } cases[] = {
        {1, 1, Level::kNone, false},  // level 0 never passes an SDK channel
        {1, 1, Level::kDebug, true},    {1, 1, Level::kFatal, true}, {1, 3, Level::kDebug, false},
        {1, 3, Level::kInfo, false},  // the logger's level drops what the channel admits
        {1, 3, Level::kWarning, true},  {1, 3, Level::kError, true}, {1, 3, Level::kFatal, true},
        {4, 1, Level::kWarning, false}, {4, 1, Level::kError, true}, {0, 0, Level::kNone, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.channel_level << "/" << c.logger_level << "/" << static_cast<int>(c.level));
        hyv::log::Channel channel{"Test", c.channel_level, 7};
        Capture capture(c.logger_level);
        int evaluated = 0;
        // Counts how often the argument of Field is evaluated. HYV_LOG has to test the levels
        // before it runs the chained calls, so a side effect inside a field happens only for
        // delivered records.
        auto field = [&] {
            ++evaluated;
            return "v";
        };
        HYV_LOG(channel, c.level).Field("event", field());
        EXPECT_EQ(capture.lines.size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(evaluated, c.delivered ? 1 : 0);  // a refused record is not built
        // Asked while capture is alive, because the answer depends on the registered logger's
        // level as well as on the channel.
        EXPECT_EQ(hyv::log::IsEnabled(channel, c.level), c.delivered);
    }
}

TEST(SdkLog, RecordsWithoutLoggerAreDropped) {
    int calls = 0;
    // The lambda refers to a local and the registry to this local sink, so RemoveSinks has to run
    // before the test returns. EXPECT goes on after a failure and still gets there, where ASSERT
    // would leave early.
    hyv::log::FunctionSink sink([&](Level, const std::string&) { ++calls; });
    const uint32_t id = hyv::log::RegisterLogger(1);
    hyv::log::AddSink(id, &sink);
    hyv::log::AddSink(id, &sink);  // once only
    HYV_LOG(hyv::log::GetDefaultChannel(), Level::kInfo).Field("event", "one");
    EXPECT_EQ(calls, 1);
    hyv::log::RemoveSinks(id);
    hyv::log::FreeRegistryIfEmpty();
    HYV_LOG(hyv::log::GetDefaultChannel(), Level::kInfo).Field("event", "after_removal");
    EXPECT_EQ(calls, 1);
    hyv::log::RemoveSinks(0);  // does nothing
}

TEST(SdkLog, StatementWithoutFields) {
    Capture capture(1);
    HYV_LOG(hyv::log::GetDefaultChannel(), Level::kInfo);
    ASSERT_EQ(capture.lines.size(), 1u);
    // An empty message leaves two spaces in a row: the one after the channel and the one before
    // the "(:0)" suffix.
    EXPECT_NE(capture.lines[0].text.find(" [HYV]  (:0)\n"), std::string::npos) << capture.lines[0].text;
}

TEST(SdkLog, StreamSinkWritesRecordTime) {
    std::ostringstream out;
    hyv::log::StreamSink sink(&out);
    hyv::log::Record record;
    record.channel = "HYV";
    record.level = Level::kWarning;
    // Record time counts microseconds: 12:34:56 is 45296 seconds, so the value is 45296123456.
    // Setting it by hand allows an exact comparison, which lines stamped by HYV_LOG do not.
    record.time = (12 * 3600 + 34 * 60 + 56) * int64_t{1000000} + 123456;
    record.message = "|event=e";
    sink.Log(record);
    EXPECT_EQ(out.str(), "W 12:34:56.123456 [HYV] |event=e (:0)\n");
}

// The first argument counts units of 100 ns, ten times finer than Record::time, and a day has
// 864'000'000'000 of them. Whole days drop out, so one day, one hour and 5 units give
// 01:00:00.000000. A negative value counts back from midnight: -10 is one microsecond before it.
TEST(SdkLog, FormatTime) {
    EXPECT_EQ(hyv::log::FormatTime(0, 1), "00:00:00.000000");
    EXPECT_EQ(hyv::log::FormatTime(863'999'999'999, 1), "23:59:59.999999");  // truncated, not rounded
    EXPECT_EQ(hyv::log::FormatTime(863'999'999'999, 0), "23:59:59");
    EXPECT_EQ(hyv::log::FormatTime(864'000'000'000 + 36'000'000'000 + 5, 1), "01:00:00.000000");
    EXPECT_EQ(hyv::log::FormatTime(-10, 1), "23:59:59.999999");
    // The second argument selects the form, 1 with six decimals and 0 without; these two other
    // values yield an empty string instead of a time.
    EXPECT_EQ(hyv::log::FormatTime(0, 2), "");
    EXPECT_EQ(hyv::log::FormatTime(0, -1), "");
}

TEST(SdkLog, ProtobufMessagesAreRouted) {
    Capture capture(1);
    hyv::log::ProtobufLogHandler(google::protobuf::LOGLEVEL_WARNING, "file.cc", 12, "careful");
    // 7 lies outside protobuf's levels, and the handler drops it. The check of lines[1] below
    // proves this, since it expects the next message there.
    hyv::log::ProtobufLogHandler(static_cast<google::protobuf::LogLevel>(7), "file.cc", 12, "ignored");
    // Through the library itself, with the hook installed.
    google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(&hyv::log::ProtobufLogHandler);
    GOOGLE_LOG(ERROR) << "from protobuf";
    hyv::protocol::Header header;  // missing required fields
    std::string bytes;
    EXPECT_FALSE(header.ParseFromString(bytes));
    // The previous handler goes back before the first ASSERT, so a failed assertion cannot leave
    // the hook installed for later tests.
    google::protobuf::SetLogHandler(previous);
    // Only a lower bound, because protobuf may report the failed parse through the same hook as a
    // further line.
    ASSERT_GE(capture.lines.size(), 2u);
    EXPECT_TRUE(MatchesLine(capture.lines[0].text, "W ##:##:##.###### [Protobuf] careful (:0)\n"))
        << capture.lines[0].text;
    EXPECT_EQ(capture.lines[0].level, Level::kWarning);
    EXPECT_EQ(capture.lines[1].level, Level::kError);
    EXPECT_NE(capture.lines[1].text.find("[Protobuf] from protobuf (:0)"), std::string::npos);
}

TEST(SdkLog, MessageFields) {
    hyv::protocol::Header header;
    // Zero is set explicitly, and a field that has been set is printed even when it holds its
    // default, hence "service_id: 0" below.
    header.set_service_id(0);
    header.set_method_id(3);
    header.set_token(17);
    Capture capture(1);
    // The two forms differ in framing: MessageField writes "|body=" and the text,
    // NestedMessageField opens with "|header:" and closes with "|:header".
    HYV_LOG(hyv::log::GetRpcChannel(), Level::kDebug)
        .Field("event", "e")
        .MessageField("body", header)
        .NestedMessageField("header", header);
    ASSERT_EQ(capture.lines.size(), 1u);
    const std::string debug = header.ShortDebugString();
    EXPECT_NE(capture.lines[0].text.find("|event=e|body=" + debug + "|header:" + debug + "|:header (:0)"),
              std::string::npos)
        << capture.lines[0].text;

    std::string nested;
    hyv::log::AppendNestedMessageField(nested, "header", header);
    EXPECT_EQ(nested, "|header:service_id: 0 method_id: 3 token: 17|:header");
}

TEST(SdkLog, DebugTextMatchesProtobufWhereNothingIsSecret) {
    hyv::protocol::Header header;
    header.set_service_id(254);
    header.set_token(9);
    // The quotes and the line break have to come out escaped just as protobuf does it, which also
    // keeps the record on one line.
    header.set_client_id("client \"7\"\n");
    header.set_error_reason("denied");
    header.add_error()->set_status(3);
    header.set_timeout(1000);
    header.mutable_unknown_fields()->AddVarint(1000, 5);
    EXPECT_EQ(hyv::log::DebugText(header), header.ShortDebugString());
    EXPECT_EQ(hyv::log::DebugText(hyv::protocol::NoData()), "");
}

TEST(SdkLog, SecretsNeverReachTheText) {
    const std::string token = "WEBTOKEN-0123456789";
    hyv::protocol::authentication::v2::client::LogonRequest logon;
    logon.set_title_id(42);
    logon.set_locale("enUS");
    logon.mutable_logon_options()->set_auth_token(token);
    logon.mutable_logon_options()->set_email("someone@example.com");
    logon.mutable_logon_options()->set_auth_platform("Wn64");
    const std::string text = hyv::log::DebugText(logon);
    EXPECT_EQ(text.find("WEBTOKEN"), std::string::npos) << text;
    EXPECT_EQ(text.find("someone"), std::string::npos) << text;
    // A redacted string still tells its length: the token has 8 + 1 + 10 = 19 characters. Ordinary
    // fields of the same messages stay readable.
    EXPECT_NE(text.find("auth_token: <redacted 19 bytes>"), std::string::npos) << text;
    EXPECT_NE(text.find("title_id: 42"), std::string::npos) << text;
    EXPECT_NE(text.find("auth_platform: \"Wn64\""), std::string::npos) << text;

    // Fields the schema marks HIDDEN.
    hyv::protocol::account::v1::AccountReference reference;
    reference.set_id(5);
    reference.set_email("mail@example.com");
    reference.set_phone_number("+15550100");
    const std::string ref = hyv::log::DebugText(reference);
    EXPECT_EQ(ref.find("example"), std::string::npos) << ref;
    EXPECT_EQ(ref.find("5550100"), std::string::npos) << ref;
    EXPECT_NE(ref.find("id: 5"), std::string::npos) << ref;

    // A session key, as a message field and as the bytes inside it.
    hyv::protocol::session::v2::client::SessionCreatedNotification created;
    created.set_status(0);
    created.mutable_session_key()->set_key("SESSIONKEYBYTES");
    created.mutable_session_key()->set_expiration_s(60);
    const std::string notification = hyv::log::DebugText(created);
    EXPECT_EQ(notification.find("SESSIONKEY"), std::string::npos) << notification;
    // As a field of another message the session key is replaced whole, so its expiry disappears
    // too. Printed on its own, below, only the key bytes are hidden and the expiry stays.
    EXPECT_NE(notification.find("session_key { <redacted> }"), std::string::npos) << notification;
    const std::string key = hyv::log::DebugText(created.session_key());
    EXPECT_EQ(key, "key: <redacted 15 bytes> expiration_s: 60");

    // Through a log line too.
    Capture capture(1);
    HYV_LOG(hyv::log::GetRpcChannel(), Level::kDebug).Field("event", "e").MessageField("body", logon);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text.find("WEBTOKEN"), std::string::npos);
}

TEST(SdkLog, LevelLetters) {
    EXPECT_EQ(hyv::log::LevelLetter(Level::kNone), 'N');
    EXPECT_EQ(hyv::log::LevelLetter(Level::kDebug), 'D');
    EXPECT_EQ(hyv::log::LevelLetter(Level::kInfo), 'I');
    EXPECT_EQ(hyv::log::LevelLetter(Level::kWarning), 'W');
    EXPECT_EQ(hyv::log::LevelLetter(Level::kError), 'E');
    EXPECT_EQ(hyv::log::LevelLetter(Level::kFatal), 'F');
}

}  // namespace
