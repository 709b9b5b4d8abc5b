// The process-wide registry of thread names that every log entry carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jvo {

// Names one thread. Lives on the stack of the thread it names for as long as
// that thread's main function runs.
struct ThreadNameRecord {
    char name[64] = {};  // zero-terminated, at most 63 characters
    uint32_t threadId = 0;
};

// Fills `record` for the calling thread (a longer name is cut at 63
// characters), names the thread for debuggers and adds the record to the
// registry.
void RegisterThreadName(ThreadNameRecord& record, const char* name);

// Removes every registry entry that points at `record`.
void UnregisterThreadName(ThreadNameRecord* record);

// Registers the calling thread's name for the scope's lifetime, also when the
// scope is left by an exception.
class ScopedThreadName {
public:
    explicit ScopedThreadName(const char* name) { RegisterThreadName(record_, name); }
    ~ScopedThreadName() { UnregisterThreadName(&record_); }
    ScopedThreadName(const ScopedThreadName&) = delete;
    ScopedThreadName& operator=(const ScopedThreadName&) = delete;

private:
    ThreadNameRecord record_;
};

namespace log {

// The calling thread's registered name, or empty. Looked up once and cached
// for the thread: the name stays after its record is unregistered.
std::string GetCurrentThreadName();

// The same without a copy; valid until the calling thread ends.
std::string_view CurrentThreadNameView();

}  // namespace log
}  // namespace jvo
