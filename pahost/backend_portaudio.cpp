#include "pahost/backend_portaudio.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "pahost/host_error.h"
#include "pahost/lifecycle.h"

namespace pahost::detail {

namespace {

// The installed library keeps its open streams in a list of its own that nothing guards, and
// its initialisation count and host APIs likewise: two threads opening or closing at once
// corrupt it. So its opening, closing, initialising and terminating take turns under this
// lock (stop and abort do not touch that list and stay outside). The price: an ALSA call that
// hangs holds up the other openings and closings of that library until it returns. JACK and
// virtual devices never take it.
//
// The library ends only when nothing is inside it or open in it: its terminate closes and
// frees every stream it still has, under whoever still uses one. A terminate that cannot end it
// then is owed, and carried out by whoever leaves it last.
//
// Waited for with a deadline, so a call left inside the library cannot hold a terminate or an
// initialisation for good. Built on a condition variable: the timed wait of std::timed_mutex
// goes through a call that ThreadSanitizer does not see.
class LibraryLock {
  public:
    void lock() {
        std::unique_lock lock(m_);
        free_.wait(lock, [&] { return !held_; });
        held_ = true;
    }
    bool try_lock_until(const Deadline& deadline) {
        std::unique_lock lock(m_);
        if (!free_.wait_until(lock, deadline, [&] { return !held_; }))
            return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard lock(m_);
            held_ = false;
        }
        free_.notify_one();
    }

  private:
    std::mutex m_;
    std::condition_variable free_;
    bool held_ = false; // guarded by m_
};
LibraryLock library_m;
int library_streams = 0;              // guarded by library_m: opened and not yet closed
int owed_terminates = 0;              // guarded by library_m
std::atomic<int> asked_terminates{0}; // by callers that could not wait for the lock
std::atomic<int> library_calls{0};    // calls inside the library without its lock

// library_m held. Ends the library once for each terminate owed, if nothing uses it.
void settle_terminates() {
    owed_terminates += asked_terminates.exchange(0);
    if (library_calls.load() != 0 || library_streams != 0)
        return;
    for (; owed_terminates > 0; --owed_terminates)
        ::Pa_Terminate();
}

// Counts a call inside the library made without its lock.
class LibraryCall {
  public:
    LibraryCall() { library_calls.fetch_add(1); }
    ~LibraryCall() { library_calls.fetch_sub(1); }
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
};

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

PaHostApiTypeId role_type(Role r) { return r == Role::asio ? paASIO : paWASAPI; }

PaError checked(PaError e, Role role) {
    if (e == paUnanticipatedHostError)
        take_portaudio_host_error(role_type(role));
    return e;
}

// The engine's callback and data, behind a callback that first runs the audio thread's start
// on each thread the installed library calls from (it says nothing before).
struct CallbackHook {
    PaStreamCallback* cb;
    void* user;
};

int hooked_callback(const void* in, void* out, unsigned long frames,
                    const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* data) {
    // Static TLS: a lazily allocated block would be a first-call allocation on the audio side.
    static thread_local bool started __attribute__((tls_model("initial-exec"))) = false;
    if (!started) {
        started = true;
        audio_thread_started();
    }
    const auto* hook = static_cast<const CallbackHook*>(data);
    return hook->cb(in, out, frames, time, flags, hook->user);
}

class PortAudioStream final : public Stream {
  public:
    PortAudioStream(::PaStream* s, std::unique_ptr<CallbackHook> hook)
        : s_(s), hook_(std::move(hook)) {}
    PaError start() override {
        LibraryCall call;
        return checked(::Pa_StartStream(s_), role);
    }
    PaError stop() override {
        LibraryCall call;
        return checked(::Pa_StopStream(s_), role);
    }
    PaError abort() override {
        LibraryCall call;
        return checked(::Pa_AbortStream(s_), role);
    }
    PaError close() override {
        std::lock_guard lock(library_m);
        const PaError e = checked(::Pa_CloseStream(s_), role);
        --library_streams;
        settle_terminates();
        return e;
    }
    PaError is_active() override {
        LibraryCall call;
        return ::Pa_IsStreamActive(s_);
    }
    PaError is_stopped() override {
        LibraryCall call;
        return ::Pa_IsStreamStopped(s_);
    }

