/*
 * Turns diagnostic messages into single lines and hands each to a replaceable writer or, without
 * one, to standard error. The engine's messages are first held against the handler's threshold,
 * then pass through LogPrintf and LogVPrintf, where the text is formatted, to PrintLine, which
 * adds the category and position. The state kept between calls is one atomic writer pointer, so a
 * writer can be swapped while other threads log.
 */
#include "cssl/Log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/errors.h"
#include "vn/vnAllocator.h"
#include "vn/vnByteBuffer.h"
#include "vn/vnOutput.h"
#include "vn/vnPrintf.h"

namespace cssl {

namespace {

std::atomic<LogWriter> g_writer{nullptr};

// The pointer is loaded once into a local, so the writer that was tested is the one called even if
// another thread swaps it in between.
void WriteLine(const char* text, size_t length) {
    LogWriter w = g_writer.load(std::memory_order_acquire);
    if (w) {
        w(text, length);
        return;
    }
    // One write of the whole line, so that lines of several threads do not interleave.
    std::fwrite(text, 1, length, stderr);
}

// Formats into the buffer; returns false for a format the printf engine refuses.
bool Format(vnByteBuffer& buffer, const char* format, va_list args, uint64_t* total) {
    // The output counts the full length of the text in total even when the buffer is too small,
    // and the caller enlarges the buffer by that number.
    vnSNPrintfOutput<char> out(reinterpret_cast<char*>(buffer.Data()), buffer.Capacity());
    // Formatting uses up a va_list, and the caller may format the same arguments twice, so each
    // pass works on its own copy.
    va_list copy;
    va_copy(copy, args);
    int rc = vnVPrintf(format, copy, 0, out);
    va_end(copy);
    *total = out.total;
    return rc == 0;
}

void PrintLine(const char* category, int32_t level, const char* file, uint32_t line, const char* message,
               bool invalid) {
    const char* pattern = invalid ? "[%s/%d] [%s:%d]: <invalid log format: \"%s\">" : "[%s/%d] [%s:%d]: %s\n";
    // The first pass only measures. For a line of 40 characters the string gets 41 bytes, because
    // snprintf also writes a closing NUL, and is then cut back to 40.
    int n = std::snprintf(nullptr, 0, pattern, category, level, file, static_cast<int>(line), message);
    if (n < 0) return;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), pattern, category, level, file, static_cast<int>(line), message);
    text.resize(static_cast<size_t>(n));
    WriteLine(text.data(), text.size());
}

}  // namespace

void LogVPrintf(const char* category, int32_t level, const char* file, uint32_t line, const char* format,
                va_list args) {
    if (level == 0) return;
    if (!category) category = "";
    if (!file) file = "";
    if (!format) {
        PrintLine(category, level, file, line, "(null)", true);
        return;
    }
    vnInlineByteBuffer<4096> buffer(&vnMallocAllocator::Instance());
    uint64_t total = 0;
    bool ok = Format(buffer, format, args, &total);
    // The extra byte is for the NUL set below: a text of 4095 characters fits a capacity of 4096,
    // one of 4096 does not.
    if (ok && total + 1 > buffer.Capacity()) {
        // Enlarged once, to the text's length plus 1 (and at least half again), then formatted again.
        if (total + 1 > vnByteBuffer::kMaxCapacity || !buffer.Reserve(static_cast<uint32_t>(total + 1)))
            return;
        ok = Format(buffer, format, args, &total);
        if (ok && total + 1 > buffer.Capacity()) ok = false;
    }
    if (!ok) {
        PrintLine(category, level, file, line, format, true);
        return;
    }
    char* text = reinterpret_cast<char*>(buffer.Data());
    text[total] = '\0';
    PrintLine(category, level, file, line, text, false);
}

void LogPrintf(const char* category, int32_t level, const char* file, uint32_t line, const char* format,
               ...) {
    va_list args;
    va_start(args, format);
    LogVPrintf(category, level, file, line, format, args);
    va_end(args);
}

void LogMessage(const LogHandler* handler, int32_t level, const std::string& text) {
    if (!handler || !handler->Allows(level)) return;
    // The text goes in as an argument, not as the format, so a percent sign inside it is printed
    // as it stands.
    LogPrintf(kLogCategory, level, "", 0, "%s", text.c_str());
}

void LogFilterMessage(const LogHandler* handler, uint64_t filterId, int32_t level, const std::string& text) {
    // Tested here as well as in LogMessage, so that a suppressed message does not pay for building
    // the prefix.
    if (!handler || !handler->Allows(level)) return;
    LogMessage(handler, level, "[sslfilter_id=" + std::to_string(filterId) + "]" + text);
}

void LogFactoryMessage(const LogHandler* handler, const std::string& text) {
    LogMessage(handler, 1, "[sslFactory]" + text);
}

std::string FormatSystemError(const std::string& text) {
    uint32_t error = platform::GetLastError();
    std::string result = "SChannel " + text;
    if (error != 0) {
        result += " ErrorCode=" + std::to_string(error) + "Message=";
        result += platform::ErrorText(error);
    }
    return result;
}

void SetLogWriterForTesting(LogWriter writer) { g_writer.store(writer, std::memory_order_release); }

}  // namespace cssl
