#include "devices/device_list.h"

#include <pthread.h>

#include <new>

#include <stdexcept>
#include <string>

#include "base/utf8.h"
#include "devices/deadline.h"
#include "devices/pa_gate.h"
#include "pahost/pahost.h"

namespace cv {

namespace {

// Every engine's list, so that a refresh by one engine renumbers all of them at once.
Mutex lists_m;
// Weak pointers, so the table never keeps a list alive; expired entries are swept out whenever the
// table is used.
std::vector<std::weak_ptr<DeviceList>> lists CV_GUARDED_BY(lists_m);

// A forked child's engines renumber only their own lists: the parent's engines are not the
// child's, and a thread the child lacks may have held a lock.
void own_lists_in_child() CV_NO_THREAD_SAFETY_ANALYSIS {
    new (&lists_m) Mutex;
    new (&lists) std::vector<std::weak_ptr<DeviceList>>; // forgotten, not freed
}
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, own_lists_in_child);

// Returns owning pointers so that the caller can publish after lists_m is released, with no list
// destroyed meanwhile and the two kinds of lock never nested here.
std::vector<std::shared_ptr<DeviceList>> live_lists() {
    MutexLock lock(lists_m);
    std::vector<std::shared_ptr<DeviceList>> out;
    std::erase_if(lists, [](const auto& w) { return w.expired(); });
    for (const auto& w : lists)
        if (auto l = w.lock())
            out.push_back(std::move(l));
    return out;
}

void read_asio_details(PaDeviceIndex dev, DeviceInfo& d) {
    pahost::PaAsio_GetAvailableBufferSizes(dev, &d.buffer_min, &d.buffer_max, &d.buffer_preferred,
                                           &d.buffer_granularity);
    // Needs d.channels set beforehand, and leaves exactly one name per channel. Labels count from
    // 1 but the driver call from 0: a nameless third channel is asked for as 2 and listed as "Out
    // 3".
    for (int j = 1; j <= d.channels; ++j) {
        const char* text = nullptr;
        if (pahost::PaAsio_GetOutputChannelName(dev, j - 1, &text) == paNoError && text && *text)
            d.channel_names.emplace_back(text);
        else
            d.channel_names.push_back("Out " + std::to_string(j));
    }
}

std::vector<DeviceInfo> read_devices() {
    // The host layer keeps the records read here alive until this scope ends, whatever
    // another engine's refresh does meanwhile.
    pahost::DeviceReadScope reading;
    std::vector<DeviceInfo> out;
    for (PaHostApiTypeId type : {paWASAPI, paASIO}) {
        const PaHostApiIndex api = pahost::Pa_HostApiTypeIdToHostApiIndex(type);
        // A host API that is absent gives a negative index; the other one is still listed.
        if (api < 0)
            continue;
        const PaHostApiInfo* host = pahost::Pa_GetHostApiInfo(api);
        if (!host)
            continue;
        for (int i = 0; i < host->deviceCount; ++i) {
            // Turns the position within this host API into PortAudio's process-wide index, the
            // numbering that defaultOutputDevice and later openings use.
            const PaDeviceIndex dev = pahost::Pa_HostApiDeviceIndexToDeviceIndex(api, i);
            const PaDeviceInfo* info = pahost::Pa_GetDeviceInfo(dev);
            if (!info || info->maxOutputChannels <= 0)
                continue; // input-only devices are never listed
            DeviceInfo d;
            d.index = dev;
            d.name = info->name ? info->name : "";
            d.is_asio = type == paASIO;
            d.channels = info->maxOutputChannels;
            d.sample_rate = info->defaultSampleRate;
            d.low_latency = info->defaultLowOutputLatency;
            d.high_latency = info->defaultHighOutputLatency;
            // The default is per host API, so one entry of each kind can carry the flag.
            d.is_default = dev == host->defaultOutputDevice;
            if (d.is_asio)
                read_asio_details(dev, d);
            out.push_back(std::move(d));
        }
    }
    return out;
}

} // namespace

