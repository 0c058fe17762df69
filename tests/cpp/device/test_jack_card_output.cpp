// The engine's card output on the JACK device: what a second JACK client records is exactly
// what the engine mixes offline for the same show, and two outputs on one server count the
// server's frames, so plays named for one frame start on the same sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "tests/cpp/device/jack_server.h"
#include "tests/cpp/device/show.h"

namespace {

using jack_test::JackServer;

using jack_test::ended;
using jack_test::kShowFrames;
using jack_test::show_buffer;
using jack_test::start_show;

TEST_F(JackServer, RecordingOfACardOutputEqualsTheOfflineRender) {
    auto buf = show_buffer();
    const std::vector<float> expected = jack_test::offline_render(buf);

    cv::Engine e;
    const auto opened =
        e.cards().open_output(system_device(), false, 0.01, 0, 48000.0, "asio", 2, "", nullptr);
    EXPECT_EQ(opened.device, "system");
    EXPECT_EQ(opened.host_frames, jack_test::kPeriod); // the server's period, whatever was asked
    ASSERT_TRUE(e.output_alive(opened.index));

    // Without real-time priority the dummy server may skip a cycle on a loaded machine, and the
    // recorder then hears a block twice: one of a few attempts must be whole.
    int whole = 0;
    for (int attempt = 0; attempt < 4 && whole == 0; ++attempt) {
        jack_test::Recorder rec(2, size_t(kShowFrames) * 3);
        ASSERT_TRUE(rec.ok()) << rec.failure();
        ASSERT_TRUE(rec.connect_from("cvengine[^:]*"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // connected for sure
        const int32_t v = start_show(e, opened.index, buf);
        ASSERT_TRUE(pahost_test::eventually([&] { return ended(e, v); }, 10000));
        ASSERT_TRUE(pahost_test::eventually([&] { return rec.frames() == size_t(kShowFrames) * 3; },
                                            10000));
        e.core().free_voice(v);
        const bool same =
            jack_test::heard_as_rendered(rec.channel(0), rec.channel(1), rec.frames(), expected);
        whole += same;
    }
    EXPECT_EQ(whole, 1) << "no recording matched the offline render";
    e.close_output(opened.index, nullptr);
    EXPECT_FALSE(e.cards().rounds_stuck());
}

TEST_F(JackServer, PlaysNamedForOneFrameOnTwoOutputsStartOnTheSameSampleOfTheServer) {
    cv::Engine e;
    cv::Core& core = e.core();
    int32_t outs[2];
    for (int32_t& out : outs)
        out = e.cards()
                  .open_output(system_device(), false, 0.01, 0, 48000.0, "asio", 2, "", nullptr)
                  .index;
    ASSERT_TRUE(pahost_test::eventually([&] {
        return core.output_ticks(outs[0]) > 2 && core.output_ticks(outs[1]) > 2;
    })) << "the outputs do not run";
    // The recorder's in_1 hears the first output's left channel, in_2 the second's.
    jack_test::Recorder rec(2, 48000);
    ASSERT_TRUE(rec.ok()) << rec.failure();
    const std::vector<std::string> lefts = rec.ports("cvengine[^:]*:out_1$");
    ASSERT_EQ(lefts.size(), 2u) << "the engine's two clients are not on the server";
    ASSERT_TRUE(rec.connect_ports(lefts));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // connected for sure

    // One clock: the frame of each output's next cycle, read one after the other.
    const int64_t f0 = core.output_frame(outs[0]), f1 = core.output_frame(outs[1]);
    EXPECT_LE(std::abs(f0 - f1), 4 * jack_test::kPeriod) << "frames " << f0 << " and " << f1;
    // A quarter of a second ahead, in the middle of a cycle.
    const int64_t at = std::max(f0, f1) + 12000 + jack_test::kPeriod / 3;
    std::vector<float> steady(48000 * 2, 0.25f);
    auto buf = std::make_shared<cv::Buffer>(0);
    buf->append(steady.data(), 48000);
    buf->mark_complete();
    for (const int32_t out : outs) {
        const int32_t v = core.new_voice(out, 0);
        core.set_buffer(v, buf, false);
        ASSERT_TRUE(core.play(v, 1, -1, 0, -1, at));
    }
    ASSERT_TRUE(pahost_test::eventually(
        [&] { return rec.first_sound_frame(0) >= 0 && rec.first_sound_frame(1) >= 0; }, 10000))
        << "the recorder heard " << (rec.first_sound_frame(0) < 0 ? "no" : "one") << " output";
    for (const int32_t out : outs) {
        const auto records = core.latency_records(out);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].frame, at) << "output " << out << " took the play elsewhere";
    }
    // Both first sounds on the very frame named, as the server counts its frames.
    EXPECT_EQ(rec.first_sound_frame(0), at);
    EXPECT_EQ(rec.first_sound_frame(1), at);
    std::printf("[ frames   ] named %lld, first sound at server frames %lld and %lld\n",
                (long long)at, (long long)rec.first_sound_frame(0),
                (long long)rec.first_sound_frame(1));
    for (const int32_t out : outs)
        e.close_output(out, nullptr);
    EXPECT_FALSE(e.cards().rounds_stuck());
}

} // namespace
