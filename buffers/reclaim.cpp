#include "buffers/reclaim.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "buffers/output_slots.h"

namespace cv {

std::atomic<RoundCounter*> g_output_slots[MAX_OUTPUTS];
std::atomic<bool> g_slot_retired[MAX_OUTPUTS];
std::atomic<uint64_t> g_retired_output_id[MAX_OUTPUTS];

namespace {

struct RetiredItem {
    RoundStamp stamp;
    std::function<void()> action;
};

struct ReclaimQueue {
    Mutex lock;
    std::vector<RetiredItem> items CV_GUARDED_BY(lock);
};

// Created on first use and never destroyed: items still pending at exit are simply dropped,
// and a cleanup thread that outlives static destruction never finds it gone. A fork waits for
// the queue lock, so that a forked child never starts with it held by a thread it lacks.
ReclaimQueue& queue() {
    static ReclaimQueue* q = [] {
        ReclaimQueue* created = new ReclaimQueue;
        // Taken in one handler and let go in another, which the analysis cannot follow.
        (void)pthread_atfork([]() CV_NO_THREAD_SAFETY_ANALYSIS { queue().lock.lock(); },
                             []() CV_NO_THREAD_SAFETY_ANALYSIS { queue().lock.unlock(); },
                             []() CV_NO_THREAD_SAFETY_ANALYSIS { queue().lock.unlock(); });
        return created;
    }();
    return *q;
}

// Made when the module loads, before any engine thread runs: made lazily, the first use could
// fall on a cleanup thread while another thread forks, and the child would wait for ever on a
// half-made static that no thread of its own will finish.
[[maybe_unused]] ReclaimQueue& g_queue_at_load = queue();

// Stamps and clearance tests in progress; see wait_for_slot_readers.
std::atomic<int64_t> g_slot_readers{0};

RoundCounter* slot_record(int k) { return g_output_slots[k].load(std::memory_order_seq_cst); }

} // namespace

// The count, the slot loads and release_slot's emptying store are all sequentially
// consistent: a reader that still found a record in its slot counted itself before the slot
// was emptied, so the record's deleter, which runs after the emptying, sees it in progress.
SlotReadScope::SlotReadScope() { g_slot_readers.fetch_add(1, std::memory_order_seq_cst); }
SlotReadScope::~SlotReadScope() { g_slot_readers.fetch_sub(1, std::memory_order_release); }

void wait_for_slot_readers() {
    while (g_slot_readers.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

RoundStamp take_stamp() {
    SlotReadScope reading;
    RoundStamp s;
    for (int k = 0; k < MAX_OUTPUTS; ++k) {
        RoundCounter* o = slot_record(k);
        s.output_ids[k] = o ? o->id : 0;
        s.output_rounds[k] = o ? uint64_t(o->rounds.load(std::memory_order_acquire)) : 0;
    }
    return s;
}

bool stamp_cleared(const RoundStamp& s) {
    SlotReadScope reading;
    for (int k = 0; k < MAX_OUTPUTS; ++k) {
        const uint64_t id = s.output_ids[k];
        if (id == 0)
            continue;
        // An output given up inside a round may still hold pointers to this item: keep it.
        if (g_retired_output_id[k].load(std::memory_order_acquire) == id)
            return false;
        RoundCounter* o = slot_record(k);
        if (!o || o->id != id)
            continue;
        if (uint64_t(o->rounds.load(std::memory_order_acquire)) >= s.output_rounds[k] + 2)
            continue;
        return false;
    }
    return true;
}

void retire(std::function<void()> action) {
    RetiredItem item{take_stamp(), std::move(action)};
    ReclaimQueue& q = queue();
    MutexLock g(q.lock);
    q.items.push_back(std::move(item));
}

void collect_queue() {
    ReclaimQueue& q = queue();
    std::vector<std::function<void()>> due;
    {
        MutexLock g(q.lock);
        size_t i = 0;
        while (i < q.items.size()) {
            if (stamp_cleared(q.items[i].stamp)) {
                due.push_back(std::move(q.items[i].action));
                if (i + 1 != q.items.size())
                    q.items[i] = std::move(q.items.back());
                q.items.pop_back();
            } else {
                ++i;
            }
        }
    }
    for (auto& action : due)
        action();
}

int64_t pending_reclaims() {
    ReclaimQueue& q = queue();
    MutexLock g(q.lock);
    return int64_t(q.items.size());
}

void BufferReleaseList::room_for_one() {
    if (items_.size() == items_.capacity())
        items_.reserve(std::max<size_t>(16, 2 * items_.capacity()));
}

void BufferReleaseList::make_room() {
    MutexLock g(lock_);
    room_for_one();
}

void BufferReleaseList::retire(std::shared_ptr<Buffer>& ref) {
    if (!ref)
        return;
    MutexLock g(lock_);
    // Room first: should it fail, the reference stays where it was instead of being dropped
    // here, which would free a buffer that a round may still be reading.
    room_for_one();
    items_.push_back(Item{take_stamp(), std::move(ref)});
    ref.reset();
}

void BufferReleaseList::collect() {
    std::vector<std::shared_ptr<Buffer>> due;
    {
        MutexLock g(lock_);
        size_t i = 0;
        while (i < items_.size()) {
            if (stamp_cleared(items_[i].stamp)) {
                due.push_back(std::move(items_[i].ref));
                if (i + 1 != items_.size())
                    items_[i] = std::move(items_.back());
                items_.pop_back();
            } else {
                ++i;
            }
        }
    }
    due.clear(); // the last reference to a Buffer destroys it here, unlocked
}

size_t BufferReleaseList::size() {
    MutexLock g(lock_);
    return items_.size();
}

} // namespace cv
