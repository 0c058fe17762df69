// What only a card output's round does: the stream callback, intervals, lateness, underflows.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "buffers/buffer.h"
#include "buffers/reclaim.h"
#include "core/core.h"
#include "core/round.h"
#include "devices/card_output.h"
#include "devices/card_stream.h"

using namespace cv;

namespace {

// A card output without a stream: its rounds are driven here as a sound card's callback would.
struct CardRound : testing::Test {
    // `engine` comes first because `out` is given its address, and `card` is built on `out`.
    Core engine;
    Output* out = allocate_output(&engine, OutputKind::card, 48000.0, "test card");
    cv::CardOutput card{out, false};
    // Starts at 0.5 so that both silence and played samples show up as a change.
    std::vector<float> block = std::vector<float>(256 * 2, 0.5f);
    int callback(const RoundTime* time, unsigned long flags) {
        return card_callback(card, block.data(), 256, time, flags);
    }
    // Runs before the members are destroyed, so the slot is released and the queue collected while
    // `engine` and `card` still exist.
    ~CardRound() override {
        release_slot(out);
        collect_queue();
    }
};

} // namespace

TEST_F(CardRound, GivenUpOutputGivesExactZerosAndCountsNothing) {
    {
        // The state changes under the card's mutex, and the inner scope releases it before the
        // callback runs.
        MutexLock lock(card.m);
        card.move_to(CardState::GivenUp);
    }
    // The underflow flag is passed on purpose: the zero underflow count below then shows that it
    // was ignored.
    EXPECT_EQ(callback(nullptr, OUTPUT_UNDERFLOW_FLAG), 0);
    for (float x : block)
        EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(out->rounds.load(), 0);
    EXPECT_EQ(out->stats.callbacks.load(), 0);
    EXPECT_EQ(out->stats.underflows.load(), 0);
    EXPECT_EQ(card.in_callback.load(), 0);
}

TEST_F(CardRound, RoundsMeasureIntervalsLatenessAndUnderflows) {
    callback(nullptr, 0);
    // One block period, truncated to whole nanoseconds, from the first non-empty round.
    EXPECT_EQ(out->stats.late_threshold.load(), int64_t(256 * 1e9 / 48000.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    callback(nullptr, OUTPUT_UNDERFLOW_FLAG);
    const OutputStats& st = out->stats;
    // Two callbacks give one interval, so one late callback, one binned interval and one late
    // record are expected.
    EXPECT_EQ(st.callbacks.load(), 2);
    EXPECT_EQ(st.underflows.load(), 1);
    EXPECT_GE(st.max_interval.load(), 12000000);
    EXPECT_EQ(st.late_callbacks.load(), 1); // 12 ms is well over one 5.3 ms period
    int64_t binned = 0;
    // Sums the bins from 12 up instead of reading a single one, because a sleep may last longer
    // than asked.
    for (int b = 0; b < HIST_BINS; ++b)
        binned += st.interval_hist[b].load() * (b >= 12 ? 1 : 0);
    EXPECT_EQ(binned, 1);
    LateRecord r;
    ASSERT_TRUE(out->stats.late.take(r));
    EXPECT_GE(r.interval_ns, 12000000);
    // The first take removed the only record, so a second one finds nothing.
    EXPECT_FALSE(out->stats.late.take(r));
}

TEST_F(CardRound, DacTimeGivesTheOutputDelayOfPlays) {
    auto buf = std::make_shared<Buffer>(0);
    std::vector<float> samples(2000, 0.25f);
    // 2000 interleaved floats are 1000 stereo frames, more than the 256 of one round.
    buf->append(samples.data(), 1000);
    buf->mark_complete();
    const int32_t v = engine.new_voice(out->index, 0);
    engine.set_buffer(v, buf, false);
    engine.play(v, 0, -1, 0, -1);
    // The second time is 25 ms after the first, and that difference is the output delay expected
    // in the record.
    const RoundTime time{10.0, 10.025};
    callback(&time, 0);
    LatencyRecord rec;
    ASSERT_TRUE(out->stats.latency.take(rec));
    EXPECT_NEAR(rec.output_delay, 0.025, 1e-12);
    // Exactly 0.25, not 0.75: the round replaces the 0.5 the block held instead of adding to it.
    EXPECT_EQ(block[0], 0.25f);
}
