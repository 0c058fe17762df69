// The knobs of the virtual drivers: the registry of devices and what tests change on them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "pahost/device_table.h"
#include "pahost/virtual_device.h"

namespace pahost::virt {

namespace {

// Keeps a list of virtual devices addressed by integer id, and lets callers add, reconfigure,
// remove, fault and inspect them. Calls that take an id mostly look it up under devices_m, keep a
// shared_ptr to the device, and act on it once the lock is released, so a removal meanwhile cannot
// free it under them. Adding a device and choosing a default hold the lock throughout, since they
// change flags across the list. Faults of the host-wide calls sit in an array of their own,
// indexed by HostOp, and need no device.
cv::Mutex devices_m;
// In order of addition. Never destroyed, for the same reason as the host fault points below.
std::vector<std::shared_ptr<Device>>&
    devices CV_GUARDED_BY(devices_m) = *new std::vector<std::shared_ptr<Device>>;
// Not rewound by remove_device or reset, so an id kept from an earlier device finds nothing
// instead of a newer one.
int next_id CV_GUARDED_BY(devices_m) = 1;

std::shared_ptr<Device> find(int id) {
    cv::MutexLock lock(devices_m);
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
    // Finiteness is tested first because every ordered comparison with NaN is false, so a NaN
    // latency would pass the range checks. Equal low and high latencies are accepted.
    if (!std::isfinite(s.low_latency) || !std::isfinite(s.high_latency) || s.low_latency < 0 ||
        s.high_latency < s.low_latency || s.high_latency > 10.0)
        return false;
    // Three zeros mean no sizes are given. Otherwise 0 < min <= preferred <= max <= 65536 must
    // hold: min 64, preferred 128, max 256 passes, while min 64 with the other two left at 0 fails
    // because 64 > 0.
    const bool no_sizes = s.buffer_min == 0 && s.buffer_max == 0 && s.buffer_preferred == 0;
    if (!no_sizes && (s.buffer_min <= 0 || s.buffer_min > s.buffer_preferred ||
                      s.buffer_preferred > s.buffer_max || s.buffer_max > 65536))
        return false;
    if (s.buffer_granularity < -1)
        return false;
    // Fewer names than output channels is accepted; a surplus is not.
    if (int(s.channel_names.size()) > s.output_channels)
        return false;
    for (const auto& n : s.channel_names)
        if (n.size() > 255)
            return false;
    return true;
}

// An enum argument can hold a value cast from any integer, so both ends are checked before it is
// used.
bool valid_op(Op op) { return int(op) >= 0 && op < Op::count_; }
bool valid_host_op(HostOp op) { return int(op) >= 0 && op < HostOp::count_; }

// Never destroyed: a host call hung at exit still waits on its fault point, and destroying a
// condition variable that a thread waits on blocks the exit for good.
FaultPoint (&host_faults)[int(HostOp::count_)] = *new FaultPoint[1][int(HostOp::count_)];

bool valid(Op op, const Fault& f) {
    if (!valid_op(op) || f.hang_ms < -1 || f.times < 0 || f.host_error_text.size() > 255)
        return false;
    // Ops outside this list may carry any code. For these, code 0 or -10000 to -9972 passes; the
    // layer's own paCallbackStillInside (-9971) is refused.
    const bool portaudio_call =
        op == Op::open || op == Op::start || op == Op::stop || op == Op::close || op == Op::panel;
    // A PortAudio call can only fail with one of PortAudio's own codes.
    if (portaudio_call && f.code != 0 && (f.code < paNotInitialized || f.code > paBadBufferPtr))
        return false;
    return true;
}

} // namespace

int add_device(const DeviceConfig& config) {
    if (!valid(config))
        return -1;
    cv::MutexLock lock(devices_m);
    const int id = next_id++;
    devices.push_back(std::make_shared<Device>(id, config));
    // The new device is already in the list, so it is skipped by id. Only devices of the same role
    // lose their flag; each role has its own default.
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
    // A device keeps the role it was added with; a config naming another role is refused and
    // changes nothing.
    if (!d || !valid(config) || d->config().role != config.role)
        return false;
    d->set_config(config);
    // make_default looks the id up again and takes the flag from the role's other devices. It
    // returns false if the device was removed in between, although the config was already stored.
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
        cv::MutexLock lock(devices_m);
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const auto& x) { return x->id == id; });
        if (it == devices.end())
            return false;
        d = *it;
        devices.erase(it);
    }
    // Runs after the lock is released; the local shared_ptr keeps the device alive although the
    // list has dropped it.
    d->mark_removed();
    return true;
}

