#include "pahost/backend_portaudio.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstring>
#include <mutex>
#include <string>

#include "pahost/host_error.h"

namespace pahost::detail {

namespace {

// The installed library keeps its open streams in a list of its own that nothing guards, and
// its initialisation count and host APIs likewise: two threads opening or closing at once
// corrupt it. So its opening, closing, initialising and terminating take turns under this
// lock (stop and abort do not touch that list and stay outside). The price: a call that hangs
// inside the installed library (a frozen JACK server) holds up the other openings and closings
// of that library until it returns. Virtual devices never take it.
std::mutex library_m;

void quiet_jack(const char*) {}
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

PaHostApiTypeId role_type(Role r) { return r == Role::asio ? paASIO : paWASAPI; }

PaError checked(PaError e, Role role) {
    if (e == paUnanticipatedHostError)
        take_portaudio_host_error(role_type(role));
    return e;
}

class PortAudioStream final : public Stream {
  public:
    explicit PortAudioStream(::PaStream* s) : s_(s) {}
    PaError start() override { return checked(::Pa_StartStream(s_), role); }
    PaError stop() override { return checked(::Pa_StopStream(s_), role); }
    PaError abort() override { return checked(::Pa_AbortStream(s_), role); }
    PaError close() override {
        std::lock_guard lock(library_m);
        return checked(::Pa_CloseStream(s_), role);
    }
    PaError is_active() override { return ::Pa_IsStreamActive(s_); }
    PaError is_stopped() override { return ::Pa_IsStreamStopped(s_); }

  private:
    ::PaStream* const s_;
};

std::shared_ptr<DeviceEntry> entry_of(PaDeviceIndex pa_index, const PaDeviceInfo& info, Role role) {
    auto e = std::make_shared<DeviceEntry>();
    e->info = info;
    e->name = info.name ? info.name : "";
    e->role = role;
    e->backend = Backend::portaudio;
    e->pa_index = pa_index;
    return e;
}

// Buffer size and the playback ports of a JACK device (the JACK client of that name).
void read_jack_details(jack_client_t* client, DeviceEntry& e) {
    if (!client)
        return;
    const long frames = long(jack_get_buffer_size(client));
    e.buffer_min = e.buffer_max = e.buffer_preferred = frames;
    e.buffer_granularity = 0; // the server runs one size at a time
    const std::string prefix = e.name + ":";
    if (const char** ports =
            jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput)) {
        for (int i = 0; ports[i]; ++i)
            if (std::strncmp(ports[i], prefix.c_str(), prefix.size()) == 0)
                e.channel_names.emplace_back(ports[i]);
        jack_free(ports);
    }
}

} // namespace

void* jack_connect() {
    jack_set_error_function(quiet_jack);
    jack_set_info_function(quiet_jack);
    jack_status_t status{};
    return jack_client_open("cvengine-host", JackNoStartServer, &status);
}

double jack_rate(void* client) {
    return double(jack_get_sample_rate(static_cast<jack_client_t*>(client)));
}

void jack_disconnect(void* client) {
    if (client)
        jack_client_close(static_cast<jack_client_t*>(client));
}

bool jack_server_answers() {
    void* c = jack_connect();
    jack_disconnect(c);
    return c != nullptr;
}

PaError portaudio_initialize(PortAudioDevices* devices) {
    // Without a card or a server both libraries would print their attempts on stderr.
    snd_lib_error_set_handler(quiet_alsa);
    jack_set_error_function(quiet_jack);
    jack_set_info_function(quiet_jack);
    std::lock_guard lock(library_m); // also keeps a terminate from freeing the lists read here
    if (PaError e = ::Pa_Initialize(); e != paNoError)
        return e;

    *devices = PortAudioDevices{};
    jack_client_t* jack = nullptr;
    for (PaHostApiIndex h = 0; h < ::Pa_GetHostApiCount(); ++h) {
        const PaHostApiInfo* api = ::Pa_GetHostApiInfo(h);
        if (!api || (api->type != paJACK && api->type != paALSA))
            continue;
        const Role role = api->type == paJACK ? Role::asio : Role::wasapi;
        if (role == Role::asio && !jack)
            jack = static_cast<jack_client_t*>(jack_connect());
        EntryList& list = role == Role::asio ? devices->asio : devices->wasapi;
        for (int i = 0; i < api->deviceCount; ++i) {
            const PaDeviceIndex dev = ::Pa_HostApiDeviceIndexToDeviceIndex(h, i);
            const PaDeviceInfo* info = ::Pa_GetDeviceInfo(dev);
            if (!info)
                continue;
            auto e = entry_of(dev, *info, role);
            e->is_default = dev == api->defaultOutputDevice;
            if (role == Role::asio)
                read_jack_details(jack, *e);
            if (role == Role::wasapi && dev == api->defaultInputDevice)
                devices->wasapi_default_input = PaDeviceIndex(list.size());
            seal(*e);
            list.push_back(std::move(e));
        }
    }
    jack_disconnect(jack);
    return paNoError;
}

PaError portaudio_terminate() {
    std::lock_guard lock(library_m);
    return ::Pa_Terminate();
}

PaError portaudio_open(const DeviceEntry& entry, const PaStreamParameters& out, double rate,
                       unsigned long frames, PaStreamFlags flags, PaStreamCallback* cb, void* user,
                       std::shared_ptr<Stream>* stream) {
    PaStreamParameters p = out;
    p.device = entry.pa_index;
    // The role's own stream info means nothing to the installed host APIs.
    p.hostApiSpecificStreamInfo = nullptr;
    ::PaStream* s = nullptr;
    std::lock_guard lock(library_m);
    const PaError e = ::Pa_OpenStream(&s, nullptr, &p, rate, frames, flags, cb, user);
    if (e != paNoError)
        return checked(e, entry.role);
    auto ps = std::make_shared<PortAudioStream>(s);
    ps->role = entry.role;
    ps->host_frames = unsigned(frames);
    if (const PaStreamInfo* i = ::Pa_GetStreamInfo(s))
        ps->info = *i;
    *stream = std::move(ps);
    return paNoError;
}

} // namespace pahost::detail
