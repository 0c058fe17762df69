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
// installed library with the ALSA library silenced, and reads its devices; `initialized` says
// whether it took a reference that portaudio_terminate must give back. When a call left inside
// the library holds it past `deadline`, lists no device and takes no reference.
PaError portaudio_initialize(PortAudioDevices* devices, Deadline deadline, bool* initialized);
// Control threads; waits for the library at most until `deadline`. Gives one reference back:
// the library ends at once if nothing is inside it or open in it, else when the last such
// call or stream leaves it.
void portaudio_terminate(Deadline deadline);

// Any thread, no lock held; blocks as long as the driver does.
PaError portaudio_open(const DeviceEntry& entry, const PaStreamParameters& out, double rate,
                       unsigned long frames, PaStreamFlags flags, PaStreamCallback* cb, void* user,
                       std::shared_ptr<Stream>* stream);

} // namespace pahost::detail
