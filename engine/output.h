// One open output of any kind, and the process-wide table of 64 slots that holds them.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/command_ring.h"
#include "engine/event.h"
#include "engine/limits.h"
#include "engine/stats.h"

namespace cv {

class Engine;
class Unlock;

// Room for an output's name with its terminating zero; longer names are cut.
inline constexpr size_t OUTPUT_NAME_BYTES = 256;

// Allocated zero-filled and 64-byte aligned, with every ring and counter inline, so that
// the audio side of the output never needs another allocation.
struct alignas(64) Output {
    int32_t index = -1;
    int32_t kind = 0;
    uint64_t id = 0;
    Engine* engine = nullptr;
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
    std::atomic<bool> silenced{false};
    // Set by the first close; the output is then "not open" to every later call.
    std::atomic<bool> closing{false};
    std::atomic<int32_t> in_callback{0};
    std::atomic<int64_t> rounds{0};
    std::atomic<int32_t> last_command_kind{-1};
    std::atomic<int32_t> last_command_voice{-1};
    std::atomic<bool> reset_interval{true};
    int64_t prev_callback_start = 0;
    EventRing events;
    // The round's list of this output's voices, in slot order, made once at the start of its
    // mix: the passes, the prefetches and the publishing walk it instead of every slot.
    int32_t mix_order[MAX_VOICES];

    // Statistics and timing records.
    OutputStats stats;
    // Written by the driver thread that opens the stream, read by Python meanwhile.
    std::atomic<double> output_latency{0.0};

    // Card outputs: the stream and how it was asked for.
    bool is_asio = false;
    int32_t frames_per_buffer = 0; // 0: the driver's choice
    std::atomic<int32_t> host_frames{0};
    // Driver tasks that refer to this output and have not finished.
    std::atomic<int32_t> pending_driver_calls{0};
    // Guards `stream` only; never held while waiting for the gate or calling a driver, except
    // for the stream's is-active query.
    std::mutex stream_m;
    void* stream = nullptr; // the host layer's stream, published once it has started

    // Asynchronous opening, under open_m. A task acts only while its generation is current.
    std::mutex open_m;
    int32_t open_state = 0; // OpenState
    int64_t open_generation = 0;
    int64_t open_deadline_ns = 0;
    std::string open_message;
    std::string opened_device;
    // A synchronous opening's driver task has not finished: no other opening may start.
    std::atomic<bool> sync_opening{false};

    // Mute output: its thread, stop flag and the block its rounds mix into.
    std::thread mute_thread;
    std::atomic<bool> stop_flag{false};
    std::vector<float> scratch;
};

// States of an output's asynchronous opening.
enum OpenState : int32_t {
    OPEN_IDLE = 0,
    OPEN_QUEUED = 1,
    OPEN_OPENED = 2,
    OPEN_FAILED = 3,
    OPEN_CANCEL_REQUESTED = 4,
    OPEN_OPENING = 5,
};

// What Python sees of an output's stop-alls: the level asked for and the level carried out.
struct StopAllState {
    int64_t requested;
    int64_t done;
};

inline constexpr const char* OUTPUT_NOT_OPEN = "output not open";

// The process-wide slot table. Slots are read without locks by rounds, the fast lane,
// reclamation and the crash log.
extern std::atomic<Output*> g_outputs[MAX_OUTPUTS];
extern std::atomic<bool> g_slot_retired[MAX_OUTPUTS];
extern std::atomic<uint64_t> g_retired_output_id[MAX_OUTPUTS];

// Control threads. Allocates a record and claims the lowest free slot; throws
// std::runtime_error "too many open outputs" (and frees the record) when none is free.
Output* allocate_output(Engine* engine, int32_t kind, double sample_rate, const std::string& name);

// Control threads. Empties the output's slot and retires the record for deferred freeing.
// Never throws: out of memory, the record is kept instead of freed.
void release_slot(Output* out);

// Control threads. Replaces the output's name (cut at a character boundary to fit).
void set_output_name(Output& out, const std::string& name);

// Frees a record at once. Only for records no round can reach any more.
void destroy_output(Output* out);

// Control threads. Stops a mute output's thread and waits for it, with the interpreter lock
// released meanwhile; its rounds have ended when this returns.
void stop_mute_rounds(Output& out, Unlock* unlock);

// Any thread: the record in a slot, or null. Sequentially consistent so that a SlotReadScope
// taken before it is seen by the freeing side (a plain load on x86).
inline Output* output_at(int index) { return g_outputs[index].load(std::memory_order_seq_cst); }

} // namespace cv
