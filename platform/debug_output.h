// Debugger output, in 8-bit and UTF-16 form.
//
// A debug string goes to whatever debugger watches the process. Here that is a
// tracer (gdb, strace, ...): while one is attached (a non-zero `TracerPid` in
// /proc/self/status) the text is written to the standard error stream, the
// UTF-16 form converted to UTF-8; with no tracer it goes nowhere. A hook, when
// installed, receives every string instead, so tests can capture it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Sends a NUL-terminated 8-bit text (bytes passed as they are). Null is ignored.
void DebugOutput(const char* text);

// Sends a NUL-terminated UTF-16 text. Null is ignored.
void DebugOutputWide(const char16_t* text);

// True while a tracer is attached to the process.
bool DebuggerAttached();

// The tracer's process id from the text of /proc/<pid>/status; 0 when the line
// is missing or malformed.
long ParseTracerPid(std::string_view statusText);

// Receives the debug strings in place of the debugger.
class DebugOutputHook {
public:
    virtual void OnDebugString(std::string_view text) = 0;
    virtual void OnDebugStringWide(std::u16string_view text) = 0;

protected:
    ~DebugOutputHook() = default;
};

// Installs `hook` for the whole process (null restores the debugger path);
// returns the previous hook. The hook is called on the thread that sends.
DebugOutputHook* SetDebugOutputHook(DebugOutputHook* hook);

namespace testing {

// Test seam: forces the tracer check to report attached (1), detached (0), or
// to read /proc again (-1, the default).
void ForceDebuggerAttached(int state);

// Captures every debug string while it lives. Thread-safe.
class DebugOutputCapture final : public DebugOutputHook {
public:
    struct Record {
        bool wide;
        std::string text;         // the 8-bit text, or the UTF-16 text converted to UTF-8
        std::u16string wideText;  // the UTF-16 text as sent (wide records only)
    };

    DebugOutputCapture();
    ~DebugOutputCapture();
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    void OnDebugString(std::string_view text) override;
    void OnDebugStringWide(std::u16string_view text) override;

    std::vector<Record> Records() const;
    // All texts concatenated (wide ones as UTF-8).
    std::string Text() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
    DebugOutputHook* previous_;
};

}  // namespace testing

}  // namespace platform
