// What a round tells Python: one event per voice happening.
#pragma once
#include <cstdint>
#include <type_traits>

#include "core/spsc_ring.h"

namespace cv {

struct Event {
    int32_t voice;
    int32_t kind; // EV_*
    int64_t value;
    int64_t seq;
    uint32_t generation;
};
static_assert(std::is_trivially_copyable_v<Event>);

using EventRing = SpscRing<Event, 8192>;

// An event as poll_events hands it over: with the output it came from.
struct PolledEvent {
    int32_t output;
    Event event;
};

} // namespace cv
