/*
 * Counts the openings under way and holds one refresh flag, both under a mutex, with a condition
 * variable for each direction of waiting. A successful enter_opening() must be paired with
 * leave_opening(), and a successful begin_refresh() with end_refresh(), or the other side waits
 * until its deadline.
 */
#include "devices/pa_gate.h"

#include "devices/deadline.h"

namespace cv {

namespace {

constexpr uint32_t kFull = 0xFFFFFFFFu;

} // namespace

std::shared_ptr<PaGate> PaGate::shared() {
    static Mutex m;
    static std::weak_ptr<PaGate> gate CV_GUARDED_BY(m);
    MutexLock lock(m);
    auto g = gate.lock();
    if (!g) {
        g = std::make_shared<PaGate>();
        gate = g;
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
