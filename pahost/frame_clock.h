// A driver's 32-bit frame count as a 64-bit clock: a JACK server's frame time wraps about once
// a day at 48 kHz, and a show may run longer.
#pragma once
#include <cstdint>

namespace pahost::detail {

// Any thread; lock-free, no allocation. The 64-bit count nearest `last` (a count this clock gave
// before, -1 for none) whose low 32 bits are `frame`: a count a little behind `last` (a client
// still in an earlier cycle) stays behind it. `frame` itself for the first count, or when the
// nearest would be negative (a new server far behind the last count).
inline int64_t unwrap_frame(int64_t last, uint32_t frame) {
    const int64_t f = last + int64_t(int32_t(frame - uint32_t(last)));
    return last < 0 || f < 0 ? int64_t(frame) : f;
}

} // namespace pahost::detail
