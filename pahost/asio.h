// The ASIO-role extensions of the door, and the ASIO host library the device details use
// directly (one driver loaded at a time, process-wide). Declared here from what the engine
// needs; no Windows header is used.
#pragma once
#include <portaudio.h>

namespace pahost {

// Any thread. Buffer sizes the device's driver accepts, in frames (all 0 when it does not
// say). paInvalidDevice for a device outside the ASIO role. May call the driver.
PaError PaAsio_GetAvailableBufferSizes(PaDeviceIndex device, long* minBufferSizeFrames,
                                       long* maxBufferSizeFrames, long* preferredBufferSizeFrames,
                                       long* granularity);

// Any thread. Name of output channel `channelIndex` (0-based); the text lives until the last
// Pa_Terminate. A driver without a name for it fails with paUnanticipatedHostError.
PaError PaAsio_GetOutputChannelName(PaDeviceIndex device, int channelIndex,
                                    const char** channelName);

// Any thread; blocks while the panel is shown (as long as the driver likes). Refused with
// paDeviceUnavailable while any ASIO-role stream is open.
PaError PaAsio_ShowControlPanel(PaDeviceIndex device, void* systemSpecific);

// ASIO host library. Results are ASIO codes: 0 is success.
using ASIOError = long;
inline constexpr ASIOError ASE_OK = 0;
inline constexpr ASIOError ASE_NotPresent = -1000; // no driver, or it cannot be reached
inline constexpr ASIOError ASE_HWMalfunction = -999;
inline constexpr ASIOError ASE_InvalidParameter = -998;

// Filled by the caller before ASIOInit (version 2, the system reference), completed by the
// driver (its name, version and, on failure, a message).
struct AsioDriverInfo {
    long asioVersion;
    long driverVersion;
    char name[32];
    char errorMessage[124];
    void* sysRef;
};

// Any thread. True while PortAudio is initialised: the driver list is built by Pa_Initialize.
bool AsioDrivers_ListExists();
// Any thread; may block in the driver. Unloads the loaded driver, then loads the ASIO-role
// driver of that name; true when it is now the loaded one.
bool AsioDrivers_LoadDriver(const char* name);
// Any thread. Unloads the loaded driver (after a failed start); nothing if none.
void AsioDrivers_RemoveCurrentDriver();
// Any thread; may block in the driver. Starts the loaded driver.
ASIOError ASIOInit(AsioDriverInfo* info);
// Any thread; may block in the driver. Current sample rate of the started driver, in Hz.
ASIOError ASIOGetSampleRate(double* sampleRate);
// Any thread; may block in the driver. Stops the driver and unloads it.
ASIOError ASIOExit();

} // namespace pahost
