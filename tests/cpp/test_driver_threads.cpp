// Driver threads: time-limited calls, stuck threads and their recovery, posted work, stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "devices/driver_thread.h"

namespace {

using cv::DriverThread;
using namespace std::chrono_literals;

// A driver call that hangs until the test lets it go.
class Latch {
  public:
    void wait() {
        std::unique_lock lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void wait_entered() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
};

template <class F> bool eventually(F f) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(DriverThread, StuckTextFormatsTheLimitWithOneDecimal) {
    EXPECT_EQ(cv::stuck_text(3.0), "audio driver stuck (not responding for over 3.0 s)");
    EXPECT_EQ(cv::stuck_text(0.5), "audio driver stuck (not responding for over 0.5 s)");
    EXPECT_EQ(cv::stuck_text(12.34), "audio driver stuck (not responding for over 12.3 s)");
}

TEST(DriverThread, CallRunsOnTheThreadAndReportsFailuresByText) {
    DriverThread t(1.0);
    std::thread::id ran_on;
    EXPECT_TRUE(t.call([&] { ran_on = std::this_thread::get_id(); }, nullptr, 1.0));
    EXPECT_NE(ran_on, std::this_thread::get_id());

    struct Case {
        std::function<void()> work;
        const char* text;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("Pa_OpenStream: Invalid device"); },
         "Pa_OpenStream: Invalid device"},
        {[] { throw 7; }, "unknown error in the driver"},
    };
    for (const Case& c : cases) {
        try {
            t.call(c.work, nullptr, 1.0);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    EXPECT_FALSE(t.is_stuck()); // a failure is not a hang
    EXPECT_FALSE(t.stop());
}

TEST(DriverThread, AHungCallTimesOutAndTheThreadRecoversWhenItReturns) {
    DriverThread t(0.2);
    Latch latch;
    std::atomic<std::thread::id> cleanup_on{};
    EXPECT_FALSE(
        t.call([&] { latch.wait(); }, [&] { cleanup_on = std::this_thread::get_id(); }, 0.2));
    EXPECT_TRUE(t.is_stuck());
    EXPECT_TRUE(t.stuck_flag());
    for (int round = 0; round < 2; ++round) {
        try {
            if (round == 0)
                t.call([] {}, nullptr, 0.2);
            else
                t.post([] {}, nullptr);
            ADD_FAILURE() << "a stuck thread took new work";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "audio driver stuck (not responding for over 0.2 s)");
        }
    }

    latch.open();
    ASSERT_TRUE(eventually([&] { return !t.is_stuck(); }));
    EXPECT_NE(cleanup_on.load(), std::thread::id{});
    EXPECT_NE(cleanup_on.load(), std::this_thread::get_id());
    EXPECT_TRUE(t.call([] {}, nullptr, 1.0));
    EXPECT_FALSE(t.stop());
}

TEST(DriverThread, ATaskGivenUpWhileQueuedNeverRuns) {
    DriverThread t(5.0);
    Latch latch;
    auto first =
        std::async(std::launch::async, [&] { return t.call([&] { latch.wait(); }, nullptr, 5.0); });
    latch.wait_entered();
    std::atomic<bool> second_ran{false}, second_cleaned{false};
    EXPECT_FALSE(t.call([&] { second_ran = true; }, [&] { second_cleaned = true; }, 0.05));
    latch.open();
    EXPECT_TRUE(first.get()); // the first call still finished in its own time
    ASSERT_TRUE(eventually([&] { return !t.is_stuck(); }));
    EXPECT_TRUE(t.call([] {}, nullptr, 1.0));
    EXPECT_FALSE(second_ran);
    EXPECT_FALSE(second_cleaned);
}

// With no time at all the call is given up before the thread even takes it: once the thread has
// dropped it, nothing is hung and the thread takes calls again.
TEST(DriverThread, ACallGivenUpBeforeItBeganLeavesTheThreadUsable) {
    DriverThread t(5.0);
    std::atomic<bool> ran{false};
    EXPECT_FALSE(t.call([&] { ran = true; }, nullptr, 0.0));
    ASSERT_TRUE(eventually([&] { return t.idle(); }));
    EXPECT_FALSE(t.is_stuck());
    EXPECT_TRUE(t.call([] {}, nullptr, 1.0));
    EXPECT_FALSE(ran);
}

TEST(DriverThread, PostedWorkRunningPastTheLimitCountsAsStuck) {
    DriverThread t(0.05);
    Latch latch;
    t.post([&] { latch.wait(); }, nullptr);
    latch.wait_entered();
    EXPECT_TRUE(eventually([&] { return t.is_stuck(); }));
    EXPECT_FALSE(t.stuck_flag()); // nobody gave up on it: it still takes work
    t.set_time_limit(60.0);
    EXPECT_FALSE(t.is_stuck());
    latch.open();
    EXPECT_TRUE(eventually([&] { return t.idle(); }));
}

TEST(DriverThread, StoppingDropsQueuedWorkWithItsNotRunAndTheStopsReason) {
    DriverThread t(5.0);
    Latch latch;
    t.post([&] { latch.wait(); }, nullptr);
    latch.wait_entered();
    std::atomic<bool> ran{false};
    std::string why;
    t.post([&] { ran = true; }, [&](const std::string& reason) { why = reason; });
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        latch.open();
    });
    // The running call returned in time: joined, not left behind.
    EXPECT_FALSE(t.stop("audio devices are reopening"));
    opener.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(why, "audio devices are reopening");
    EXPECT_FALSE(t.stop()); // the stored result
    try {
        t.post([] {}, nullptr);
        ADD_FAILURE() << "a post after stop was queued";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "audio devices are reopening");
    }
}

