/*
 * Keeps the scripted devices and carries out on the driver side what tests ask of them. The free
 * functions look a device up by id under the list lock, check their input and then act on the
 * device, whose own locks guard its state. Driver calls pass through trigger, which hangs or fails
 * them as scripted. A stream takes a generation number from begin_stream and hands its buffers
 * back through delivered, which uses the number to tell the latest stream from older ones. Shared
 * ownership keeps a removed device alive while a device entry or stream still refers to it.
 */
#include "pahost/virtual_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <unordered_set>

#include "pahost/device_table.h"
#include "pahost/host_error.h"

namespace pahost::virt {

namespace {

// Guards the list and next_id. add_device and make_default lock a device's m_ while holding it, so
// code that holds an m_ must not take it, or the two could deadlock.
std::mutex devices_m;
std::vector<std::shared_ptr<Device>> devices; // in order of addition
// Ids are not reused, even after reset(), so a stale id finds nothing rather than a newer device.
int next_id = 1;

// The returned shared_ptr keeps the device alive after devices_m is released, even if another
// thread removes it meanwhile. Null when the id is not in the list.
std::shared_ptr<Device> find(int id) {
    std::lock_guard lock(devices_m);
    for (const auto& d : devices)
        if (d->id == id)
            return d;
    return nullptr;
}

bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

bool valid(const DeviceConfig& s) {
    if (s.name.empty() || s.name.size() > 255)
        return false;
    if (s.output_channels < 0 || s.output_channels > 256 || s.input_channels < 0 ||
        s.input_channels > 256)
        return false;
    if (s.output_channels == 0 && s.input_channels == 0)
        return false;
    if (!finite_positive(s.sample_rate) || s.sample_rate > 1e6)
        return false;
    for (double r : s.rates)
        if (!finite_positive(r) || r > 1e6)
            return false;
    // The isfinite tests are needed because comparisons with NaN are false, so a NaN latency would
    // slip through the range checks.
    if (!std::isfinite(s.low_latency) || !std::isfinite(s.high_latency) || s.low_latency < 0 ||
        s.high_latency < s.low_latency || s.high_latency > 10.0)
        return false;
    // The sizes are either all 0 or a full ordered set: 64/256/2048 (min/preferred/max) passes,
    // while min 0 with max 2048 is refused.
    const bool no_sizes = s.buffer_min == 0 && s.buffer_max == 0 && s.buffer_preferred == 0;
    if (!no_sizes && (s.buffer_min <= 0 || s.buffer_min > s.buffer_preferred ||
                      s.buffer_preferred > s.buffer_max || s.buffer_max > 65536))
        return false;
    if (s.buffer_granularity < -1)
        return false;
    if (int(s.channel_names.size()) > s.output_channels)
        return false;
    for (const auto& n : s.channel_names)
        if (n.size() > 255)
            return false;
    return true;
}

bool valid_op(Op op) { return int(op) >= 0 && op < Op::count_; }

// Checked before a fault reaches a device, because the Device methods index faults_ with the op
// unchecked. A code of 5 is accepted for load, init and rate but refused for open.
bool valid(Op op, const Fault& f) {
    if (!valid_op(op) || f.hang_ms < -1 || f.times < 0 || f.host_error_text.size() > 255)
        return false;
    const bool portaudio_call =
        op == Op::open || op == Op::start || op == Op::stop || op == Op::close || op == Op::panel;
    // A PortAudio call can only fail with one of PortAudio's own codes.
    if (portaudio_call && f.code != 0 && (f.code < paNotInitialized || f.code > paBadBufferPtr))
        return false;
    return true;
}

} // namespace

DeviceConfig Device::config() const {
    std::lock_guard lock(m_);
    return config_;
}

void Device::set_config(const DeviceConfig& config) {
    std::lock_guard lock(m_);
    config_ = config;
}

bool Device::removed() const {
    std::lock_guard lock(m_);
    return removed_;
}

// The lock ends before release_all, which takes the same non-recursive mutex. Releasing lets calls
// stuck in a hang or a stall finish instead of waiting on a device that can no longer be found by
// id.
void Device::mark_removed() {
    {
        std::lock_guard lock(m_);
        removed_ = true;
    }
    release_all();
}

int Device::trigger(Op op) {
    std::unique_lock lock(m_);
    FaultState& f = faults_[int(op)];
    // With times = 2 the first two calls fire and the third returns 0 here; times = 0 sets no
    // limit.
    if (!f.set || (f.fault.times > 0 && f.fired >= f.fault.times))
        return 0;
    ++f.fired;
    // Copied, because set_fault may replace the fault while this call hangs with the lock
    // released; the call still ends with the code it started with.
    const Fault fault = f.fault;
    if (fault.hang_ms != 0) {
        ++f.hanging;
        // A release only has to change the generation. A call that read 3 wakes once it is 4, and
        // a call arriving later reads 4 and hangs afresh, so a release is not stored up for future
        // calls.
        const uint64_t gen = f.release_gen;
        auto released = [&] { return f.release_gen != gen; };
        if (fault.hang_ms < 0)
            cv_.wait(lock, released);
        else
            cv_.wait_for(lock, std::chrono::milliseconds(fault.hang_ms), released);
        --f.hanging;
    }
    // Read while m_ is still held. The error is then set after unlocking, so no device lock is
    // held across that call.
    const PaHostApiTypeId type = config_.role == Role::asio ? paASIO : paWASAPI;
    lock.unlock();
    if (fault.code == paUnanticipatedHostError)
        detail::set_host_error(type, fault.host_error_code, fault.host_error_text.c_str());
    return fault.code;
}

void Device::set_fault(Op op, const Fault& fault) {
    std::lock_guard lock(m_);
    FaultState& f = faults_[int(op)];
    f.set = true;
    f.fault = fault;
    // Restarts the count for `times`. The release generation is left alone, so calls already
    // hanging under the previous fault keep waiting.
    f.fired = 0;
}

// Affects later calls only; a call already hanging needs release() to end early.
void Device::clear_fault(Op op) {
    std::lock_guard lock(m_);
    faults_[int(op)].set = false;
}

void Device::release(Op op) {
    {
        std::lock_guard lock(m_);
        ++faults_[int(op)].release_gen;
    }
    // cv_ is shared by the hangs of all ops and by the stall, so everyone is woken and each waiter
    // rechecks its own condition.
    cv_.notify_all();
}

void Device::release_all() {
    {
        std::lock_guard lock(m_);
        for (auto& f : faults_)
            ++f.release_gen;
        stall_ = false;
    }
    cv_.notify_all();
}

int Device::hanging(Op op) const {
    std::lock_guard lock(m_);
    return faults_[int(op)].hanging;
}

void Device::set_driver_stall(bool on) {
    {
        std::lock_guard lock(m_);
        stall_ = on;
    }
    cv_.notify_all();
}

uint64_t Device::begin_stream(int channels, unsigned host_frames, double rate, double latency,
                              uint32_t wasapi_flags, int32_t thread_priority) {
    uint64_t gen;
    {
        std::lock_guard lock(m_);
        // Pre-incremented, so the first stream gets 1 and 0 stays free to mean no stream.
        gen = ++stream_gen_;
        // The opens and open-stream counts accumulate over the device's life, while the fields
        // below are overwritten and describe only the latest stream.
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
    // m_ has been released by now. The two locks are taken one after the other, not nested, so
    // copying samples does not hold up the device state.
    std::lock_guard lock(cap_m_);
    cap_gen_ = gen;
    cap_channels_ = channels;
    // Bounded so that a wide, fast stream cannot take the machine's memory.
    cap_frames_ = std::min<int64_t>(int64_t(capture_seconds_ * rate),
                                    (int64_t(1) << 24) / std::max(channels, 1));
    // At least one frame, because the ring size is a divisor in delivered(). With 4 s at 48000 Hz
    // and 2 channels the ring holds 192000 frames, well under the bound of 8388608.
    cap_frames_ = std::max<int64_t>(cap_frames_, 1);
    cap_.assign(size_t(cap_frames_) * size_t(channels), 0.0f);
    cap_total_ = 0;
    return gen;
}

// Runs on the stream's thread and returns at once unless a stall is set. The wait ends through
// set_driver_stall(false) or release_all, so removing the device also frees the thread.
void Device::driver_stall_point() {
    std::unique_lock lock(m_);
    if (!stall_)
        return;
    stats_.driver_stalled = 1;
    cv_.wait(lock, [&] { return !stall_; });
    stats_.driver_stalled = 0;
}

void Device::delivered(uint64_t stream_gen, const float* samples, unsigned frames, bool underflow) {
    {
        std::lock_guard lock(m_);
        // Callbacks and underflows are counted for an older stream too; only the delivered frames
        // and the capture are kept to the latest one.
        stats_.callbacks += 1;
        stats_.underflows += underflow ? 1 : 0;
        if (stream_gen != stream_gen_)
            return;
        stats_.frames_delivered += frames;
    }
    std::lock_guard lock(cap_m_);
    // Checked again here: a newer stream may have reshaped the capture since the check above,
    // and these samples have this stream's channel count, not the capture's.
    if (stream_gen != cap_gen_)
        return;
    const size_t ch = size_t(cap_channels_);
    for (unsigned i = 0; i < frames; ++i) {
        // cap_total_ only grows while the stream lives, and the remainder gives the slot: with a
        // ring of 4 frames, frame 9 overwrites slot 1, where frame 5 was.
        const size_t slot = size_t(cap_total_ % cap_frames_);
        std::copy(samples + i * ch, samples + (i + 1) * ch, cap_.begin() + slot * ch);
        ++cap_total_;
    }
}

void Device::count(int64_t Stats::*field, int64_t delta) {
    std::lock_guard lock(m_);
    stats_.*field += delta;
}

void Device::set_active(uint64_t stream_gen, bool on) {
    std::lock_guard lock(m_);
    // An older stream that ends late must not mark the newer one inactive.
    if (stream_gen == stream_gen_)
        stats_.active = on ? 1 : 0;
}

double Device::current_rate() const {
    std::lock_guard lock(m_);
    // The open count is tested as well because closing a stream lowers it but leaves stream_rate_
    // as it was. Without an open stream the configured rate applies.
    return stats_.streams_open > 0 && stream_rate_ > 0 ? stream_rate_ : config_.sample_rate;
}

Stats Device::stats() const {
    std::lock_guard lock(m_);
    return stats_;
}

std::vector<float> Device::captured(int64_t max_frames, int* channels) const {
    std::lock_guard lock(cap_m_);
    if (channels)
        *channels = cap_channels_;
    // Before the first stream both values are 0, so nothing is copied and the remainder below is
    // not computed with a zero ring size.
    const int64_t have = std::min(cap_total_, cap_frames_);
    const int64_t n = std::clamp<int64_t>(max_frames, 0, have);
    const size_t ch = size_t(cap_channels_);
    std::vector<float> out(size_t(n) * ch);
    for (int64_t i = 0; i < n; ++i) {
        // Oldest first: with 10 frames written, a ring of 4 and 3 requested, frames 7, 8 and 9 are
        // read from slots 3, 0 and 1.
        const int64_t frame = cap_total_ - n + i;
        const size_t slot = size_t(frame % cap_frames_);
        std::copy(cap_.begin() + slot * ch, cap_.begin() + (slot + 1) * ch,
                  out.begin() + size_t(i) * ch);
    }
    return out;
}

// Takes effect at the next begin_stream, which sizes the ring; the current capture keeps its size.
void Device::set_capture_seconds(double s) {
    std::lock_guard lock(cap_m_);
    capture_seconds_ = s;
}

void Device::panel_shown() { count(&Stats::panels_shown, 1); }

// ---- knobs ----

int add_device(const DeviceConfig& config) {
    if (!valid(config))
        return -1;
    std::lock_guard lock(devices_m);
    const int id = next_id++;
    devices.push_back(std::make_shared<Device>(id, config));
    // A role has one default at most, so the new default takes the flag from the others of its
    // role. Devices of the other role keep theirs.
    if (config.is_default)
        for (const auto& d : devices)
            if (d->id != id && d->config().role == config.role) {
                DeviceConfig other = d->config();
                other.is_default = false;
                d->set_config(other);
            }
    return id;
}

bool set_config(int id, const DeviceConfig& config) {
    auto d = find(id);
    // Checked before anything is stored, so a refused config leaves the device as it was.
    if (!d || !valid(config) || d->config().role != config.role)
        return false;
    d->set_config(config);
    // make_default takes the flag from the role's other devices. A config without the flag clears
    // it here and names no successor, so the role may be left with no default.
    return config.is_default ? make_default(id) : true;
}

bool get_config(int id, DeviceConfig* config) {
    auto d = find(id);
    if (!d || !config)
        return false;
    *config = d->config();
    return true;
}

bool remove_device(int id) {
    std::shared_ptr<Device> d;
    {
        std::lock_guard lock(devices_m);
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const auto& x) { return x->id == id; });
        if (it == devices.end())
            return false;
        d = *it;
        devices.erase(it);
    }
    // Done after devices_m is released, since only the list itself needs that lock; `d` keeps the
    // device alive although the list has dropped it.
    d->mark_removed();
    return true;
}

