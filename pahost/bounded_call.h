// A driver call on a thread of its own, waited for only up to a deadline: one that does not
// answer in time is left behind (detached, never joined) and ends whenever the driver lets it.
// For the calls the layer makes on its own behalf (the JACK probe of an initialisation, the
// closes of a terminate), which have no driver thread of the engine to run on.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>

#include "base/thread_safety.h"

namespace pahost::detail {

using Deadline = std::chrono::steady_clock::time_point;

// Any thread. Now plus `seconds`; now for NaN, zero and below, and a century at most, so a
// huge limit is simply a very long one.
Deadline deadline_in(double seconds);

class BoundedCall {
  public:
    // Control threads. Starts `work` on a new detached thread; whatever it uses must be held by
    // the work itself, since it may outlive the caller. When no thread can be started the call
    // counts as never answering and `work` never runs (nor is it destroyed: that too could call
    // the driver).
    explicit BoundedCall(std::function<void()> work);
    // Control threads. True once `work` returned, waiting for it at most until `deadline`.
    bool wait_until(Deadline deadline);

  private:
    struct State {
        cv::Mutex m;
        std::condition_variable cv;
        bool done CV_GUARDED_BY(m) = false;
    };
    std::shared_ptr<State> state_;
    bool started_ = false;
};

} // namespace pahost::detail
