// Helpers for the logging tests: a sink that records what it receives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "jvo/log/Log.h"
#include "jvo/log/Sinks.h"

namespace kst_test {

// Entries logged to the sink are copied into strings of their own and kept in a Shared block, next
// to counts of the lifecycle calls. The sink holds just a pointer to that block, so the block must
// outlive the sink and can still be examined once the sink is gone. MakeEntry supplies entries
// with fixed values to feed in.
struct SeenEntry {
    std::string channel, time, file, message, thread;
    uint32_t level = 0, line = 0, flags = 0;
};

// Records every entry (thread-safe); answers `result` to Log and Accepts.
class RecordingSink final : public jvo::log::Sink {
public:
    struct Shared {
        std::mutex mutex;
        std::vector<SeenEntry> entries;
        int starts = 0, stops = 0, flushes = 0;
        // Copies under the lock, so a test can walk the result while other threads still log.
        std::vector<SeenEntry> Snapshot() {
            std::lock_guard<std::mutex> lock(mutex);
            return entries;
        }
    };

    explicit RecordingSink(Shared* shared, bool result = true) : shared_(shared), result_(result) {}
    void Start() override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        ++shared_->starts;
    }
    void Stop() override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        ++shared_->stops;
    }
    void Flush() override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        ++shared_->flushes;
    }
    bool Log(const jvo::log::Entry& e) override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // The initializers follow the declaration order of SeenEntry: five strings, then level,
        // line and flags.
        shared_->entries.push_back({std::string(e.channel), std::string(e.time), std::string(e.file),
                                    std::string(e.message), std::string(e.thread), e.level, e.line, e.flags});
        // A false result still leaves the entry recorded.
        return result_;
    }
    bool Accepts(const jvo::log::Entry&) override { return result_; }

private:
    Shared* shared_;
    bool result_;
};

inline jvo::log::Entry MakeEntry(std::string_view message, uint32_t level = 2, uint32_t flags = 0) {
    jvo::log::Entry e;
    e.channel = "Chan";
    e.time = "2026-12-17 11:51:54.012345";
    e.level = level;
    e.message = message;
    e.flags = flags;
    e.thread = "T";
    return e;
}

}  // namespace kst_test
