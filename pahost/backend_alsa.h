// Back-end `alsa`: the WASAPI role's devices on this platform, spoken to with libasound. The
// devices are the playback PCMs ALSA's device hints name: those the user's configuration defines,
// `default`, and each card's `hw` and `plughw` devices. A stream is the PCM opened on its own,
// float32 interleaved, written by a thread of its own that runs the callback once per host
// buffer. A stop or close never waits for a write the device does not take: the writer makes no
// callback after a stop and ends by itself once the write returns.
//
// No lock of the layer, and nothing one stream shares with another, is held across a libasound
// call: an opening that hangs (a `file` PCM whose file does not open, a device that does not
// answer) holds up only the call that made it.
#pragma once
#include <memory>
#include <string>

#include "pahost/bounded_call.h"
#include "pahost/device_table.h"
#include "pahost/portaudio_types.h"
#include "pahost/stream.h"

namespace pahost::detail {

// How long a listing waits for one PCM to answer its probe before it lists that PCM with the
// plug layer's usual figures; the probe goes on alone and its answer is used at the next
// reading.
inline constexpr double kAlsaProbeLimit = 0.5;

// Control threads; returns within about `deadline` (kAlsaProbeLimit at most). Reads ALSA's
// configuration afresh (files changed since the last reading included) and lists its playback
// PCMs, sealed, in the order they first appeared in this initialisation: a PCM that stays keeps
// its place, a new one goes after the others, and one that is gone leaves an empty slot (which
// it takes again if it comes back), so no device after it moves. A PCM whose probe answered
// keeps the figures it gave: a device that plays is never opened again to list it. Takes the
// back-end's list lock briefly, never across a libasound call.
// A configuration that does not read gives paUnanticipatedHostError with ALSA's text as the
// host error, and in `why` what ALSA said of it (the file and the place it stopped reading);
// `devices` is left as it was. `why` is emptied when the PCMs are read.
PaError alsa_devices(Deadline deadline, EntryList* devices, std::string* why);
// Control threads. Forgets the PCMs seen (the last terminate): the next initialisation numbers
// them afresh. Probes still running finish alone.
void alsa_forget_devices();

// Any thread, no lock held; blocks as long as the PCM's opening does. Opens the entry's PCM for
// float32 interleaved playback (parameters already checked against the entry by the door); the
// callback runs with `frames` per call (480 when 0), whatever period the device runs.
PaError alsa_open(const DeviceEntry& entry, const PaStreamParameters& out, double rate,
                  unsigned long frames, PaStreamCallback* cb, void* user,
                  std::shared_ptr<Stream>* stream);

} // namespace pahost::detail
