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
#include "bench/mix_scene.h"
#include "buffers/buffer.h"
#include "core/core.h"
#include "core/mix_kernel.h"
#include "tests/cpp/reference_mixer.h"

using namespace cv;

namespace {

constexpr uint32_t FRAMES = 256;
using bench::Floor;

struct Scene {
    using Motion = bench::Motion;
    static constexpr Motion STEADY = bench::STEADY, ALL_FADING = bench::ALL_FADING,
                            MIXED = bench::MIXED;
    Core engine;
    int32_t out;
    std::vector<std::shared_ptr<Buffer>> buffers;
    std::vector<float> block;

    Scene(int voices, Motion motion) {
        out = engine.open_offline_output(48000.0, 2);
        block.resize(size_t(FRAMES) * 2);
        // Quiet enough that the sum never clips: the clipping path is not what is measured.
        buffers = bench::noise_buffers(voices, 0.5f / float(std::max(voices, 1)));
        // Rounds keep the command ring from filling up and apply the commands outside the
        // measurement.
        bench::play_voices(engine, out, buffers, motion, [&] { render(); });
    }

    void render() { engine.render_into(out, block.data(), FRAMES); }
};

// ns per voice-frame of one round of each contender, alternating round by round.
void timed(int voices, int runs) {
    Scene steady(voices, Scene::STEADY), fades(voices, Scene::ALL_FADING),
        mixed(voices, Scene::MIXED), reference(voices, Scene::ALL_FADING);
    reference.engine.set_mix_hook(&reference_mix_voice);
    Floor floor(steady.buffers, 1), floor4(steady.buffers, 4);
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
    Floor floor(scene.buffers, 1), floor4(scene.buffers, 4);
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
