// The gate between device-list refreshes and stream openings.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "devices/deadline.h"
#include "devices/pa_gate.h"

namespace {

using cv::deadline_after;
using cv::PaGate;
using namespace std::chrono_literals;

TEST(PaGate, OpeningsShareTheGateAndARefreshWaitsForAllToLeave) {
    PaGate g;
    // A deadline of 0 leaves no time to wait, so success means the gate was open at once.
    ASSERT_TRUE(g.enter_opening(deadline_after(0)));
    ASSERT_TRUE(g.enter_opening(deadline_after(0)));
    EXPECT_EQ(g.openings(), 2u);

    // begin_refresh() blocks, so it runs on its own thread while this one lets the openings go.
    auto refresh =
        std::async(std::launch::async, [&] { return g.begin_refresh(deadline_after(5)); });
    EXPECT_EQ(refresh.wait_for(50ms), std::future_status::timeout);
    // A refresh waiting holds new openings off, so it cannot be starved.
    EXPECT_FALSE(g.enter_opening(deadline_after(0.05)));
    // One of two openings has left; the refresh must still wait for the other.
    g.leave_opening();
    EXPECT_EQ(refresh.wait_for(50ms), std::future_status::timeout);
    g.leave_opening();
    EXPECT_TRUE(refresh.get());

    auto opening =
        std::async(std::launch::async, [&] { return g.enter_opening(deadline_after(5)); });
    EXPECT_EQ(opening.wait_for(50ms), std::future_status::timeout);
    // The refresh was begun on another thread and is ended on this one, so the gate must not tie a
    // holder to its thread.
    g.end_refresh();
    EXPECT_TRUE(opening.get());
    g.leave_opening();
    EXPECT_EQ(g.openings(), 0u);
    EXPECT_FALSE(g.refreshing());
}

TEST(PaGate, ARefreshGivesUpAtItsDeadlineAndLetsOpeningsIn) {
    PaGate g;
    ASSERT_TRUE(g.enter_opening(deadline_after(0)));
    std::atomic<bool> opened{false};
    std::thread late;
    auto refresh =
        std::async(std::launch::async, [&] { return g.begin_refresh(deadline_after(0.2)); });
    // Gives the refresh time to start waiting. The opening then arrives at about 50 ms, and the
    // refresh gives up at about 200 ms.
    std::this_thread::sleep_for(50ms);
    // An opening that arrives while the refresh waits gets in once the refresh gives up.
    late = std::thread([&] { opened = g.enter_opening(deadline_after(5)); });
    EXPECT_FALSE(refresh.get());
    late.join();
    EXPECT_TRUE(opened);
    EXPECT_FALSE(g.refreshing());
    // The first opening never left, and the late one makes two.
    EXPECT_EQ(g.openings(), 2u);
}

TEST(PaGate, ASecondRefreshWaitsForTheFirst) {
    PaGate g;
    ASSERT_TRUE(g.begin_refresh(deadline_after(0)));
    // On the same thread as the first refresh, this must time out rather than deadlock.
    EXPECT_FALSE(g.begin_refresh(deadline_after(0.05)));
    auto second =
        std::async(std::launch::async, [&] { return g.begin_refresh(deadline_after(5)); });
    std::this_thread::sleep_for(20ms);
    g.end_refresh();
    EXPECT_TRUE(second.get());
    // Ends the second refresh; the first was ended above.
    g.end_refresh();
}

// Compares the two handles only. The other tests use a gate of their own, so nothing they do
// reaches the shared one.
TEST(PaGate, EveryEngineOfTheProcessGetsTheSameGate) {
    auto a = PaGate::shared();
    auto b = PaGate::shared();
    EXPECT_EQ(a, b);
}

} // namespace
