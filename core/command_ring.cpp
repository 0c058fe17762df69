/*
 * Passes commands through a fixed ring in which each slot's sequence number says whose turn it is.
 * Slot i starts at i, free for position i; a push leaves position + 1, ready to take, and a take
 * leaves position + RING_SLOTS, free for the next lap.
 */
#include "core/command_ring.h"

namespace cv {

CommandRing::CommandRing() {
    for (int64_t i = 0; i < RING_SLOTS; ++i) {
        slots[i].seq.store(uint64_t(i), std::memory_order_relaxed);
        slots[i].cmd = Command{};
    }
}

bool raw_push(CommandRing& ring, const Command& cmd) {
    uint64_t pos = ring.enqueue_pos.load(std::memory_order_relaxed);
    for (;;) {
        CommandRing::Slot& slot = ring.slots[pos & RING_MASK];
        const uint64_t seq = slot.seq.load(std::memory_order_acquire);
        const int64_t d = int64_t(seq - pos);
        if (d == 0) {
            // On failure the exchange reloads `pos`, so the loop retries with the new position.
            if (ring.enqueue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                slot.cmd = cmd;
                // Must follow the copy: the release store is what lets a taker read the whole
                // command.
                slot.seq.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (d < 0) {
            return false;
        } else {
            pos = ring.enqueue_pos.load(std::memory_order_relaxed);
        }
    }
}

bool ring_take(CommandRing& ring, Command& out) {
    uint64_t pos = ring.dequeue_pos.load(std::memory_order_relaxed);
    for (;;) {
        CommandRing::Slot& slot = ring.slots[pos & RING_MASK];
        const uint64_t seq = slot.seq.load(std::memory_order_acquire);
        const int64_t d = int64_t(seq - (pos + 1));
        if (d == 0) {
            if (ring.dequeue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                out = slot.cmd;
                slot.seq.store(pos + RING_SLOTS, std::memory_order_release);
                return true;
            }
        } else if (d < 0) {
            // Also reached when a producer has claimed this position but not yet published it,
            // even if later slots are ready.
            return false;
        } else {
            pos = ring.dequeue_pos.load(std::memory_order_relaxed);
        }
    }
}

} // namespace cv
