// What the ALSA back-end's device listing and its streams share: ALSA's messages caught rather
// than printed, the count of libasound calls a fork waits for, and small helpers.
#pragma once
#include <alsa/asoundlib.h>

#include <new>
#include <string>

#include "pahost/fork_guard.h"
#include "pahost/portaudio_types.h"

namespace pahost::detail {

// Without a card the ALSA library would print its attempts on stderr: what it says goes to the
// calling thread's Listen, and is dropped where there is none (an audio thread's at once).
void silence_alsa();

// Catches what ALSA says on this thread while it lives.
class Listen {
  public:
    explicit Listen(std::string* said);
    ~Listen();
    Listen(const Listen&) = delete;
    Listen& operator=(const Listen&) = delete;
};

// libasound's own locks (its configuration's, its plug-in cache's) have no fork handler; the
// calls that take them are counted. The writers' calls on their own PCM take none of them.
extern ForkGuard& alsa_calls;
inline constexpr const char* kLeftAtFork =
    "ALSA not used: another thread was inside it when this process was forked";
using AlsaCall = ForkGuard::Call;

// Sets the host error to `what` and ALSA's text for `err`; gives paUnanticipatedHostError.
PaError host_failure(const char* what, int err);

struct HwParams {
    snd_pcm_hw_params_t* p = nullptr;
    HwParams() {
        if (snd_pcm_hw_params_malloc(&p) < 0)
            throw std::bad_alloc();
    }
    ~HwParams() { snd_pcm_hw_params_free(p); }
    HwParams(const HwParams&) = delete;
    HwParams& operator=(const HwParams&) = delete;
};

} // namespace pahost::detail
