// The host layer: the only door to the audio drivers. Calls are named and shaped like
// PortAudio's, with PortAudio's types; the engine never includes PortAudio itself.
//
// Two host APIs are offered, in this order: the ASIO role (index 0, type paASIO) and the
// WASAPI role (index 1, type paWASAPI). ASIO devices therefore take the lowest global
// indices, and a change of WASAPI endpoints never moves them.
#pragma once
#include "pahost/portaudio_types.h"

#include <cstdint>
#include <functional>

#include "pahost/asio.h"
#include "pahost/wasapi.h"

namespace pahost {

// The limit of the layer's own driver calls in Pa_Initialize and Pa_Terminate, seconds.
inline constexpr double kDefaultCallLimit = 3.0;

// Control threads. Reference-counted like PortAudio: the first call reads the devices of both
// roles (the driver libraries' messages on stderr silenced): ALSA's PCMs on the calling thread,
// the JACK server's with libjack on a thread of its own; calls meanwhile wait for its result.
// Returns within `limit_seconds` whatever a JACK server does: one that has not answered by then
// lists no device this time. A call that waits for another's initialisation brings that one's
// wait for the JACK server forward to its own deadline, and gives up with paTimedOut only if the
// other is still inside a driver shortly after. An ALSA PCM that does not answer its probe within
// kAlsaProbeLimit is listed without it (backend_alsa.h); an ALSA configuration that does not read
// lists no ALSA PCM (PaWasapi_GetDeviceListError says why) and takes nothing from the JACK role.
// A virtual initialise fault holds it up as long as it is told to.
PaError Pa_InitializeWithin(double limit_seconds);
PaError Pa_Initialize(); // within kDefaultCallLimit
// Control threads. The last reference ends the state at once (the device list is dropped),
// then, with no lock held, closes every stream opened since the matching Pa_Initialize, each
// on a thread of its own. Returns within about `limit_seconds`: a close that has not come back
// by then is left to its thread. A Pa_Initialize meanwhile starts afresh and keeps its own
// streams.
PaError Pa_TerminateWithin(double limit_seconds);
PaError Pa_Terminate(); // within kDefaultCallLimit
// Any thread. Never blocks; the text is static.
const char* Pa_GetErrorText(PaError code);
// Any thread. Never blocks; the layer's own text ("PortAudio V19.7.0-devel, revision unknown"):
// no PortAudio library is behind it on this platform.
const char* Pa_GetVersionText();
// Any thread. Never blocks. The file libjack was loaded from when the module was loaded (JACK's
// own, or a sound server's), or null when none was found: then the ASIO role lists no device.
const char* jack_library_file();
// Any thread. The last host error raised on the calling thread (kept per thread, so a
// driver thread reads its own failure and not a neighbour's).
const PaHostErrorInfo* Pa_GetLastHostErrorInfo();

// Any thread. Take the device-list lock briefly; never call a driver. Pointers stay valid
// until the list is read again (PaWasapi_UpdateDeviceList, Pa_Terminate) or, when taken inside
// a DeviceReadScope, until that scope ends.
PaHostApiIndex Pa_GetHostApiCount();
PaHostApiIndex Pa_HostApiTypeIdToHostApiIndex(PaHostApiTypeId type);
const PaHostApiInfo* Pa_GetHostApiInfo(PaHostApiIndex hostApi);
PaDeviceIndex Pa_HostApiDeviceIndexToDeviceIndex(PaHostApiIndex hostApi, int hostApiDeviceIndex);
PaDeviceIndex Pa_GetDeviceCount();
const PaDeviceInfo* Pa_GetDeviceInfo(PaDeviceIndex device);

// Any thread. While one is open on any thread, no device or host API record handed out since
// it began is freed, whatever re-reads the list meanwhile. Takes a small lock briefly; hold it
// only while reading records, never across a driver call.
class DeviceReadScope {
  public:
    DeviceReadScope();
    ~DeviceReadScope();
    DeviceReadScope(const DeviceReadScope&) = delete;
    DeviceReadScope& operator=(const DeviceReadScope&) = delete;

  private:
    uint64_t began_;
};

// Any thread; may block as long as the driver does. Output-only float32 callback streams.
// The driver opens unlocked; the registry lock is taken afterwards only to list the stream.
PaError Pa_OpenStream(PaStream** stream, const PaStreamParameters* inputParameters,
                      const PaStreamParameters* outputParameters, double sampleRate,
                      unsigned long framesPerBuffer, PaStreamFlags streamFlags,
                      PaStreamCallback* streamCallback, void* userData);
// Any thread; may block as long as the driver does. A stream not in the registry (never
// opened, or already closed) is refused with paBadStreamPtr, without being touched.
PaError Pa_StartStream(PaStream* stream);
PaError Pa_StopStream(PaStream* stream);
PaError Pa_AbortStream(PaStream* stream);
// Any thread; may block as long as the driver does. Unlinks under the registry lock, then
// aborts (if running) and closes unlocked.
PaError Pa_CloseStream(PaStream* stream);
// Any thread; never waits for the driver. Unlinks the stream at once (a terminate no longer
// sees it), then aborts and closes it on a thread of its own, however long the driver takes,
// and runs `done` there. paBadStreamPtr for an unknown stream; paInsufficientMemory when no
// thread can be started (the stream stays open and listed). `done` runs only after paNoError.
PaError Pa_CloseStreamDetached(PaStream* stream, std::function<void()> done);
// Any thread. Registry lock taken shared, briefly; the answer comes from the driver.
PaError Pa_IsStreamActive(PaStream* stream);
PaError Pa_IsStreamStopped(PaStream* stream);
// Any thread. Valid until the stream is closed; null for an unknown stream.
const PaStreamInfo* Pa_GetStreamInfo(PaStream* stream);
// Any thread, the layer's own. Frames per host buffer of a stream of either role, as the
// driver runs it now (a JACK server's period, whatever the opening asked for); 0 when the
// driver does not say or the stream is unknown. Registry lock taken shared, briefly.
unsigned long Pa_GetStreamHostFrames(PaStream* stream);
// Audio thread, inside a stream callback, with the time info the layer handed it. Lock-free.
// The device's frame at the buffer's first frame (PaHostCallbackTimeInfo), or -1 when the
// device keeps no frame clock or there is no time info.
inline int64_t callback_device_frame(const PaStreamCallbackTimeInfo* info) {
    return info ? reinterpret_cast<const PaHostCallbackTimeInfo*>(info)->deviceFrame : -1;
}

// Any thread. A function every back-end runs on each audio thread it starts, before that
// thread's first callback (JACK's process thread, an ALSA stream's writer, a virtual device's
// clock thread). For what an audio thread needs once and must not set up inside a round.
// Null: none.
void set_audio_thread_start(void (*start)());

// Patch queries: 1 when the layer's open-stream registry and WASAPI list handling are in.
// Any thread, never blocks.
int PaUtil_PortAudioPatched();
int PaUtil_WasapiDefaultPatched();

} // namespace pahost
