// Steady runs mixed four to a pass against the same runs mixed one after another: the block
// and every run's level bit for bit, and the run queue that forms the groups.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "buffers/buffer.h"
#include "core/core.h"
#include "core/mix_kernel.h"
#include "core/run_queue.h"
#include "core/voice.h"
#include "sample_bits.h"
#include "tests/cpp/reference_mixer.h"

using namespace cv;

namespace {

std::vector<uint32_t> bits_of(const std::vector<float>& v) {
    return cvtest::sample_bits(v.data(), v.size());
}

struct Case {
    int32_t frames;
    int32_t channels;
    bool mono;
    bool odd_samples; // NaN, infinities and huge values among the sources
};

TEST(MixGroup, FourRunsInOnePassEqualFourPassesBitForBit) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const Case cases[] = {{256, 2, false, false}, {256, 2, true, false}, {1, 2, false, false},
                          {7, 2, false, true},    {8, 2, true, true},    {13, 4, false, false},
                          {40, 6, true, false},   {256, 4, false, true}, {255, 2, false, true}};
    for (const Case& c : cases) {
        std::vector<float> src[MIX_GROUP];
        for (auto& s : src) {
            s.resize(size_t(2 * c.frames));
            for (auto& x : s)
                x = d(rng);
            if (c.odd_samples) {
                s[0] = nan;
                s[size_t(rng() % s.size())] = inf;
                s[size_t(rng() % s.size())] = -inf;
                s[size_t(rng() % s.size())] = 3e38f;
                s[size_t(rng() % s.size())] = nan;
            }
        }
        const float gains[MIX_GROUP] = {0.5f, 0.0f, 1e30f, -0.75f};
        std::vector<float> start(size_t(c.frames * c.channels));
        for (auto& x : start)
            x = d(rng);
        std::vector<float> one_by_one = start, grouped = start;
        RunParams runs[MIX_GROUP], group[MIX_GROUP];
        RunParams* ps[MIX_GROUP];
        for (int j = 0; j < MIX_GROUP; ++j) {
            RunParams p{};
            p.src = src[j].data();
            p.stride = c.channels;
            p.frames = c.frames;
            p.gain = p.gain_from = p.gain_target = gains[j];
            p.peak = 0.0f;
            runs[j] = group[j] = p;
            runs[j].dst = one_by_one.data() + (c.channels > 2 ? 2 : 0);
            group[j].dst = grouped.data() + (c.channels > 2 ? 2 : 0);
            ps[j] = &group[j];
            mix_run(runs[j], false, false, false, c.mono);
        }
        mix_run_group(ps, c.mono);
        EXPECT_EQ(bits_of(one_by_one), bits_of(grouped))
            << c.frames << " frames, " << c.channels << " channels, mono " << c.mono;
        for (int j = 0; j < MIX_GROUP; ++j)
            EXPECT_EQ(cvtest::sample_bits(runs[j].peak), cvtest::sample_bits(group[j].peak))
                << "level of run " << j << ": " << runs[j].peak << " and " << group[j].peak;
    }
}

