// Routing a command to its voice's output ring, timestamped and stamped against stop-alls.
#include <algorithm>

#include "base/clock.h"
#include "core/command_ring.h"
#include "core/core.h"

namespace cv {

// `cmd.voice` indexes the table directly, so it must already be in range.
bool Core::push(Command cmd, int64_t stop_all_basis) {
    const int32_t index = voices_.output[cmd.voice].load(std::memory_order_acquire);
    if (index < 0)
        return false;
    Output* out = own_output(index);
    if (!out)
        return false;
    if (cmd.queued_ns == 0)
        cmd.queued_ns = now_ns();
    const int64_t total = stop_all_total_.load(std::memory_order_acquire);
    const int64_t count = out->stop_all_count.load(std::memory_order_acquire);
    // A basis is capped at the current total, a negative one means now: with count 2 and total 5,
    // basis 3 stamps 5, while basis 9 or -1 stamps 7.
    if (stop_all_basis < 0)
        cmd.stamp = count + total;
    else
        cmd.stamp = count + int64_t(std::min(uint64_t(stop_all_basis), uint64_t(total)));
    if (raw_push(out->ring, cmd))
        return true;
    count_queue_full();
    return false;
}

} // namespace cv
