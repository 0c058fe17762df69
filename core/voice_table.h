// The engine's 4096 voice slots: who holds each one, its record and what its round publishes.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/limits.h"
#include "core/voice.h"

namespace cv {

class Buffer;

// What Python reads of a voice: the copies its output's round refreshes after every block.
struct VoiceState {
    int64_t position;
    float level;
    uint32_t flags;
};
struct VoiceFade {
    int64_t remaining;
    int64_t total;
    int32_t reason;
};

// Control threads (under the interpreter lock) write the created set, the bindings, the
// generations and the span; the round of the bound output writes the record and what is
// published; an output's close writes both once its rounds have stopped. All lock-free.
struct VoiceTable {
    VoiceTable();
    VoiceTable(const VoiceTable&) = delete;
    VoiceTable& operator=(const VoiceTable&) = delete;

    // Control threads. Hands the first free slot below the voice limit to (output, pair),
    // published state cleared, generation one higher; -1 when none is free.
    int32_t bind(int32_t output, int32_t pair);
    // Control threads. The slot is no longer created for Python; it stays unusable until
    // `release` makes it reusable.
    void forget(int32_t v);
    // The round of the voice's output ("free_voice"), or an output's close once its rounds
    // have stopped: record and published state back to the reset state, unbound, reusable.
    void release(int32_t v);
    // Control threads, for a voice whose round may never return: no longer created, bound to
    // no output and never handed out again.
    void keep_out(int32_t v);
    // Audio thread of the voice's output, after the mix of round `round`.
    void publish(int32_t v, int64_t round);

    // Any thread.
    bool is_created(int32_t v) const {
        return (created[v >> 6].load(std::memory_order_acquire) >> (v & 63)) & 1;
    }
    bool bound_to(int32_t v, int32_t output) const {
        return this->output[v].load(std::memory_order_acquire) == output;
    }
    // Any thread: calls visit(v) for every voice bound to `out`, in slot order. Only the
    // round of `out` (or its close) may write the records it visits.
    template <class Visit> void visit_output(int32_t out, Visit&& visit) const {
        const int32_t n = span.load(std::memory_order_acquire);
        for (int32_t v = 0; v < n; ++v)
            if (bound_to(v, out))
                visit(v);
    }
    Voice& operator[](int32_t v) { return record[v]; }
    const Voice& operator[](int32_t v) const { return record[v]; }

    std::atomic<int32_t> limit{MAX_VOICES};
    std::atomic<uint32_t> generation[MAX_VOICES];
    Voice record[MAX_VOICES];
    std::atomic<int64_t> pub_position[MAX_VOICES];
    std::atomic<float> pub_level[MAX_VOICES];
    std::atomic<uint32_t> pub_flags[MAX_VOICES];
    std::atomic<int64_t> pub_fade_remaining[MAX_VOICES];
    std::atomic<int64_t> pub_fade_total[MAX_VOICES];
    std::atomic<int32_t> pub_fade_reason[MAX_VOICES];
    std::atomic<int32_t> output[MAX_VOICES]; // -1: bound to none
    std::atomic<int32_t> pair[MAX_VOICES];
    std::atomic<uint8_t> reusable[MAX_VOICES];
    // One past the highest slot ever handed out: the rounds look no further.
    std::atomic<int32_t> span{0};
    std::atomic<uint64_t> created[MAX_VOICES / 64];
    // Control threads: the references that keep each voice's Buffer alive.
    std::vector<std::shared_ptr<Buffer>> buffer_refs;

  private:
    void reset(int32_t v);
};

} // namespace cv
