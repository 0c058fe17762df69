// One open stream of either back-end, as the registry holds it. The PaStream* the engine
// sees is the address of this object.
#pragma once
#include "pahost/portaudio_types.h"

#include <atomic>
#include <cstdint>

#include "pahost/virtual_driver.h"

namespace pahost::detail {

using Role = virt::Role;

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
