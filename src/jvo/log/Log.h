// Logging framework: levels, channels, entries, the statement that builds one
// entry, and the process-wide dispatcher that hands entries to the sinks.
//
//   constexpr jvo::log::Channel kLog{"Kestrane", 0, 1};
//   JVO_LOG(kLog, jvo::log::kInfo) << "Connecting to server. address=" << address;
//
// A statement below its channel's threshold builds nothing and does not
// evaluate the operands after the macro.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace jvo::log {

// Levels 0 to 5; a higher level is more severe. They print as "NDIWEF".
using Level = uint32_t;
inline constexpr Level kVerbose = 0;  // 'N', below debug
inline constexpr Level kDebug = 1;
inline constexpr Level kInfo = 2;
inline constexpr Level kWarning = 3;
inline constexpr Level kError = 4;
inline constexpr Level kFatal = 5;

// The letter of a level; '?' for a level outside 0 to 5.
inline char LevelLetter(Level level) { return level < 6 ? "NDIWEF"[level] : '?'; }

// Entry flags.
inline constexpr uint32_t kEntryRaw = 1;        // the message alone, without level, time, channel, thread
inline constexpr uint32_t kEntryNoNewline = 2;  // no line break after the line

// One static record per logging class or part; never changed after start-up.
struct Channel {
    const char* name;
    uint32_t flags;     // copied into every entry made on the channel
    uint32_t minLevel;  // compared as a signed number
};

// The framework's own channel "Main" (flags 0, threshold 0).
const Channel& MainChannel();

// True when a statement of `level` on `channel` makes an entry.
inline bool IsEnabled(const Channel& channel, Level level) {
    return static_cast<int32_t>(level) >= static_cast<int32_t>(channel.minLevel);
}

// The record that sinks receive. Its texts are views: a sink must copy what it
// keeps beyond its Log call.
struct Entry {
    std::string_view channel;
    std::string_view time;  // UTC, "YYYY-MM-DD HH:MM:SS.ffffff"
    Level level = 0;
    std::string_view file;  // empty when the entry has no source location
    uint32_t line = 0;
    std::string_view message;
    uint32_t flags = 0;
    std::string_view thread;  // the thread's registered name, or empty
};

class ILogDispatcher {
public:
    virtual ~ILogDispatcher() = default;
    virtual void Dispatch(const Entry& entry) = 0;
};

class Sink;

// The process-wide dispatcher. It owns the registered sink trees and hands
// every entry to each of them in registration order, one entry at a time.
class SinkRegistry final : public ILogDispatcher {
public:
    // The registry; created on first use.
    static SinkRegistry* Instance();

    // Ends the registry's life: stops every sink in registration order (which
    // drains and joins writer threads), then deletes them. Later entries go
    // nowhere until a sink is added again. Called when the logging scope ends.
    static void DestroyInstance();

    // Takes ownership of `sink` (leaving the pointer empty), appends it and
    // starts it, all under the registry's lock. When that object is already
    // registered nothing changes and the pointer is only emptied (the registry
    // owns it). Returns true when the sink was added.
    bool AddSink(std::unique_ptr<Sink>& sink);

    void Dispatch(const Entry& entry) override;

    // Stops and deletes every sink (see DestroyInstance).
    void Clear();

    ~SinkRegistry() override;

private:
    SinkRegistry() = default;
    std::mutex lock_;
    std::vector<std::unique_ptr<Sink>> sinks_;
};

// Time texts of 100-ns ticks since 1970-01-01 UTC.
inline constexpr int kTimestampFileName = 0;  // 20261217T115154.012345
inline constexpr int kTimestampLogLine = 1;   // 2026-12-17 11:51:54.012345
std::string FormatLogTimestamp(const int64_t& ticks, int mode);
// The same into `buffer` (at least 64 bytes); returns the length.
size_t FormatLogTimestampTo(char* buffer, int64_t ticks, int mode);

// The system clock's current time in 100-ns ticks since 1970.
int64_t CurrentTicks();

// Writes one line, without its line break: a raw entry's message alone, else
// the level letter, a blank, the time, " [channel]", " {thread} ", the message
// and, when the entry has a source file, " (file:line)".
std::ostream& FormatLogLine(std::ostream& out, const Entry& entry);
// The same, appended to `out`.
void AppendLogLine(std::string& out, const Entry& entry);

