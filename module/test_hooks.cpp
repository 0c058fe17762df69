// The test interface of the module: plain C functions the Python tests reach with ctypes
// from the module's own file, to script the virtual drivers and to look at the host layer's
// device list directly. Nothing here is part of the Python API.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "devices/device_list.h"
#include "pahost/device_table.h"
#include "pahost/pahost.h"
#include "pahost/virtual_driver.h"

#define CVTEST extern "C" __attribute__((visibility("default")))

namespace virt = pahost::virt;

namespace {

bool valid_op(int op) { return op >= 0 && op < int(virt::Op::count_); }

template <class Change> int change_config(int id, Change change) {
    virt::DeviceConfig s;
    if (!virt::get_config(id, &s))
        return 0;
    change(s);
    return virt::set_config(id, s) ? 1 : 0;
}

} // namespace

// Every function: any thread, returns at once (except the waits and the PortAudio calls).
// Results: 1 done / 0 refused, or an id, index or count with -1 for refused.

CVTEST void cvtest_reset() { virt::reset(); }

// role: 0 ASIO, 1 WASAPI.
CVTEST int cvtest_add_device(int role, const char* name, int output_channels, double sample_rate,
                             int is_default) {
    if ((role != 0 && role != 1) || !name)
        return -1;
    virt::DeviceConfig s;
    s.role = virt::Role(role);
    s.name = name;
    s.output_channels = output_channels;
    s.sample_rate = sample_rate;
    s.is_default = is_default != 0;
    return virt::add_device(s);
}

CVTEST int cvtest_remove_device(int id) { return virt::remove_device(id) ? 1 : 0; }
CVTEST int cvtest_make_default(int id) { return virt::make_default(id) ? 1 : 0; }

CVTEST int cvtest_set_name(int id, const char* name) {
    if (!name)
        return 0;
    return change_config(id, [&](virt::DeviceConfig& s) { s.name = name; });
}

CVTEST int cvtest_set_channels(int id, int output_channels, int input_channels) {
    return change_config(id, [&](virt::DeviceConfig& s) {
        s.output_channels = output_channels;
        s.input_channels = input_channels;
    });
}

// accepted: the rates a stream may open at (n = 0: any).
CVTEST int cvtest_set_rates(int id, double sample_rate, const double* accepted, int n) {
    if (n < 0 || (n > 0 && !accepted))
        return 0;
    return change_config(id, [&](virt::DeviceConfig& s) {
        s.sample_rate = sample_rate;
        s.rates.assign(accepted, accepted + n);
    });
}

CVTEST int cvtest_set_latency(int id, double low, double high) {
    return change_config(id, [&](virt::DeviceConfig& s) {
        s.low_latency = low;
        s.high_latency = high;
    });
}

CVTEST int cvtest_set_asio_buffers(int id, long min, long max, long preferred, long granularity) {
    return change_config(id, [&](virt::DeviceConfig& s) {
        s.buffer_min = min;
        s.buffer_max = max;
        s.buffer_preferred = preferred;
        s.buffer_granularity = granularity;
    });
}

// n = 0: the driver names no channel.
CVTEST int cvtest_set_channel_names(int id, const char* const* names, int n) {
    if (n < 0 || (n > 0 && !names))
        return 0;
    for (int i = 0; i < n; ++i)
        if (!names[i])
            return 0;
    return change_config(id,
                         [&](virt::DeviceConfig& s) { s.channel_names.assign(names, names + n); });
}

// op: 0 open, 1 start, 2 stop, 3 close, 4 panel, 5 load, 6 init, 7 rate.
CVTEST int cvtest_set_fault(int id, int op, int code, int hang_ms, int times, long host_error_code,
                            const char* host_error_text) {
    if (!valid_op(op))
        return 0;
    virt::Fault f;
    f.code = code;
    f.hang_ms = hang_ms;
    f.times = times;
    f.host_error_code = host_error_code;
    f.host_error_text = host_error_text ? host_error_text : "";
    return virt::set_fault(id, virt::Op(op), f) ? 1 : 0;
}

CVTEST int cvtest_clear_fault(int id, int op) {
    return valid_op(op) && virt::clear_fault(id, virt::Op(op)) ? 1 : 0;
}
CVTEST int cvtest_release(int id, int op) {
    return valid_op(op) && virt::release(id, virt::Op(op)) ? 1 : 0;
}
CVTEST int cvtest_hanging(int id, int op) {
    return valid_op(op) ? virt::hanging(id, virt::Op(op)) : -1;
}

// Blocks the calling thread (release the interpreter lock around it: ctypes does).
CVTEST int cvtest_wait_hanging(int id, int op, int count, int timeout_ms) {
    return valid_op(op) && virt::wait_hanging(id, virt::Op(op), count, timeout_ms) ? 1 : 0;
}

// Holds the device's stream thread after its next callback returns (a stuck driver).
CVTEST int cvtest_stall_driver(int id, int on) { return virt::stall_driver(id, on != 0) ? 1 : 0; }
CVTEST int cvtest_lose_stream(int id) { return virt::lose_stream(id) ? 1 : 0; }

