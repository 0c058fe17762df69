// The master stage that takes the meters' sums in its own pass gives what the stage and then the
// meters' own pass give, to the bit: samples, clip mask, peak, RMS and hold, over rounds of
// every length, with clips, NaNs, trim ramps and every channel count.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "core/master_stage.h"
#include "sample_bits.h"

using namespace cv;

namespace {

uint32_t bits(float x) { return cvtest::sample_bits(x); }

TEST(MasterStageMeters, OnePassGivesTheTwoPassesResultsToTheBit) {
    std::mt19937_64 rng(36);
    auto pick = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    for (const int32_t channels : {2, 4, 6, 8, 12, 16, 24, 32, 64}) {
        SCOPED_TRACE("channels " + std::to_string(channels));
        // Two outputs' state, kept alike round after round: the held peaks carry over.
        auto one = std::make_unique<OutputMeter>(), two = std::make_unique<OutputMeter>();
        OutputTrim trim_one, trim_two;
        for (int round = 0; round < 300; ++round) {
            const uint32_t frames = uint32_t(pick(0, 4) == 0 ? pick(0, 20) : pick(1, 700));
            const float loud = pick(0, 3) == 0 ? 3.0f : 1.0f; // some rounds clip
            std::vector<float> block(size_t(frames) * size_t(channels));
            for (float& x : block)
                x = std::uniform_real_distribution<float>(-loud, loud)(rng);
            if (!block.empty() && pick(0, 9) == 0)
                block[size_t(pick(0, int64_t(block.size()) - 1))] =
                    std::numeric_limits<float>::quiet_NaN();
            if (pick(0, 5) == 0) { // a new trim, often with a ramp
                const float gain = std::uniform_real_distribution<float>(0.0f, 2.0f)(rng);
                const int64_t ramp = pick(0, 1) ? 0 : pick(1, 900);
                request_trim(trim_one, gain, ramp);
                request_trim(trim_two, gain, ramp);
            }
            take_trim_request(trim_one);
            take_trim_request(trim_two);
            const float master = std::uniform_real_distribution<float>(0.2f, 1.5f)(rng);
            std::vector<float> copy = block;
            const uint64_t mask_one = master_stage_metered(trim_one, master, block.data(), frames,
                                                           channels, *one, 48000.0, round + 1);
            const uint64_t mask_two = master_stage(trim_two, master, copy.data(), frames, channels);
            if (frames)
                measure_levels(*two, copy.data(), frames, channels, 48000.0, round + 1);
            ASSERT_EQ(mask_one, mask_two) << "round " << round;
            ASSERT_EQ(cvtest::sample_bits(block.data(), block.size()),
                      cvtest::sample_bits(copy.data(), copy.size()))
                << "round " << round;
            for (int32_t c = 0; c < channels; ++c) {
                ASSERT_EQ(bits(one->peak[c].load()), bits(two->peak[c].load()))
                    << "round " << round << ", channel " << c;
                ASSERT_EQ(bits(one->rms[c].load()), bits(two->rms[c].load()))
                    << "round " << round << ", channel " << c;
                ASSERT_EQ(bits(one->hold[c].load()), bits(two->hold[c].load()))
                    << "round " << round << ", channel " << c;
            }
            ASSERT_EQ(one->seq.load(), two->seq.load());
        }
    }
}

} // namespace
