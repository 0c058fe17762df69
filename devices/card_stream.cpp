#include "devices/card_stream.h"

#include <algorithm>
#include <utility>

#include "crash/alt_stack.h"
#include "devices/deadline.h"
#include "devices/device_list.h"
#include "devices/pa_gate.h"
#include "engine/output.h"
#include "engine/round.h"
#include "pahost/pahost.h"

namespace cv {

namespace {

// The engine's stream callback: PortAudio's time info and flags in the round's terms.
int stream_callback(const void*, void* output, unsigned long frames,
                    const PaStreamCallbackTimeInfo* info, PaStreamCallbackFlags flags, void* user) {
    // A fault in the round must find a stack to report from, whichever thread the driver uses.
    ensure_alt_signal_stack();
    Output& out = *static_cast<Output*>(user);
    RoundTime time{};
    const RoundTime* t = nullptr;
    if (info) {
        time.current_time = info->currentTime;
        time.dac_time = info->outputBufferDacTime;
        t = &time;
    }
    return callback_wrapper(out, static_cast<float*>(output), uint32_t(frames), t, flags);
}

} // namespace

PaError open_stream(Output& out, PaDeviceIndex index, bool exclusive, double suggested_latency,
                    int32_t frames_per_buffer, double sample_rate) {
    pahost::PaWasapiStreamInfo wasapi{};
    wasapi.size = sizeof wasapi;
    wasapi.hostApiType = paWASAPI;
    wasapi.version = 1;
    wasapi.flags = exclusive ? pahost::paWinWasapiExclusive | pahost::paWinWasapiThreadPriority
                             : pahost::paWinWasapiThreadPriority | pahost::paWinWasapiAutoConvert;
    wasapi.threadPriority = pahost::eThreadPriorityProAudio;

    PaStreamParameters params{};
    params.device = index;
    params.channelCount = out.channels;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = suggested_latency;
    params.hostApiSpecificStreamInfo = out.is_asio ? nullptr : &wasapi;

    PaStream* stream = nullptr;
    // Taken as the unsigned count Python gave: a huge one is the driver's to refuse.
    const unsigned long frames = uint32_t(frames_per_buffer);
    PaError code = pahost::Pa_OpenStream(&stream, nullptr, &params, sample_rate, frames, 0,
                                         stream_callback, &out);
    if (code != paNoError)
        return code;

    int32_t host_frames = int32_t(frames);
    if (!out.is_asio) {
        unsigned in = 0, host_out = 0;
        host_frames = pahost::PaWasapi_GetFramesPerHostBuffer(stream, &in, &host_out) == paNoError
                          ? int32_t(host_out)
                          : 0;
    }
    out.host_frames.store(host_frames, std::memory_order_relaxed);
    out.stats.late_threshold.store(
        host_frames > 0 ? int64_t(double(host_frames) * 1e9 / sample_rate) : 0,
        std::memory_order_relaxed);
    const PaStreamInfo* info = pahost::Pa_GetStreamInfo(stream);
    out.output_latency.store(info ? info->outputLatency : 0.0, std::memory_order_relaxed);

    code = pahost::Pa_StartStream(stream);
    if (code != paNoError) {
        pahost::Pa_CloseStream(stream);
        return code;
    }
    std::lock_guard lock(out.stream_m);
    out.stream = stream;
    return paNoError;
}

void close_stream(Output& out) {
    void* stream;
    {
        std::lock_guard lock(out.stream_m);
        stream = std::exchange(out.stream, nullptr);
    }
    if (!stream)
        return;
    pahost::Pa_StopStream(stream);
    pahost::Pa_CloseStream(stream);
}

bool has_stream(Output& out) {
    std::lock_guard lock(out.stream_m);
    return out.stream != nullptr;
}

bool close_stream_gated(Output& out, PaGate& gate, double limit) {
    if (!has_stream(out))
        return true;
    if (!gate.enter_opening(deadline_after(std::max(limit, 0.0))))
        return false;
    close_stream(out);
    gate.leave_opening();
    return true;
}

std::string resolve_and_open(Output& out, const OpenRequest& request, bool allow_reread,
                             DeviceList& list, PaGate& gate, double limit,
                             std::string& device_name) {
    if (needs_refresh(list, request, allow_reread)) {
        try {
            refresh_devices(list, gate, limit);
        } catch (const std::exception&) {
            // The opening goes on with the list it has.
        }
    }
    if (!gate.enter_opening(deadline_after(std::max(limit, 0.0))))
        return "the device list is being read and does not finish";
    struct Leave {
        PaGate& gate;
        ~Leave() { gate.leave_opening(); }
    } leave{gate};

    const ResolvedDevice device = resolve_device(list, request, out);
    if (!device.error.empty())
        return device.error;
    if (request.keep_channels)
        close_stream(out);
    const PaError code =
        open_stream(out, device.index, request.exclusive, request.suggested_latency,
                    request.frames_per_buffer, request.sample_rate);
    if (code != paNoError)
        return pahost::Pa_GetErrorText(code);
    device_name = device.info.name ? device.info.name : "";
    return "";
}

} // namespace cv
