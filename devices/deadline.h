// Deadlines on the steady clock, in nanoseconds, and timed waits against them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace cv {

// Any thread. Seconds as nanoseconds, truncated; 0 for NaN and below, and a century at most,
// so that a huge or infinite limit from Python is simply a very long one.
inline int64_t seconds_to_ns(double seconds) {
    constexpr double kMax = 100.0 * 365 * 24 * 3600;
    if (!(seconds > 0))
        return 0;
    return int64_t((seconds < kMax ? seconds : kMax) * 1e9);
}

// Any thread. now + limit, or now when the limit is not positive (no wait at all).
inline int64_t deadline_after(double limit_seconds) {
    return now_ns() + seconds_to_ns(limit_seconds);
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
