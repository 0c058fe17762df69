// An output's own gain and its meters, as Python sets and reads them.
#include <algorithm>

#include "base/clock.h"
#include "core/core.h"

namespace cv {

void Core::set_output_gain(int32_t index, float gain, int64_t ramp) {
    request_trim(lookup_output(index)->trim, gain, ramp);
}

float Core::output_gain(int32_t index) const {
    return lookup_output(index)->trim.target_seen.load(std::memory_order_relaxed);
}

OutputLevels Core::output_levels(int32_t index) const {
    const Output* out = lookup_output(index);
    // A card or mute output whose rounds stopped sends nothing: its last meters would freeze.
    // A long host buffer gets four of its periods. An offline output keeps the meters of its
    // last render however long ago it was.
    const int64_t last = out->meter.round_ns.load(std::memory_order_relaxed);
    const int64_t limit = std::max<int64_t>(
        LEVEL_STALE_NS, 4 * out->stats.late_threshold.load(std::memory_order_relaxed));
    const bool stale = out->kind != OutputKind::offline && now_ns() - last > limit;
    return read_levels(out->meter, out->channels, stale);
}

} // namespace cv
