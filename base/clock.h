// The engine's one clock: steady time in nanoseconds.
#pragma once
#include <cstdint>
#include <time.h>

namespace cv {

// Any thread. Lock-free; the only system call an audio round makes.
inline int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace cv
