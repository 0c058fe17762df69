// Reading and resetting an output's counters and timing records.
#include "core/core.h"

namespace cv {

// Every counter is loaded on its own while rounds may go on counting, so two fields of one
// snapshot can be a callback apart.
StatsSnapshot Core::output_stats(int32_t index) const {
    const Output* out = lookup_output(index);
    const OutputStats& st = out->stats;
    auto get = [](const auto& a) { return int64_t(a.load(std::memory_order_relaxed)); };
    StatsSnapshot s;
    s.callbacks = get(st.callbacks);
    s.underflows = get(st.underflows);
    s.max_callback = get(st.max_callback);
    s.slow_callbacks = get(st.slow_callbacks);
    s.max_interval = get(st.max_interval);
    s.last_frames = get(st.last_frames);
    s.clipped_buffers = get(st.clipped_buffers);
    s.last_clip = get(st.last_clip);
    s.active_voices = get(st.active_voices);
    s.late_callbacks = get(st.late_callbacks);
    s.callback_total = get(st.callback_total);
    s.late_threshold = get(st.late_threshold);
    s.events_lost = get(st.events_lost);
    s.starved_frames = get(st.starved_frames);
    // This count belongs to the whole core, so the snapshot of every output shows the same number,
    // and reset_output_stats leaves it alone.
    s.queue_full = queue_full_.load(std::memory_order_relaxed);
    s.sample_rate = out->sample_rate;
    s.channels = out->channels;
    // One entry per full channel pair, capped by the array: 6 channels give 3 entries, 80 channels
    // give 32 and not 40.
    for (int p = 0; p < out->channels / 2 && p < PAIR_CLIP_SLOTS; ++p)
        s.pair_last_clip.push_back(get(st.pair_last_clip[p]));
    s.kind = out->kind;
    s.name = out->name;
    s.output_latency = out->output_latency;
    for (const auto& bin : st.interval_hist)
        s.interval_hist.push_back(get(bin));
    return s;
}

void Core::reset_output_stats(int32_t index) {
    Output* out = lookup_output(index);
    OutputStats& st = out->stats;
    // An exchange is one atomic step, so an add from a round lands wholly before or after the
    // zeroing and cannot bring an old total back.
    for (auto* c :
         {&st.callbacks, &st.underflows, &st.max_callback, &st.slow_callbacks, &st.max_interval,
          &st.clipped_buffers, &st.late_callbacks, &st.callback_total, &st.starved_frames})
        c->exchange(0);
    for (auto& bin : st.interval_hist)
        bin.exchange(0);
    // Only the late records go; latency records stay until latency_records takes them.
    st.late.clear();
    // Stored last with release, so a round that acquires the flag also sees the counters zeroed
    // above.
    out->reset_interval.store(true, std::memory_order_release);
}

std::vector<LateRecord> Core::late_events(int32_t index) {
    return lookup_output(index)->stats.late.take_all();
}

std::vector<LatencyRecord> Core::latency_records(int32_t index) {
    return lookup_output(index)->stats.latency.take_all();
}

} // namespace cv
