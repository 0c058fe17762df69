// Back-end `portaudio`: the installed PortAudio. Its ALSA devices fill the WASAPI role, its
// JACK devices the ASIO role; what ASIO asks of a driver beyond streams is read with libjack.
#pragma once
#include <portaudio.h>

#include <memory>

#include "pahost/device_table.h"
#include "pahost/stream.h"

namespace pahost::detail {

struct PortAudioDevices {
    EntryList asio;                                  // JACK devices, sealed
    EntryList wasapi;                                // ALSA devices, sealed
    PaDeviceIndex wasapi_default_input = paNoDevice; // position in `wasapi`
};

// Control threads; may block while a JACK server does not answer. Initialises the installed
// library with the ALSA and JACK libraries silenced, and reads its devices.
PaError portaudio_initialize(PortAudioDevices* devices);
// Control threads; may block as the driver does.
PaError portaudio_terminate();

// Any thread, no lock held; blocks as long as the driver does.
PaError portaudio_open(const DeviceEntry& entry, const PaStreamParameters& out, double rate,
                       unsigned long frames, PaStreamFlags flags, PaStreamCallback* cb, void* user,
                       std::shared_ptr<Stream>* stream);

// Any thread; blocks while the server does not answer. A JACK client of the server that
// JACK_DEFAULT_SERVER names (or the default one), for the driver queries of the ASIO role.
// Null when no server answers.
void* jack_connect();
double jack_rate(void* client);
void jack_disconnect(void* client);
// Any thread. True when a JACK server answers now.
bool jack_server_answers();

} // namespace pahost::detail
