// Cost of the voice mix per voice-frame, beside the memory floor and the reference mixer.
//
//   bench_mix [voices...]          timed figures (pin it: taskset -c 1)
//   bench_mix --callgrind N        N voices, instrumentation only around the rounds
//
// Every voice reads its own looping buffer, so the figures measure the mix and not the cache.
// "fades" voices run a fade-in, a fade-out and a gain ramp on every frame: the worst case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <valgrind/callgrind.h>

#include "buffers/buffer.h"
#include "engine/engine.h"
#include "tests/cpp/reference_mixer.h"

using namespace cv;

namespace {

constexpr uint32_t FRAMES = 256;
constexpr int64_t LOOP_FRAMES = 4096;

struct Scene {
    Engine engine;
    int32_t out;
    std::vector<std::shared_ptr<Buffer>> buffers;
    std::vector<float> block;

    Scene(int voices, bool fades) {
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
            if (fades) {
                engine.set_fades(v, 1 << 28, 1 << 28);
                engine.set_gain(v, 0.25f, 1 << 28);
            }
            engine.play(v, 1, -1, 0, -1);
            if (fades)
                engine.stop(v, 1 << 28, false);
            if (i % 512 == 511)
                render(); // keep the command ring from filling up
        }
        render(); // apply the commands outside the measurement
    }

    void render() { engine.render_into(out, block.data(), FRAMES); }
};

// The floor: the same voices' samples times a constant gain, one voice per pass over the block.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void floor_pass(float* __restrict block, const float* __restrict src, float g) {
    for (uint32_t k = 0; k < 2 * FRAMES; ++k)
        block[k] += src[k] * g;
}

struct Floor {
    std::vector<const float*> sources;
    std::vector<int64_t> pos;
    std::vector<float> block;
    Floor(Scene& s) {
        for (auto& b : s.buffers) {
            sources.push_back(b->read().frame(0));
            pos.push_back(0);
        }
        block.resize(size_t(FRAMES) * 2);
    }
    void render() {
        std::fill(block.begin(), block.end(), 0.0f);
        for (size_t i = 0; i < sources.size(); ++i) {
            floor_pass(block.data(), sources[i] + 2 * pos[i], 0.5f);
            pos[i] = (pos[i] + FRAMES) % LOOP_FRAMES;
        }
    }
};

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename F> double time_rounds(F&& f, int rounds) {
    const double t0 = seconds_now();
    for (int r = 0; r < rounds; ++r)
        f();
    return seconds_now() - t0;
}

struct Stat {
    double median, lo, hi;
};

Stat stat(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

void timed(int voices) {
    Scene steady(voices, false), fades(voices, true), reference(voices, true);
    reference.engine.mix_override = &reference_mix_voice;
    Floor floor(steady);
    const int rounds = std::max(4, 200000 / std::max(voices, 1) / 8);
    const double vf = double(voices) * FRAMES * rounds;
    std::vector<double> t_floor, t_steady, t_fades, t_ref;
    // Alternate the contenders block by block so drift hits them alike.
    for (int run = 0; run < 9; ++run) {
        t_floor.push_back(time_rounds([&] { floor.render(); }, rounds) * 1e9 / vf);
        t_steady.push_back(time_rounds([&] { steady.render(); }, rounds) * 1e9 / vf);
        t_fades.push_back(time_rounds([&] { fades.render(); }, rounds) * 1e9 / vf);
        t_ref.push_back(time_rounds([&] { reference.render(); }, rounds) * 1e9 / vf);
    }
    const Stat f = stat(t_floor), s = stat(t_steady), d = stat(t_fades), r = stat(t_ref);
    std::printf("%5d voices  floor %6.3f [%6.3f-%6.3f]  steady %6.3f (%4.2fx)  fades+ramps %6.3f "
                "[%6.3f-%6.3f] (%4.2fx floor)  reference %6.3f (%4.2fx)  ns/voice-frame\n",
                voices, f.median, f.lo, f.hi, s.median, s.median / f.median, d.median, d.lo, d.hi,
                d.median / f.median, r.median, r.median / f.median);
    if (voices >= 1024) {
        const double budget_ns = 1e9 * FRAMES / 48000.0;
        std::printf("      one core mixes in real time at %u frames: %.0f voices with fades+ramps, "
                    "%.0f steady\n",
                    FRAMES, budget_ns / (d.median * FRAMES), budget_ns / (s.median * FRAMES));
    }
}

void callgrind(int voices, bool fades) {
    Scene scene(voices, fades);
    Floor floor(scene);
    const int rounds = 20;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    for (int r = 0; r < rounds; ++r)
        scene.render();
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("engine");
    CALLGRIND_START_INSTRUMENTATION;
    for (int r = 0; r < rounds; ++r)
        floor.render();
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("floor");
    std::printf("voice-frames %lld\n", (long long)voices * FRAMES * rounds);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--callgrind") == 0) {
        callgrind(std::atoi(argv[2]), argc < 4 || std::strcmp(argv[3], "steady") != 0);
        return 0;
    }
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty())
        counts = {1, 64, 1024, 4096};
    for (int n : counts)
        timed(n);
    return 0;
}
