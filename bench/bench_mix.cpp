// Cost of the voice mix per voice-frame, beside the memory floor and the reference mixer.
//
//   bench_mix [runs]               timed figures as JSON lines (pin it: taskset -c 1)
//   bench_mix --callgrind N        N voices, instrumentation only around the rounds
//
// Every voice reads its own looping buffer, so the figures measure the mix and not the cache.
// "fades" voices run a fade-in, a fade-out and a gain ramp on every frame: the worst case;
// "mixed" is a quarter each fading in, fading out, ramping and steady.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <valgrind/callgrind.h>

#include "bench/bench_util.h"
#include "buffers/buffer.h"
#include "core/core.h"
#include "core/mix_kernel.h"
#include "tests/cpp/reference_mixer.h"

using namespace cv;

namespace {

constexpr uint32_t FRAMES = 256;
constexpr int64_t LOOP_FRAMES = 4096;

struct Scene {
    Core engine;
    int32_t out;
    std::vector<std::shared_ptr<Buffer>> buffers;
    std::vector<float> block;

    // How the voices move: none fading, every voice with a fade-in, a fade-out and a gain ramp
    // at once (the worst case), or a show-like mix of a quarter each fading in, fading out,
    // ramping and steady.
    enum Motion { STEADY, ALL_FADING, MIXED };

    Scene(int voices, Motion motion) {
        out = engine.open_offline_output(48000.0, 2);
        block.resize(size_t(FRAMES) * 2);
        std::mt19937 rng(7);
        // Quiet enough that the sum never clips: the clipping path is not what is measured.
        const float level = 0.5f / float(std::max(voices, 1));
        std::uniform_real_distribution<float> d(-level, level);
        std::vector<float> samples(size_t(LOOP_FRAMES) * 2);
        for (int i = 0; i < voices; ++i) {
            for (auto& x : samples)
                x = d(rng);
            auto b = std::make_shared<Buffer>(LOOP_FRAMES);
            b->append(samples.data(), LOOP_FRAMES);
            b->mark_complete();
            buffers.push_back(b);
            const int32_t v = engine.new_voice(out, 0);
            engine.set_buffer(v, b, false);
            engine.set_loop(v, true, 0, -1);
            const int role = motion == ALL_FADING ? -1 : motion == MIXED ? i % 4 : 3;
            if (role == -1 || role == 0 || role == 1)
                engine.set_fades(v, role == 1 ? 0 : 1 << 28, 1 << 28);
            if (role == -1 || role == 2)
                engine.set_gain(v, 0.25f, 1 << 28);
            engine.play(v, 1, -1, 0, -1);
            if (role == -1 || role == 1)
                engine.stop(v, 1 << 28, false);
            if (i % 512 == 511)
                render(); // keep the command ring from filling up
        }
        render(); // apply the commands outside the measurement
    }

