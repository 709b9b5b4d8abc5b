/*
 * Carries records from log statements to sinks and turns protobuf messages into text with secret
 * values hidden. A statement that passes IsEnabled builds a LogLine, which collects "|key=value"
 * pieces, and its destructor hands the record to the sinks of the logger that was current at
 * construction. Loggers live in a registry keyed by id, and registering one makes it current.
 * Messages go through DebugText and one shared printer, which is prepared for a message type
 * before that type is first printed. At shutdown RemoveSinks has to come before
 * FreeRegistryIfEmpty, which leaves a registry that still has entries alone.
 */
#include "base/Log.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Text.h"

namespace hyv::log {
namespace {

// The sinks are plain pointers that the registry starts and stops but does not delete, so a sink
// has to stay alive until RemoveSinks has run for its logger.
struct LoggerEntry {
    std::vector<Sink*> sinks;
    int32_t level = 0;
};

using Registry = std::unordered_map<uint32_t, std::unique_ptr<LoggerEntry>>;

Registry* g_registry = nullptr;
// Raised before use, so ids begin at 1 and 0 can mean no logger. Removing a logger does not set it
// back.
uint32_t g_logger_counter = 0;
// Keeps the id of the newest logger even after that logger is removed; a look-up then finds
// nothing and the record is dropped.
uint32_t g_current_logger = 0;
// The registry's entry for g_current_logger, or null when it has none: the gate of every statement
// reads it, so that a refused record costs two comparisons and no map look-up.
LoggerEntry* g_current_entry = nullptr;

Channel g_default_channel{"HYV", 1, 0};

LoggerEntry* FindLogger(uint32_t id) {
    if (g_registry == nullptr) return nullptr;
    auto it = g_registry->find(id);
    return it == g_registry->end() ? nullptr : it->second.get();
}

void AppendKey(std::string& text, std::string_view key, char separator) {
    text += '|';
    text.append(key);
    text += separator;
}

}  // namespace

// The level's number is the index into the letters: 1 gives 'D' and 5 gives 'F'.
char LevelLetter(Level level) {
    const auto index = static_cast<uint32_t>(level);
    return index < 6 ? "NDIWEF"[index] : '?';
}

Channel& GetDefaultChannel() { return g_default_channel; }
// The channel is built at the first call, so static initialisers elsewhere can already use it.
Channel& GetProcessChannel() {
    static Channel channel{"Process", 1, 0};
    return channel;
}
Channel& GetRpcChannel() {
    static Channel channel{"RPC", 1, 0};
    return channel;
}
Channel& GetProtobufChannel() {
    static Channel channel{"Protobuf", 1, 0};
    return channel;
}

// Microseconds since the clock's epoch, by way of 100-nanosecond ticks: 1.5 s is 15000000 ticks
// and gives 1500000. FormatTime takes ticks, which is why StreamSink multiplies a record's time by
// 10.
int64_t RecordTimeNow() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
    return ticks / 10;
}

// ---------------------------------------------------------------------------------------------
// Sinks

StreamSink::~StreamSink() {
    if (stream_ != nullptr) stream_->flush();
}

void StreamSink::Write(const Record& record) {
    if (stream_ == nullptr) return;
    std::ostream& out = *stream_;
    out << LevelLetter(record.level) << ' ' << FormatTime(record.time * 10, 1) << " [" << record.channel
        << "] " << record.message << " (" << record.file << ':' << record.line << ")\n";
    // Flushed after each record, so a line does not wait in the stream's buffer until later output
    // pushes it out.
    out.flush();
}

void StreamSink::Flush() {
    if (stream_ != nullptr) stream_->flush();
}

// The base is given null because text_ does not exist yet while the base constructor runs; the
// pointer is set once the members are built.
FunctionSink::FunctionSink(LogFunction function) : StreamSink(nullptr), function_(std::move(function)) {
    stream_ = &text_;
}

FunctionSink::~FunctionSink() {
    // The base flushes the stream, which is a member of this class and gone by then.
    stream_ = nullptr;
}

