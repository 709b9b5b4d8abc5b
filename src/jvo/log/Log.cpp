/*
 * Turns a logging statement into an entry and hands it to the registered sinks. An EntryBuilder
 * fills in channel, time, level and thread when it is built, lends the statement a text stream,
 * and dispatches the finished entry from its destructor. The process-wide registry is created on
 * first use, owns the sinks and passes them entries in order of registration. Body streams and
 * formatted seconds are kept per thread, so later statements reuse them.
 */
#include "jvo/log/Log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <streambuf>

#include "jvo/log/Sinks.h"
#include "jvo/log/ThreadNames.h"
#include "jvo/log/detail/Locking.h"

namespace jvo::log {
namespace {

constexpr Channel kMainChannel{"Main", 0, 0};

// Each thread keeps one body stream for its statements; a statement made while
// another one of the same thread is being built (an operand that logs) gets a
// stream of its own.
struct BodyCache {
    LogStream* stream;
    bool inUse;
    bool gone;  // the thread is ending and has released its stream
};
thread_local BodyCache t_bodyCache{};

// Frees the thread's cached stream at thread end. BodyCache has no destructor of its own, so its
// fields stay readable afterwards: a thread_local destroyed later that still logs sees gone set
// and gets a separate stream.
struct BodyCacheReaper {
    bool armed = false;
    ~BodyCacheReaper() {
        delete t_bodyCache.stream;
        t_bodyCache.stream = nullptr;
        t_bodyCache.gone = true;
    }
};
thread_local BodyCacheReaper t_bodyCacheReaper;

// Sets *owned to tell ReleaseBody what to do: false for the cached stream, true for one to be
// deleted. Both calls must run on the same thread, since the release clears that thread's inUse.
LogStream* AcquireBody(bool* owned) {
    BodyCache& cache = t_bodyCache;
    if (!cache.inUse && !cache.gone) {
        if (!cache.stream) {
            t_bodyCacheReaper.armed = true;  // registers the release at thread end
            cache.stream = new LogStream;
        }
        cache.inUse = true;
        cache.stream->Reset();
        *owned = false;
        return cache.stream;
    }
    *owned = true;
    return new LogStream;
}

void ReleaseBody(LogStream* body, bool owned) {
    if (owned) {
        delete body;
    } else {
        t_bodyCache.inUse = false;
    }
}

std::atomic<SinkRegistry*> g_registry{nullptr};
std::mutex g_registryCreation;

// Formatted seconds of the last time stamp per mode, per thread: the calendar
// conversion and formatting run once per second of log time.
struct SecondsCache {
    int64_t seconds;
    // Needed because a zeroed slot has seconds 0, which is also a real time, the start of 1970.
    bool valid;
    uint8_t length;
    char text[48];
};
thread_local SecondsCache t_secondsCache[2]{};

size_t CopyOut(char* buffer, std::string_view text) {
    const size_t n = text.size() < 63 ? text.size() : 63;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n;
}

}  // namespace

const Channel& MainChannel() { return kMainChannel; }

// --- statement bodies ---------------------------------------------------------

namespace detail {

namespace {
constexpr size_t kInitialBodySize = 256;
}

LogBuffer::LogBuffer() : storage_(new char[kInitialBodySize]), capacity_(kInitialBodySize) { Reset(); }

LogBuffer::int_type LogBuffer::overflow(int_type ch) {
    // Here eof means there is no character to store; the reply must differ from eof, which would
    // signal failure to the stream.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    Append(&c, 1);
    return ch;
}

std::streamsize LogBuffer::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) return 0;
    Append(s, static_cast<size_t>(n));
    return n;
}

// Doubles the storage, or takes the exact need when that is larger: with 250 of 256 bytes used, 10
// more give 512 and 600 more give 850. The new block is allocated first, so a failed allocation
// leaves the old text in place.
void LogBuffer::Grow(size_t extra) {
    const size_t used = static_cast<size_t>(pptr() - pbase());
    size_t capacity = capacity_ * 2;
    if (capacity < used + extra) capacity = used + extra;
    std::unique_ptr<char[]> fresh(new char[capacity]);
    std::memcpy(fresh.get(), storage_.get(), used);
    storage_ = std::move(fresh);
    capacity_ = capacity;
    Reset();
    Advance(used);
}

}  // namespace detail

