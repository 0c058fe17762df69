// Card outputs on one device count the device's frames: plays named for one frame start on the
// same frame of the device however the outputs' buffers fall, and frames the device skipped
// are skipped by the outputs too. On a virtual device, whose capture says the device frame of
// what the card was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "buffers/buffer.h"
#include "engine/engine.h"
#include "pahost/frame_clock.h"
#include "tests/cpp/pahost_support.h"

namespace {

using namespace pahost_test;

class DeviceFrameClock : public HostLayer {
  protected:
    void SetUp() override {
        id_ = add(virt::Role::wasapi, "Speakers");
        ASSERT_GT(id_, 0);
        engine_ = std::make_unique<cv::Engine>();
        device_ = index_of("Speakers", paWASAPI);
        ASSERT_GE(device_, 0);
    }
    void TearDown() override {
        engine_.reset();
        HostLayer::TearDown();
    }

    int32_t open(uint32_t frames_per_buffer) {
        return engine_->cards()
            .open_output(device_, false, 0.01, frames_per_buffer, 48000.0, "wasapi", 2, "", nullptr)
            .index;
    }

    // A voice on `out` that plays a steady 0.25 for a second.
    int32_t steady_voice(int32_t out) {
        std::vector<float> samples(48000 * 2, 0.25f);
        auto buf = std::make_shared<cv::Buffer>(0);
        buf->append(samples.data(), 48000);
        buf->mark_complete();
        const int32_t v = core().new_voice(out, 0);
        core().set_buffer(v, buf, false);
        return v;
    }

    bool play_at(int32_t voice, int64_t frame) { return core().play(voice, 1, -1, 0, -1, frame); }

    // Waits until the output has sent frame `frame`.
    bool passes(int32_t out, int64_t frame) {
        return eventually([&] { return core().output_frame(out) > frame; }, 10000);
    }

    // The device frame of the first sound the device's latest stream was given, -1 for none.
    int64_t first_sound_frame() {
        int channels = 0;
        int64_t first = -1;
        const std::vector<float> got = virt::captured(id_, INT64_MAX, &channels, &first);
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i] != 0.0f)
                return first + int64_t(i) / channels;
        return -1;
    }

    cv::Core& core() { return engine_->core(); }

    int id_ = -1;
    PaDeviceIndex device_ = -1;
    std::unique_ptr<cv::Engine> engine_;
};

TEST_F(DeviceFrameClock, PlaysNamedForOneFrameStartOnThatFrameOfTheDeviceOnTwoOutputs) {
    // Buffers of 480 and 256 frames: the two outputs' rounds begin at different device frames.
    const int32_t a = open(480);
    const int32_t b = open(256); // the device's latest stream: its capture is this one's
    ASSERT_TRUE(eventually([&] {
        return core().output_ticks(a) > 2 && core().output_ticks(b) > 2;
    })) << "the outputs do not run";
    // One clock: both read the device's frame now, give or take a buffer each.
    const int64_t fa = core().output_frame(a), fb = core().output_frame(b);
    EXPECT_LT(std::abs(fa - fb), 4800) << "output frames " << fa << " and " << fb;

    const int32_t va = steady_voice(a), vb = steady_voice(b);
    const int64_t at = std::max(fa, fb) + 9600; // 0.2 s ahead, inside a round of each
    ASSERT_TRUE(play_at(va, at));
    ASSERT_TRUE(play_at(vb, at));
    ASSERT_TRUE(passes(a, at + 2000) && passes(b, at + 2000)) << "the outputs stopped";

    for (const int32_t out : {a, b}) {
        const auto records = core().latency_records(out);
        ASSERT_EQ(records.size(), 1u) << "output " << out;
        EXPECT_EQ(records[0].at_frame, at);
        EXPECT_EQ(records[0].frame, at) << "output " << out << " started elsewhere";
    }
    virt::Stats st;
    ASSERT_TRUE(virt::stats(id_, &st));
    if (st.underflows == 0) { // a gap in the capture after the sound would move its frames
        EXPECT_EQ(first_sound_frame(), at) << "the card heard output " << b << " elsewhere";
    }
}

TEST_F(DeviceFrameClock, AFrameTheDeviceSkippedTakesEffectAtTheFirstFrameAfterTheGap) {
    const int32_t out = open(256);
    ASSERT_TRUE(eventually([&] { return core().output_ticks(out) > 2; })) << "no rounds";
    const int32_t v = steady_voice(out);
    const int64_t at = core().output_frame(out) + 2400; // 50 ms ahead
    ASSERT_TRUE(play_at(v, at));
    // Once a round has taken the play to wait for its frame, the driver is held for 0.3 s:
    // the device's clock runs on without the stream, which takes it up after the gap.
    const int64_t ticks = core().output_ticks(out);
    ASSERT_TRUE(eventually([&] { return core().output_ticks(out) > ticks; }));
    ASSERT_TRUE(virt::stall_driver(id_, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t held_at = core().output_frame(out);
    ASSERT_TRUE(virt::stall_driver(id_, false));
    ASSERT_TRUE(passes(out, held_at + 14400)) << "the output does not run after the gap";

    const auto records = core().latency_records(out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at_frame, at);
    ASSERT_LT(held_at, at) << "the play's frame came before the driver was held";
    // The first round after the gap begins past the frame named, the play with it.
    EXPECT_GT(records[0].frame, held_at + 9600) << "the output's clock did not skip the gap";
    EXPECT_EQ(first_sound_frame(), records[0].frame);
}

// A JACK server's 32-bit frame time as the 64-bit clock every stream of the process shares.
TEST(FrameClock, A32BitFrameCountUnwrapsToTheCountNearestTheLastOne) {
    constexpr int64_t WRAP = int64_t(1) << 32;
    struct Case {
        int64_t last;
        uint32_t frame;
        int64_t want;
    } cases[] = {
        {-1, 5, 5},                                         // the first count
        {-1, 0xFFFFFF00u, 0xFFFFFF00},                      // the first, late in a wrap
        {1000, 1256, 1256},                                 // the next cycle
        {WRAP - 256, 0, WRAP},                              // across the wrap
        {3 * WRAP + 40, 0xFFFFFFF0u, 3 * WRAP - 16},        // a client a cycle behind the wrap
        {WRAP + 512, 256, WRAP + 256},                      // a client a cycle behind
        {1'000'000'000, 0, 0},                              // a restarted server, from 0
        {5, 0xFFFFFFF0u, 0xFFFFFFF0},                       // never negative
        {2 * WRAP + 0x7FFFFFFF, 0xFFFFFFFEu, 3 * WRAP - 2}, // nearly half a wrap on
    };
    for (const Case& c : cases)
        EXPECT_EQ(pahost::detail::unwrap_frame(c.last, c.frame), c.want)
            << "last " << c.last << ", frame " << c.frame;
}

} // namespace
