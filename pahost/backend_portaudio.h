// Back-end `portaudio`: the installed PortAudio. Its ALSA devices fill the WASAPI role. It never
// reaches JACK: its JACK host API is never initialised (the ASIO role's JACK server is the
// `jack` back-end's), so none of its calls can wait on a JACK server.
#pragma once
#include <portaudio.h>

#include <memory>

#include "pahost/bounded_call.h"
#include "pahost/device_table.h"
#include "pahost/stream.h"

namespace pahost::detail {

struct PortAudioDevices {
    EntryList wasapi;                                // ALSA devices, sealed
    PaDeviceIndex wasapi_default_input = paNoDevice; // position in `wasapi`
};

// Control threads; may block as an ALSA driver does, never on a JACK server. Initialises the
// installed library with the ALSA library silenced, and reads its devices. When a call left
// inside the library holds it past `deadline`, lists no device and leaves it as it is.
PaError portaudio_initialize(PortAudioDevices* devices, Deadline deadline);
// Control threads; may block as the driver does. Ends the library for every initialisation
// not yet ended, unless a call is still inside it (or holds it past `deadline`): then it stays
// initialised until a later terminate.
PaError portaudio_terminate(Deadline deadline);

// Any thread, no lock held; blocks as long as the driver does.
PaError portaudio_open(const DeviceEntry& entry, const PaStreamParameters& out, double rate,
                       unsigned long frames, PaStreamFlags flags, PaStreamCallback* cb, void* user,
                       std::shared_ptr<Stream>* stream);

} // namespace pahost::detail
