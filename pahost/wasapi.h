// The WASAPI-role extensions of the door. Declared here from what the engine needs; the
// Windows build's own header is not used (nor available) on this platform.
#pragma once
#include "pahost/portaudio_types.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pahost {

// Stream flags (PaWasapiStreamInfo::flags).
inline constexpr uint32_t paWinWasapiExclusive = 1;
inline constexpr uint32_t paWinWasapiThreadPriority = 16;
inline constexpr uint32_t paWinWasapiAutoConvert = 64;

// Thread priorities (PaWasapiStreamInfo::threadPriority).
inline constexpr int32_t eThreadPriorityNone = 0;
inline constexpr int32_t eThreadPriorityProAudio = 6;

// Host-API-specific stream info of a WASAPI-role stream. Fixed-width fields so the record
// has the same 56 bytes as on the engine's original platform.
struct PaWasapiStreamInfo {
    uint32_t size;             // sizeof(PaWasapiStreamInfo)
    int32_t hostApiType;       // paWASAPI
    uint32_t version;          // 1
    uint32_t flags;            // paWinWasapi* flags
    uint32_t channelMask;      // 0: the driver's own
    void* hostProcessorOutput; // unused, must be null
    void* hostProcessorInput;  // unused, must be null
    int32_t threadPriority;    // eThreadPriority*
    int32_t streamCategory;    // 0
    int32_t streamOption;      // 0
};
static_assert(sizeof(PaWasapiStreamInfo) == 56);

// Any thread (the engine calls it on its main driver thread with openings held off).
// Re-reads the WASAPI-role endpoints in place and sets the role's default output; the
// ASIO role and its indices are untouched. Takes the device-list lock briefly. The two halves
// below, one after the other: a configuration that does not read gives
// paUnanticipatedHostError and leaves the endpoints listed as they were.
PaError PaWasapi_UpdateDeviceList();

// The WASAPI-role endpoints as one reading found them, not yet listed.
struct WasapiReading;
// Any thread; calls the drivers with no lock of the layer held (ALSA's configuration and its
// PCMs, as bounded as a listing at Pa_Initialize). Lists nothing. Null when not initialised.
std::shared_ptr<const WasapiReading> PaWasapi_ReadDeviceList();
// Any thread; never calls a driver (the engine calls it with openings held off). Lists what
// `reading` found, unless a reading begun later is already listed; the reading's code
// (paNotInitialized for one of an earlier initialisation). Takes the device-list lock briefly.
PaError PaWasapi_PublishDeviceList(const std::shared_ptr<const WasapiReading>& reading);
// Any thread. Why the last reading listed (Pa_Initialize's or a refresh's) found no endpoint
// list: ALSA's own words, naming the file and the place it stopped reading. Empty when it read,
// and when the layer is not initialised. Takes the device-list lock briefly.
std::string PaWasapi_GetDeviceListError();

// Any thread. Frames per host buffer of an open WASAPI-role stream (input is always 0);
// paIncompatibleStreamHostApi for a stream of the other role.
PaError PaWasapi_GetFramesPerHostBuffer(PaStream* stream, unsigned int* nInput,
                                        unsigned int* nOutput);

} // namespace pahost
