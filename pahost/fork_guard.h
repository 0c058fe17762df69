// The calls into a driver library that has locks of its own and no fork handler (libasound,
// libjack). A child forked while another thread is inside such a call would wait for ever at its
// first call that takes the same lock. Each of those calls is counted while it runs; a fork waits
// a moment for the ones under way to end (none begins meanwhile), and a child forked past one
// that did not end in time leaves the library alone.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>

#include "base/thread_safety.h"

namespace pahost::detail {

class ForkGuard {
  public:
    // Constructed once per library, at load time (a namespace-scope object, never destroyed):
    // it joins the layer's fork handlers. A fork waits at most `wait` for this library's calls.
    explicit ForkGuard(std::chrono::milliseconds wait);
    ForkGuard(const ForkGuard&) = delete;
    ForkGuard& operator=(const ForkGuard&) = delete;

    // Any thread: one counted call into the library while it lives.
    class Call {
      public:
        explicit Call(ForkGuard& guard);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

      private:
        ForkGuard& guard_;
    };

    // Any thread, never blocks. True in a forked child when a call of the parent's was still
    // under way at the fork: the library's locks may be held for ever.
    bool left_at_fork() const { return left_at_fork_.load(); }

  private:
    friend struct ForkGuards;
    // The lock is taken before the fork and let go after it, in the parent and in the child.
    void before_fork() CV_ACQUIRE(m_);
    void after_fork(bool in_child) CV_RELEASE(m_);

    const std::chrono::milliseconds wait_;
    cv::Mutex m_;
    std::condition_variable idle_;
    int running_ CV_GUARDED_BY(m_) = 0;
    std::atomic<bool> left_at_fork_{false};
    ForkGuard* next_ = nullptr; // the guards made before this one
};

} // namespace pahost::detail
