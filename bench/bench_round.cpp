// One 256-frame round of an offline output with 4096 voices allocated and idle, against the
// same round of an engine with no voice at all.
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "core/core.h"

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
    constexpr uint32_t FRAMES = 256;

    // Separate engines: the round scans every voice index below the engine's voice span.
    auto idle = std::make_unique<cv::Core>();
    const int32_t idle_out = idle->open_offline_output(48000.0, 2);
    for (int v = 0; v < cv::MAX_VOICES; ++v)
        idle->new_voice(idle_out, 0);
    auto empty = std::make_unique<cv::Core>();
    const int32_t empty_out = empty->open_offline_output(48000.0, 2);

    std::vector<float> block(FRAMES * 2);
    const auto pairs = bench::alternate(
        runs, 10, 2000, [&] { idle->render_into(idle_out, block.data(), FRAMES); },
        [&] { empty->render_into(empty_out, block.data(), FRAMES); });
    bench::emit("round, 256 frames, 4096 idle voices", "4096 idle voices", "0 voices", pairs);
    return 0;
}