bool make_default(int id) {
    cv::MutexLock lock(devices_m);
    std::shared_ptr<Device> target;
    for (const auto& d : devices)
        if (d->id == id)
            target = d;
    if (!target)
        return false;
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
        cv::MutexLock lock(devices_m);
        // Emptying the list in one step makes every old id unknown at once, before the devices are
        // marked one by one without the lock.
        all.swap(devices);
    }
    for (const auto& d : all)
        d->mark_removed();
    for (auto& f : host_faults) {
        f.clear();
        f.release();
    }
}

bool set_host_fault(HostOp op, const Fault& fault) {
    if (!valid_host_op(op) || !valid(Op::open, fault)) // a PortAudio call, like an opening
        return false;
    host_faults[int(op)].set(fault);
    return true;
}

bool clear_host_fault(HostOp op) {
    if (!valid_host_op(op))
        return false;
    host_faults[int(op)].clear();
    return true;
}

bool release_host(HostOp op) {
    if (!valid_host_op(op))
        return false;
    host_faults[int(op)].release();
    return true;
}

int host_hanging(HostOp op) { return valid_host_op(op) ? host_faults[int(op)].hanging() : -1; }

// Returns 0 both when no fault fires and when the fired fault carries code 0. The op is not
// range-checked here, so the caller must pass a real one.
int fire_host_fault(HostOp op) {
    const std::optional<Fault> fault = host_faults[int(op)].fire();
    return fault ? fault->code : 0;
}

// Returns a copy, so the caller can walk the devices without the lock while others are added or
// removed.
std::vector<std::shared_ptr<Device>> all_devices() {
    cv::MutexLock lock(devices_m);
    return devices;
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

// Polls about once a millisecond. The count is tested before the deadline, so a zero or negative
// timeout still gives one look.
bool wait_hanging(int id, Op op, int count, int timeout_ms) {
    auto d = find(id);
    if (!d || !valid_op(op))
        return false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        if (d->hanging(op) >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool lose_stream(int id) {
    auto d = find(id);
    if (!d)
        return false;
    d->lose_stream();
    return true;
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

std::vector<float> captured(int id, int64_t max_frames, int* channels, int64_t* first_frame) {
    auto d = find(id);
    // Set before the lookup result is used, so an unknown id leaves 0 channels and first frame -1
    // beside the empty vector.
    if (channels)
        *channels = 0;
    if (first_frame)
        *first_frame = -1;
    return d ? d->captured(max_frames, channels, first_frame) : std::vector<float>{};
}

bool set_capture_seconds(int id, double seconds) {
    auto d = find(id);
    if (!d || !finite_positive(seconds) || seconds > 60.0)
        return false;
    d->set_capture_seconds(seconds);
    return true;
}

int device_index(int id) {
    auto snap = detail::current();
    if (!snap)
        return -1;
    // The result is a position in the current device snapshot, not in the list above: a device the
    // snapshot does not hold gives -1. Entries with no virtual device behind them have a null vdev
    // and are passed over.
    for (size_t i = 0; i < snap->devices.size(); ++i)
        if (snap->devices[i]->vdev && snap->devices[i]->vdev->id == id)
            return int(i);
    return -1;
}

} // namespace pahost::virt
