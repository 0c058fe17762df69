/*
 * Steady runs gather in the queue's slots until the group is full or a flush comes early; only
 * then do samples reach the block and peaks reach the voices.
 */
#include "core/run_queue.h"

#include "core/voice.h"

namespace cv {

namespace {

// The level is the largest peak of the voice's runs (none is NaN): the same in any order.
void raise_peak(Voice& s, float peak) {
    if (s.mix_peak < peak)
        s.mix_peak = peak;
}

bool joins(const RunQueue& q, const RunParams& p, bool mono) {
    const RunParams& first = q.runs[0];
    return p.dst == first.dst && p.frames == first.frames && p.stride == first.stride &&
           mono == q.mono;
}

} // namespace

void queue_steady_run(RunQueue& q, Voice& s, bool mono) {
    RunParams& p = q.runs[q.count];
    // With 3 runs waiting, the new one sits in slot 3: the flush mixes slots 0 to 2, then it moves
    // to slot 0.
    if (q.count > 0 && !joins(q, p, mono)) {
        flush_runs(q);
        q.runs[0] = p;
    }
    q.voices[q.count] = &s;
    q.publish[q.count] = false;
    q.mono = mono;
    // Flushing at once when full keeps a slot free for `next_run`.
    if (++q.count == MIX_GROUP)
        flush_runs(q);
}

void flush_runs(RunQueue& q) {
    if (q.count == MIX_GROUP) {
        RunParams* group[MIX_GROUP];
        for (int j = 0; j < MIX_GROUP; ++j)
            group[j] = &q.runs[j];
        mix_run_group(group, q.mono);
    } else {
        for (int j = 0; j < q.count; ++j)
            mix_run(q.runs[j], false, false, false, q.mono);
    }
    for (int j = 0; j < q.count; ++j) {
        Voice& s = *q.voices[j];
        raise_peak(s, q.runs[j].peak);
        // The peak is raised first, so the published level includes this run.
        if (q.publish[j])
            s.pub_level->store(s.mix_peak, std::memory_order_relaxed);
    }
    q.count = 0;
}

} // namespace cv
