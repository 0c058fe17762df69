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
    try {
        std::thread([state = state_, work = std::move(work)] {
            try {
                work();
            } catch (...) {
                // Nobody may be left to hear of it; the waiter sees the call as returned.
            }
            {
                std::lock_guard lock(state->m);
                state->done = true;
            }
            state->cv.notify_all();
        }).detach();
        started_ = true;
    } catch (const std::system_error&) {
        // No thread: as if the driver never answered.
    }
}

bool BoundedCall::wait_until(Deadline deadline) {
    if (!started_)
        return false;
    std::unique_lock lock(state_->m);
    return state_->cv.wait_until(lock, deadline, [&] { return state_->done; });
}

} // namespace pahost::detail
