#include "devices/pa_gate.h"

#include <pthread.h>

#include <new>

#include "devices/deadline.h"

namespace cv {

namespace {

constexpr uint32_t kFull = 0xFFFFFFFFu;

Mutex shared_m;
std::weak_ptr<PaGate> shared_gate CV_GUARDED_BY(shared_m);

// A forked child gets a gate of its own: the parent's openings and refreshes under way at the
// fork never leave the inherited one, and a thread the child lacks may have held a lock.
void own_gate_in_child() CV_NO_THREAD_SAFETY_ANALYSIS {
    new (&shared_m) Mutex;
    new (&shared_gate) std::weak_ptr<PaGate>; // the parent's is forgotten, not freed
}
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, own_gate_in_child);

} // namespace

std::shared_ptr<PaGate> PaGate::shared() {
    MutexLock lock(shared_m);
    auto g = shared_gate.lock();
    if (!g) {
        g = std::make_shared<PaGate>();
        shared_gate = g;
    }
    return g;
}

bool PaGate::enter_opening(int64_t deadline_ns) {
    UniqueLock lock(m_);
    // The waits run their tests with the lock held, out of the analysis' sight.
    if (!wait_until_deadline(
            reopened_, lock.native(), deadline_ns,
            [&]() CV_NO_THREAD_SAFETY_ANALYSIS { return !refreshing_ && openings_ != kFull; }))
        return false;
    ++openings_;
    return true;
}

void PaGate::leave_opening() {
    UniqueLock lock(m_);
    const uint32_t old = openings_--;
    const bool refreshing = refreshing_;
    lock.unlock();
    // old is the count before the decrement, so 1 means that the last opening has just left.
    if (refreshing && old == 1)
        drained_.notify_one();
    if (!refreshing && old == kFull)
        reopened_.notify_all();
}

bool PaGate::begin_refresh(int64_t deadline_ns) {
    UniqueLock lock(m_);
    // The waits run their tests with the lock held, out of the analysis' sight.
    if (!wait_until_deadline(reopened_, lock.native(), deadline_ns,
                             [&]() CV_NO_THREAD_SAFETY_ANALYSIS { return !refreshing_; }))
        return false;
    // Raised before the drain wait, so a steady stream of new openings cannot hold the refresh
    // off. Both waits share one deadline.
    refreshing_ = true;
    if (!wait_until_deadline(drained_, lock.native(), deadline_ns,
                             [&]() CV_NO_THREAD_SAFETY_ANALYSIS { return openings_ == 0; })) {
        refreshing_ = false;
        lock.unlock();
        // Openings and other refreshes may have been waiting on the flag and would otherwise sleep
        // on.
        reopened_.notify_all();
        return false;
    }
    return true;
}

void PaGate::end_refresh() {
    {
        MutexLock lock(m_);
        refreshing_ = false;
    }
    reopened_.notify_all();
}

uint32_t PaGate::openings() const {
    MutexLock lock(m_);
    return openings_;
}

bool PaGate::refreshing() const {
    MutexLock lock(m_);
    return refreshing_;
}

} // namespace cv