// Lets the base format the record into text_, then empties text_ for the next one. The function
// receives one line for each record, with its newline; if no function is set, the text is dropped.
void FunctionSink::Write(const Record& record) {
    StreamSink::Write(record);
    const std::string line = text_.str();
    text_.str(std::string());
    // Replacing the text does not reset the stream's error flags, so they are cleared separately.
    text_.clear();
    if (function_) function_(record.level, line);
}

void FunctionSink::Flush() { text_.flush(); }

// ---------------------------------------------------------------------------------------------
// Statements

bool IsEnabled(const Channel& channel, Level level) {
    // Widened to 64 bits so that the unsigned level and the signed thresholds compare without
    // wrapping. A record passes when its level equals the threshold.
    const auto value = static_cast<int64_t>(static_cast<uint32_t>(level));
    if (channel.level > value) return false;
    // Without a current entry the channel alone decides; a line built then finds no logger in its
    // destructor and is dropped.
    return g_current_entry == nullptr || g_current_entry->level <= value;
}

// The logger is chosen here and not at delivery, so one registered while the line is being filled
// does not receive it. The time is that of construction as well.
LogLine::LogLine(const Channel& channel, Level level) : logger_id_(g_current_logger) {
    record_.channel = channel.name;
    record_.time = RecordTimeNow();
    record_.level = level;
    record_.flags = channel.flags;
}

// Delivers the record when the line goes out of scope. The entry is looked up again by id because
// the logger may have been removed since construction, and a pointer kept from then would dangle.
LogLine::~LogLine() {
    LoggerEntry* entry = FindLogger(logger_id_);
    if (entry == nullptr) return;
    record_.message = std::move(text_);
    // A sink may not add or remove sinks while it writes; the list is walked as it stands.
    for (Sink* sink : entry->sinks) sink->Log(record_);
}

// Field("code", "5") adds "|code=5". The text is copied as it is, with no escaping of '|' or '='.
LogLine& LogLine::Field(std::string_view key, std::string_view text) {
    AppendKey(text_, key, '=');
    text_.append(text);
    return *this;
}

