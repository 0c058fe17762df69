// The ASIO-role extensions of the door, and the ASIO host library the device details use
// directly (one driver loaded at a time, process-wide). Declared here from what the engine
// needs; no Windows header is used.
#pragma once
#include "pahost/portaudio_types.h"

#include <string>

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

// The ASIO host library, in this layer's own terms: the engine only tells success from
// failure and reports failures in its own words, so the results are a small enum of ours.
enum class AsioError : long {
    ok = 0,
    not_loaded = 1,    // no driver is loaded, or (for the queries) none is started
    driver_failed = 2, // the driver refused or failed the call
    bad_argument = 3,  // a null pointer where a result goes
};

// What ASIOInit is given, and what it tells back.
struct AsioDriverInfo {
    int version = 2;              // the host library version the caller speaks
    void* owner_window = nullptr; // window the driver's own dialogs belong to; null for none
    std::string name;             // filled on success: the started driver's name
    std::string message;          // filled on failure: why the driver did not start
};

// Any thread. True while PortAudio is initialised: the driver list is built by Pa_Initialize.
bool AsioDrivers_ListExists();
// Any thread; may block in the driver. Unloads the loaded driver, then loads the ASIO-role
// driver of that name; true when it is now the loaded one.
bool AsioDrivers_LoadDriver(const char* name);
// Any thread. Unloads the loaded driver (after a failed start); nothing if none.
void AsioDrivers_RemoveCurrentDriver();
// Any thread; may block in the driver. Starts the loaded driver.
AsioError ASIOInit(AsioDriverInfo* info);
// Any thread; may block in the driver. Current sample rate of the started driver, in Hz.
AsioError ASIOGetSampleRate(double* sampleRate);
// Any thread; may block in the driver. Stops the driver and unloads it.
AsioError ASIOExit();

} // namespace pahost
