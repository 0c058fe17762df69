// The virtual device itself: its faults, stall, streams' counters and capture, and how it
// shows in the host layer's device list.
#include "pahost/virtual_device.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "pahost/device_table.h"
#include "pahost/host_error.h"

namespace pahost::virt {

// Keeps one virtual device's state and replays scripted faults on the calls made to it. A call
// goes through trigger(), which may hang in that operation's FaultPoint and then gives back the
// code to fail with. begin_stream() gives a stream its number and reshapes the capture ring; the
// stream passes that number to delivered(), set_active() and stream_lost(), so a superseded stream
// cannot disturb the newer one's capture or active flag. Device state and capture have separate
// locks, taken one after the other and not nested. virtual_entries() turns the configured devices
// of one role into list entries.
std::optional<Fault> FaultPoint::fire() {
    cv::UniqueLock lock(m_);
    if (!set_ || (fault_.times > 0 && fired_ >= fault_.times))
        return std::nullopt;
    // Counted before the hang, so calls that arrive while this one waits already see it: with
    // times = 1, a second call passes straight through.
    ++fired_;
    // A copy, because the wait gives up the lock and set() may change fault_ meanwhile; the
    // hanging call still returns the fault it started with.
    const Fault fault = fault_;
    if (fault.hang_ms != 0) {
        ++hanging_;
        // The wait ends when the generation differs from the one read here, so release() frees the
        // calls hanging now, while a later call reads the new number and hangs afresh.
        const uint64_t gen = release_gen_;
        auto released = [&]() CV_NO_THREAD_SAFETY_ANALYSIS { return release_gen_ != gen; };
        if (fault.hang_ms < 0)
            cv_.wait(lock.native(), released);
        else
            cv_.wait_for(lock.native(), std::chrono::milliseconds(fault.hang_ms), released);
        --hanging_;
    }
    return fault;
}

void FaultPoint::set(const Fault& f) {
    cv::MutexLock lock(m_);
    set_ = true;
    fault_ = f;
    fired_ = 0;
}

void FaultPoint::clear() {
    cv::MutexLock lock(m_);
    // Only stops further firings; a call already hanging stays until its time is up or release()
    // is called.
    set_ = false;
}

void FaultPoint::release() {
    {
        cv::MutexLock lock(m_);
        ++release_gen_;
    }
    cv_.notify_all();
}

int FaultPoint::hanging() const {
    cv::MutexLock lock(m_);
    return hanging_;
}

DeviceConfig Device::config() const {
    cv::MutexLock lock(m_);
    return config_;
}

void Device::set_config(const DeviceConfig& config) {
    cv::MutexLock lock(m_);
    config_ = config;
}

bool Device::removed() const {
    cv::MutexLock lock(m_);
    return removed_;
}

void Device::mark_removed() {
    {
        cv::MutexLock lock(m_);
        removed_ = true;
    }
    release_all();
}

int Device::trigger(Op op) {
    const std::optional<Fault> fault = faults_[int(op)].fire();
    if (!fault)
        return 0;
    if (fault->code == paUnanticipatedHostError) {
        const PaHostApiTypeId type = config().role == Role::asio ? paASIO : paWASAPI;
        detail::set_host_error(type, fault->host_error_code, fault->host_error_text.c_str());
    }
    return fault->code;
}

void Device::set_fault(Op op, const Fault& fault) { faults_[int(op)].set(fault); }
void Device::clear_fault(Op op) { faults_[int(op)].clear(); }
void Device::release(Op op) { faults_[int(op)].release(); }
int Device::hanging(Op op) const { return faults_[int(op)].hanging(); }

void Device::release_all() {
    for (auto& f : faults_)
        f.release();
    set_driver_stall(false);
}

void Device::set_driver_stall(bool on) {
    {
        cv::MutexLock lock(m_);
        stall_ = on;
    }
    cv_.notify_all();
}

void Device::lose_stream() {
    cv::MutexLock lock(m_);
    // Marks the latest stream by its number; the next begin_stream() counts up, so the mark cannot
    // match the stream that follows.
    lost_gen_ = stream_gen_;
}

bool Device::stream_lost(uint64_t stream_gen) const {
    cv::MutexLock lock(m_);
    return lost_gen_ == stream_gen;
}

uint64_t Device::begin_stream(int channels, unsigned host_frames, double rate, double latency,
                              uint32_t wasapi_flags, int32_t thread_priority) {
    uint64_t gen;
    {
        cv::MutexLock lock(m_);
        gen = ++stream_gen_;
        stats_.opens += 1;
        stats_.streams_open += 1;
        stats_.active = 0;
        stats_.channels = channels;
        stats_.host_frames = host_frames;
        stats_.sample_rate = rate;
        stats_.suggested_latency = latency;
        stats_.wasapi_flags = wasapi_flags;
        stats_.thread_priority = thread_priority;
        stream_rate_ = rate;
    }
    cv::MutexLock lock(cap_m_);
    cap_gen_ = gen;
    cap_channels_ = channels;
    // Bounded so that a wide, fast stream cannot take the machine's memory.
    cap_frames_ = std::min<int64_t>(int64_t(capture_seconds_ * rate),
                                    (int64_t(1) << 24) / std::max(channels, 1));
    // A very short capture time could give 0 frames, and delivered() and captured() take a
    // remainder by this size. At 4 s, 48000 Hz and 2 channels the ring has 192000 frames; at 256
    // channels the bound above cuts it to 65536.
    cap_frames_ = std::max<int64_t>(cap_frames_, 1);
    cap_.assign(size_t(cap_frames_) * size_t(channels), 0.0f);
    cap_total_ = 0;
    cap_end_ = -1;
    return gen;
}

void Device::driver_stall_point() {
    cv::UniqueLock lock(m_);
    if (!stall_)
        return;
    stats_.driver_stalled = 1;
    // The wait gives up m_, so other threads can still read the device's state, see driver_stalled
    // and lift the stall.
    cv_.wait(lock.native(), [&]() CV_NO_THREAD_SAFETY_ANALYSIS { return !stall_; });
    stats_.driver_stalled = 0;
}

void Device::delivered(uint64_t stream_gen, const float* samples, unsigned frames, bool underflow,
                       int64_t device_frame) {
    {
        cv::MutexLock lock(m_);
        // Counted for a superseded stream too, but its frames are not, and its samples go no
        // further.
        stats_.callbacks += 1;
        stats_.underflows += underflow ? 1 : 0;
        if (stream_gen != stream_gen_)
            return;
        stats_.frames_delivered += frames;
    }
    cv::MutexLock lock(cap_m_);
    // Checked again here: a newer stream may have reshaped the capture since the check above,
    // and these samples have this stream's channel count, not the capture's.
    if (stream_gen != cap_gen_)
        return;
    const size_t ch = size_t(cap_channels_);
    for (unsigned i = 0; i < frames; ++i) {
        const size_t slot = size_t(cap_total_ % cap_frames_);
        std::copy(samples + i * ch, samples + (i + 1) * ch, cap_.begin() + slot * ch);
        ++cap_total_;
    }
    cap_end_ = device_frame + frames;
}

void Device::count(int64_t Stats::*field, int64_t delta) {
    cv::MutexLock lock(m_);
    stats_.*field += delta;
}

void Device::set_active(uint64_t stream_gen, bool on) {
    cv::MutexLock lock(m_);
    if (stream_gen == stream_gen_)
        stats_.active = on ? 1 : 0;
}

double Device::current_rate() const {
    cv::MutexLock lock(m_);
    // stream_rate_ keeps its value after a close, so the count of open streams decides whether it
    // still applies.
    return stats_.streams_open > 0 && stream_rate_ > 0 ? stream_rate_ : config_.sample_rate;
}

Stats Device::stats() const {
    cv::MutexLock lock(m_);
    return stats_;
}

std::vector<float> Device::captured(int64_t max_frames, int* channels, int64_t* first_frame) const {
    cv::MutexLock lock(cap_m_);
    if (channels)
        *channels = cap_channels_;
    const int64_t have = std::min(cap_total_, cap_frames_);
    const int64_t n = std::clamp<int64_t>(max_frames, 0, have);
    if (first_frame)
        *first_frame = n > 0 ? cap_end_ - n : -1;
    const size_t ch = size_t(cap_channels_);
    std::vector<float> out(size_t(n) * ch);
    for (int64_t i = 0; i < n; ++i) {
        // Oldest first: with a ring of 4, 6 frames written and n = 3, frames 3, 4 and 5 are read
        // from slots 3, 0 and 1.
        const int64_t frame = cap_total_ - n + i;
        const size_t slot = size_t(frame % cap_frames_);
        std::copy(cap_.begin() + slot * ch, cap_.begin() + (slot + 1) * ch,
                  out.begin() + size_t(i) * ch);
    }
    return out;
}

void Device::set_capture_seconds(double s) {
    cv::MutexLock lock(cap_m_);
    // Takes effect at the next begin_stream(); the present ring keeps its size.
    capture_seconds_ = s;
}

void Device::panel_shown() { count(&Stats::panels_shown, 1); }

} // namespace pahost::virt

namespace pahost::detail {

EntryList virtual_entries(Role role) {
    EntryList out;
    for (const auto& d : virt::all_devices()) {
        // One copy taken under the device lock, so an entry cannot mix values from before and
        // after a set_config().
        const virt::DeviceConfig s = d->config();
        if (s.role != role)
            continue;
        auto e = std::make_shared<DeviceEntry>();
        e->name = s.name;
        e->role = role;
        e->backend = Backend::virtual_driver;
        e->is_default = s.is_default;
        e->vdev = d;
        PaDeviceInfo& i = e->info;
        i.structVersion = 2;
        i.maxInputChannels = s.input_channels;
        i.maxOutputChannels = s.output_channels;
        i.defaultLowInputLatency = s.low_latency;
        i.defaultLowOutputLatency = s.low_latency;
        i.defaultHighInputLatency = s.high_latency;
        i.defaultHighOutputLatency = s.high_latency;
        i.defaultSampleRate = s.sample_rate;
        seal(*e);
        out.push_back(std::move(e));
    }
    return out;
}

} // namespace pahost::detail
