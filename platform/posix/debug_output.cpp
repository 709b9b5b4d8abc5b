/*
 * Hands debug strings to an installed hook or, without one, to standard error while a debugger
 * traces the process; otherwise they are dropped. DebuggerAttached finds the tracer in
 * /proc/self/status unless a test has forced the answer. DebugOutputCapture is the hook for its
 * own lifetime and then restores the former one, so nested captures must end in reverse order.
 */
#include "platform/debug_output.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/text.h"

namespace platform {
namespace {

std::atomic<DebugOutputHook*> g_hook{nullptr};
// -1 asks the kernel; 0 and 1 are forced answers.
std::atomic<int> g_forcedAttached{-1};

// Writes all of `data` to the standard error descriptor in as few calls as the
// kernel allows, so that one debug string is not interleaved with other writers.
void WriteStandardError(const char* data, std::size_t size) {
    while (size != 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // debugger output reports no failures
        }
        // The kernel may take only part of the data; the loop goes on with the rest.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

long ParseTracerPid(std::string_view statusText) {
    constexpr std::string_view kKey = "TracerPid:";
    std::size_t at = 0;
    for (;;) {
        // The key counts only at the start of a line. Position at never exceeds size(), so compare
        // cannot throw even after a trailing newline.
        if (statusText.compare(at, kKey.size(), kKey) == 0) break;
        const std::size_t nl = statusText.find('\n', at);
        if (nl == std::string_view::npos) return 0;
        at = nl + 1;
    }
    at += kKey.size();
    while (at < statusText.size() && (statusText[at] == ' ' || statusText[at] == '\t')) ++at;
    long pid = 0;
    bool any = false;
    while (at < statusText.size() && statusText[at] >= '0' && statusText[at] <= '9') {
        // Checked before multiplying: the largest result is 1000000009, which fits a 32-bit long.
        if (pid > 100000000) return 0;
        pid = pid * 10 + (statusText[at] - '0');
        any = true;
        ++at;
    }
    // "TracerPid:\t1234" gives 1234, while "12x" or a missing number gives 0, the same as no
    // tracer.
    if (!any || (at < statusText.size() && statusText[at] != '\n')) return 0;
    return pid;
}

bool DebuggerAttached() {
    const int forced = g_forcedAttached.load(std::memory_order_relaxed);
    if (forced >= 0) return forced != 0;

    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    std::size_t used = 0;
    // Reads until the end or a full buffer; TracerPid stands among the first lines, so a cut tail
    // does no harm.
    while (used < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + used, sizeof buffer - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ParseTracerPid(std::string_view(buffer, used)) != 0;
}

void DebugOutput(const char* text) {
    if (text == nullptr) return;
    // A hook gets the text whether or not a debugger is attached.
    if (DebugOutputHook* hook = g_hook.load(std::memory_order_acquire)) {
        hook->OnDebugString(text);
        return;
    }
    if (DebuggerAttached()) WriteStandardError(text, std::strlen(text));
}

void DebugOutputWide(const char16_t* text) {
    if (text == nullptr) return;
    const std::u16string_view view(text);
    if (DebugOutputHook* hook = g_hook.load(std::memory_order_acquire)) {
        hook->OnDebugStringWide(view);
        return;
    }
    if (DebuggerAttached()) {
        // Converted only here, so dropped text costs no conversion.
        const std::string utf8 = Utf16ToUtf8(view);
        WriteStandardError(utf8.data(), utf8.size());
    }
}

DebugOutputHook* SetDebugOutputHook(DebugOutputHook* hook) {
    return g_hook.exchange(hook, std::memory_order_acq_rel);
}

namespace testing {

// Any negative state restores detection, and 5 is stored as 1.
void ForceDebuggerAttached(int state) { g_forcedAttached.store(state < 0 ? -1 : (state != 0 ? 1 : 0)); }

DebugOutputCapture::DebugOutputCapture() : previous_(SetDebugOutputHook(this)) {}

DebugOutputCapture::~DebugOutputCapture() { SetDebugOutputHook(previous_); }

void DebugOutputCapture::OnDebugString(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(Record{false, std::string(text), std::u16string()});
}

void DebugOutputCapture::OnDebugStringWide(std::u16string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The UTF-8 form lets Text() join narrow and wide records in order; the UTF-16 original is
    // kept beside it.
    records_.push_back(Record{true, Utf16ToUtf8(text), std::u16string(text)});
}

std::vector<DebugOutputCapture::Record> DebugOutputCapture::Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::string DebugOutputCapture::Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const Record& r : records_) all += r.text;
    return all;
}

void DebugOutputCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

}  // namespace testing
}  // namespace platform