TEST(DriverThread, AStuckThreadIsLeftBehindAtOnce) {
    auto latch = std::make_shared<Latch>();
    auto cleaned = std::make_shared<std::atomic<bool>>(false);
    {
        // A long limit: stop must not wait for it when the thread is already stuck.
        DriverThread t(30.0);
        EXPECT_FALSE(t.call([latch] { latch->wait(); }, [cleaned] { *cleaned = true; }, 0.05));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(t.stop());
        EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    }
    // The thread outlives its owner and ends quietly once the driver returns, without clean-up.
    latch->open();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(*cleaned);
}

TEST(DriverThread, AThreadBusyPastItsLimitAtStopIsLeftBehind) {
    auto latch = std::make_shared<Latch>();
    DriverThread t(0.1);
    t.post([latch] { latch->wait(); }, nullptr);
    latch->wait_entered();
    EXPECT_TRUE(t.stop());
    latch->open();
}

// Whatever becomes of a task, its completion runs once: it is where a caller's claim on what the
// task uses is handed back, so a missed or doubled completion leaks or frees too early.
TEST(DriverThread, EveryTaskCompletesExactlyOnce) {
    auto latch = std::make_shared<Latch>();
    auto count = [](std::shared_ptr<std::atomic<int>> n) { return [n] { n->fetch_add(1); }; };
    std::vector<std::shared_ptr<std::atomic<int>>> counts;
    auto next = [&] {
        counts.push_back(std::make_shared<std::atomic<int>>(0));
        return counts.back();
    };
    auto ran = next(), late = next(), given_up_queued = next(), refused_stuck = next(),
         left_queued = next(), refused_stopped = next();
    {
        DriverThread t(0.1);
        EXPECT_TRUE(t.call([] {}, nullptr, 1.0, count(ran)));
        // A call given up on, then one given up while it waited behind it.
        EXPECT_FALSE(t.call([latch] { latch->wait(); }, nullptr, 0.05, count(late)));
        EXPECT_THROW(t.post([] {}, nullptr, count(refused_stuck)), std::runtime_error);
        EXPECT_EQ(late->load(), 0); // still running in the driver
        latch->open();
        ASSERT_TRUE(eventually([&] { return !t.is_stuck(); }));
        auto again = std::make_shared<Latch>();
        t.post([again] { again->wait(); }, nullptr);
        again->wait_entered();
        t.post([] {}, nullptr, count(left_queued));
        EXPECT_FALSE(t.call([] {}, nullptr, 0.01, count(given_up_queued)));
        // Stopped while stuck: left behind; what waits behind the hung call completes now.
        EXPECT_TRUE(t.stop());
        EXPECT_EQ(left_queued->load(), 1);
        try {
            t.post([] {}, nullptr, count(refused_stopped));
            ADD_FAILURE() << "a stopped thread took new work";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "the engine is closing");
        }
        again->open();
    }
    for (size_t k = 0; k < counts.size(); ++k)
        EXPECT_TRUE(eventually([&] { return counts[k]->load() == 1; })) << "task " << k;
    std::this_thread::sleep_for(50ms);
    for (size_t k = 0; k < counts.size(); ++k)
        EXPECT_EQ(counts[k]->load(), 1) << "task " << k;
}

TEST(DriverThread, ACallAfterStopIsRefusedAtOnce) {
    DriverThread t(30.0);
    EXPECT_FALSE(t.stop());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_THROW(t.call([] {}, nullptr, 30.0), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
}

} // namespace
