// Card outputs seen from two threads at once: what the driver threads write while an output is
// opened, reopened and suspended (latency, host frames, stream, opening state) is read safely by
// another caller meanwhile. The thread sanitizer build is where this test earns its keep.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/unlock.h"
#include "engine/engine.h"
#include "tests/cpp/pahost_support.h"

namespace {

using namespace pahost_test;

// Stands in for the interpreter lock: callers hold it, and a call that releases it lets the
// other caller in while a driver works.
class CallerLock final : public cv::Unlock {
  public:
    explicit CallerLock(std::mutex& m) : m_(m) {}
    void release() override { m_.unlock(); }
    void reacquire() override { m_.lock(); }

  private:
    std::mutex& m_;
};

class CardOutputs : public HostLayer {};

int32_t listed(const cv::Engine& e, const std::string& name) {
    for (const auto& d : e.devices().devices("wasapi"))
        if (d.name == name)
            return d.index;
    return -1;
}

TEST_F(CardOutputs, FieldsWrittenByDriverThreadsReadSafelyWhileTheOutputMoves) {
    ASSERT_GT(add(virt::Role::wasapi, "Speakers"), 0);
    ASSERT_GT(add(virt::Role::wasapi, "Headphones"), 0);
    auto engine = std::make_unique<cv::Engine>();
    cv::Engine& e = *engine;
    std::mutex caller;
    CallerLock unlock(caller);
    std::unique_lock held(caller);

    const int32_t speakers = listed(e, "Speakers"), headphones = listed(e, "Headphones");
    const auto opened =
        e.cards().open_output(speakers, false, 0.01, 0, 48000.0, "wasapi", 2, "", &unlock);
    const int32_t out = opened.index;
    EXPECT_EQ(opened.device, "Speakers");

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::lock_guard lock(caller);
            const cv::StatsSnapshot s = e.core().output_stats(out);
            EXPECT_GE(s.output_latency, 0.0);
            (void)e.output_alive(out);
            (void)e.cards().opening(out);
            (void)e.cards().reopen_result(out);
            reads.fetch_add(1);
        }
    });
    for (int k = 0; k < 6; ++k) {
        const auto r = e.cards().reopen_output(out, k % 2 ? speakers : headphones, false, 0.01, 0,
                                               "", &unlock);
        EXPECT_EQ(r.index, out);
        EXPECT_TRUE(e.cards().suspend_output(out, &unlock));
        EXPECT_TRUE(
            e.cards().reopen_output_async(out, -1, false, 0.01, 0, "Speakers", false, false));
        held.unlock();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(caller);
            return !e.cards().opening(out);
        }));
        held.lock();
    }
    held.unlock();
    ASSERT_TRUE(eventually([&] { return reads.load() > 10; }));
    done.store(true);
    reader.join();
    held.lock();
    e.close_output(out, &unlock);
    EXPECT_FALSE(e.cards().rounds_stuck());
    held.unlock();
    engine.reset();
}

} // namespace
