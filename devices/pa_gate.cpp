#include "devices/pa_gate.h"

#include "devices/deadline.h"

namespace cv {

namespace {

constexpr uint32_t kFull = 0xFFFFFFFFu;

} // namespace

std::shared_ptr<PaGate> PaGate::shared() {
    static std::mutex m;
    static std::weak_ptr<PaGate> gate;
    std::lock_guard lock(m);
    auto g = gate.lock();
    if (!g) {
        g = std::make_shared<PaGate>();
        gate = g;
    }
    return g;
}

bool PaGate::enter_opening(int64_t deadline_ns) {
    std::unique_lock lock(m_);
    if (!wait_until_deadline(reopened_, lock, deadline_ns,
                             [&] { return !refreshing_ && openings_ != kFull; }))
        return false;
    ++openings_;
    return true;
}

void PaGate::leave_opening() {
    std::unique_lock lock(m_);
    const uint32_t old = openings_--;
    const bool refreshing = refreshing_;
    lock.unlock();
    if (refreshing && old == 1)
        drained_.notify_one();
    if (!refreshing && old == kFull)
        reopened_.notify_all();
}

bool PaGate::begin_refresh(int64_t deadline_ns) {
    std::unique_lock lock(m_);
    if (!wait_until_deadline(reopened_, lock, deadline_ns, [&] { return !refreshing_; }))
        return false;
    refreshing_ = true;
    if (!wait_until_deadline(drained_, lock, deadline_ns, [&] { return openings_ == 0; })) {
        refreshing_ = false;
        lock.unlock();
        reopened_.notify_all();
        return false;
    }
    return true;
}

void PaGate::end_refresh() {
    {
        std::lock_guard lock(m_);
        refreshing_ = false;
    }
    reopened_.notify_all();
}

uint32_t PaGate::openings() const {
    std::lock_guard lock(m_);
    return openings_;
}

bool PaGate::refreshing() const {
    std::lock_guard lock(m_);
    return refreshing_;
}

} // namespace cv
