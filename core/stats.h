// Per-output counters and timing records that the round fills and Python reads.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/limits.h"
#include "core/spsc_ring.h"

namespace cv {

struct LateRecord {
    int64_t start_ns;
    int64_t interval_ns;
};

struct LatencyRecord {
    int64_t queued_ns;
    int64_t round_start_ns;
    double output_delay; // seconds, -1 when unknown
    int32_t voice;
    int32_t origin;
    int64_t sent_ns;
    int64_t at_frame; // the output frame the play was named for, -1 for none
    int64_t frame;    // the output frame at which it took effect
};

inline constexpr int HIST_BINS = 32;
inline constexpr int PAIR_CLIP_SLOTS = 32;

struct OutputStats {
    // Zeroed by reset_output_stats with exchanges; the round adds atomically.
    std::atomic<int64_t> callbacks{0};
    std::atomic<int64_t> underflows{0};
    std::atomic<int64_t> max_callback{0};
    std::atomic<int64_t> slow_callbacks{0};
    std::atomic<int64_t> max_interval{0};
    std::atomic<int64_t> clipped_buffers{0};
    std::atomic<int64_t> late_callbacks{0};
    std::atomic<int64_t> callback_total{0};
    std::atomic<int64_t> starved_frames{0};
    std::atomic<int64_t> interval_hist[HIST_BINS] = {};
    // Not reset.
    std::atomic<int64_t> last_clip{0};
    std::atomic<int64_t> late_threshold{0};
    std::atomic<int64_t> events_lost{0};
    std::atomic<int32_t> last_frames{0};
    std::atomic<int32_t> active_voices{0};
    std::atomic<int64_t> pair_last_clip[PAIR_CLIP_SLOTS] = {};

    SpscRing<LateRecord, 4096> late;
    SpscRing<LatencyRecord, 4096> latency;
};

// A copy of an output's counters for Python, taken without stopping its rounds.
struct StatsSnapshot {
    int64_t callbacks, underflows, max_callback, slow_callbacks, max_interval;
    int64_t last_frames, clipped_buffers, last_clip, active_voices, late_callbacks;
    int64_t callback_total, late_threshold, events_lost, starved_frames, queue_full;
    double sample_rate;
    int32_t channels;
    std::vector<int64_t> pair_last_clip;
    OutputKind kind;
    std::string name;
    double output_latency;
    std::vector<int64_t> interval_hist;
};

} // namespace cv