    void render() { engine.render_into(out, block.data(), FRAMES); }
};

// The floor: the same voices' samples times a constant gain, one voice per pass over the block.
CV_MIX_TARGETS
void floor_pass(float* __restrict block, const float* __restrict src, float g) {
    for (uint32_t k = 0; k < 2 * FRAMES; ++k)
        block[k] += src[k] * g;
}

// The same, four voices per pass: each sample still sums the voices in the same order.
CV_MIX_TARGETS
void floor_pass4(float* __restrict block, const float* __restrict s0, const float* __restrict s1,
                 const float* __restrict s2, const float* __restrict s3, float g) {
    for (uint32_t k = 0; k < 2 * FRAMES; ++k)
        block[k] = block[k] + s0[k] * g + s1[k] * g + s2[k] * g + s3[k] * g;
}

struct Floor {
    std::vector<const float*> sources;
    std::vector<int64_t> pos;
    std::vector<float> block;
    int per_pass;
    Floor(Scene& s, int per_pass) : per_pass(per_pass) {
        for (auto& b : s.buffers) {
            sources.push_back(b->read().frame(0));
            pos.push_back(0);
        }
        block.resize(size_t(FRAMES) * 2);
    }
    const float* at(size_t i) const { return sources[i] + 2 * pos[i]; }
    void render() {
        std::fill(block.begin(), block.end(), 0.0f);
        size_t i = 0;
        if (per_pass == 4)
            for (; i + 4 <= sources.size(); i += 4)
                floor_pass4(block.data(), at(i), at(i + 1), at(i + 2), at(i + 3), 0.5f);
        for (; i < sources.size(); ++i)
            floor_pass(block.data(), at(i), 0.5f);
        for (auto& p : pos)
            p = (p + FRAMES) % LOOP_FRAMES;
    }
};

// ns per voice-frame of one round of each contender, alternating round by round.
void timed(int voices, int runs) {
    Scene steady(voices, Scene::STEADY), fades(voices, Scene::ALL_FADING),
        mixed(voices, Scene::MIXED), reference(voices, Scene::ALL_FADING);
    reference.engine.set_mix_hook(&reference_mix_voice);
    Floor floor(steady, 1), floor4(steady, 4);
    const int iters = std::max(2, 20000 / std::max(voices, 1));
    const double vf = double(voices) * FRAMES;
    auto per_vf = [&](bench::Pairs p) {
        for (auto& x : p.engine)
            x /= vf;
        for (auto& x : p.baseline)
            x /= vf;
        return p;
    };
    char name[96];
    std::snprintf(name, sizeof name, "mix, %d voice%s, fades and ramps running", voices,
                  voices == 1 ? "" : "s");
    bench::emit(name, "engine mix", "memory floor",
                per_vf(bench::alternate(
                    runs, 5, iters, [&] { fades.render(); }, [&] { floor.render(); })));
    std::snprintf(name, sizeof name,
                  "mix, %d voice%s, a quarter each fading in, fading out, "
                  "ramping, steady",
                  voices, voices == 1 ? "" : "s");
    bench::emit(name, "engine mix", "memory floor",
                per_vf(bench::alternate(
                    runs, 5, iters, [&] { mixed.render(); }, [&] { floor.render(); })));
    std::snprintf(name, sizeof name, "mix, %d voice%s, steady (no fade, no ramp)", voices,
                  voices == 1 ? "" : "s");
    bench::emit(name, "engine mix", "memory floor",
                per_vf(bench::alternate(
                    runs, 5, iters, [&] { steady.render(); }, [&] { floor.render(); })));
    bench::emit(name, "engine mix", "floor, 4 voices per pass",
                per_vf(bench::alternate(
                    runs, 5, iters, [&] { steady.render(); }, [&] { floor4.render(); })));
    std::snprintf(name, sizeof name, "mix, %d voice%s, fades and ramps running", voices,
                  voices == 1 ? "" : "s");
    bench::emit(name, "engine mix", "reference mixer",
                per_vf(bench::alternate(
                    runs, 3, std::max(1, iters / 4), [&] { fades.render(); },
                    [&] { reference.render(); })));
}

void callgrind(int voices, Scene::Motion motion) {
    Scene scene(voices, motion);
    Floor floor(scene, 1), floor4(scene, 4);
    const int rounds = 20;
    auto count = [&](const char* label, auto&& render) {
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        for (int r = 0; r < rounds; ++r)
            render();
        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT(label);
    };
    count("engine", [&] { scene.render(); });
    count("floor", [&] { floor.render(); });
    count("floor4", [&] { floor4.render(); });
    std::printf("voice-frames %lld\n", (long long)voices * FRAMES * rounds);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--callgrind") == 0) {
        const char* mode = argc >= 4 ? argv[3] : "fades";
        callgrind(std::atoi(argv[2]), std::strcmp(mode, "steady") == 0  ? Scene::STEADY
                                      : std::strcmp(mode, "mixed") == 0 ? Scene::MIXED
                                                                        : Scene::ALL_FADING);
        return 0;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    for (int n : {1, 64, 1024, 4096})
        timed(n, runs);
    return 0;
}