// The queue groups only steady runs over the same frames with the same formulas, keeps the
// order of everything else, and publishes each voice's level once its last run is in.
TEST(MixGroup, QueueGroupsOnlyMatchingRunsAndPublishesLevelsOnceMixed) {
    constexpr int32_t N = 64;
    std::vector<float> src(2 * N);
    for (int32_t k = 0; k < 2 * N; ++k)
        src[size_t(k)] = float(k % 7) * 0.1f - 0.3f; // sums that round: their order shows
    Voice voices[7];
    std::atomic<float> levels[7];
    for (int j = 0; j < 7; ++j) {
        levels[j].store(-1.0f);
        voices[j].pub_level = &levels[j];
        voices[j].mix_peak = 0.0f;
    }
    // Run j: voice j, gain j + 1.1; voice 4 fades in (mixed at once), voice 5 writes other
    // frames, voice 6 is mono.
    auto params = [&](int j, float* dst) {
        RunParams p{};
        p.src = src.data();
        p.dst = dst;
        p.stride = 2;
        p.frames = j == 5 ? N / 2 : N;
        p.gain = p.gain_from = p.gain_target = float(j) + 1.1f;
        if (j == 4)
            p.fade_in_left = p.fade_in_total = N;
        return p;
    };
    std::vector<float> queued(2 * N), plain(2 * N);
    RunQueue q;
    const int order[] = {0, 1, 2, 3, 6, 4, 5, 0, 1, 2, 3};
    for (const int j : order) {
        RunParams p = params(j, plain.data());
        mix_run(p, j == 4, false, false, j == 6);
        next_run(q) = params(j, queued.data());
        queue_run(q, voices[j], j == 4, false, false, j == 6);
        publish_level(q, voices[j]);
    }
    // The last four form a full group that has gone out already; nothing waits.
    EXPECT_EQ(q.count, 0);
    EXPECT_EQ(bits_of(plain), bits_of(queued));
    for (int j = 0; j < 7; ++j)
        EXPECT_EQ(levels[j].load(), voices[j].mix_peak) << "voice " << j;
    EXPECT_GT(levels[3].load(), 0.0f);

    // Two runs wait; the level of a voice whose run waits is published by the flush.
    levels[0].store(-1.0f);
    levels[1].store(-1.0f);
    for (const int j : {0, 1}) {
        RunParams p = params(j, plain.data());
        mix_run(p, false, false, false, false);
        voices[j].mix_peak = 0.0f;
        next_run(q) = params(j, queued.data());
        queue_run(q, voices[j], false, false, false, false);
        publish_level(q, voices[j]);
    }
    EXPECT_EQ(q.count, 2);
    EXPECT_EQ(levels[0].load(), -1.0f);
    flush_runs(q);
    EXPECT_EQ(q.count, 0);
    EXPECT_EQ(bits_of(plain), bits_of(queued));
    EXPECT_EQ(levels[0].load(), voices[0].mix_peak);
    EXPECT_EQ(levels[1].load(), voices[1].mix_peak);
}

// A crowd on one output: steady voices that form groups, mono ones, fading and ramping ones
// between them, voices that end, loop or start mid-block, on two pairs. The engine's mixer and
// the frame-by-frame reference agree on every block and every published level.
TEST(MixGroup, CrowdOfVoicesMatchesTheReferenceMixer) {
    Core fast, ref;
    ref.set_mix_hook(&reference_mix_voice);
    const int32_t fast_out = fast.open_offline_output(48000.0, 4);
    const int32_t ref_out = ref.open_offline_output(48000.0, 4);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    std::vector<std::shared_ptr<Buffer>> buffers;
    std::vector<int32_t> voices;
    for (int i = 0; i < 40; ++i) {
        const int64_t frames = i % 9 == 8 ? 700 : 5000;
        std::vector<float> samples(size_t(2 * frames));
        for (auto& x : samples)
            x = d(rng);
        auto b = std::make_shared<Buffer>(frames);
        b->append(samples.data(), uint64_t(frames));
        b->mark_complete();
        buffers.push_back(b);
        const int32_t pair = i % 13 == 12 ? 1 : 0;
        for (Core* e : {&fast, &ref}) {
            const int32_t v = e->new_voice(e == &fast ? fast_out : ref_out, pair);
            if (e == &fast)
                voices.push_back(v);
            e->set_buffer(v, b, false);
            if (i % 5 == 4)
                e->set_loop(v, true, 100, 3000);
            if (i % 7 == 6)
                e->set_mono(v, true);
            if (i % 11 == 10)
                e->set_fades(v, 300, 0);
            if (i % 17 == 16)
                e->set_gain(v, 0.3f, 900);
            else
                e->set_gain(v, 0.5f + 0.01f * float(i), 0);
            e->play(v, 1, -1, 0, -1);
        }
    }
    std::vector<float> a(256 * 4), b(256 * 4);
    for (int round = 0; round < 40; ++round) {
        if (round == 10)
            for (Core* e : {&fast, &ref})
                e->stop(voices[3], 500, false);
        const uint32_t frames = round % 3 == 2 ? 77 : 256;
        fast.render_into(fast_out, a.data(), frames);
        ref.render_into(ref_out, b.data(), frames);
        ASSERT_EQ(bits_of(a), bits_of(b)) << "round " << round;
        for (const int32_t v : voices) {
            const float la = fast.voices().pub_level[v].load(),
                        lb = ref.voices().pub_level[v].load();
            ASSERT_EQ(cvtest::sample_bits(la), cvtest::sample_bits(lb))
                << "voice " << v << ", round " << round;
        }
    }
}

} // namespace
