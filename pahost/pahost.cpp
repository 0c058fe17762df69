#include "pahost/pahost.h"
#include "base/thread_safety.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pahost/backend_alsa.h"
#include "pahost/backend_jack.h"
#include "pahost/bounded_call.h"
#include "pahost/device_table.h"
#include "pahost/host_error.h"
#include "pahost/jack_watch.h"
#include "pahost/lifecycle.h"
#include "pahost/registry.h"
#include "pahost/virtual_device.h"

namespace pahost {

using namespace detail;

namespace {

// The layer's own version text: the PortAudio interface it offers, with no library behind it.
constexpr const char* kVersionText = "PortAudio V19.7.0-devel, revision unknown";

// The reference count and the initialised state. Held only while they change, never across a
// driver call: a terminate stuck in a driver must not hold up the next Pa_Initialize.
cv::Mutex life_m;
std::condition_variable life_cv; // a first Pa_Initialize has finished
int init_count CV_GUARDED_BY(life_m) = 0;
bool initializing CV_GUARDED_BY(life_m) = false; // a first Pa_Initialize reads the drivers
// Of the initialisation under way: its JACK probe and when it stops waiting for the server,
// brought forward by each call that waits for it with an earlier deadline of its own, so that
// none waits past its limit for another's.
std::shared_ptr<JackProbe> init_probe CV_GUARDED_BY(life_m);
std::atomic<Deadline> init_deadline{};
// What a call waiting for another's initialisation allows it beyond its own deadline to
// publish the list once it has stopped waiting for the drivers.
constexpr auto kPublishGrace = std::chrono::milliseconds(250);
cv::Mutex list_m; // the device lists of the back-ends and publishing; no driver call under it
bool initialized CV_GUARDED_BY(list_m) = false; // mirrored in `ready`
std::atomic<bool> ready{false};
// Grows at every real terminate. A stream belongs to the life it was opened in; a terminate
// closes the streams of its own life only, so one still closing while the next life has
// begun leaves the new streams alone.
std::atomic<uint64_t> life_gen{0};
EntryList alsa_list CV_GUARDED_BY(list_m); // the ALSA PCMs as last read
// Why the last reading listed found no PCM list (empty when it read), and which reading that
// was; readings are numbered as they begin, so an older one never replaces a newer one's list.
std::string alsa_error CV_GUARDED_BY(list_m);
uint64_t listed_reading CV_GUARDED_BY(list_m) = 0;
std::atomic<uint64_t> readings_begun{0};
// The ASIO role's virtual drivers, read once per initialisation like the platform's ASIO
// drivers, which come first; the role's places, fixed for the initialisation (its JACK devices
// fill them as they come); and the last reading whose JACK side is listed.
EntryList asio_virtual CV_GUARDED_BY(list_m);
int asio_slots CV_GUARDED_BY(list_m) = kMinAsioSlots;
uint64_t jack_listed_reading CV_GUARDED_BY(list_m) = 0;

// A forked child starts the layer afresh, whatever the parent's threads were doing at the fork
// (an initialisation reading the drivers, a terminate, a refresh): those threads, their streams
// and their JACK clients are not the child's, and one of them may have held a lock. The locks
// are made anew; nothing of the parent's is freed (a record may still name a driver's client
// or a thread the child does not have), it is only forgotten.
void start_afresh_in_child() CV_NO_THREAD_SAFETY_ANALYSIS {
    new (&life_m) cv::Mutex;
    new (&life_cv) std::condition_variable;
    init_count = 0;
    initializing = false;
    new (&init_probe) std::shared_ptr<JackProbe>;
    init_deadline.store(Deadline{});
    new (&list_m) cv::Mutex;
    initialized = false;
    ready.store(false);
    life_gen.fetch_add(1);
    new (&alsa_list) EntryList;
    new (&alsa_error) std::string;
    listed_reading = readings_begun.load();
    new (&asio_virtual) EntryList;
    asio_slots = kMinAsioSlots;
    jack_listed_reading = readings_begun.load();
    table_forget_in_child();
    asio_forget_in_child();
}

// Registered when the library is loaded, so that no fork can come before it.
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, start_afresh_in_child);

EntryList joined(const EntryList& a, const EntryList& b) {
    EntryList out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Aborts a stream unlinked from the registry if it runs, then closes it. No lock held.
PaError close_unlinked(Stream& s) {
    if (s.is_stopped() == 0)
        s.abort();
    return s.close();
}

PaError check_output(const PaStreamParameters& out, const DeviceEntry& entry) {
    // Stereo is accepted on a mono endpoint: its mixer folds it down, as a system mixer does.
    const int most = entry.info.maxOutputChannels;
    if (out.channelCount <= 0 || out.channelCount > (most == 1 ? 2 : most))
        return paInvalidChannelCount;
    if (out.sampleFormat != paFloat32)
        return paSampleFormatNotSupported;
    if (const void* extra = out.hostApiSpecificStreamInfo) {
        // Only the WASAPI role has stream info of its own; it must be the layout declared here.
        if (entry.role != Role::wasapi)
            return paIncompatibleHostApiSpecificStreamInfo;
        const auto* w = static_cast<const PaWasapiStreamInfo*>(extra);
        if (w->hostApiType != paWASAPI || w->size != sizeof(PaWasapiStreamInfo) || w->version != 1)
            return paIncompatibleHostApiSpecificStreamInfo;
    }
    return paNoError;
}

} // namespace

namespace {
std::atomic<void (*)()> audio_thread_start{nullptr};
} // namespace

namespace detail {
bool is_initialized() { return ready.load(std::memory_order_acquire); }

void audio_thread_started() {
    if (void (*start)() = audio_thread_start.load(std::memory_order_acquire))
        start();
}

void take_time_critical_priority() {
    sched_param p{};
    p.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}
} // namespace detail

void set_audio_thread_start(void (*start)()) {
    audio_thread_start.store(start, std::memory_order_release);
}

PaError Pa_Initialize() { return Pa_InitializeWithin(kDefaultCallLimit); }

PaError Pa_InitializeWithin(double limit_seconds) {
    // A virtual fault stands for a driver that fails or hangs while the layer starts.
    if (const int code = virt::fire_host_fault(virt::HostOp::initialize))
        return code;
    const Deadline deadline = deadline_in(limit_seconds);
    {
        cv::UniqueLock life(life_m);
        while (initializing) {
            if (deadline < init_deadline.load()) {
                init_deadline.store(deadline);
                std::shared_ptr<JackProbe> probe = init_probe;
                life.unlock();
                jack_probe_hurry(probe);
                life.lock();
                continue; // another may have begun meanwhile
            }
            if (life_cv.wait_until(life.native(), deadline + kPublishGrace) ==
                    std::cv_status::timeout &&
                initializing)
                return paTimedOut; // another initialisation is still inside a driver
        }
        if (init_count > 0) {
            ++init_count;
            return paNoError;
        }
        initializing = true;
        init_deadline.store(deadline);
    }
    // The JACK server is asked on a thread of its own while ALSA's PCMs are read; a server that
    // has not answered by the deadline lists no device this time.
    std::shared_ptr<JackProbe> probe = jack_probe_start();
    {
        cv::MutexLock life(life_m);
        init_probe = probe;
    }
    // A configuration that does not read lists no ALSA PCM this time and says why; it takes
    // nothing from the JACK role.
    EntryList alsa;
    std::string why;
    alsa_devices(deadline, &alsa, &why);
    const EntryList jack = jack_probe_wait(probe, init_deadline);
    cv::MutexLock life(life_m);
    initializing = false;
    init_probe.reset();
    life_cv.notify_all();
    cv::MutexLock list(list_m);
    alsa_list = alsa;
    alsa_error = why;
    listed_reading = readings_begun.load();
    // The role's places are set here for the whole initialisation: every device found now has
    // one, and at least kMinAsioSlots are kept, so a JACK device that appears later takes an
    // empty one and no WASAPI index moves.
    asio_virtual = virtual_entries(Role::asio);
    const EntryList asio =
        joined(asio_virtual, jack_in_places(jack, kMinAsioSlots - int(asio_virtual.size())));
    asio_slots = std::max(kMinAsioSlots, int(asio.size()));
    jack_listed_reading = listed_reading;
    publish(assemble(asio, asio_slots, joined(alsa, virtual_entries(Role::wasapi)), paNoDevice));
    initialized = true;
    ready.store(true, std::memory_order_release);
    init_count = 1;
    return paNoError;
}

PaError Pa_Terminate() { return Pa_TerminateWithin(kDefaultCallLimit); }

PaError Pa_TerminateWithin(double limit_seconds) {
    uint64_t ended = 0;
    std::shared_ptr<void> asio_driver;
    {
        cv::MutexLock life(life_m);
        if (init_count == 0)
            return paNotInitialized;
        if (--init_count > 0)
            return paNoError;
        cv::MutexLock list(list_m);
        initialized = false;
        ready.store(false, std::memory_order_release);
        ended = life_gen.fetch_add(1);
        clear_all();
        alsa_list.clear();
        alsa_error.clear();
        alsa_forget_devices();
        asio_virtual.clear();
        jack_watch_retire();
        asio_driver = asio_forget_driver();
    }
    // Driver calls from here on, unlocked; a Pa_Initialize may begin the next life meanwhile.
    // Each runs on a thread of its own, all at once, and is waited for up to one deadline: a
    // driver that does not answer keeps its stream (left to that thread), not the terminate.
    const Deadline deadline = deadline_in(limit_seconds);
    std::vector<BoundedCall> calls;
    calls.emplace_back([] { jack_watch_close_retired(); });
    if (asio_driver) // closes its connection unless a query still uses it
        calls.emplace_back([driver = std::move(asio_driver)]() mutable { driver.reset(); });
    while (auto s = registry_unlink_head(ended))
        calls.emplace_back([s] {
            close_unlinked(*s);
            registry_keep(s); // whoever did not close it may still hold its address
        });
    for (BoundedCall& call : calls)
        call.wait_until(deadline);
    return paNoError;
}

const char* Pa_GetErrorText(PaError code) {
    // PortAudio's own texts for its codes, so messages read the same on every build.
    static constexpr const char* kTexts[] = {
        "PortAudio not initialized",
        "Unanticipated host error",
        "Invalid number of channels",
        "Invalid sample rate",
        "Invalid device",
        "Invalid flag",
        "Sample format not supported",
        "Illegal combination of I/O devices",
        "Insufficient memory",
        "Buffer too big",
        "Buffer too small",
        "No callback routine specified",
        "Invalid stream pointer",
        "Wait timed out",
        "Internal PortAudio error",
        "Device unavailable",
        "Incompatible host API specific stream info",
        "Stream is stopped",
        "Stream is not stopped",
        "Input overflowed",
        "Output underflowed",
        "Host API not found",
        "Invalid host API",
        "Can't read from a callback stream",
        "Can't write to a callback stream",
        "Can't read from an output only stream",
        "Can't write to an input only stream",
        "Incompatible stream host API",
        "Bad buffer pointer",
        "The stream's callback has not returned",
    };
    static_assert(std::size(kTexts) == paCallbackStillInside - paNotInitialized + 1);
    if (code == paNoError)
        return "Success";
    if (code > 0)
        return "Invalid error code (value greater than zero)";
    if (code >= paNotInitialized && code <= paCallbackStillInside)
        return kTexts[code - paNotInitialized];
    return "Invalid error code";
}

const char* Pa_GetVersionText() { return kVersionText; }
const PaHostErrorInfo* Pa_GetLastHostErrorInfo() { return host_error(); }

PaHostApiIndex Pa_GetHostApiCount() { return current() ? 2 : paNotInitialized; }

PaHostApiIndex Pa_HostApiTypeIdToHostApiIndex(PaHostApiTypeId type) {
    if (!current())
        return paNotInitialized;
    if (type == paASIO)
        return kAsioHostApi;
    if (type == paWASAPI)
        return kWasapiHostApi;
    return paHostApiNotFound;
}

const PaHostApiInfo* Pa_GetHostApiInfo(PaHostApiIndex hostApi) {
    auto snap = current();
    if (!snap || hostApi < 0 || hostApi > 1)
        return nullptr;
    return &snap->apis[hostApi]; // the snapshot is kept until the last terminate
}

PaDeviceIndex Pa_HostApiDeviceIndexToDeviceIndex(PaHostApiIndex hostApi, int hostApiDeviceIndex) {
    auto snap = current();
    if (!snap)
        return paNotInitialized;
    if (hostApi < 0 || hostApi > 1)
        return paInvalidHostApi;
    if (hostApiDeviceIndex < 0 || hostApiDeviceIndex >= snap->apis[hostApi].deviceCount)
        return paInvalidDevice;
    return (hostApi == kAsioHostApi ? 0 : snap->asio_count) + hostApiDeviceIndex;
}

PaDeviceIndex Pa_GetDeviceCount() {
    auto snap = current();
    return snap ? PaDeviceIndex(snap->devices.size()) : paNotInitialized;
}

const PaDeviceInfo* Pa_GetDeviceInfo(PaDeviceIndex device) {
    auto e = entry_at(device);
    return e ? &e->info : nullptr; // the entry lives in a kept snapshot
}

PaError Pa_OpenStream(PaStream** stream, const PaStreamParameters* inputParameters,
                      const PaStreamParameters* outputParameters, double sampleRate,
                      unsigned long framesPerBuffer, PaStreamFlags streamFlags,
                      PaStreamCallback* streamCallback, void* userData) {
    // The life is read before the state, so a terminate in between is always noticed below.
    const uint64_t gen = life_gen.load();
    // A failure's host error text is this opening's, never one left by an earlier call on the
    // thread: the caller may add it to the error's text.
    set_host_error(paInDevelopment, 0, "");
    if (!is_initialized())
        return paNotInitialized;
    if (!stream)
        return paBadStreamPtr;
    *stream = nullptr;
    if (!outputParameters)
        return paInvalidDevice;
    if (inputParameters)
        return paBadIODeviceCombination; // output streams only
    const PaDeviceIndex dev = outputParameters->device;
    if (dev == paUseHostApiSpecificDeviceSpecification)
        return paInvalidDevice;
    auto entry = entry_at(dev);
    if (!entry)
        return paInvalidDevice;
    if (PaError e = check_output(*outputParameters, *entry); e != paNoError)
        return e;
    if (!std::isfinite(sampleRate) || sampleRate <= 0)
        return paInvalidSampleRate;
    // What PortAudio accepts for an output-only stream (it refuses paNeverDropInput without
    // input); platform flags would mean nothing to any back-end.
    if (streamFlags & ~(paClipOff | paDitherOff | paPrimeOutputBuffersUsingStreamCallback))
        return paInvalidFlag;
    if (!streamCallback)
        return paNullCallback; // callback streams only

    std::shared_ptr<Stream> s;
    PaError e = paInternalError;
    if (entry->backend == Backend::virtual_driver)
        e = virtual_open(*entry, *outputParameters, sampleRate, framesPerBuffer, streamCallback,
                         userData, &s);
    else if (entry->backend == Backend::jack)
        e = jack_open(*entry, *outputParameters, sampleRate, streamCallback, userData, &s);
    else if (entry->backend == Backend::alsa)
        e = alsa_open(*entry, *outputParameters, sampleRate, framesPerBuffer, streamCallback,
                      userData, &s);
    if (e != paNoError)
        return e;
    s->life = gen;
    registry_add(s);
    if (life_gen.load() != gen) {
        // The layer was terminated while the driver opened: the stream belongs to nobody.
        if (auto mine = registry_unlink(s.get()))
            close_unlinked(*mine);
        return paNotInitialized;
    }
    *stream = s.get();
    return paNoError;
}

PaError Pa_StartStream(PaStream* stream) {
    auto s = registry_find(stream);
    return s ? s->start() : paBadStreamPtr;
}

PaError Pa_StopStream(PaStream* stream) {
    auto s = registry_find(stream);
    return s ? s->stop() : paBadStreamPtr;
}

PaError Pa_AbortStream(PaStream* stream) {
    auto s = registry_find(stream);
    return s ? s->abort() : paBadStreamPtr;
}

PaError Pa_CloseStream(PaStream* stream) {
    auto s = registry_unlink(stream);
    return s ? close_unlinked(*s) : paBadStreamPtr;
}

PaError Pa_CloseStreamDetached(PaStream* stream, std::function<void()> done) {
    auto s = registry_unlink(stream);
    if (!s)
        return paBadStreamPtr;
    try {
        std::thread([s, done = std::move(done)] {
            close_unlinked(*s);
            if (done)
                done();
        }).detach();
    } catch (const std::system_error&) {
        registry_add(std::move(s)); // still open, and a terminate closes it
        return paInsufficientMemory;
    }
    return paNoError;
}

PaError Pa_IsStreamActive(PaStream* stream) {
    auto s = registry_find(stream);
    return s ? s->is_active() : paBadStreamPtr;
}

PaError Pa_IsStreamStopped(PaStream* stream) {
    auto s = registry_find(stream);
    return s ? s->is_stopped() : paBadStreamPtr;
}

const PaStreamInfo* Pa_GetStreamInfo(PaStream* stream) {
    auto s = registry_find(stream);
    return s ? &s->info : nullptr; // the registry keeps the stream until it is closed
}

struct WasapiReading {
    uint64_t life = 0;   // the initialisation it was read in
    uint64_t number = 0; // in the order readings began
    PaError code = paNoError;
    EntryList alsa; // the PCMs, when the configuration read
    std::string why;
    bool jack_read = false; // the JACK side was read again (the watcher had news)
    EntryList jack;
};

PaError PaWasapi_UpdateDeviceList() {
    return PaWasapi_PublishDeviceList(PaWasapi_ReadDeviceList());
}

std::shared_ptr<const WasapiReading> PaWasapi_ReadDeviceList() {
    auto reading = std::make_shared<WasapiReading>();
    // The life is read before the state, so a terminate in between is always noticed.
    reading->life = life_gen.load();
    if (!is_initialized())
        return nullptr;
    reading->number = ++readings_begun;
    // The JACK side is read again only when the watcher heard of a change (or watches no
    // server), through the watcher's own client, beside ALSA; a server that does not answer in
    // time leaves its devices listed as they were.
    std::shared_ptr<JackProbe> probe;
    std::atomic<Deadline> jack_deadline{deadline_in(kJackReadLimit)};
    if (jack_news() != JackNews::none)
        probe = jack_probe_start();
    // ALSA is read with no lock held; streams that play are not touched.
    reading->code = alsa_devices(deadline_in(kDefaultCallLimit), &reading->alsa, &reading->why);
    if (probe)
        reading->jack = jack_probe_wait(probe, jack_deadline, &reading->jack_read);
    return reading;
}

PaError PaWasapi_PublishDeviceList(const std::shared_ptr<const WasapiReading>& reading) {
    if (const int code = virt::fire_host_fault(virt::HostOp::update_device_list))
        return code;
    if (!reading)
        return paNotInitialized;
    cv::MutexLock list(list_m);
    auto snap = current();
    if (!initialized || !snap || life_gen.load() != reading->life)
        return paNotInitialized;
    if (reading->number > listed_reading) {
        listed_reading = reading->number;
        // A configuration that does not read leaves the PCMs listed as they were.
        if (reading->code == paNoError)
            alsa_list = reading->alsa;
        alsa_error = reading->why;
    }
    // The ASIO role keeps its places: its virtual drivers stay as they are, and each JACK device
    // keeps the place it took in this initialisation (one that left leaves it empty), a new one
    // taking an empty place after them.
    EntryList asio(snap->devices.begin(), snap->devices.begin() + snap->asio_count);
    if (reading->jack_read && reading->number > jack_listed_reading) {
        jack_listed_reading = reading->number;
        asio = joined(asio_virtual, jack_in_places(reading->jack, 0));
    }
    publish(
        assemble(asio, asio_slots, joined(alsa_list, virtual_entries(Role::wasapi)), paNoDevice));
    return reading->code;
}

std::string PaWasapi_GetDeviceListError() {
    cv::MutexLock list(list_m);
    return initialized ? alsa_error : std::string();
}

PaError PaWasapi_GetFramesPerHostBuffer(PaStream* stream, unsigned int* nInput,
                                        unsigned int* nOutput) {
    auto s = registry_find(stream);
    if (!s)
        return paBadStreamPtr;
    if (s->role != Role::wasapi)
        return paIncompatibleStreamHostApi;
    if (nInput)
        *nInput = 0;
    if (nOutput)
        *nOutput = s->host_frames;
    return paNoError;
}

unsigned long Pa_GetStreamHostFrames(PaStream* stream) {
    auto s = registry_find(stream);
    return s ? s->host_frames.load() : 0;
}

int PaUtil_PortAudioPatched() { return 1; }
int PaUtil_WasapiDefaultPatched() { return 1; }

} // namespace pahost