bool make_default(int id) {
    std::lock_guard lock(devices_m);
    std::shared_ptr<Device> target;
    for (const auto& d : devices)
        if (d->id == id)
            target = d;
    if (!target)
        return false;
    // Only the flag is rewritten, and only within the target's role; the target itself is set in
    // the same pass.
    const Role role = target->config().role;
    for (const auto& d : devices) {
        DeviceConfig s = d->config();
        if (s.role != role)
            continue;
        s.is_default = d == target;
        d->set_config(s);
    }
    return true;
}

void reset() {
    std::vector<std::shared_ptr<Device>> all;
    {
        std::lock_guard lock(devices_m);
        // Emptied in one step, so lookups fail from here on while the devices are released outside
        // the list lock.
        all.swap(devices);
    }
    for (const auto& d : all)
        d->mark_removed();
}

bool set_fault(int id, Op op, const Fault& fault) {
    auto d = find(id);
    if (!d || !valid(op, fault))
        return false;
    d->set_fault(op, fault);
    return true;
}

bool clear_fault(int id, Op op) {
    auto d = find(id);
    if (!d || !valid_op(op))
        return false;
    d->clear_fault(op);
    return true;
}

bool release(int id, Op op) {
    auto d = find(id);
    if (!d || !valid_op(op))
        return false;
    d->release(op);
    return true;
}

