// The ASIO-role extensions and the ASIO host library. One driver is loaded at a time,
// process-wide, as with the platform's library; its calls come from one thread at a time
// (the engine's main driver thread).
#include <new>
#include <string>
#include <unordered_set>

#include "base/thread_safety.h"
#include "pahost/asio.h"
#include "pahost/backend_jack.h"
#include "pahost/device_table.h"
#include "pahost/host_error.h"
#include "pahost/lifecycle.h"
#include "pahost/registry.h"
#include "pahost/virtual_device.h"

namespace pahost {

using namespace detail;

namespace {

// Any thread. A channel name that stays valid for the life of the process, as the driver
// interface hands it out.
cv::Mutex texts_m;
auto* texts CV_PT_GUARDED_BY(texts_m) = new std::unordered_set<std::string>; // nodes never move

const char* intern(const std::string& text) {
    cv::MutexLock lock(texts_m);
    return texts->insert(text).first->c_str();
}

// A JACK client that closes when its last holder lets go: a rate query keeps using its copy
// while another thread unloads the driver.
using JackClient = std::shared_ptr<void>;

JackClient connect_jack(const DeviceEntry& entry) {
    void* c = jack_connect(&entry);
    return c ? JackClient(c, jack_disconnect) : nullptr;
}

struct Loaded {
    std::shared_ptr<DeviceEntry> entry;
    bool started = false;
    JackClient jack; // while a JACK "driver" is started
};
cv::Mutex loaded_m; // bookkeeping only; driver calls run outside it
// Never destroyed: no exit handler may close a JACK client (a frozen server would hold the
// process's exit up); a driver still loaded at exit is left to the process's end.
Loaded& loaded CV_GUARDED_BY(loaded_m) = *new Loaded;

Loaded current_driver() {
    cv::MutexLock lock(loaded_m);
    return loaded;
}

// The ASIO-role entry of a device index, or the PortAudio error for it.
PaError asio_entry(PaDeviceIndex device, std::shared_ptr<DeviceEntry>* out) {
    if (!is_initialized())
        return paNotInitialized;
    auto e = entry_at(device);
    if (!e || e->role != Role::asio)
        return paInvalidDevice;
    *out = std::move(e);
    return paNoError;
}

} // namespace

PaError PaAsio_GetAvailableBufferSizes(PaDeviceIndex device, long* minBufferSizeFrames,
                                       long* maxBufferSizeFrames, long* preferredBufferSizeFrames,
                                       long* granularity) {
    std::shared_ptr<DeviceEntry> e;
    if (PaError r = asio_entry(device, &e); r != paNoError)
        return r;
    long mn = e->buffer_min, mx = e->buffer_max, pref = e->buffer_preferred,
         gran = e->buffer_granularity;
    if (e->vdev) {
        const virt::DeviceConfig s = e->vdev->config();
        mn = s.buffer_min, mx = s.buffer_max, pref = s.buffer_preferred,
        gran = s.buffer_granularity;
    }
    if (minBufferSizeFrames)
        *minBufferSizeFrames = mn;
    if (maxBufferSizeFrames)
        *maxBufferSizeFrames = mx;
    if (preferredBufferSizeFrames)
        *preferredBufferSizeFrames = pref;
    if (granularity)
        *granularity = gran;
    return paNoError;
}

PaError PaAsio_GetOutputChannelName(PaDeviceIndex device, int channelIndex,
                                    const char** channelName) {
    std::shared_ptr<DeviceEntry> e;
    if (PaError r = asio_entry(device, &e); r != paNoError)
        return r;
    if (!channelName)
        return paBadBufferPtr;
    if (channelIndex < 0 || channelIndex >= e->info.maxOutputChannels)
        return paInvalidChannelCount;
    const std::vector<std::string> names =
        e->vdev ? e->vdev->config().channel_names : e->channel_names;
    if (size_t(channelIndex) >= names.size()) {
        set_host_error(paASIO, long(AsioError::driver_failed),
                       "the driver gives no name for this channel");
        return paUnanticipatedHostError;
    }
    *channelName = intern(names[size_t(channelIndex)]);
    return paNoError;
}

PaError PaAsio_ShowControlPanel(PaDeviceIndex device, void* systemSpecific) {
    (void)systemSpecific; // no window system to parent the panel to here
    std::shared_ptr<DeviceEntry> e;
    if (PaError r = asio_entry(device, &e); r != paNoError)
        return r;
    // The panel may change what the driver of an open stream is doing.
    if (registry_has_role(Role::asio))
        return paDeviceUnavailable;
    if (!e->vdev) {
        set_host_error(paASIO, long(AsioError::not_loaded), "JACK has no control panel");
        return paUnanticipatedHostError;
    }
    if (e->vdev->removed())
        return paDeviceUnavailable;
    if (int code = e->vdev->trigger(virt::Op::panel))
        return code;
    e->vdev->panel_shown();
    return paNoError;
}

bool AsioDrivers_ListExists() { return is_initialized(); }

bool AsioDrivers_LoadDriver(const char* name) {
    AsioDrivers_RemoveCurrentDriver();
    if (!name || !is_initialized())
        return false;
    auto snap = current();
    if (!snap)
        return false;
    std::shared_ptr<DeviceEntry> found;
    for (int i = 0; i < snap->asio_count && !found; ++i)
        if (snap->devices[i]->name == name)
            found = snap->devices[i];
    if (!found)
        return false;
    if (found->vdev && (found->vdev->removed() || found->vdev->trigger(virt::Op::load) != 0))
        return false;
    cv::MutexLock lock(loaded_m);
    loaded = Loaded{found, false, nullptr};
    return true;
}

void AsioDrivers_RemoveCurrentDriver() { asio_forget_driver(); }

AsioError ASIOInit(AsioDriverInfo* info) {
    const Loaded d = current_driver();
    if (!d.entry)
        return AsioError::not_loaded;
    if (!info)
        return AsioError::bad_argument;
    JackClient jack;
    if (d.entry->vdev) {
        if (d.entry->vdev->trigger(virt::Op::init) != 0) {
            info->message = "the driver does not start";
            return AsioError::driver_failed;
        }
    } else if (!(jack = connect_jack(*d.entry))) {
        info->message = "no JACK server answers";
        return AsioError::driver_failed;
    }
    info->name = d.entry->name;
    cv::MutexLock lock(loaded_m);
    // Unloaded meanwhile: the client (if any) closes as `jack` goes, after the lock.
    if (loaded.entry == d.entry && !loaded.started) {
        loaded.started = true;
        loaded.jack = std::move(jack);
    }
    return AsioError::ok;
}

AsioError ASIOGetSampleRate(double* sampleRate) {
    const Loaded d = current_driver(); // holds the JACK client open for this query
    if (!d.entry || !d.started)
        return AsioError::not_loaded;
    if (!sampleRate)
        return AsioError::bad_argument;
    if (d.entry->vdev) {
        if (d.entry->vdev->trigger(virt::Op::rate) != 0)
            return AsioError::driver_failed;
        *sampleRate = d.entry->vdev->current_rate();
        return AsioError::ok;
    }
    // A server that went has taken the client with it.
    const double rate = jack_rate(d.jack.get());
    if (rate <= 0)
        return AsioError::driver_failed;
    *sampleRate = rate;
    return AsioError::ok;
}

AsioError ASIOExit() {
    const bool had = bool(current_driver().entry);
    AsioDrivers_RemoveCurrentDriver();
    return had ? AsioError::ok : AsioError::not_loaded;
}

namespace detail {

// In a forked child, before any other thread exists there: the locks are made anew.
void asio_forget_in_child() CV_NO_THREAD_SAFETY_ANALYSIS {
    new (&loaded_m) cv::Mutex;
    new (&loaded) Loaded; // the parent's JACK client is the parent's to close
    new (&texts_m) cv::Mutex;
    texts = new std::unordered_set<std::string>;
}

std::shared_ptr<void> asio_forget_driver() {
    Loaded old;
    {
        cv::MutexLock lock(loaded_m);
        old = std::move(loaded);
        loaded = Loaded{};
    }
    return std::move(old.jack);
}

} // namespace detail

} // namespace pahost
