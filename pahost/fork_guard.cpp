#include "pahost/fork_guard.h"

#include <pthread.h>

#include <mutex>
#include <new>

namespace pahost::detail {

// Every guard, newest first, and the one fork handler that runs them all: the guards are taken
// in one order before the fork and let go in the other after it.
// The analysis cannot follow one lock per guard taken in a loop and let go in another.
struct ForkGuards {
    static std::atomic<ForkGuard*>& newest() {
        static std::atomic<ForkGuard*> head{nullptr};
        return head;
    }
    static void before() CV_NO_THREAD_SAFETY_ANALYSIS {
        for (ForkGuard* g = newest().load(); g; g = g->next_)
            g->before_fork();
    }
    static void after(bool in_child) CV_NO_THREAD_SAFETY_ANALYSIS {
        for (ForkGuard* g = newest().load(); g; g = g->next_)
            g->after_fork(in_child);
    }
    static void in_parent() { after(false); }
    static void in_child() { after(true); }
    static void add(ForkGuard* g) {
        static const int registered = pthread_atfork(before, in_parent, in_child);
        (void)registered;
        g->next_ = newest().load();
        newest().store(g);
    }
};

ForkGuard::ForkGuard(std::chrono::milliseconds wait) : wait_(wait) { ForkGuards::add(this); }

ForkGuard::Call::Call(ForkGuard& guard) : guard_(guard) {
    cv::MutexLock lock(guard_.m_);
    ++guard_.running_;
}

ForkGuard::Call::~Call() {
    {
        cv::MutexLock lock(guard_.m_);
        --guard_.running_;
    }
    guard_.idle_.notify_all();
}

void ForkGuard::before_fork() {
    m_.lock();
    std::unique_lock<std::mutex> lock(m_.native(), std::adopt_lock);
    const auto until = std::chrono::steady_clock::now() + wait_;
    while (running_ > 0 && idle_.wait_until(lock, until) != std::cv_status::timeout) {
    }
    lock.release(); // kept across the fork: no counted call begins meanwhile
}

void ForkGuard::after_fork(bool in_child) {
    if (in_child) {
        if (running_ > 0)
            left_at_fork_.store(true);
        running_ = 0; // those calls run on the parent's threads
        new (&idle_) std::condition_variable;
    }
    m_.unlock();
}

} // namespace pahost::detail
