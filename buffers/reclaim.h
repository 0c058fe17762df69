// Deferred freeing of whatever an audio round may still be reading.
//
// An item is stamped with every output's identity and completed-round count when it is
// retired, and released only once every output then open has completed two more rounds,
// or has closed. Nothing here runs on an audio thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/limits.h"
#include "base/thread_safety.h"

namespace cv {

class Buffer;

struct RoundStamp {
    uint64_t output_ids[MAX_OUTPUTS];
    uint64_t output_rounds[MAX_OUTPUTS];
};

// Any thread. Lock-free snapshot of the output table.
RoundStamp take_stamp();

// Any thread. True once the stamped item can no longer be read by any round.
bool stamp_cleared(const RoundStamp& stamp);

// Control threads. Returns once no stamp or clearance test that may have loaded a record from
// the slot table before its slot was emptied is still reading it. A closed output's record
// is freed only after this: rounds are covered by the two-round rule, but these readers run
// on control threads and count no rounds.
void wait_for_slot_readers();

// Held by a thread that is neither a round nor under the interpreter lock (the fast lane)
// while it uses output records found in the slot table: a closed output's record is not
// freed until every such reader has let go. Lock-free; never held across a wait.
class SlotReadScope {
  public:
    SlotReadScope();
    ~SlotReadScope();
    SlotReadScope(const SlotReadScope&) = delete;
    SlotReadScope& operator=(const SlotReadScope&) = delete;
};

// Control threads. Queues `action` in the process-wide queue; takes the queue lock briefly.
void retire(std::function<void()> action);

// Control threads. One pass over the process-wide queue; runs the due actions unlocked.
void collect_queue();

// Control threads. Items waiting in the process-wide queue (all engines), under its lock.
int64_t pending_reclaims();

// One engine's retired buffer references, released by the same rule.
class BufferReleaseList {
  public:
    // Control threads. Makes room for one more reference, so that the next retire on this
    // thread cannot run out of memory; throws std::bad_alloc, changing nothing.
    void make_room();
    // Control threads. Moves `ref` (if any) into the list with a fresh stamp. Throws
    // std::bad_alloc only when there was no room, and `ref` is then left as it was.
    void retire(std::shared_ptr<Buffer>& ref);
    // Control threads. Releases every cleared reference, after unlocking.
    void collect();
    size_t size();

  private:
    struct Item {
        RoundStamp stamp;
        std::shared_ptr<Buffer> ref;
    };
    void room_for_one() CV_REQUIRES(lock_);
    Mutex lock_;
    std::vector<Item> items_ CV_GUARDED_BY(lock_);
};

} // namespace cv
