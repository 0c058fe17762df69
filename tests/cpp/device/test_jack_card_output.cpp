// The engine's card output on the JACK device: what a second JACK client records is exactly
// what the engine mixes offline for the same show.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

} // namespace