// --- registry ------------------------------------------------------------

SinkRegistry* SinkRegistry::Instance() {
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // built registry. The second load can be relaxed because the mutex already orders it.
    SinkRegistry* registry = g_registry.load(std::memory_order_acquire);
    if (registry) return registry;
    std::lock_guard<std::mutex> lock(g_registryCreation);
    registry = g_registry.load(std::memory_order_relaxed);
    if (!registry) {
        // Never freed: ending the logging scope empties the registry instead of
        // destroying it, so that a thread still logging at that moment never
        // touches freed memory; its entry goes nowhere, as after a destruction.
        registry = new SinkRegistry;
        g_registry.store(registry, std::memory_order_release);
    }
    return registry;
}

void SinkRegistry::DestroyInstance() {
    if (SinkRegistry* registry = g_registry.load(std::memory_order_acquire)) registry->Clear();
}

// Leaves the caller's pointer null both for a new sink and for one already held; false means null
// or already registered. Start runs with lock_ held, so it must not call AddSink or Clear.
bool SinkRegistry::AddSink(std::unique_ptr<Sink>& sink) {
    if (!sink) return false;
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& registered : sinks_) {
        if (registered.get() == sink.get()) {
            (void)sink.release();  // already ours; the caller must not free it
            return false;
        }
    }
    sinks_.push_back(std::move(sink));
    sinks_.back()->Start();
    return true;
}

void SinkRegistry::Dispatch(const Entry& entry) {
    detail::BriefLock lock(lock_);
    for (const auto& sink : sinks_) {
        // The try sits inside the loop, so the sinks after a throwing one still get the entry.
        try {
            (void)sink->Log(entry);
        } catch (...) {
            // A failing sink must not take the statement (or the process) down.
        }
    }
}

void SinkRegistry::Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    // Every sink is stopped before the first is destroyed, even when a Stop throws. The resets
    // then destroy them in order of registration, which clear() alone does not promise.
    for (const auto& sink : sinks_) {
        try {
            sink->Stop();
        } catch (...) {
        }
    }
    for (auto& sink : sinks_) sink.reset();
    sinks_.clear();
}

SinkRegistry::~SinkRegistry() { Clear(); }

// --- time stamps -----------------------------------------------------------

int64_t CurrentTicks() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

// Needs a buffer of at least 64 bytes and returns the length without the terminator; any other
// mode gives an empty text.
size_t FormatLogTimestampTo(char* buffer, int64_t ticks, int mode) {
    if (mode != kTimestampFileName && mode != kTimestampLogLine) {
        buffer[0] = '\0';
        return 0;
    }
    const int64_t seconds = ticks / 10000000;
    // Ticks are 100 nanoseconds each: 12345678 splits into 1 second and 234567 microseconds, and
    // the last digit is dropped. Division rounds toward zero, so a time before 1970 can leave a
    // negative remainder.
    const int64_t microseconds = (ticks - seconds * 10000000) / 10;

    std::tm calendar{};
    const std::time_t asTime = static_cast<std::time_t>(seconds);
    if (microseconds < 0) {
        // Before 1970 with a fraction: rare; let {fmt} write the whole text.
        if (!gmtime_r(&asTime, &calendar)) return CopyOut(buffer, "<invalid time>");
        const auto r = mode == kTimestampFileName
                           ? fmt::format_to_n(buffer, 63, "{0:%Y%m%dT%H%M%S}.{1:06}", calendar, microseconds)
                           : fmt::format_to_n(buffer, 63, "{0:%F %T}.{1:06}", calendar, microseconds);
        const size_t n = r.size < 63 ? r.size : 63;
        buffer[n] = '\0';
        return n;
    }

    // mode is the index here, so both accepted modes must stay within the two slots.
    SecondsCache& cache = t_secondsCache[mode];
    if (!cache.valid || cache.seconds != seconds) {
        // Returning here leaves the slot untouched, so its seconds and text still match.
        if (!gmtime_r(&asTime, &calendar)) return CopyOut(buffer, "<invalid time>");
        const auto r = mode == kTimestampFileName
                           ? fmt::format_to_n(cache.text, sizeof cache.text - 1, "{:%Y%m%dT%H%M%S}", calendar)
                           : fmt::format_to_n(cache.text, sizeof cache.text - 1, "{:%F %T}", calendar);
        cache.length = static_cast<uint8_t>(r.size < sizeof cache.text - 1 ? r.size : sizeof cache.text - 1);
        cache.seconds = seconds;
        cache.valid = true;
    }
    char* p = buffer;
    std::memcpy(p, cache.text, cache.length);
    p += cache.length;
    *p++ = '.';
    uint32_t fraction = static_cast<uint32_t>(microseconds);
    // Digits are filled in from the right, which pads with zeros: 42 becomes 000042.
    for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    p += 6;
    *p = '\0';
    return static_cast<size_t>(p - buffer);
}