LogLine& LogLine::Number(std::string_view key, long long value) {
    // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of
    // room and its error code needs no test.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    return Field(key, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

LogLine& LogLine::Number(std::string_view key, unsigned long long value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    return Field(key, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

LogLine& LogLine::MessageField(std::string_view key, const google::protobuf::Message& message) {
    AppendMessageField(*this, key, message);
    return *this;
}

LogLine& LogLine::NestedMessageField(std::string_view key, const google::protobuf::Message& message) {
    AppendNestedMessageField(text_, key, message);
    return *this;
}

void AppendField(LogLine& line, std::string_view key, std::string_view text) { line.Field(key, text); }

void AppendMessageField(LogLine& line, std::string_view key, const google::protobuf::Message& message) {
    AppendKey(line.text(), key, '=');
    line.text() += DebugText(message);
}

// Puts the message between "|key:" and "|:key", which marks where the nested text ends; the "="
// form has no end mark. It writes to a plain string, so no LogLine is needed.
void AppendNestedMessageField(std::string& stream, std::string_view key,
                              const google::protobuf::Message& message) {
    AppendKey(stream, key, ':');
    stream += DebugText(message);
    stream += "|:";
    stream.append(key);
}

// ---------------------------------------------------------------------------------------------
// Debug text with secrets hidden

namespace {

namespace pb = google::protobuf;

// The field option extension that carries the log option, and the option's HIDDEN value.
constexpr int kFieldOptionsExtension = 90000;
constexpr int kLogOptionField = 1;
constexpr uint64_t kLogHidden = 1;

// True when the field's options carry the log option HIDDEN. The options are read from their wire
// form, so this works whether or not the option's generated class is linked in (an extension
// without one is kept as an unknown field).
bool MarkedHidden(const pb::FieldDescriptor* field) {
    // Serialising gives one byte form for options known to the program and for those kept as
    // unknown fields.
    const std::string bytes = field->options().SerializeAsString();
    pb::io::CodedInputStream outer(reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
    for (uint32_t tag; (tag = outer.ReadTag()) != 0;) {
        if (pb::internal::WireFormatLite::GetTagFieldNumber(tag) != kFieldOptionsExtension ||
            pb::internal::WireFormatLite::GetTagWireType(tag) !=
                pb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            // Steps over another option by its wire type so that the next tag is read from the
            // right place. Bytes that cannot be read give false, and the caller then still tests
            // the field's name.
            if (!pb::internal::WireFormatLite::SkipField(&outer, tag)) return false;
            continue;
        }
        uint32_t length = 0;
        if (!outer.ReadVarint32(&length)) return false;
        std::string inner_bytes;
        if (!outer.ReadString(&inner_bytes, static_cast<int>(length))) return false;
        pb::io::CodedInputStream inner(reinterpret_cast<const uint8_t*>(inner_bytes.data()),
                                       static_cast<int>(inner_bytes.size()));
        for (uint32_t t; (t = inner.ReadTag()) != 0;) {
            // Number and wire type are compared together: field 1 as a varint has the tag 1 * 8 +
            // 0 = 8, so the inner bytes 8 and 1 mean HIDDEN.
            if (t == pb::internal::WireFormatLite::MakeTag(kLogOptionField,
                                                           pb::internal::WireFormatLite::WIRETYPE_VARINT)) {
                uint64_t value = 0;
                if (!inner.ReadVarint64(&value)) return false;
                if (value == kLogHidden) return true;
            } else if (!pb::internal::WireFormatLite::SkipField(&inner, t)) {
                // Unreadable inner bytes end the look at this one entry; the outer loop goes on
                // with what follows it.
                break;
            }
        }
    }
    return false;
}

// Credentials the schema does not mark: texts, bytes and messages whose field name says token,
// password, secret, ticket or session key (sign-on tokens, auth tokens, session keys, login
// tickets), and bytes named "key". Number fields never match, so the RPC header's token stays.
bool NameSaysSecret(const pb::FieldDescriptor* field) {
    const auto type = field->type();
    const bool bytes = type == pb::FieldDescriptor::TYPE_BYTES;
    if (!bytes && type != pb::FieldDescriptor::TYPE_STRING && type != pb::FieldDescriptor::TYPE_MESSAGE &&
        type != pb::FieldDescriptor::TYPE_GROUP) {
        return false;
    }
    std::string name = field->name();
    // "AccessToken" becomes "accesstoken" and so matches "token". The unsigned char parameter
    // keeps std::tolower defined for bytes above 127.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Here the whole name has to be "key", whereas the words below match anywhere in the name:
    // "public_key" is not matched, "session_key_id" is.
    if (bytes && name == "key") return true;
    for (const char* word :
         {"token", "password", "passwd", "secret", "ticket", "session_key", "sessionkey"}) {
        if (name.find(word) != std::string::npos) return true;
    }
    return false;
}

// Stands in for the value printer of one secret field. Numbers, booleans and enums are covered as
// well as text, because the HIDDEN option can sit on fields of those types. The field's name is
// still printed, and strings and bytes also show their length.
class RedactingPrinter final : public pb::TextFormat::FastFieldValuePrinter {
public:
    void PrintBool(bool, pb::TextFormat::BaseTextGenerator* g) const override { Hidden(g); }
    void PrintInt32(int32_t, pb::TextFormat::BaseTextGenerator* g) const override { Hidden(g); }
    void PrintUInt32(uint32_t, pb::TextFormat::BaseTextGenerator* g) const override { Hidden(g); }
    void PrintInt64(int64_t, pb::TextFormat::BaseTextGenerator* g) const override { Hidden(g); }
    void PrintUInt64(uint64_t, pb::TextFormat::BaseTextGenerator* g) const override { Hidden(g); }
    void PrintFloat(float, pb::TextFormat::BaseTextGenerator* g) const override { Hidden(g); }
    void PrintDouble(double, pb::TextFormat::BaseTextGenerator* g) const override { Hidden(g); }
    void PrintEnum(int32_t, const std::string&, pb::TextFormat::BaseTextGenerator* g) const override {
        Hidden(g);
    }
    void PrintString(const std::string& value, pb::TextFormat::BaseTextGenerator* g) const override {
        HiddenBytes(value.size(), g);
    }
    void PrintBytes(const std::string& value, pb::TextFormat::BaseTextGenerator* g) const override {
        HiddenBytes(value.size(), g);
    }
    bool PrintMessageContent(const pb::Message&, int, int, bool,
                             pb::TextFormat::BaseTextGenerator* g) const override {
        g->PrintLiteral("<redacted> ");
        // Returning true tells the printer that the content is done, so it does not descend into
        // the message and print its fields.
        return true;
    }

private:
    static void Hidden(pb::TextFormat::BaseTextGenerator* g) { g->PrintLiteral("<redacted>"); }
    static void HiddenBytes(std::size_t size, pb::TextFormat::BaseTextGenerator* g) {
        g->PrintString("<redacted " + std::to_string(size) + " bytes>");
    }
};

// One printer for the whole process. Before a message type is printed the first time, its secret
// fields (and those of every type it can hold) get the redacting value printer.
class SafePrinter {
public:
    SafePrinter() {
        printer_.SetSingleLineMode(true);
        // The payload of an Any is printed as its bytes, which are hidden below: its type is only
        // known while printing, too late to look for its secrets.
        printer_.SetExpandAny(false);
    }

    std::string Print(const pb::Message& message) {
        // Held for preparing and printing together, because both use printer_ and Prepare changes
        // it along with prepared_.
        std::lock_guard<std::mutex> lock(mutex_);
        Prepare(message.GetDescriptor());
        std::string text;
        printer_.PrintToString(message, &text);
        // Single-line mode leaves a space after the last field.
        if (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }

private:
    // Walks the types reachable from this one with an explicit stack. A walk finishes before the
    // lock is released, so a type found in prepared_ has had the types below it handled too, and
    // one look-up is enough.
    void Prepare(const pb::Descriptor* type) {
        if (prepared_.count(type) != 0) return;  // every later print of a type: nothing to set up
        std::vector<const pb::Descriptor*> pending{type};
        while (!pending.empty()) {
            const pb::Descriptor* d = pending.back();
            pending.pop_back();
            // Marked before its fields are examined, which also ends the walk for types that
            // contain themselves, directly or through others.
            if (!prepared_.insert(d).second) continue;
            std::vector<const pb::FieldDescriptor*> fields;
            for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
            // Extensions are not among a type's own fields, so they are collected from the pool;
            // otherwise a secret extension would be printed in full.
            if (d->file()->pool() != nullptr) d->file()->pool()->FindAllExtensions(d, &fields);
            const bool is_any = d->full_name() == "google.protobuf.Any";
            for (const pb::FieldDescriptor* f : fields) {
                // A hidden message field is not followed, since its content is never printed
                // through that field. If another field that is shown leads to the same type, the
                // type is queued from there.
                if (MarkedHidden(f) || NameSaysSecret(f) || (is_any && f->name() == "value")) {
                    // The printer takes ownership only when it accepts the registration.
                    auto redacting = std::make_unique<RedactingPrinter>();
                    if (printer_.RegisterFieldValuePrinter(f, redacting.get())) redacting.release();
                } else if (f->message_type() != nullptr) {
                    pending.push_back(f->message_type());
                }
            }
        }
    }

    std::mutex mutex_;
    pb::TextFormat::Printer printer_;
    std::unordered_set<const pb::Descriptor*> prepared_;
};

SafePrinter& GetSafePrinter() {
    // Leaving it undestroyed lets static destructors that log a message at exit still use it.
    static SafePrinter* printer = new SafePrinter();  // used until exit, never destroyed
    return *printer;
}

}  // namespace

std::string DebugText(const google::protobuf::Message& message) { return GetSafePrinter().Print(message); }

// ---------------------------------------------------------------------------------------------
// Time text

std::string FormatTime(int64_t ticks, int mode) {
    if (mode != 0 && mode != 1) return std::string();
    // A tick is 100 nanoseconds. The date is dropped and no time zone is applied, so the result is
    // the time of day on the clock that supplied the ticks.
    constexpr int64_t kTicksPerSecond = 10'000'000;
    constexpr int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
    int64_t in_day = ticks % kTicksPerDay;
    // A C++ remainder takes the sign of the dividend, so a time before the epoch is brought back
    // into the day: -1 becomes 863999999999, which mode 1 prints as 23:59:59.999999.
    if (in_day < 0) in_day += kTicksPerDay;
    const int64_t seconds = in_day / kTicksPerSecond;
    const int hours = static_cast<int>(seconds / 3600);
    const int minutes = static_cast<int>(seconds / 60 % 60);
    const int secs = static_cast<int>(seconds % 60);
    // The longer form, such as "23:59:59.999999", has 15 characters and fills the buffer exactly
    // with its NUL.
    char buffer[16];
    if (mode == 0) {
        SNPrintf(buffer, sizeof(buffer), "%02i:%02i:%02i", hours, minutes, secs);
    } else {
        const long long micros = static_cast<long long>(in_day % kTicksPerSecond / 10);
        SNPrintf(buffer, sizeof(buffer), "%02i:%02i:%02i.%06lli", hours, minutes, secs, micros);
    }
    return std::string(buffer);
}

// ---------------------------------------------------------------------------------------------
// Registry

uint32_t RegisterLogger(int32_t level) {
    // Created on demand, so registering also works after FreeRegistryIfEmpty has deleted the map.
    if (g_registry == nullptr) g_registry = new Registry();
    const uint32_t id = ++g_logger_counter;
    auto entry = std::make_unique<LoggerEntry>();
    entry->level = level;
    // Read before the move empties the unique_ptr. The entry stays at its heap address even when
    // the map grows, so the pointer remains valid until RemoveSinks erases it.
    g_current_entry = entry.get();
    (*g_registry)[id] = std::move(entry);
    // Lines built from now on go to this logger. Older ones stay registered with their sinks but
    // receive no new lines.
    g_current_logger = id;
    return id;
}

void AddSink(uint32_t logger_id, Sink* sink) {
    LoggerEntry* entry = FindLogger(logger_id);
    if (entry == nullptr || sink == nullptr) return;
    sink->Start();
    // A sink listed twice would write each record twice.
    if (std::find(entry->sinks.begin(), entry->sinks.end(), sink) == entry->sinks.end()) {
        entry->sinks.push_back(sink);
    }
}

// Ends the logger and not just its sink list: the entry goes away, and AddSink with this id then
// does nothing. If it was the current logger, no older one takes over, and records are dropped
// until another is registered.
void RemoveSinks(uint32_t logger_id) {
    if (logger_id == 0 || g_registry == nullptr) return;
    auto it = g_registry->find(logger_id);
    if (it == g_registry->end()) return;
    for (Sink* sink : it->second->sinks) sink->Stop();
    // Cleared before the erase destroys the entry; otherwise IsEnabled would read freed memory.
    if (it->second.get() == g_current_entry) g_current_entry = nullptr;
    g_registry->erase(it);
}

// Only the map is deleted. The id counter goes on, so a logger registered later does not get the
// id of one removed before.
void FreeRegistryIfEmpty() {
    if (g_registry != nullptr && g_registry->empty()) {
        delete g_registry;
        g_registry = nullptr;
    }
}

uint32_t GetCurrentLoggerId() { return g_current_logger; }

// ---------------------------------------------------------------------------------------------
// Protobuf's own messages

void ProtobufLogHandler(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
    // The levels are matched by name, so the two numberings need not agree. A level outside the
    // four is dropped.
    Level mapped;
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            mapped = Level::kInfo;
            break;
        case google::protobuf::LOGLEVEL_WARNING:
            mapped = Level::kWarning;
            break;
        case google::protobuf::LOGLEVEL_ERROR:
            mapped = Level::kError;
            break;
        case google::protobuf::LOGLEVEL_FATAL:
            mapped = Level::kFatal;
            break;
        default:
            return;
    }
    const Channel& channel = GetProtobufChannel();
    // Tested here because the LogLine constructor does not look at the level.
    if (!IsEnabled(channel, mapped)) return;
    LogLine line(channel, mapped);
    // Replaces the whole text instead of adding a field, so the message carries no key. The record
    // is delivered when the line goes out of scope at the end of the function.
    line.text() = message;
}

}  // namespace hyv::log
