#pragma once

// The engine's own diagnostic log: single lines on the standard error stream,
// "[category/level] [file:line]: text", written when a message's level passes the threshold.

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

namespace cssl {

inline constexpr const char kLogCategory[] = "cross_ssl";

// The threshold shared by a factory and its filters. 0 switches the log off; a negative value lets
// every message through; otherwise a message of level L is written when L >= threshold.
struct LogHandler {
    explicit LogHandler(int32_t level) : threshold(level) {}
    int32_t threshold;
    bool Allows(int32_t level) const { return threshold != 0 && level >= threshold; }
};

// Formats with the core library's printf engine and writes one line to standard error. Level 0
// writes nothing. A null or malformed format prints the "<invalid log format: ...>" line instead.
void LogPrintf(const char* category, int32_t level, const char* file, uint32_t line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void LogVPrintf(const char* category, int32_t level, const char* file, uint32_t line, const char* format,
                va_list args);

// A message of the engine under the handler's threshold (nothing when the handler is null).
void LogMessage(const LogHandler* handler, int32_t level, const std::string& text);
// "[sslfilter_id=<id>]" and the text.
void LogFilterMessage(const LogHandler* handler, uint64_t filterId, int32_t level, const std::string& text);
// "[sslFactory]" and the text, at level 1.
void LogFactoryMessage(const LogHandler* handler, const std::string& text);

// "SChannel " and the text; when the thread's last error is not 0, " ErrorCode=<n>Message=" and the
// system's text for it. The last error is read before anything else happens.
std::string FormatSystemError(const std::string& text);

// Where the lines go; tests capture them. Null restores standard error.
using LogWriter = void (*)(const char* line, size_t length);
void SetLogWriterForTesting(LogWriter writer);

}  // namespace cssl
