// A voice's level is its largest absolute sample, and a NaN sample counts for nothing: the other
// channel of its frame still counts. Both the eight-frame steps and the frame-by-frame tail of
// every kernel keep the rule.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/mix_kernel.h"

using namespace cv;

namespace {

struct Flavour {
    bool fade_in, fade_out, ramp, mono;
};

// One frame (NaN, `right`) at `at` among silent frames; the fades and the ramp, when on, weigh
// that frame at very nearly 1.
float level_of(int32_t frames, int32_t at, const Flavour& f, float right = 0.5f) {
    std::vector<float> src(size_t(2 * frames), 0.0f), dst(size_t(2 * frames), 0.0f);
    src[size_t(2 * at)] = std::numeric_limits<float>::quiet_NaN();
    src[size_t(2 * at + 1)] = right;
    RunParams p{};
    p.src = src.data();
    p.dst = dst.data();
    p.stride = 2;
    p.frames = frames;
    p.fade_in_left = frames;
    p.fade_in_total = 1 << 30;
    p.fade_out_left = 1 << 29;
    p.fade_out_total = 1 << 29;
    p.ramp_left = 1 << 29;
    p.ramp_total = 1 << 29;
    p.gain_from = p.gain_target = p.gain = 1.0f;
    mix_run(p, f.fade_in, f.fade_out, f.ramp, f.mono);
    return p.peak;
}

} // namespace

TEST(MixLevel, ANaNSampleCountsForNothingAndTheOtherChannelStillCounts) {
    const Flavour flavours[] = {{false, false, false, false},
                                {true, true, true, false},
                                {false, true, false, false},
                                {false, false, true, false}};
    for (const Flavour& f : flavours) {
        // In an eight-frame step and in the tail after the last whole step.
        for (const auto& [frames, at] : {std::pair{16, 3}, std::pair{11, 9}}) {
            const float level = level_of(frames, at, f);
            EXPECT_GT(level, 0.0f)
                << frames << " frames, NaN at " << at << ", fade in " << f.fade_in << ", fade out "
                << f.fade_out << ", ramp " << f.ramp;
            EXPECT_LE(level, 0.5f);
        }
    }
    // A mono voice's frame with a NaN is all NaN: nothing counts.
    EXPECT_EQ(level_of(16, 3, {false, false, false, true}), 0.0f);
    // A plain run is exact: the right sample's value.
    EXPECT_EQ(level_of(16, 3, {false, false, false, false}), 0.5f);
    EXPECT_EQ(level_of(11, 9, {false, false, false, false}), 0.5f);
}

TEST(MixLevel, GroupedRunsKeepTheRule) {
    constexpr int32_t frames = 11; // one step and a tail
    std::vector<float> src[MIX_GROUP];
    std::vector<float> dst(size_t(2 * frames), 0.0f);
    RunParams runs[MIX_GROUP];
    RunParams* ps[MIX_GROUP];
    for (int j = 0; j < MIX_GROUP; ++j) {
        src[j].assign(size_t(2 * frames), 0.0f);
        const int32_t at = j % 2 == 0 ? 2 : 9; // in the step or in the tail
        src[j][size_t(2 * at)] = std::numeric_limits<float>::quiet_NaN();
        src[j][size_t(2 * at + 1)] = 0.25f * float(j + 1);
        RunParams p{};
        p.src = src[j].data();
        p.dst = dst.data();
        p.stride = 2;
        p.frames = frames;
        p.gain_from = p.gain_target = p.gain = 1.0f;
        runs[j] = p;
        ps[j] = &runs[j];
    }
    mix_run_group(ps, false);
    for (int j = 0; j < MIX_GROUP; ++j)
        EXPECT_EQ(runs[j].peak, 0.25f * float(j + 1)) << "run " << j;
}
