// One open output of any kind, and the process-wide table of 64 slots that holds them.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "buffers/output_slots.h"
#include "core/command_ring.h"
#include "core/event.h"
#include "core/master_stage.h"
#include "core/stats.h"
#include "core/timed_commands.h"

namespace cv {

class Core;
class Unlock;

// Room for an output's name with its terminating zero; longer names are cut.
inline constexpr size_t OUTPUT_NAME_BYTES = 256;

// Allocated zero-filled and 64-byte aligned, with every ring and counter inline, so that
// the audio side of the output never needs another allocation.
// Its identity and round count come first, as reclamation reads them (buffers/output_slots.h).
struct alignas(64) Output : RoundCounter {
    int32_t index = -1;
    OutputKind kind = OutputKind::card;
    Core* core = nullptr;
    double sample_rate = 48000.0;
    int32_t channels = 2;
    // Fixed in place before the record is published: the crash report reads it without locks.
    char name[OUTPUT_NAME_BYTES] = {};

    // Commands and stop-alls.
    CommandRing ring;
    std::atomic<int64_t> stop_all_count{0};
    std::atomic<int64_t> stop_all_fade{-1};
    int64_t stop_all_applied = 0;
    std::atomic<int64_t> stop_all_done{0};
    int64_t stop_all_seen = 0;

    // The round.
    // Calls may find it by its index: false while a card output's first opening runs and from
    // the moment its first close claims it.
    std::atomic<bool> open_to_calls{false};
    std::atomic<int32_t> last_command_kind{-1};
    std::atomic<int32_t> last_command_voice{-1};
    std::atomic<bool> reset_interval{true};
    int64_t prev_callback_start = 0;
    EventRing events;
    // The output frame at which the next round begins (frames of the rounds so far).
    std::atomic<int64_t> frame{0};
    // Plays and stops named for a frame after the current block.
    TimedCommands timed;
    // A round whose mix is cut at such a frame: each voice's peak over the pieces so far, by
    // its place in mix_order.
    float piece_peak[MAX_VOICES];
    // The round's list of this output's voices, in slot order, made once at the start of its
    // mix: the passes, the prefetches and the publishing walk it instead of every slot.
    int32_t mix_order[MAX_VOICES];

    // The output's own gain and the meters of what it sends to the device.
    OutputTrim trim;
    OutputMeter meter;
    // A card output's losses and returns, written by its engine's cleanup thread (never by a
    // round), read by poll_events after the round's own events.
    SpscRing<Event, 64> status_events;

    // Statistics and timing records.
    OutputStats stats;
    // Written by the driver thread that opens the stream, read by Python meanwhile.
    std::atomic<double> output_latency{0.0};

    // Card outputs: what the open stream reports (its state and stream are the card's own).
    std::atomic<int32_t> host_frames{0};

    // Mute output: its thread, stop flag and the block its rounds mix into.
    std::thread mute_thread;
    std::atomic<bool> stop_flag{false};
    std::vector<float> scratch;
};

// What Python sees of an output's stop-alls: the level asked for and the level carried out.
struct StopAllState {
    int64_t requested;
    int64_t done;
};

inline constexpr const char* OUTPUT_NOT_OPEN = "output not open";

// Control threads. Allocates a record and claims the lowest free slot; throws
// std::runtime_error "too many open outputs" (and frees the record) when none is free.
// `open_to_calls`: whether index lookups find it at once.
Output* allocate_output(Core* core, OutputKind kind, double sample_rate, const std::string& name,
                        bool open_to_calls = true);

// Control threads. Empties the output's slot and retires the record for deferred freeing.
// Never throws: out of memory, the record is kept instead of freed.
void release_slot(Output* out);

// Control threads. Empties the output's slot, its core's lookups first; the record stays.
void empty_slot(Output* out);

// Any thread. Retires a record already out of its slot, for freeing once no round or reader
// can still hold it. Never throws: out of memory, the record is kept instead.
void retire_output(Output* out);

// Control threads. Replaces the output's name (cut at a character boundary to fit).
void set_output_name(Output& out, const std::string& name);

// Frees a record at once. Only for records no round can reach any more.
void destroy_output(Output* out);

// Control threads. Stops a mute output's thread and waits for it, with the interpreter lock
// released meanwhile; its rounds have ended when this returns.
void stop_mute_rounds(Output& out, Unlock* unlock);

// Any thread: the record in a slot, or null. Sequentially consistent so that a SlotReadScope
// taken before it is seen by the freeing side (a plain load on x86).
inline Output* output_at(int index) {
    return static_cast<Output*>(g_output_slots[index].load(std::memory_order_seq_cst));
}

} // namespace cv
