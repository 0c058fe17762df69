// A short show for the recording tests: one voice of random samples with a loud first frame (so
// a recording shows where it began), a gain ramp, played to its end.
#pragma once
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "buffers/buffer.h"
#include "engine/engine.h"

namespace jack_test {

inline constexpr int64_t kShowFrames = 12000;

// Random samples whose first frame is loud, so the recording shows where the voice began.
inline std::shared_ptr<cv::Buffer> show_buffer() {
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
inline int32_t start_show(cv::Engine& e, int32_t out, const std::shared_ptr<cv::Buffer>& buf) {
    const int32_t v = e.core().new_voice(out, 0);
    e.core().set_buffer(v, buf, false);
    e.core().set_gain(v, 0.5f, 6000);
    e.core().play(v, 1, -1, 0, -1);
    return v;
}

inline bool ended(cv::Engine& e, int32_t v) {
    for (const cv::PolledEvent& p : e.core().poll_events())
        if (p.event.voice == v && p.event.kind == cv::EV_ENDED)
            return true;
    return false;
}

// The show rendered offline: kShowFrames + 2000 interleaved stereo frames.
inline std::vector<float> offline_render(const std::shared_ptr<cv::Buffer>& buf) {
    std::vector<float> expected(size_t(kShowFrames + 2000) * 2);
    cv::Engine offline;
    const int32_t out = offline.core().open_offline_output(48000.0, 2);
    start_show(offline, out, buf);
    offline.core().render_into(out, expected.data(), uint32_t(kShowFrames + 2000));
    return expected;
}

// Whether a recording, from its first sound on, is the offline render sample for sample.
inline bool heard_as_rendered(const std::vector<float>& left, const std::vector<float>& right,
                              size_t frames, const std::vector<float>& expected) {
    size_t first = 0;
    while (first < frames && left[first] == 0.0f)
        ++first;
    const size_t n = expected.size() / 2;
    if (first + n > frames)
        return false;
    for (size_t f = 0; f < n; ++f)
        if (left[first + f] != expected[2 * f] || right[first + f] != expected[2 * f + 1])
            return false;
    return true;
}

} // namespace jack_test
