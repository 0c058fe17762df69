#include "pahost/device_table.h"

#include <mutex>
#include <shared_mutex>

namespace pahost::detail {

namespace {
std::shared_mutex list_lock;
std::shared_ptr<Snapshot> current_snap;
// Every snapshot published since Pa_Initialize: the engine may still hold an info pointer
// of an older one while another engine's refresh replaces it.
std::vector<std::shared_ptr<Snapshot>> kept;

PaDeviceIndex default_of(const Snapshot& s, int first, int count) {
    auto marked = [&](int i) {
        return s.devices[i]->is_default && s.devices[i]->info.maxOutputChannels > 0;
    };
    // A virtual device made default stands for the endpoint the user chose, so it wins over
    // the installed library's own default of the role (ALSA lists "default" first).
    for (int i = first; i < first + count; ++i)
        if (marked(i) && s.devices[i]->backend == Backend::virtual_driver)
            return i;
    for (int i = first; i < first + count; ++i)
        if (marked(i))
            return i;
    // Like a system that always has a default while it has an output at all.
    for (int i = first; i < first + count; ++i)
        if (s.devices[i]->info.maxOutputChannels > 0)
            return i;
    return paNoDevice;
}
} // namespace

void seal(DeviceEntry& e) {
    e.info.hostApi = e.role == Role::asio ? kAsioHostApi : kWasapiHostApi;
    e.info.name = e.name.c_str();
}

std::shared_ptr<Snapshot> assemble(const EntryList& asio, const EntryList& wasapi,
                                   PaDeviceIndex wasapi_default_input) {
    auto s = std::make_shared<Snapshot>();
    s->devices = asio;
    s->asio_count = int(asio.size());
    s->devices.insert(s->devices.end(), wasapi.begin(), wasapi.end());
    // Empty slots keep room for endpoints that appear later, so the list can grow in place.
    for (int n = int(wasapi.size()); n < kMinWasapiSlots; ++n) {
        auto pad = std::make_shared<DeviceEntry>();
        pad->backend = Backend::padding;
        pad->role = Role::wasapi;
        pad->info.structVersion = 2;
        seal(*pad);
        s->devices.push_back(std::move(pad));
    }
    const int wasapi_count = int(s->devices.size()) - s->asio_count;

    PaHostApiInfo& a = s->apis[kAsioHostApi];
    a.structVersion = 1;
    a.type = paASIO;
    a.name = "ASIO";
    a.deviceCount = s->asio_count;
    a.defaultInputDevice = paNoDevice;
    a.defaultOutputDevice = default_of(*s, 0, s->asio_count);

    PaHostApiInfo& w = s->apis[kWasapiHostApi];
    w.structVersion = 1;
    w.type = paWASAPI;
    w.name = "Windows WASAPI";
    w.deviceCount = wasapi_count;
    w.defaultInputDevice =
        wasapi_default_input >= 0 ? s->asio_count + wasapi_default_input : paNoDevice;
    w.defaultOutputDevice = default_of(*s, s->asio_count, wasapi_count);
    return s;
}

void publish(std::shared_ptr<Snapshot> snap) {
    std::unique_lock lock(list_lock);
    kept.push_back(snap);
    current_snap = std::move(snap);
}

std::shared_ptr<const Snapshot> current() {
    std::shared_lock lock(list_lock);
    return current_snap;
}

void clear_all() {
    std::vector<std::shared_ptr<Snapshot>> old;
    {
        std::unique_lock lock(list_lock);
        current_snap.reset();
        old.swap(kept);
    }
}

std::shared_ptr<DeviceEntry> entry_at(PaDeviceIndex device) {
    std::shared_lock lock(list_lock);
    if (!current_snap || device < 0 || device >= PaDeviceIndex(current_snap->devices.size()))
        return nullptr;
    return current_snap->devices[device];
}

} // namespace pahost::detail
