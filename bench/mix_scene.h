// The voices the mix benchmarks play and the memory floor they are held to, shared by the offline
// figures (bench_mix) and the card's (bench_card).
//
// Every voice reads its own looping buffer, so the figures measure the mix and not the cache.
// "All fading" voices run a fade-in, a fade-out and a gain ramp on every frame: the worst case.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "buffers/buffer.h"
#include "core/core.h"
#include "core/mix_kernel.h"

namespace bench {

inline constexpr int64_t LOOP_FRAMES = 4096;

// How the voices move: none fading, every voice with a fade-in, a fade-out and a gain ramp at
// once, or a show-like mix of a quarter each fading in, fading out, ramping and steady.
enum Motion { STEADY, ALL_FADING, MIXED };

// Looping buffers of their own, `count` of them, of noise within +-level (silence for 0). The
// same seed gives the same samples.
inline std::vector<std::shared_ptr<cv::Buffer>> noise_buffers(int count, float level,
                                                              unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-level, level);
    std::vector<float> samples(size_t(LOOP_FRAMES) * 2);
    std::vector<std::shared_ptr<cv::Buffer>> buffers;
    for (int i = 0; i < count; ++i) {
        for (auto& x : samples)
            x = level == 0.0f ? 0.0f : d(rng);
        auto b = std::make_shared<cv::Buffer>(LOOP_FRAMES);
        b->append(samples.data(), LOOP_FRAMES);
        b->mark_complete();
        buffers.push_back(std::move(b));
    }
    return buffers;
}

// Control thread. Plays one new voice of `out` per buffer, looping, moving as `motion` says;
// `drain` runs every 512 voices so that their commands never fill the output's ring. Returns
// the voices.
inline std::vector<int32_t> play_voices(cv::Core& engine, int32_t out,
                                        const std::vector<std::shared_ptr<cv::Buffer>>& buffers,
                                        Motion motion, const std::function<void()>& drain) {
    std::vector<int32_t> voices;
    for (size_t i = 0; i < buffers.size(); ++i) {
        const int32_t v = engine.new_voice(out, 0);
        engine.set_buffer(v, buffers[i], false);
        engine.set_loop(v, true, 0, -1);
        const int role = motion == ALL_FADING ? -1 : motion == MIXED ? int(i % 4) : 3;
        if (role == -1 || role == 0 || role == 1)
            engine.set_fades(v, role == 1 ? 0 : 1 << 28, 1 << 28);
        if (role == -1 || role == 2)
            engine.set_gain(v, 0.25f, 1 << 28);
        engine.play(v, 1, -1, 0, -1);
        if (role == -1 || role == 1)
            engine.stop(v, 1 << 28, false);
        voices.push_back(v);
        if (i % 512 == 511)
            drain();
    }
    drain();
    return voices;
}

// The floor: the same voices' samples times a constant gain, one voice per pass over the block,
// over 256 frames (the figures offline, a loop of a fixed count as they were always taken with)
// or over `frames` as they come (a card's period).
CV_MIX_TARGETS
inline void floor_pass(float* __restrict block, const float* __restrict src, float g) {
    for (uint32_t k = 0; k < 2 * 256; ++k)
        block[k] += src[k] * g;
}
CV_MIX_TARGETS
inline void floor_pass(float* __restrict block, const float* __restrict src, float g,
                       uint32_t frames) {
    for (uint32_t k = 0; k < 2 * frames; ++k)
        block[k] += src[k] * g;
}

// The same, four voices per pass: each sample still sums the voices in the same order.
CV_MIX_TARGETS
inline void floor_pass4(float* __restrict block, const float* __restrict s0,
                        const float* __restrict s1, const float* __restrict s2,
                        const float* __restrict s3, float g) {
    for (uint32_t k = 0; k < 2 * 256; ++k)
        block[k] = block[k] + s0[k] * g + s1[k] * g + s2[k] * g + s3[k] * g;
}
CV_MIX_TARGETS
inline void floor_pass4(float* __restrict block, const float* __restrict s0,
                        const float* __restrict s1, const float* __restrict s2,
                        const float* __restrict s3, float g, uint32_t frames) {
    for (uint32_t k = 0; k < 2 * frames; ++k)
        block[k] = block[k] + s0[k] * g + s1[k] * g + s2[k] * g + s3[k] * g;
}

// One round of the floor over the first `voices` of `buffers` (all by default), `frames` long.
// The thread that renders it only; no allocation after construction.
struct Floor {
    std::vector<const float*> sources;
    std::vector<int64_t> pos;
    std::vector<float> block;
    int per_pass;
    uint32_t frames;
    size_t voices;
    Floor(const std::vector<std::shared_ptr<cv::Buffer>>& buffers, int per_pass,
          uint32_t frames = 256)
        : per_pass(per_pass), frames(frames), voices(buffers.size()) {
        for (auto& b : buffers) {
            sources.push_back(b->read().frame(0));
            pos.push_back(0);
        }
        block.resize(size_t(frames) * 2);
    }
    const float* at(size_t i) const { return sources[i] + 2 * pos[i]; }
    void render() {
        std::fill(block.begin(), block.end(), 0.0f);
        const bool fixed = frames == 256;
        size_t i = 0;
        if (per_pass == 4)
            for (; i + 4 <= voices; i += 4) {
                if (fixed)
                    floor_pass4(block.data(), at(i), at(i + 1), at(i + 2), at(i + 3), 0.5f);
                else
                    floor_pass4(block.data(), at(i), at(i + 1), at(i + 2), at(i + 3), 0.5f, frames);
            }
        for (; i < voices; ++i) {
            if (fixed)
                floor_pass(block.data(), at(i), 0.5f);
            else
                floor_pass(block.data(), at(i), 0.5f, frames);
        }
        for (size_t k = 0; k < voices; ++k)
            pos[k] = (pos[k] + frames) % LOOP_FRAMES;
    }
};

} // namespace bench
