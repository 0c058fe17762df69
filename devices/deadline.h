// Deadlines on the steady clock, in nanoseconds, and timed waits against them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/clock.h"

namespace cv {

// Any thread. now + limit, or now when the limit is not positive (no wait at all).
inline int64_t deadline_after(double limit_seconds) {
    const int64_t now = now_ns();
    return limit_seconds > 0 ? now + int64_t(limit_seconds * 1e9) : now;
}

// Any thread, `lock` held on entry and exit. Waits until `ready` holds or the deadline passes,
// re-checking after every wake-up; true when it holds.
template <class Pred>
bool wait_until_deadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         int64_t deadline_ns, Pred ready) {
    while (!ready()) {
        const int64_t left = deadline_ns - now_ns();
        if (left <= 0)
            return false;
        cv.wait_for(lock, std::chrono::nanoseconds(left));
    }
    return true;
}

} // namespace cv
