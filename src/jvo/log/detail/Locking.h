// Locking for the short critical sections of the logging path.
#pragma once

#include <immintrin.h>

#include <mutex>

namespace jvo::log::detail {

// Locks `mutex`, spinning a little first: the log's critical sections last
// tens of nanoseconds, far less than putting a thread to sleep and waking it
// again, so a waiter that gives up its time slice at once loses much more than
// it saves.
inline void LockBriefly(std::mutex& mutex) {
    for (int i = 0; i < 200; ++i) {
        if (mutex.try_lock()) return;
        for (int j = 0; j < 8; ++j) _mm_pause();
    }
    mutex.lock();
}

class BriefLock {
public:
    explicit BriefLock(std::mutex& mutex) : mutex_(mutex) { LockBriefly(mutex_); }
    ~BriefLock() { mutex_.unlock(); }
    BriefLock(const BriefLock&) = delete;
    BriefLock& operator=(const BriefLock&) = delete;

private:
    std::mutex& mutex_;
};

}  // namespace jvo::log::detail