// One counter or parameter of virt::Stats by its field name; NaN for an unknown id or name.
CVTEST double cvtest_stat(int id, const char* field) {
    virt::Stats st;
    if (!field || !virt::stats(id, &st))
        return std::nan("");
    const std::string f = field;
    if (f == "opens")
        return double(st.opens);
    if (f == "starts")
        return double(st.starts);
    if (f == "stops")
        return double(st.stops);
    if (f == "closes")
        return double(st.closes);
    if (f == "streams_open")
        return double(st.streams_open);
    if (f == "callbacks")
        return double(st.callbacks);
    if (f == "underflows")
        return double(st.underflows);
    if (f == "frames_delivered")
        return double(st.frames_delivered);
    if (f == "panels_shown")
        return double(st.panels_shown);
    if (f == "active")
        return double(st.active);
    if (f == "driver_stalled")
        return double(st.driver_stalled);
    if (f == "channels")
        return double(st.channels);
    if (f == "host_frames")
        return double(st.host_frames);
    if (f == "sample_rate")
        return st.sample_rate;
    if (f == "suggested_latency")
        return st.suggested_latency;
    if (f == "wasapi_flags")
        return double(st.wasapi_flags);
    if (f == "thread_priority")
        return double(st.thread_priority);
    return std::nan("");
}

// Copies the last frames delivered (at most max_frames, and no more whole frames than fit in
// `capacity` floats; interleaved, oldest first) into out, and their channel count into
// *channels when given. Returns the number of floats written, -1 when refused.
CVTEST long long cvtest_captured(int id, float* out, long long capacity, long long max_frames,
                                 int* channels) {
    if (!out || capacity < 0 || max_frames < 0)
        return -1;
    int ch = 0;
    const std::vector<float> tail = virt::captured(id, max_frames, &ch);
    if (channels)
        *channels = ch;
    if (ch <= 0)
        return 0;
    // The newest frames when they do not all fit (the stream may have widened since the caller
    // sized its buffer).
    const size_t fit = std::min(tail.size(), size_t(capacity) / size_t(ch) * size_t(ch));
    std::memcpy(out, tail.data() + (tail.size() - fit), fit * sizeof(float));
    return (long long)fit;
}

CVTEST int cvtest_set_capture_seconds(int id, double seconds) {
    return virt::set_capture_seconds(id, seconds) ? 1 : 0;
}
CVTEST int cvtest_device_index(int id) { return virt::device_index(id); }

// The host layer's own calls, for tests that look at the device list below the engine.
CVTEST int cvtest_pa_initialize() { return pahost::Pa_Initialize(); }
CVTEST int cvtest_pa_terminate() { return pahost::Pa_Terminate(); }
CVTEST int cvtest_pa_update_device_list() { return pahost::PaWasapi_UpdateDeviceList(); }
CVTEST int cvtest_pa_host_api_index(int type) {
    if (type < paInDevelopment || type > paAudioScienceHPI)
        return paHostApiNotFound; // not a value of the enumeration at all
    return pahost::Pa_HostApiTypeIdToHostApiIndex(PaHostApiTypeId(type));
}
CVTEST int cvtest_pa_device_count() { return pahost::Pa_GetDeviceCount(); }

// Device count and default output of a host API; paInvalidHostApi for a bad index.
CVTEST int cvtest_pa_host_api(int host_api, int* device_count, int* default_output) {
    const PaHostApiInfo* info = pahost::Pa_GetHostApiInfo(host_api);
    if (!info)
        return paInvalidHostApi;
    if (device_count)
        *device_count = info->deviceCount;
    if (default_output)
        *default_output = info->defaultOutputDevice;
    return paNoError;
}

CVTEST int cvtest_pa_device(int index, char* name, int name_size, int* host_api,
                            int* output_channels, double* sample_rate) {
    const PaDeviceInfo* info = pahost::Pa_GetDeviceInfo(index);
    if (!info)
        return paInvalidDevice;
    if (name && name_size > 0)
        std::snprintf(name, size_t(name_size), "%s", info->name);
    if (host_api)
        *host_api = info->hostApi;
    if (output_channels)
        *output_channels = info->maxOutputChannels;
    if (sample_rate)
        *sample_rate = info->defaultSampleRate;
    return paNoError;
}

// Faults on the host layer's own calls. op: 0 Pa_Initialize, 1 PaWasapi_UpdateDeviceList.
CVTEST int cvtest_set_host_fault(int op, int code, int hang_ms, int times) {
    virt::Fault f;
    f.code = code;
    f.hang_ms = hang_ms;
    f.times = times;
    return virt::set_host_fault(virt::HostOp(op), f) ? 1 : 0;
}
CVTEST int cvtest_clear_host_fault(int op) {
    return virt::clear_host_fault(virt::HostOp(op)) ? 1 : 0;
}
CVTEST int cvtest_release_host(int op) { return virt::release_host(virt::HostOp(op)) ? 1 : 0; }
CVTEST int cvtest_host_hanging(int op) { return virt::host_hanging(virt::HostOp(op)); }

// Device-list snapshots of the host layer alive now (the current one and any still readable).
CVTEST long long cvtest_snapshots_alive() { return pahost::detail::snapshots_alive(); }

// The output channel names the engine's enumeration reads for an ASIO-role device, joined by
// newlines into `out`; -1 when the device is not an ASIO-role output, else the full length.
CVTEST int cvtest_asio_channel_names(int device, char* out, int size) {
    auto list = cv::DeviceList::create();
    cv::enumerate_devices(*list);
    const auto d = list->find_asio_device(device);
    if (!d)
        return -1;
    std::string joined;
    for (const auto& n : d->channel_names)
        joined += (joined.empty() ? "" : "\n") + n;
    if (out && size > 0)
        std::snprintf(out, size_t(size), "%s", joined.c_str());
    return int(joined.size());
}
