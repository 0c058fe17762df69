// Runs of the voice mix waiting to be mixed together. Every run of the kernel comes here; up to
// MIX_GROUP runs without fades or ramps that write the same frames of the same channel pair
// with the same formulas are mixed in one pass over those frames, anything else at once. A run
// that cannot join, a full group and the end of each pass over the voices mix what waits
// first, so every sample still takes the voices in their order.
#pragma once

#include "core/mix_kernel.h"
#include "core/voice.h"

namespace cv {

struct RunQueue {
    RunParams runs[MIX_GROUP];
    Voice* voices[MIX_GROUP];
    bool publish[MIX_GROUP]; // the voice's mix is over: publish its level once this run is in
    bool mono = false;
    int count = 0;
};

// All below: the output's audio thread only. No lock, no allocation.
//
// Where the next run is written before `queue_run` takes it.
inline RunParams& next_run(RunQueue& q) { return q.runs[q.count]; }
// Mixes every waiting run.
void flush_runs(RunQueue& q);
// The steady run written at `next_run`: joins the waiting group or starts a new one.
void queue_steady_run(RunQueue& q, Voice& s, bool mono);
// Mixes the run written at `next_run` (its `peak` 0), of voice `s`, now or later; its peak
// raises `s.mix_peak` once mixed.
inline void queue_run(RunQueue& q, Voice& s, bool fade_in, bool fade_out, bool ramp, bool mono) {
    if (!(fade_in || fade_out || ramp)) {
        queue_steady_run(q, s, mono);
        return;
    }
    RunParams& p = q.runs[q.count]; // flushing the runs before it leaves it alone
    if (q.count > 0)
        flush_runs(q);
    mix_run(p, fade_in, fade_out, ramp, mono);
    if (s.mix_peak < p.peak) // the level is the largest peak of the voice's runs
        s.mix_peak = p.peak;
}
// Publishes the level of `s`, whose mix is over: now, or once its waiting run is mixed.
inline void publish_level(RunQueue& q, Voice& s) {
    // A voice's runs are queued one at a time (its next run starts further on in the block and
    // sends the queue off first), so only the last waiting run can be its own.
    if (q.count > 0 && q.voices[q.count - 1] == &s)
        q.publish[q.count - 1] = true;
    else
        s.pub_level->store(s.mix_peak, std::memory_order_relaxed);
}

} // namespace cv
