// One open stream of either back-end, as the registry holds it. The PaStream* the engine
// sees is the address of this object.
#pragma once
#include "pahost/portaudio_types.h"

#include <atomic>
#include <cstdint>

#include "pahost/virtual_driver.h"

namespace pahost::detail {

using Role = virt::Role;

// What every back-end keeps, and the engine relies on:
// - once stop(), abort() or close() has returned paNoError, no callback runs: none is in
//   progress and none starts;
// - from the moment stop(), abort() or close() is called, no callback starts; one in progress
//   may finish;
// - a stop or close never waits long for a callback (or a write) that does not end: when the
//   callback has not left within a short grace (jack 100 ms, alsa 250 ms), the call returns
//   paCallbackStillInside instead of waiting, and a close then finishes by itself once the
//   callback has left. libjack would otherwise end its process thread inside the round. The
//   virtual driver's stop waits for the callback, as a driver that holds its caller does;
// - is_active() and is_stopped() never wait for the driver; is_active() is 0 once a stop has
//   returned, and while the device takes no frames (a lost server, a stalled PCM);
// - close() is called once per stream, stopped or not.
class Stream {
  public:
    virtual ~Stream() = default;
    // All may block as long as the driver does; called with no lock of the layer held.
    virtual PaError start() = 0;
    virtual PaError stop() = 0;
    virtual PaError abort() = 0;
    // Releases the driver's stream; called once, stopped or not (it aborts first).
    virtual PaError close() = 0;
    virtual PaError is_active() = 0;
    virtual PaError is_stopped() = 0;

    Role role = Role::wasapi;
    PaStreamInfo info{};
    // Frames per host buffer, 0 when the driver does not say; a JACK stream follows the
    // server's period as it changes.
    std::atomic<unsigned> host_frames{0};
    uint64_t life = 0; // the initialisation it was opened in; set before it is listed
};

} // namespace pahost::detail
