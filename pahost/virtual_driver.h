// Virtual drivers: devices of either role that stand in for hardware we do not have and
// make driver faults reproducible. Tests script them here (C++) or through the module's
// test interface (Python). With no virtual device configured the host layer is unchanged.
//
// When a change shows: names, channel counts, rates, latencies and the default flag are
// read when the devices are read (ASIO role: at Pa_Initialize; WASAPI role: also at
// PaWasapi_UpdateDeviceList). ASIO buffer sizes, channel names, faults and stalls act at
// once. A removed device keeps its place until the list is read again; opening it then
// fails with paDeviceUnavailable.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pahost::virt {

enum class Role { asio = 0, wasapi = 1 };

// Driver calls that a fault can be put on.
enum class Op {
    open = 0, // Pa_OpenStream
    start,    // Pa_StartStream
    stop,     // Pa_StopStream / Pa_AbortStream
    close,    // Pa_CloseStream (also when Pa_Terminate closes it)
    panel,    // PaAsio_ShowControlPanel
    load,     // AsioDrivers_LoadDriver
    init,     // ASIOInit
    rate,     // ASIOGetSampleRate
    count_
};

// Calls of the host layer itself (not of one device) that a fault can be put on.
enum class HostOp {
    initialize = 0,     // Pa_Initialize, every call
    update_device_list, // PaWasapi_UpdateDeviceList
    count_
};

struct DeviceConfig {
    Role role = Role::wasapi;
    std::string name;             // not empty, at most 255 bytes
    int output_channels = 2;      // 0..256
    int input_channels = 0;       // 0..256; at least one direction has channels
    double sample_rate = 48000.0; // default rate, and the ASIO driver's current rate
    std::vector<double> rates;    // rates a stream may open at; empty: any
    double low_latency = 0.010;   // seconds, 0 <= low <= high
    double high_latency = 0.040;
    bool is_default = false; // default output of its role
    // ASIO role only: buffer sizes in frames (all 0: the driver does not say), and one name
    // per output channel from the first (fewer names, or none: the rest have no name).
    long buffer_min = 64, buffer_max = 2048, buffer_preferred = 256, buffer_granularity = -1;
    std::vector<std::string> channel_names;
};

// What a driver call does when its fault fires: first hang (0: no hang; > 0: that many
// milliseconds or until released; -1: until released), then fail with `code` (0: go on as
// usual). PortAudio calls take PortAudio error codes; load, init and rate fail with any
// non-zero code (the ASIO library then reports a driver failure). `times`: how many calls it fires
// for (0: every call). A panel failing with paUnanticipatedHostError reports host_error_code and
// host_error_text.
struct Fault {
    int code = 0;
    int hang_ms = 0;
    int times = 0;
    long host_error_code = 0;
    std::string host_error_text;
};

// Counters of one device, over all its streams since it was added.
struct Stats {
    int64_t opens = 0, starts = 0, stops = 0, closes = 0; // successful driver calls
    int64_t streams_open = 0;                             // opened and not yet closed
    int64_t callbacks = 0;                                // callbacks that returned
    int64_t underflows = 0;                               // callbacks given paOutputUnderflow
    int64_t frames_delivered = 0;                         // frames the callbacks gave the "card"
    int64_t panels_shown = 0;
    int active = 0;         // the latest stream is running
    int driver_stalled = 0; // the stream thread is held by a driver stall
    // The latest stream's parameters.
    int channels = 0;
    unsigned host_frames = 0;
    double sample_rate = 0.0;
    double suggested_latency = 0.0;
    uint32_t wasapi_flags = 0; // from PaWasapiStreamInfo; 0 without one
    int32_t thread_priority = 0;
};

// Control threads, all of them; take the virtual drivers' lock briefly, never block on a
// driver. Each returns false (or -1) for an unknown id or a nonsense value, changing nothing.

// A new device; its id (> 0), or -1 when the config is refused.
int add_device(const DeviceConfig& config);
// Replaces a device's config (the role cannot change).
bool set_config(int id, const DeviceConfig& config);
bool get_config(int id, DeviceConfig* config);
// Gone from the next reading of the list; releases its hangs and stall.
bool remove_device(int id);
// Default output of its role from the next reading; clears the flag of the others.
bool make_default(int id);
// Removes every device and host fault, releasing every hang and stall.
void reset();

// Host-layer calls: the fault hangs, then the call returns its code (a PortAudio code; 0 goes
// on as usual) without doing anything else. reset() clears them too.
bool set_host_fault(HostOp op, const Fault& fault);
bool clear_host_fault(HostOp op);
bool release_host(HostOp op);
int host_hanging(HostOp op); // -1 for an unknown op

bool set_fault(int id, Op op, const Fault& fault);
bool clear_fault(int id, Op op);
// Ends the hangs of that call now running (and lets the next ones hang again).
bool release(int id, Op op);
// Calls hanging in that op now; -1 for an unknown id.
int hanging(int id, Op op);
// Waits (polling, at most timeout_ms) until at least `count` calls hang in that op.
bool wait_hanging(int id, Op op, int count, int timeout_ms);

// A driver stuck in itself: holds the stream thread right after its next callback has
// returned, before the samples are delivered. No further callbacks, nothing delivered; stop
// and close wait for it. The engine's callback itself is not held (it has already returned).
// `false` lets it go on.
bool stall_driver(int id, bool on);

// The device is lost while it plays (unplugged, or taken by another program): its running
// stream stops calling back and reports itself inactive, with no stop asked for. Its next
// stream plays as usual.
bool lose_stream(int id);

bool stats(int id, Stats* out);
// The last frames delivered by the latest stream (interleaved, oldest first), at most
// `max_frames` of them; the device keeps the last `capture_seconds` (default 4 s).
// `channels`, when given, gets the channel count of those frames (0 for an unknown id), and
// `first_frame` the frame of the device's clock at the first of them, counted back from the
// last (so a gap the card ran dry in, flagged as an underflow, moves it; -1 for none).
std::vector<float> captured(int id, int64_t max_frames = INT64_MAX, int* channels = nullptr,
                            int64_t* first_frame = nullptr);
bool set_capture_seconds(int id, double seconds);

// Global device index of the device in the current list, or -1 (not listed, or PortAudio
// not initialised).
int device_index(int id);

} // namespace pahost::virt
