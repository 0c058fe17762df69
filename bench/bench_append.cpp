// Buffer::append of 10 s of stereo float32 at 48 kHz against memcpy of the same bytes.
//
// Both destinations are fresh memory each time (a new buffer's blocks, a new malloc'd area
// of the same size), so both pay the first-touch page faults; the warm case copies into
// memory that was already written (a reused area, and a buffer whose freed blocks the
// allocator hands back).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "buffers/buffer.h"
#include "buffers/reclaim.h"

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
    constexpr uint64_t FRAMES = 480000;
    const size_t bytes = FRAMES * 2 * sizeof(float);
    std::vector<float> src(FRAMES * 2);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = float(i % 1000) * 0.001f;

    // Fresh: new destination every call, freed after.
    auto fresh = bench::alternate(
        runs, 3, 10,
        [&] {
            auto b = std::make_unique<cv::Buffer>(FRAMES);
            b->append(src.data(), FRAMES);
        },
        [&] {
            // Touch-free allocation, so the copy pays the page faults as the blocks do.
            char* dst = static_cast<char*>(std::malloc(bytes));
            std::memcpy(dst, src.data(), bytes);
            asm volatile("" : : "r"(dst) : "memory");
            std::free(dst);
        });
    bench::emit("append 10 s stereo, fresh memory (C++)", "Buffer::append", "malloc+memcpy", fresh);

    // Warm: the same destination memory again and again.
    std::vector<char> dst(bytes);
    cv::Buffer warm(FRAMES);
    auto hot = bench::alternate(
        runs, 3, 10,
        [&] {
            warm.discard();
            cv::collect_queue(); // no output: the discarded blocks go back to the allocator
            warm.append(src.data(), FRAMES);
        },
        [&] {
            std::memcpy(dst.data(), src.data(), bytes);
            asm volatile("" : : "r"(dst.data()) : "memory");
        });
    bench::emit("append 10 s stereo, warm memory (C++)", "discard+append", "memcpy", hot);
    return 0;
}
