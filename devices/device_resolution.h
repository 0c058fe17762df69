// Which device an opening means: by name in the engine's device list when a name is given,
// else by PortAudio device index, checked against PortAudio's own record.
#pragma once
#include "pahost/portaudio_types.h"

#include <cstdint>
#include <string>

#include "devices/device_list.h"

namespace cv {

struct Output;

// The parameters of one opening.
struct OpenRequest {
    int32_t device = -1; // ignored when `name` is not empty
    std::string name;
    bool is_asio = false;
    bool exclusive = false;
    double suggested_latency = 0.01;
    int32_t frames_per_buffer = 0;
    double sample_rate = 48000.0;
    int32_t channels = 2;       // 0: as many as the device has (even, at most 64)
    bool keep_channels = false; // a reopening keeps the output's channel count
    bool reread = false;        // re-read the device list before looking the name up
    bool unique = false;        // the name must match exactly one device
};

struct ResolvedDevice {
    std::string error; // empty on success
    PaDeviceIndex index = paNoDevice;
    std::string name; // copied while the record could be read: a terminate may free it
};

// Any thread. Whether an opening on the main driver thread (`allow_reread`) should refresh the
// list first: its name is asked for again, or is not in the list.
bool needs_refresh(const DeviceList& list, const OpenRequest& request, bool allow_reread);

// The opening's driver thread, holding the gate as an opening. Finds the device and sets the
// output's channel count; the error text otherwise, the output unchanged.
ResolvedDevice resolve_device(const DeviceList& list, const OpenRequest& request, Output& output);

} // namespace cv