  private:
    ::PaStream* const s_;
    const std::unique_ptr<CallbackHook> hook_; // the library calls back with it until closed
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

} // namespace

PaError portaudio_initialize(PortAudioDevices* devices, Deadline deadline, bool* initialized) {
    // Without a card the ALSA library would print its attempts on stderr.
    snd_lib_error_set_handler(quiet_alsa);
    *devices = PortAudioDevices{};
    *initialized = false;
    // Also keeps a terminate from freeing the lists read here. A call left inside the library
    // holding it means no ALSA device this time.
    std::unique_lock lock(library_m, deadline);
    if (!lock.owns_lock())
        return paNoError;
    if (PaError e = ::Pa_Initialize(); e != paNoError)
        return e;
    *initialized = true;

    for (PaHostApiIndex h = 0; h < ::Pa_GetHostApiCount(); ++h) {
        const PaHostApiInfo* api = ::Pa_GetHostApiInfo(h);
        if (!api || api->type != paALSA)
            continue;
        EntryList& list = devices->wasapi;
        for (int i = 0; i < api->deviceCount; ++i) {
            const PaDeviceIndex dev = ::Pa_HostApiDeviceIndexToDeviceIndex(h, i);
            const PaDeviceInfo* info = ::Pa_GetDeviceInfo(dev);
            if (!info)
                continue;
            auto e = entry_of(dev, *info, Role::wasapi);
            e->is_default = dev == api->defaultOutputDevice;
            if (dev == api->defaultInputDevice)
                devices->wasapi_default_input = PaDeviceIndex(list.size());
            seal(*e);
            list.push_back(std::move(e));
        }
    }
    return paNoError;
}

void portaudio_terminate(Deadline deadline) {
    asked_terminates.fetch_add(1);
    std::unique_lock lock(library_m, deadline);
    if (lock.owns_lock())
        settle_terminates();
}

PaError portaudio_open(const DeviceEntry& entry, const PaStreamParameters& out, double rate,
                       unsigned long frames, PaStreamFlags flags, PaStreamCallback* cb, void* user,
                       std::shared_ptr<Stream>* stream) {
    PaStreamParameters p = out;
    p.device = entry.pa_index;
    // The role's own stream info means nothing to the installed host APIs.
    p.hostApiSpecificStreamInfo = nullptr;
    ::PaStream* s = nullptr;
    auto hook = std::make_unique<CallbackHook>(CallbackHook{cb, user});
    std::lock_guard lock(library_m);
    const PaError e = ::Pa_OpenStream(&s, nullptr, &p, rate, frames, flags,
                                      cb ? hooked_callback : nullptr, hook.get());
    if (e != paNoError)
        return checked(e, entry.role);
    std::shared_ptr<PortAudioStream> ps;
    try {
        ps = std::make_shared<PortAudioStream>(s, std::move(hook));
    } catch (...) {
        ::Pa_CloseStream(s);
        throw;
    }
    ++library_streams;
    ps->role = entry.role;
    ps->host_frames = unsigned(frames);
    if (const PaStreamInfo* i = ::Pa_GetStreamInfo(s))
        ps->info = *i;
    *stream = std::move(ps);
    return paNoError;
}

} // namespace pahost::detail

// The installed library finds its host API initialisers through the dynamic linker, so this
// definition takes the place of its JACK one: that host API reports itself absent, and the
// library never becomes a JACK client. Its initialise, terminate, opens and closes then never
// wait on a JACK server (a frozen one would otherwise hold the library lock above).
extern "C" __attribute__((visibility("default"))) PaError
PaJack_Initialize(void** hostApi, PaHostApiIndex /*index*/) {
    if (hostApi)
        *hostApi = nullptr;
    return paNoError;
}