namespace detail {

// Collects the body of a statement in memory that is kept for the thread's
// next statement.
class LogBuffer final : public std::streambuf {
public:
    LogBuffer();
    void Reset() { setp(storage_.get(), storage_.get() + capacity_); }
    std::string_view View() const { return {pbase(), static_cast<size_t>(pptr() - pbase())}; }
    // Room for `n` more characters at the returned address; Commit says how
    // many were written.
    char* Reserve(size_t n) {
        if (static_cast<size_t>(epptr() - pptr()) < n) Grow(n);
        return pptr();
    }
    void Commit(size_t n) { Advance(n); }
    void Append(const char* text, size_t n) {
        std::memcpy(Reserve(n), text, n);
        Advance(n);
    }

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    void Advance(size_t n) {
        while (n > 0) {
            const int step = n > 0x40000000u ? 0x40000000 : static_cast<int>(n);
            pbump(step);
            n -= static_cast<size_t>(step);
        }
    }
    void Grow(size_t extra);

    std::unique_ptr<char[]> storage_;
    size_t capacity_;
};

template <typename T>
inline constexpr bool kIsLogInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

}  // namespace detail

// The stream of a log statement: an ordinary output stream, with direct paths
// for the most common operands while no formatting flag or width is set.
class LogStream final : public std::ostream {
public:
    LogStream() : std::ostream(nullptr) { rdbuf(&buffer_); }
    // Back to a fresh stream's state, so that one statement's manipulators do
    // not leak into the next.
    void Reset() {
        buffer_.Reset();
        clear();
        flags(std::ios_base::dec | std::ios_base::skipws);
        width(0);
        precision(6);
        fill(' ');
    }
    std::string_view View() const { return buffer_.View(); }
    bool IsPlain() const {
        return flags() == (std::ios_base::dec | std::ios_base::skipws) && width() == 0 && rdstate() == 0;
    }
    detail::LogBuffer& Buffer() { return buffer_; }

private:
    detail::LogBuffer buffer_;
};

template <typename T>
requires detail::kIsLogInteger<T>
inline LogStream& operator<<(LogStream& out, T value) {
    if (out.IsPlain()) {
        char* p = out.Buffer().Reserve(24);
        const auto result = std::to_chars(p, p + 24, value);
        out.Buffer().Commit(static_cast<size_t>(result.ptr - p));
    } else {
        static_cast<std::ostream&>(out) << value;
    }
    return out;
}

// The text overloads take only their exact types, so that no other operand
// (a double, a bool, a pointer, a type convertible to text) is drawn away from
// the standard stream operators.
template <typename T>
requires std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>
inline LogStream& operator<<(LogStream& out, const T& text) {
    if (out.IsPlain()) {
        out.Buffer().Append(text.data(), text.size());
    } else {
        static_cast<std::ostream&>(out) << text;
    }
    return out;
}

template <typename T>
requires std::is_same_v<T, const char*> || std::is_same_v<T, char*>
inline LogStream& operator<<(LogStream& out, T text) {
    if (text && out.IsPlain()) {
        out.Buffer().Append(text, std::strlen(text));
    } else {
        static_cast<std::ostream&>(out) << text;
    }
    return out;
}

template <typename T>
requires std::is_same_v<T, char>
inline LogStream& operator<<(LogStream& out, T c) {
    if (out.IsPlain()) {
        out.Buffer().Append(&c, 1);
    } else {
        static_cast<std::ostream&>(out) << c;
    }
    return out;
}

// The object behind one log statement: collects the message through a stream
// and dispatches one entry when it is destroyed, at the end of the statement.
class EntryBuilder {
public:
    EntryBuilder(const Channel& channel, Level level);
    EntryBuilder(const Channel& channel, Level level, ILogDispatcher* dispatcher);
    ~EntryBuilder();
    EntryBuilder(const EntryBuilder&) = delete;
    EntryBuilder& operator=(const EntryBuilder&) = delete;

    LogStream& Stream() { return *body_; }
    Entry& GetEntry() { return entry_; }
    EntryBuilder& AddFlags(uint32_t flags) {
        entry_.flags |= flags;
        return *this;
    }

private:
    Entry entry_;
    LogStream* body_;
    ILogDispatcher* dispatcher_;
    char time_[64];
    bool ownsBody_;
};

}  // namespace jvo::log

// A log statement: JVO_LOG(channel, level) << ...; the operands are evaluated
// only when the channel lets the level through.
#define JVO_LOG(channel, level)                       \
    if (!::jvo::log::IsEnabled((channel), (level))) { \
    } else                                            \
        ::jvo::log::EntryBuilder((channel), (level)).Stream()

// The same with extra entry flags (kEntryRaw, kEntryNoNewline).
#define JVO_LOG_FLAGS(channel, level, flags)          \
    if (!::jvo::log::IsEnabled((channel), (level))) { \
    } else                                            \
        ::jvo::log::EntryBuilder((channel), (level)).AddFlags((flags)).Stream()
