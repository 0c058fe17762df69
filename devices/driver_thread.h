// Driver threads: every driver call that can hang runs on one of these, and the caller waits
// for it only up to a time limit. A thread whose call outlives the limit is "stuck": it refuses
// new work until the call returns, then runs the call's clean-up and is usable again.
//
// Every task may carry a completion that runs exactly once, whatever becomes of the task: after
// its work (and clean-up) returned, however late; when it is dropped unrun; or at once when it is
// refused. Whoever hands a task a claim on something releases it there, never on a timeout path.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/thread_safety.h"

namespace cv {

// Why a stopped thread drops and refuses tasks, unless its owner says otherwise.
inline constexpr const char* CLOSING_TEXT = "the engine is closing";

// "3.0 s" for a limit of 3 seconds: how every message shows a time limit.
std::string limit_text(double limit_seconds);
// "audio driver stuck (not responding for over 3.0 s)" for a limit of 3 seconds.
std::string stuck_text(double limit_seconds);

class DriverThread {
  public:
    struct Task;
    // Any thread. Runs the task's completion unless it already ran; the state lock is not held.
    static void complete(Task& task);

    struct Task {
        std::function<void()> work;
        std::function<void()> after_timeout; // on the driver thread, once a late `work` returns
        // When the task is dropped without running, with the reason ("the engine is closing").
        std::function<void(const std::string& why)> not_run;
        std::function<void()> completion; // exactly once, see above
        // These three under the state lock of the thread the task was given to (which the
        // analysis cannot name from here).
        bool done = false;
        bool abandoned = false;
        std::string error;
        std::atomic<bool> completed{false};
        // A task dropped with its state (a thread left behind) still completes.
        ~Task() { complete(*this); }
    };

    // Shared with the thread body, which outlives this object when the thread is left behind.
    struct State {
        explicit State(double limit) : time_limit(limit) {}
        Mutex m;
        std::condition_variable work_cv;
        std::condition_variable done_cv;
        std::deque<std::shared_ptr<Task>> queue CV_GUARDED_BY(m);
        bool stop_requested CV_GUARDED_BY(m) = false;
        std::string stop_reason CV_GUARDED_BY(m); // what the tasks it drops and refuses hear
        bool stuck CV_GUARDED_BY(m) = false;
        bool left_behind CV_GUARDED_BY(m) = false;
        double stuck_limit CV_GUARDED_BY(m) = 0.0;
        double time_limit CV_GUARDED_BY(m);
        int64_t busy_since_ns CV_GUARDED_BY(m) = 0;
    };

    // Control threads. Starts the thread; throws std::system_error when it cannot.
    explicit DriverThread(double time_limit);
    // Control threads. stop(); may wait up to the time limit.
    ~DriverThread();
    DriverThread(const DriverThread&) = delete;
    DriverThread& operator=(const DriverThread&) = delete;

    // Control threads; blocks up to `limit` seconds (release the interpreter lock around it).
    // True when `work` finished in time. Throws std::runtime_error with `work`'s failure text,
    // the stuck text without queuing when an earlier call was given up on, or "the engine is
    // closing" at once once the thread was stopped.
    bool call(std::function<void()> work, std::function<void()> after_timeout, double limit,
              std::function<void()> completion = nullptr);
    // Control threads. Never blocks on the driver; refuses like call().
    void post(std::function<void()> work, std::function<void(const std::string&)> not_run,
              std::function<void()> completion = nullptr);
    // Any thread. Takes the state lock briefly. A call given up on, or one running longer
    // than the thread's time limit (posted work nobody waits for).
    bool is_stuck() const;
    // Any thread. Takes the state lock briefly.
    void set_time_limit(double seconds);
    // Control threads; waits at most the time limit, not at all for a stuck thread. Ends the
    // thread; true when it had to be left behind (detached, ending after its current call).
    // Tasks it drops and later calls it refuses are told `reason`.
    bool stop(const std::string& reason = CLOSING_TEXT);

    // Any thread. A running call older than the time limit (what is_stuck adds to `stuck`).
    bool overdue() const;
    // Any thread: the `stuck` flag alone.
    bool stuck_flag() const;
    // Any thread: no call running, nothing queued and not stuck.
    bool idle() const;

  private:
    static void body(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread thread_;
    bool ended_ = false;
    bool left_behind_ = false;
};

} // namespace cv