std::shared_ptr<DeviceList> DeviceList::create() {
    std::shared_ptr<DeviceList> list(new DeviceList);
    MutexLock lock(lists_m);
    std::erase_if(lists, [](const auto& w) { return w.expired(); });
    lists.push_back(list);
    return list;
}

void DeviceList::publish(std::vector<DeviceInfo> devices) {
    {
        MutexLock lock(m_);
        // A swap keeps the locked section free of copying. The serial advances even when the
        // devices are the same, because it counts readings, not differences.
        devices_.swap(devices);
        ++serial_;
    }
    changed_.notify_all();
    // The old entries are freed here, outside the lock.
}

std::vector<DeviceInfo> DeviceList::copy() const {
    MutexLock lock(m_);
    return devices_;
}

int64_t DeviceList::serial() const {
    MutexLock lock(m_);
    return serial_;
}

// With the serial at 4 and `seen` at 4 this waits until a publish makes it 5. A timeout of zero or
// less checks once and returns without waiting.
bool DeviceList::wait_newer(int64_t seen, double timeout) const {
    UniqueLock lock(m_);
    // The wait runs this with the lock held, out of the analysis' sight.
    return wait_until_deadline(changed_, lock.native(), deadline_after(timeout),
                               [&]() CV_NO_THREAD_SAFETY_ANALYSIS { return serial_ > seen; });
}

std::vector<DeviceInfo> DeviceList::find_by_name(const std::string& name, bool is_asio) const {
    MutexLock lock(m_);
    std::vector<DeviceInfo> out;
    for (const DeviceInfo& d : devices_)
        // A name that is not UTF-8 is listed with replacement characters; that form finds it too.
        if (d.is_asio == is_asio && (d.name == name || valid_utf8(d.name) == name))
            out.push_back(d);
    return out;
}

std::optional<DeviceInfo> DeviceList::find_asio_device(int32_t index) const {
    MutexLock lock(m_);
    for (const DeviceInfo& d : devices_)
        if (d.is_asio && d.index == index)
            return d;
    return std::nullopt;
}

// Test and set happen under one lock, so of several simultaneous callers only one gets false until
// the flag is cleared.
bool DeviceList::set_refresh_pending() {
    MutexLock lock(m_);
    const bool was = refresh_pending_;
    refresh_pending_ = true;
    return was;
}

void DeviceList::clear_refresh_pending() {
    MutexLock lock(m_);
    refresh_pending_ = false;
}

PaHostApiTypeId host_api_type(const std::string& api) {
    // Each role by its Windows driver's name or by what serves it on Linux.
    if (api == "asio" || api == "jack")
        return paASIO;
    if (api == "wasapi" || api == "alsa")
        return paWASAPI;
    throw std::runtime_error("driver not available in this version: " + api);
}

void enumerate_devices(DeviceList& list) { list.publish(read_devices()); }

int refresh_devices(DeviceList& list, PaGate& gate, double limit) {
    const int64_t deadline = deadline_after(limit);
    // Read with the gate open: nothing is renumbered until the reading is published.
    const auto reading = pahost::PaWasapi_ReadDeviceList();
    if (!gate.begin_refresh(deadline))
        throw std::runtime_error("device list not read again: an opening does not finish");
    struct EndRefresh {
        PaGate& gate;
        ~EndRefresh() { gate.end_refresh(); }
    } end{gate};
    const int code = pahost::PaWasapi_PublishDeviceList(reading);
    const std::vector<DeviceInfo> devices = read_devices();
    list.publish(devices);
    for (const auto& other : live_lists())
        if (other.get() != &list)
            other->publish(devices);
    return code;
}

std::string device_list_error(const std::string& api) {
    return host_api_type(api) == paWASAPI ? pahost::PaWasapi_GetDeviceListError() : std::string();
}

} // namespace cv
