#include "devices/driver_thread.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "crash/stage_marker.h"
#include "devices/deadline.h"

namespace cv {

namespace {

constexpr const char* kLabel = "ASIO driver thread";

bool running_too_long(const DriverThread::State& s) CV_REQUIRES(s.m) {
    return s.busy_since_ns != 0 && now_ns() - s.busy_since_ns > seconds_to_ns(s.time_limit);
}

} // namespace

std::string limit_text(double limit_seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f s", limit_seconds);
    return text;
}

std::string stuck_text(double limit_seconds) {
    return "audio driver stuck (not responding for over " + limit_text(limit_seconds) + ")";
}

DriverThread::DriverThread(double time_limit) : state_(std::make_shared<State>(time_limit)) {
    thread_ = std::thread(body, state_);
}

DriverThread::~DriverThread() { stop(); }

void DriverThread::complete(Task& task) {
    if (task.completed.exchange(true))
        return;
    if (task.completion) {
        // A completion that throws has nothing to report to: its owner's claim is gone already.
        try {
            task.completion();
        } catch (...) {
        }
        task.completion = nullptr;
    }
}

void DriverThread::body(std::shared_ptr<State> state) {
    State& s = *state;
    UniqueLock lock(s.m);
    for (;;) {
        // The wait runs this with the lock held, out of the analysis' sight.
        s.work_cv.wait(lock.native(), [&]() CV_NO_THREAD_SAFETY_ANALYSIS {
            return s.stop_requested || !s.queue.empty();
        });
        if (s.stop_requested) {
            std::deque<std::shared_ptr<Task>> dropped;
            dropped.swap(s.queue);
            const std::string why = s.stop_reason;
            for (auto& t : dropped) {
                t->done = true;
                t->error = why;
            }
            lock.unlock();
            for (auto& t : dropped) {
                if (t->not_run)
                    t->not_run(why);
                complete(*t);
            }
            s.done_cv.notify_all();
            return;
        }
        std::shared_ptr<Task> task = std::move(s.queue.front());
        s.queue.pop_front();
        if (task->abandoned) {
            // Its caller gave up while it waited in the queue: it must not run late.
            task->done = true;
            lock.unlock();
            if (task->not_run)
                task->not_run("given up before it began");
            complete(*task);
            task.reset();
            lock.lock();
            // Nothing hung here: the caller gave up before the call even began (a zero limit,
            // a queue behind a call that has since returned), so the thread is usable again.
            s.stuck = false;
            s.done_cv.notify_all();
            continue;
        }
        s.busy_since_ns = now_ns();
        lock.unlock();

        std::string error;
        {
            StageScope marker(kLabel, -1, "driver call", -1);
            try {
                task->work();
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unknown error in the driver";
            }
        }

        lock.lock();
        task->done = true;
        task->error = std::move(error);
        const bool abandoned = task->abandoned;
        const bool left_behind = s.left_behind;
        s.busy_since_ns = 0;
        lock.unlock();
        s.done_cv.notify_all();

        if (abandoned && !left_behind && task->after_timeout) {
            StageScope marker(kLabel, -1, "cleanup after the timeout", -1);
            task->after_timeout();
        }
        {
            StageScope marker(kLabel, -1, "completion of a driver call", -1);
            complete(*task);
        }
        task.reset();

        lock.lock();
        s.stuck = false;
        if (s.left_behind) {
            // The owner is gone; what is still queued never runs, but still completes.
            std::deque<std::shared_ptr<Task>> dropped;
            dropped.swap(s.queue);
            lock.unlock();
            for (auto& t : dropped)
                complete(*t);
            return;
        }
    }
}

namespace {

// State lock held. Refuses work while a call is given up on or once the thread was told to
// stop (nothing would ever take it), else queues the task. The refusal's text, empty when
// queued; the caller completes a refused task once it has let the lock go, since a completion
// may take locks of its own.
std::string enqueue(DriverThread::State& s, const std::shared_ptr<DriverThread::Task>& task)
    CV_REQUIRES(s.m) {
    if (s.stop_requested)
        return s.stop_reason;
    if (s.stuck)
        return stuck_text(s.stuck_limit);
    try {
        s.queue.push_back(task);
    } catch (...) {
        return "out of memory for a driver call";
    }
    s.work_cv.notify_all();
    return {};
}

[[noreturn]] void refuse(DriverThread::Task& task, const std::string& refusal) {
    DriverThread::complete(task);
    throw std::runtime_error(refusal);
}

// A task that completes even when it cannot be made: the completion is the caller's only way
// to hand back what it claimed.
std::shared_ptr<DriverThread::Task> make_task(std::function<void()> completion) {
    std::shared_ptr<DriverThread::Task> task;
    try {
        task = std::make_shared<DriverThread::Task>();
    } catch (...) {
        if (completion)
            completion();
        throw;
    }
    task->completion = std::move(completion);
    return task;
}

} // namespace

bool DriverThread::call(std::function<void()> work, std::function<void()> after_timeout,
                        double limit, std::function<void()> completion) {
    auto task = make_task(std::move(completion));
    task->work = std::move(work);
    task->after_timeout = std::move(after_timeout);
    State& s = *state_;
    UniqueLock lock(s.m);
    if (const std::string refusal = enqueue(s, task); !refusal.empty()) {
        lock.unlock();
        refuse(*task, refusal);
    }
    const int64_t deadline = deadline_after(limit);
    while (!task->done) {
        if (now_ns() >= deadline) {
            task->abandoned = true;
            s.stuck = true;
            s.stuck_limit = limit;
            return false;
        }
        s.done_cv.wait_for(lock.native(), std::chrono::nanoseconds(deadline - now_ns()));
    }
    if (!task->error.empty())
        throw std::runtime_error(task->error);
    return true;
}

void DriverThread::post(std::function<void()> work, std::function<void(const std::string&)> not_run,
                        std::function<void()> completion) {
    auto task = make_task(std::move(completion));
    task->work = std::move(work);
    task->not_run = std::move(not_run);
    std::string refusal;
    {
        MutexLock lock(state_->m);
        refusal = enqueue(*state_, task);
    }
    if (!refusal.empty())
        refuse(*task, refusal);
}

bool DriverThread::is_stuck() const {
    MutexLock lock(state_->m);
    return state_->stuck || running_too_long(*state_);
}

bool DriverThread::overdue() const {
    MutexLock lock(state_->m);
    return running_too_long(*state_);
}

bool DriverThread::stuck_flag() const {
    MutexLock lock(state_->m);
    return state_->stuck;
}

bool DriverThread::idle() const {
    MutexLock lock(state_->m);
    return !state_->stuck && state_->busy_since_ns == 0 && state_->queue.empty();
}

void DriverThread::set_time_limit(double seconds) {
    MutexLock lock(state_->m);
    state_->time_limit = seconds;
}

bool DriverThread::stop(const std::string& reason) {
    if (ended_)
        return left_behind_;
    State& s = *state_;
    bool left = false;
    std::deque<std::shared_ptr<Task>> dropped;
    {
        UniqueLock lock(s.m);
        s.stop_requested = true;
        // An empty refusal would read as "queued" to the callers it turns away.
        s.stop_reason = reason.empty() ? CLOSING_TEXT : reason;
        s.work_cv.notify_all();
        if (s.stuck) {
            left = true;
        } else {
            // The wait runs this with the lock held, out of the analysis' sight.
            wait_until_deadline(s.done_cv, lock.native(), deadline_after(s.time_limit),
                                [&]() CV_NO_THREAD_SAFETY_ANALYSIS {
                                    return s.busy_since_ns == 0 && s.queue.empty();
                                });
            left = !(s.busy_since_ns == 0 && s.queue.empty());
        }
        s.left_behind = left;
        if (left)
            dropped.swap(s.queue);
        for (auto& t : dropped) {
            t->done = true;
            t->error = reason;
        }
    }
    s.work_cv.notify_all();
    s.done_cv.notify_all();
    // What waited behind the hung call will never run: it is cancelled now, not when (or if)
    // the driver answers.
    for (auto& t : dropped) {
        if (t->not_run)
            t->not_run(reason);
        complete(*t);
    }
    if (left)
        thread_.detach();
    else
        thread_.join();
    ended_ = true;
    left_behind_ = left;
    return left;
}

} // namespace cv