int hanging(int id, Op op) {
    auto d = find(id);
    if (!d || !valid_op(op))
        return -1;
    return d->hanging(op);
}

bool wait_hanging(int id, Op op, int count, int timeout_ms) {
    auto d = find(id);
    if (!d || !valid_op(op))
        return false;
    // A zero or negative timeout still checks once, because the count is tested before the
    // deadline.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        // Counts calls hanging at this moment, not those that have hung so far, so a hang that
        // ends between two polls goes unseen.
        if (d->hanging(op) >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool stall_driver(int id, bool on) {
    auto d = find(id);
    if (!d)
        return false;
    d->set_driver_stall(on);
    return true;
}

bool stats(int id, Stats* out) {
    auto d = find(id);
    if (!d || !out)
        return false;
    *out = d->stats();
    return true;
}

std::vector<float> captured(int id, int64_t max_frames, int* channels) {
    auto d = find(id);
    // Set first, so an unknown id reports 0 channels; for a known one the device overwrites it.
    if (channels)
        *channels = 0;
    return d ? d->captured(max_frames, channels) : std::vector<float>{};
}

bool set_capture_seconds(int id, double seconds) {
    auto d = find(id);
    if (!d || !finite_positive(seconds) || seconds > 60.0)
        return false;
    d->set_capture_seconds(seconds);
    return true;
}

int device_index(int id) {
    // Searches the snapshot of the current list, not `devices`, so a device added since that list
    // was read gives -1. Entries without a vdev are passed over.
    auto snap = detail::current();
    if (!snap)
        return -1;
    for (size_t i = 0; i < snap->devices.size(); ++i)
        if (snap->devices[i]->vdev && snap->devices[i]->vdev->id == id)
            return int(i);
    return -1;
}

} // namespace pahost::virt

namespace pahost::detail {

EntryList virtual_entries(Role role) {
    std::vector<std::shared_ptr<virt::Device>> all;
    {
        std::lock_guard lock(virt::devices_m);
        // Copied so that the entries are built without the list lock.
        all = virt::devices;
    }
    EntryList out;
    for (const auto& d : all) {
        const virt::DeviceConfig s = d->config();
        if (s.role != role)
            continue;
        auto e = std::make_shared<DeviceEntry>();
        e->name = s.name;
        e->role = role;
        e->backend = Backend::virtual_driver;
        e->is_default = s.is_default;
        // The entry shares ownership, so a stream can still be asked for, and refused, after the
        // device has been removed.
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

// Returns a pointer that stays valid until the program ends, because texts are not erased and a
// rehash does not move the nodes. Equal texts give the same pointer.
const char* intern(const std::string& text) {
    static std::mutex m;
    static std::unordered_set<std::string> texts; // nodes never move
    std::lock_guard lock(m);
    return texts.insert(text).first->c_str();
}

} // namespace pahost::detail
