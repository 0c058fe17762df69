// Bounded multi-producer queue of commands, one per output, with a sequence number per slot.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/command.h"

namespace cv {

inline constexpr int64_t RING_SLOTS = 8192;
inline constexpr int64_t RING_MASK = RING_SLOTS - 1;
static_assert((RING_SLOTS & RING_MASK) == 0);

struct CommandRing {
    struct Slot {
        std::atomic<uint64_t> seq;
        Command cmd;
    };
    alignas(64) std::atomic<uint64_t> enqueue_pos{0};
    alignas(64) std::atomic<uint64_t> dequeue_pos{0};
    alignas(64) Slot slots[RING_SLOTS];

    CommandRing();
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// Any thread. Lock-free, never blocks, no allocation. Enqueues the command unchanged;
// false when the ring is full (not counted here).
bool raw_push(CommandRing& ring, const Command& cmd);

// The output's round only. Takes the next command; false when the ring is empty.
bool ring_take(CommandRing& ring, Command& out);

} // namespace cv
