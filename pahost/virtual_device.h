// Inside the virtual drivers: one device's state, shared by the knobs (test threads), the
// door (driver calls) and its streams' clock threads.
#pragma once
#include "pahost/portaudio_types.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/thread_safety.h"
#include "pahost/device_table.h"
#include "pahost/stream.h"
#include "pahost/virtual_driver.h"

namespace pahost::virt {

// One driver call a fault can be put on, with its hangs. Any thread; own lock, held only
// while the fault's state changes, never while a call hangs.
class FaultPoint {
  public:
    // Driver side, no other lock held. When the fault fires: hangs, then returns it (its code
    // 0 means go on). Nothing when it does not fire.
    std::optional<Fault> fire();
    void set(const Fault& f);
    void clear();
    // Ends the hangs now running (later calls hang again).
    void release();
    int hanging() const;

  private:
    mutable cv::Mutex m_;
    std::condition_variable cv_;
    bool set_ CV_GUARDED_BY(m_) = false;
    Fault fault_ CV_GUARDED_BY(m_);
    int fired_ CV_GUARDED_BY(m_) = 0;
    int hanging_ CV_GUARDED_BY(m_) = 0;
    uint64_t release_gen_ CV_GUARDED_BY(m_) = 0;
};

// Control threads. Every device, in order of addition (the knobs' registry).
std::vector<std::shared_ptr<class Device>> all_devices();

// Driver side: the fault put on a call of the host layer itself, fired; 0 means go on.
int fire_host_fault(HostOp op);

class Device {
  public:
    Device(int id, DeviceConfig config) : id(id), config_(std::move(config)) {}
    const int id;
    // Frame 0 of the device's clock, which every stream of the device counts (its streams' time
    // info gives the frame of each buffer on it).
    const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();

    // Any thread. Copies under the device lock.
    DeviceConfig config() const;
    void set_config(const DeviceConfig& config);
    bool removed() const;
    void mark_removed();

    // Driver side, any thread, no other lock held. Runs the fault put on `op`, if it fires:
    // hangs (device lock released while waiting), then returns its code; 0 means go on.
    // A fired fault's host error goes to the calling thread when the code asks for it.
    int trigger(Op op);

    // Knob side.
    void set_fault(Op op, const Fault& f);
    void clear_fault(Op op);
    void release(Op op);
    void release_all();
    int hanging(Op op) const;
    void set_driver_stall(bool on);
    void lose_stream();
    // Stream thread: whether the stream `stream_gen` was lost.
    bool stream_lost(uint64_t stream_gen) const;

    // Stream side.
    uint64_t begin_stream(int channels, unsigned host_frames, double rate, double latency,
                          uint32_t wasapi_flags, int32_t thread_priority);
    // Stream thread, after each callback has returned: waits here while the driver stall is
    // set, as a driver stuck in itself would (no further callbacks, nothing delivered).
    void driver_stall_point();
    // `device_frame`: the device's frame at the first of them.
    void delivered(uint64_t stream_gen, const float* samples, unsigned frames, bool underflow,
                   int64_t device_frame);
    void count(int64_t Stats::*field, int64_t delta);
    void set_active(uint64_t stream_gen, bool on);
    double current_rate() const;

    Stats stats() const;
    std::vector<float> captured(int64_t max_frames, int* channels, int64_t* first_frame) const;
    void set_capture_seconds(double s);
    void panel_shown();

  private:
    mutable cv::Mutex m_;
    std::condition_variable cv_;
    DeviceConfig config_ CV_GUARDED_BY(m_);
    bool removed_ CV_GUARDED_BY(m_) = false;
    FaultPoint faults_[int(Op::count_)]; // each with a lock of its own
    bool stall_ CV_GUARDED_BY(m_) = false;
    uint64_t lost_gen_ CV_GUARDED_BY(m_) = 0; // the stream that was lost, 0 for none
    Stats stats_ CV_GUARDED_BY(m_);
    uint64_t stream_gen_ CV_GUARDED_BY(m_) = 0;
    double stream_rate_ CV_GUARDED_BY(m_) = 0.0; // rate of the open stream, 0 when none
    // The latest stream's last seconds, a ring of interleaved frames.
    mutable cv::Mutex cap_m_;
    double capture_seconds_ CV_GUARDED_BY(cap_m_) = 4.0;
    uint64_t cap_gen_ CV_GUARDED_BY(cap_m_) = 0; // the stream the capture belongs to
    int cap_channels_ CV_GUARDED_BY(cap_m_) = 0;
    std::vector<float> cap_ CV_GUARDED_BY(cap_m_);
    int64_t cap_frames_ CV_GUARDED_BY(cap_m_) = 0; // ring size in frames
    int64_t cap_total_ CV_GUARDED_BY(cap_m_) = 0;  // frames written since the stream opened
    int64_t cap_end_ CV_GUARDED_BY(cap_m_) = -1;   // the device's frame after the last one written
};

} // namespace pahost::virt

namespace pahost::detail {

// Control threads. The listed (not removed) virtual devices of a role, as sealed entries.
EntryList virtual_entries(Role role);
// Any thread, no lock held. Opens a stream on a virtual device (parameters already checked
// against the device entry by the door).
PaError virtual_open(const DeviceEntry& entry, const PaStreamParameters& out, double rate,
                     unsigned long frames, PaStreamCallback* cb, void* user,
                     std::shared_ptr<Stream>* stream);

} // namespace pahost::detail
