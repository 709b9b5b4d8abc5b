#pragma once

// The SDK's own structured log. A record belongs to a channel (name, level threshold, flags) and
// to the SDK instance's logger (id, level, sinks). A statement builds its message as a run of
// "|key=value" fields and is committed, when the line object ends, to every sink of the logger.
//
//     HYV_LOG(hyv::log::GetDefaultChannel(), hyv::log::Level::kDebug)
//         .Field("event", "path_is_empty")
//         .Field("method", "filesystem::LoadFile");
//
// A statement whose level either gate refuses is not built at all: its field expressions are not
// evaluated, no clock is read and nothing is allocated.
//
// Records are made, and loggers registered and removed, on the main thread only; nothing here
// takes a lock.
//
// Protobuf messages are written through one printer (DebugText) that hides secrets: fields the
// schema marks with the log option HIDDEN, and text or byte fields whose name says token, password
// or secret. No message body reaches a sink in any other form.

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace google::protobuf {
class Message;
}

namespace hyv::log {

enum class Level : uint32_t {
    kNone = 0,
    kDebug = 1,
    kInfo = 2,
    kWarning = 3,
    kError = 4,
    kFatal = 5,
};

// One letter of "NDIWEF" per level; '?' for a value outside 0..5.
char LevelLetter(Level level);

struct Channel {
    const char* name;
    int32_t level;   // records below it are not built
    uint32_t flags;  // copied into every record of the channel
};

// The SDK's channels, all at level 1 with flags 0, alive for the whole process.
Channel& GetDefaultChannel();   // "HYV"
Channel& GetProcessChannel();   // "Process": the low-level API
Channel& GetRpcChannel();       // "RPC": the RPC engine
Channel& GetProtobufChannel();  // "Protobuf": messages of the protobuf library

struct Record {
    std::string channel;
    int64_t time = 0;  // microseconds since 1970-01-01 UTC
    Level level = Level::kNone;
    std::string file;
    uint32_t line = 0;
    std::string message;
    uint32_t flags = 0;
};

// The current time for a record: the system clock's 100-ns ticks divided by 10.
int64_t RecordTimeNow();

class Sink {
public:
    virtual ~Sink() = default;
    virtual void Write(const Record& record) = 0;
    virtual void Start() {}  // called when the sink is added to a logger
    virtual void Stop() {}   // called when the logger's sinks are removed
    virtual void Flush() {}
    virtual void Log(const Record& record) { Write(record); }  // what a commit calls
};

// Writes each record as one line to a stream it does not own:
// level letter, " ", HH:MM:SS.uuuuuu (UTC), " [", channel, "] ", message, " (", file, ":", line, ")\n".
class StreamSink : public Sink {
public:
    explicit StreamSink(std::ostream* stream) : stream_(stream) {}
    ~StreamSink() override;
    void Write(const Record& record) override;
    void Flush() override;

protected:
    std::ostream* stream_;
};

using LogFunction = std::function<void(Level level, const std::string& text)>;

// Formats each record as StreamSink does and hands the line (with its newline) and the record's
// level to a function.
class FunctionSink : public StreamSink {
public:
    explicit FunctionSink(LogFunction function);
    ~FunctionSink() override;
    void Write(const Record& record) override;
    void Flush() override;

private:
    std::ostringstream text_;
    LogFunction function_;
};

// Both gates: the channel's level, then (when a logger is current and registered) its level.
bool IsEnabled(const Channel& channel, Level level);

// One log statement in progress; its destruction is the commit.
class LogLine {
public:
    LogLine(const Channel& channel, Level level);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    // Appends "|key=value": texts as they are, numbers in decimal, bools as 0 or 1.
    LogLine& Field(std::string_view key, std::string_view text);
    LogLine& Field(std::string_view key, const char* text) {
        return Field(key, std::string_view(text ? text : ""));
    }
    LogLine& Field(std::string_view key, const std::string& text) {
        return Field(key, std::string_view(text));
    }
    template <typename T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>) LogLine& Field(std::string_view key, T value) {
        if constexpr (std::is_enum_v<T>) {
            return Number(key, static_cast<std::underlying_type_t<T>>(value));
        } else if constexpr (std::is_same_v<T, bool>) {
            return Number(key, static_cast<int>(value));
        } else {
            return Number(key, value);
        }
    }
    // Appends "|key=" and the message's debug text, secrets hidden.
    LogLine& MessageField(std::string_view key, const google::protobuf::Message& message);
    // Appends "|key:", the debug text, "|:" and the key again.
    LogLine& NestedMessageField(std::string_view key, const google::protobuf::Message& message);

    std::string& text() { return text_; }

private:
    LogLine& Number(std::string_view key, long long value);
    LogLine& Number(std::string_view key, unsigned long long value);
    template <typename T>
    LogLine& Number(std::string_view key, T value) {
        if constexpr (std::is_signed_v<T>) {
            return Number(key, static_cast<long long>(value));
        } else {
            return Number(key, static_cast<unsigned long long>(value));
        }
    }

    uint32_t logger_id_;
    Record record_;
    std::string text_;
};

// Lets the statement macro discard the line expression's value.
struct LogLineVoidify {
    void operator&(LogLine&) {}
    void operator&(LogLine&&) {}  // a statement without fields
};

#define HYV_LOG(channel, level)                \
    !::hyv::log::IsEnabled((channel), (level)) \
        ? (void)0                              \
        : ::hyv::log::LogLineVoidify() & ::hyv::log::LogLine((channel), (level))

void AppendField(LogLine& line, std::string_view key, std::string_view text);
void AppendMessageField(LogLine& line, std::string_view key, const google::protobuf::Message& message);
void AppendNestedMessageField(std::string& stream, std::string_view key,
                              const google::protobuf::Message& message);

// The message's short debug text (as protobuf's ShortDebugString prints it), with every secret
// field's value replaced by "<redacted>" ("<redacted N bytes>" for texts and bytes).
std::string DebugText(const google::protobuf::Message& message);

// The UTC time of day of `ticks` (100-ns units since 1970): mode 0 "HH:MM:SS", mode 1
// "HH:MM:SS.uuuuuu"; any other mode gives empty text.
std::string FormatTime(int64_t ticks, int mode);

// Logger registry. Registration makes a new logger (ids count up from 1) with no sinks and the
// given level, and makes it the current logger.
uint32_t RegisterLogger(int32_t level);
// Adds a sink the caller keeps owning to a registered logger (calling its Start), once.
void AddSink(uint32_t logger_id, Sink* sink);
// Stops every sink of the logger and removes the logger; the sinks are not deleted. Id 0 does
// nothing. The current logger id is left as it is.
void RemoveSinks(uint32_t logger_id);
// Frees the registry when no logger is left in it.
void FreeRegistryIfEmpty();
uint32_t GetCurrentLoggerId();

// Protobuf's log hook: INFO, WARNING, ERROR and FATAL become records of levels 2 to 5 on the
// "Protobuf" channel whose message is protobuf's text alone; other levels are ignored.
void ProtobufLogHandler(google::protobuf::LogLevel level, const char* file, int line,
                        const std::string& message);

}  // namespace hyv::log