std::string FormatLogTimestamp(const int64_t& ticks, int mode) {
    char buffer[64];
    const size_t n = FormatLogTimestampTo(buffer, ticks, mode);
    return std::string(buffer, n);
}

// --- lines -----------------------------------------------------------------

void AppendLogLine(std::string& out, const Entry& entry) {
    if (entry.flags & kEntryRaw) {
        out.append(entry.message);
        return;
    }
    out.push_back(LevelLetter(entry.level));
    out.push_back(' ');
    out.append(entry.time);
    out.append(" [");
    out.append(entry.channel);
    out.append("] {");
    out.append(entry.thread);
    out.append("} ");
    out.append(entry.message);
    if (!entry.file.empty()) {
        out.append(" (");
        out.append(entry.file);
        out.push_back(':');
        char digits[16];
        const auto r = fmt::format_to_n(digits, sizeof digits, "{}", entry.line);
        out.append(digits, r.size);
        out.push_back(')');
    }
}

std::ostream& FormatLogLine(std::ostream& out, const Entry& entry) {
    // Kept per thread so that its capacity is reused; the whole line reaches the stream in one
    // write.
    thread_local std::string line;
    line.clear();
    AppendLogLine(line, entry);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    return out;
}

// --- statements --------------------------------------------------------------

EntryBuilder::EntryBuilder(const Channel& channel, Level level)
    : EntryBuilder(channel, level, SinkRegistry::Instance()) {}

// The entry holds views: the channel name must outlive the builder, and the time points into the
// builder's own time_ buffer.
EntryBuilder::EntryBuilder(const Channel& channel, Level level, ILogDispatcher* dispatcher)
    : dispatcher_(dispatcher) {
    entry_.channel = channel.name ? std::string_view(channel.name) : std::string_view();
    const size_t timeLength = FormatLogTimestampTo(time_, CurrentTicks(), kTimestampLogLine);
    entry_.time = std::string_view(time_, timeLength);
    entry_.level = level;
    entry_.flags = channel.flags;
    entry_.thread = CurrentThreadNameView();
    // Acquired last: if an earlier step threw, the destructor would not run and the cached stream
    // would stay marked as in use.
    body_ = AcquireBody(&ownsBody_);
}

EntryBuilder::~EntryBuilder() {
    std::string_view message = body_->View();
    // The message ends at the first NUL, so "ab", NUL, "cd" is logged as "ab".
    const size_t nul = message.find('\0');
    if (nul != std::string_view::npos) message = message.substr(0, nul);
    entry_.message = message;
    if (dispatcher_) {
        try {
            dispatcher_->Dispatch(entry_);
        } catch (...) {
        }
    }
    // Released only after the dispatch, because the message is a view of the body's text.
    // Exceptions are swallowed above since one leaving a destructor would end the program.
    ReleaseBody(body_, ownsBody_);
}

}  // namespace jvo::log
