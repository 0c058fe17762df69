// The stream side of a card output: opening and starting a stream whose callback runs the
// output's rounds, stopping and closing it, and the opening that a driver thread runs.
#pragma once
#include <portaudio.h>

#include <string>

#include "devices/device_resolution.h"

namespace cv {

class DeviceList;
class PaGate;
struct Output;

// Driver threads. Opens the output's stream on device `index` with its channel count and
// starts it; publishes it only once it runs. PortAudio's code (0 on success).
PaError open_stream(Output& out, PaDeviceIndex index, bool exclusive, double suggested_latency,
                    int32_t frames_per_buffer, double sample_rate);

// Any control or driver thread; blocks as long as the driver does. Takes the stream away from
// the output, then stops and closes it; nothing without a stream.
void close_stream(Output& out);

// Whether the output has a stream now. Takes the stream lock briefly.
bool has_stream(Output& out);

// Control and driver threads. close_stream holding the gate as an opening; false when the gate
// cannot be taken within `limit` seconds (the stream is then left as it is).
bool close_stream_gated(Output& out, PaGate& gate, double limit);

// Driver threads. Refreshes the list when the request asks for it, then under the gate finds
// the device and opens the stream on it (closing the previous stream first for a reopening).
// The error text, empty on success with `device_name` set.
std::string resolve_and_open(Output& out, const OpenRequest& request, bool allow_reread,
                             DeviceList& list, PaGate& gate, double limit,
                             std::string& device_name);

} // namespace cv
