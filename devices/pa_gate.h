// Keeps device-list refreshes and stream openings apart: no opening (or gated close) runs
// while the device list is re-read, and a refresh starts only once every opening has left.
//
// One gate serves every engine of the process: the host layer numbers devices once for all of
// them, so a refresh by one engine would otherwise renumber the devices under another's
// opening.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "base/thread_safety.h"

namespace cv {

class PaGate {
  public:
    // Control and driver threads. The process's gate, created on first use and kept alive by
    // the engines and tasks that hold it.
    static std::shared_ptr<PaGate> shared();

    // Driver threads and control threads; block until the gate opens or `deadline_ns`
    // (steady clock) passes. False at the deadline, the gate unchanged.
    bool enter_opening(int64_t deadline_ns);
    bool begin_refresh(int64_t deadline_ns);
    // Never block beyond the gate's own lock.
    void leave_opening();
    void end_refresh();

    // Any thread, for tests and diagnostics: the counters as they are now.
    uint32_t openings() const;
    bool refreshing() const;

  private:
    mutable Mutex m_;
    std::condition_variable drained_;  // the last opening left while a refresh waits
    std::condition_variable reopened_; // a refresh ended or gave up
    uint32_t openings_ CV_GUARDED_BY(m_) = 0;
    bool refreshing_ CV_GUARDED_BY(m_) = false;
};

} // namespace cv
