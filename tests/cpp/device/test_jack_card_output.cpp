// The engine's card output on the JACK device: what a second JACK client records is exactly
// what the engine mixes offline for the same show.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "buffers/buffer.h"
#include "engine/engine.h"
#include "tests/cpp/device/jack_server.h"

namespace {

using jack_test::JackServer;

constexpr int64_t kShowFrames = 12000;

// Random samples whose first frame is loud, so the recording shows where the voice began.
std::shared_ptr<cv::Buffer> show_buffer() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-0.4f, 0.4f);
    std::vector<float> samples(size_t(kShowFrames) * 2);
    for (float& s : samples)
        s = dist(rng);
    samples[0] = 0.5f;
    samples[1] = -0.5f;
    auto buf = std::make_shared<cv::Buffer>(0);
    buf->append(samples.data(), uint64_t(kShowFrames));
    buf->mark_complete();
    return buf;
}

// One voice with a gain ramp and a fade-out, played to its end.
int32_t start_show(cv::Engine& e, int32_t out, const std::shared_ptr<cv::Buffer>& buf) {
    const int32_t v = e.new_voice(out, 0);
    e.set_buffer(v, buf, false);
    e.set_gain(v, 0.5f, 6000);
    e.play(v, 1, -1, 0, -1);
    return v;
}

bool ended(cv::Engine& e, int32_t v) {
    for (const cv::PolledEvent& p : e.poll_events())
        if (p.event.voice == v && p.event.kind == cv::EV_ENDED)
            return true;
    return false;
}

TEST_F(JackServer, RecordingOfACardOutputEqualsTheOfflineRender) {
    auto buf = show_buffer();
    std::vector<float> expected(size_t(kShowFrames + 2000) * 2);
    {
        cv::Engine offline;
        const int32_t out = offline.open_offline_output(48000.0, 2);
        start_show(offline, out, buf);
        offline.render_into(out, expected.data(), uint32_t(kShowFrames + 2000));
    }

    cv::Engine e;
    const auto opened =
        e.open_output(system_device(), false, 0.01, 0, 48000.0, "asio", 2, "", nullptr);
    EXPECT_EQ(opened.device, "system");
    EXPECT_EQ(opened.host_frames, jack_test::kPeriod); // the server's period, whatever was asked
    ASSERT_TRUE(e.output_alive(opened.index));

    // Without real-time priority the dummy server may skip a cycle on a loaded machine, and the
    // recorder then hears a block twice: one of a few attempts must be whole.
    int whole = 0;
    for (int attempt = 0; attempt < 4 && whole == 0; ++attempt) {
        jack_test::Recorder rec(2, size_t(kShowFrames) * 3);
        ASSERT_TRUE(rec.ok());
        ASSERT_TRUE(rec.connect_from("cvengine[^:]*"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // connected for sure
        const int32_t v = start_show(e, opened.index, buf);
        ASSERT_TRUE(pahost_test::eventually([&] { return ended(e, v); }, 10000));
        ASSERT_TRUE(pahost_test::eventually([&] { return rec.frames() == size_t(kShowFrames) * 3; },
                                            10000));
        e.free_voice(v);
        size_t first = 0;
        while (first < rec.frames() && rec.channel(0)[first] == 0.0f)
            ++first;
        ASSERT_LT(first + size_t(kShowFrames) + 2000, rec.frames());
        bool same = true;
        for (size_t f = 0; f < size_t(kShowFrames) + 2000 && same; ++f)
            same = rec.channel(0)[first + f] == expected[2 * f] &&
                   rec.channel(1)[first + f] == expected[2 * f + 1];
        whole += same;
    }
    EXPECT_EQ(whole, 1) << "no recording matched the offline render";
    e.close_output(opened.index, nullptr);
    EXPECT_FALSE(e.rounds_stuck());
}

} // namespace
