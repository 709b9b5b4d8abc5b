/*
 * Keeps a locked list of pointers to name records owned elsewhere, and a thread-local copy of the
 * calling thread's own name. Registration fills a record, lists it, then raises a counter. A
 * look-up takes the lock only while its thread has no cached name and the counter has moved; a
 * cached name is not refreshed.
 */
#include "jvo/log/ThreadNames.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "jvo/platform/win32/process_utils_win32.h"
#include "platform/process.h"

namespace jvo {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<ThreadNameRecord*> records;
};

// Never destroyed, so that threads still running at exit can log safely.
Registry& TheRegistry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* registry = new (storage) Registry;
    return *registry;
}

// Bumped on every registration: a thread without a name only looks again when
// a record may have been added since its last look.
std::atomic<uint64_t> g_generation{1};

struct NameCache {
    char name[64];
    uint32_t length;
    uint64_t lookedUpAt;  // generation of the last fruitless look-up
};
thread_local NameCache t_cache{};

}  // namespace

void RegisterThreadName(ThreadNameRecord& record, const char* name) {
    record.threadId = platform::CurrentThreadId();
    std::memset(record.name, 0, sizeof record.name);
    // The zero fill supplies the terminator that strncpy omits when it cuts: a 70-character name
    // keeps 63 and the last byte stays zero.
    if (name) std::strncpy(record.name, name, sizeof record.name - 1);
    SetThreadName(record.threadId, record.name);
    Registry& registry = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.records.push_back(&record);
    }
    // Raised after the insertion: a thread that saw the new count earlier could miss the record
    // and not look again.
    g_generation.fetch_add(1, std::memory_order_release);
}

void UnregisterThreadName(ThreadNameRecord* record) {
    Registry& registry = TheRegistry();
    // Look-ups copy the name under this same lock, so the record's memory may go once this
    // returns.
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& records = registry.records;
    records.erase(std::remove(records.begin(), records.end(), record), records.end());
}

namespace log {

std::string_view CurrentThreadNameView() {
    NameCache& cache = t_cache;
    if (cache.length == 0) {
        const uint64_t generation = g_generation.load(std::memory_order_acquire);
        if (cache.lookedUpAt != generation) {
            const uint32_t id = platform::CurrentThreadId();
            Registry& registry = TheRegistry();
            std::lock_guard<std::mutex> lock(registry.mutex);
            for (const ThreadNameRecord* record : registry.records) {
                if (record->threadId == id) {
                    const size_t n = strnlen(record->name, sizeof record->name - 1);
                    std::memcpy(cache.name, record->name, n);
                    cache.length = static_cast<uint32_t>(n);
                    break;
                }
            }
            // Stores the count read before locking: a registration in between costs one more
            // look-up instead of being missed.
            cache.lookedUpAt = generation;
        }
    }
    return {cache.name, cache.length};
}

std::string GetCurrentThreadName() { return std::string(CurrentThreadNameView()); }

}  // namespace log
}  // namespace jvo
