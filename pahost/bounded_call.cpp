#include "pahost/bounded_call.h"

#include <system_error>
#include <thread>

namespace pahost::detail {

Deadline deadline_in(double seconds) {
    constexpr double kCentury = 100.0 * 365 * 24 * 3600;
    const auto now = std::chrono::steady_clock::now();
    if (!(seconds > 0))
        return now;
    return now + std::chrono::nanoseconds(int64_t((seconds < kCentury ? seconds : kCentury) * 1e9));
}

BoundedCall::BoundedCall(std::function<void()> work) : state_(std::make_shared<State>()) {
    // Held apart from the thread's closure: if no thread starts, destroying the work could
    // itself call the driver (the last reference to a stream closes it), so it is kept instead.
    auto* held = new std::function<void()>(std::move(work));
    try {
        std::thread([state = state_, held] {
            std::unique_ptr<std::function<void()>> own(held);
            try {
                (*own)();
            } catch (...) {
                // Nobody may be left to hear of it; the waiter sees the call as returned.
            }
            own.reset(); // what the work held goes before the waiter hears it returned
            {
                cv::MutexLock lock(state->m);
                state->done = true;
            }
            state->cv.notify_all();
        }).detach();
        started_ = true;
    } catch (const std::system_error&) {
        // No thread: as if the driver never answered; the work stays, unrun, for good.
    }
}

bool BoundedCall::wait_until(Deadline deadline) {
    if (!started_)
        return false;
    cv::UniqueLock lock(state_->m);
    while (!state_->done) {
        if (state_->cv.wait_until(lock.native(), deadline) == std::cv_status::timeout)
            return state_->done;
    }
    return true;
}

} // namespace pahost::detail
