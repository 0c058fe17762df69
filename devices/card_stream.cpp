#include "devices/card_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/output.h"
#include "core/round.h"
#include "devices/card_output.h"
#include "devices/deadline.h"
#include "devices/device_list.h"
#include "devices/pa_gate.h"
#include "pahost/pahost.h"

namespace cv {

namespace {

constexpr const char* CALLBACK_INSIDE_TEXT = "a callback of the previous stream has not returned";

// PortAudio's time info and flags in the round's terms.
int stream_callback(const void*, void* output, unsigned long frames,
                    const PaStreamCallbackTimeInfo* info, PaStreamCallbackFlags flags, void* user) {
    RoundTime time{};
    const RoundTime* t = nullptr;
    if (info) {
        time.current_time = info->currentTime;
        time.dac_time = info->outputBufferDacTime;
        time.device_frame = pahost::callback_device_frame(info);
        t = &time;
    }
    return card_callback(*static_cast<CardOutput*>(user), static_cast<float*>(output),
                         uint32_t(frames), t, flags);
}

} // namespace

namespace {

// The host buffer an output's stream runs and the late threshold that goes with it.
void set_host_frames(Output& out, int32_t frames) {
    out.host_frames.store(frames, std::memory_order_relaxed);
    out.stats.late_threshold.store(frames > 0 ? int64_t(double(frames) * 1e9 / out.sample_rate) : 0,
                                   std::memory_order_relaxed);
}

} // namespace

int card_callback(CardOutput& card, float* block, uint32_t frames, const RoundTime* time,
                  unsigned long status_flags) {
    // Sequentially consistent with the give-up side, which moves the state and then reads
    // `in_callback`: one of the two always sees the other.
    card.in_callback.fetch_add(1, std::memory_order_seq_cst);
    Output& out = *card.out;
    // An ASIO-role driver calls back once per host buffer: a different count means its period
    // changed while it plays (a JACK server's buffer size), and the figures follow it.
    if (card.is_asio && frames != 0 &&
        out.host_frames.load(std::memory_order_relaxed) != int32_t(frames))
        set_host_frames(out, int32_t(frames));
    int result = 0;
    if (CardOutput::plays(card.state()))
        result = run_round(*out.core, out, block, frames, time, status_flags);
    else
        std::memset(block, 0, size_t(frames) * size_t(out.channels) * sizeof(float));
    card.in_callback.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

PaError open_stream(CardOutput& card, PaDeviceIndex index, bool exclusive, double suggested_latency,
                    int32_t frames_per_buffer, double sample_rate) {
    Output& out = *card.out;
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
    params.hostApiSpecificStreamInfo = card.is_asio ? nullptr : &wasapi;

    PaStream* stream = nullptr;
    // Taken as the unsigned count Python gave: a huge one is the driver's to refuse.
    const unsigned long frames = uint32_t(frames_per_buffer);
    PaError code = pahost::Pa_OpenStream(&stream, nullptr, &params, sample_rate, frames, 0,
                                         stream_callback, &card);
    if (code != paNoError)
        return code;

    // What the driver runs, not what was asked: a JACK server keeps its own period.
    unsigned long host = frames;
    if (!card.is_asio) {
        unsigned in = 0, host_out = 0;
        host = pahost::PaWasapi_GetFramesPerHostBuffer(stream, &in, &host_out) == paNoError
                   ? host_out
                   : 0;
    } else if (const unsigned long running = pahost::Pa_GetStreamHostFrames(stream)) {
        host = running;
    }
    set_host_frames(out, int32_t(std::min<unsigned long>(host, INT32_MAX)));
    const PaStreamInfo* info = pahost::Pa_GetStreamInfo(stream);
    out.output_latency.store(info ? info->outputLatency : 0.0, std::memory_order_relaxed);

    code = pahost::Pa_StartStream(stream);
    if (code != paNoError) {
        pahost::Pa_CloseStream(stream);
        return code;
    }
    MutexLock lock(card.m);
    card.stream = stream;
    return paNoError;
}

bool close_stream(CardOutput& card) {
    void* stream;
    {
        MutexLock lock(card.m);
        stream = std::exchange(card.stream, nullptr);
    }
    if (!stream)
        return true;
    const PaError stopped = pahost::Pa_StopStream(stream);
    const PaError closed = pahost::Pa_CloseStream(stream);
    if (closed == paBadStreamPtr) {
        // A terminate took the stream first and closes it on a thread of its own; nothing says
        // when its last callback comes, so the record stays for good rather than be freed
        // under it.
        const std::shared_ptr<CardOutput> kept = card.shared_from_this();
        CardClaim claim;
        {
            MutexLock lock(kept->m);
            claim = CardClaim::take(kept);
        }
        std::move(claim).keep_for_good();
        return false;
    }
    // The stream starts no callback any more and closes itself once the one inside has left.
    return stopped != paCallbackStillInside && closed != paCallbackStillInside;
}

bool has_stream(const CardOutput& card) {
    MutexLock lock(card.m);
    return card.stream != nullptr;
}

bool close_stream_gated(CardOutput& card, PaGate& gate, double limit) {
    if (!has_stream(card))
        return true;
    if (!gate.enter_opening(deadline_after(std::max(limit, 0.0))))
        return false;
    const bool closed = close_stream(card);
    gate.leave_opening();
    return closed;
}

bool close_on_driver(CardOutput& card, PaGate& gate, double limit) {
    if (card.is_asio)
        return close_stream(card);
    return close_stream_gated(card, gate, limit);
}

double gate_limit(double limit) { return limit - std::min(0.25, std::max(limit, 0.0) / 4); }

std::string resolve_and_open(CardOutput& card, const OpenRequest& request, bool allow_reread,
                             DeviceList& list, PaGate& gate, double limit,
                             std::string& device_name) {
    const int64_t gate_deadline = deadline_after(gate_limit(limit));
    if (needs_refresh(list, request, allow_reread)) {
        try {
            refresh_devices(list, gate, double(gate_deadline - now_ns()) * 1e-9);
        } catch (const std::exception&) {
            // The opening goes on with the list it has.
        }
    }
    if (!gate.enter_opening(gate_deadline))
        return "the device list is being read and does not finish";
    struct Leave {
        PaGate& gate;
        ~Leave() { gate.leave_opening(); }
    } leave{gate};

    const ResolvedDevice device = resolve_device(list, request, *card.out);
    if (!device.error.empty())
        return device.error;
    if (request.keep_channels)
        close_stream(card);
    // A callback of the stream before may still be inside a round: a second stream beside it
    // would run the same output's rounds at once.
    if (card.in_callback.load(std::memory_order_seq_cst) != 0)
        return CALLBACK_INSIDE_TEXT;
    const PaError code =
        open_stream(card, device.index, request.exclusive, request.suggested_latency,
                    request.frames_per_buffer, request.sample_rate);
    if (code == paInvalidSampleRate) {
        // A device that runs at one rate only says which (the opening's own host error).
        const PaHostErrorInfo* info = pahost::Pa_GetLastHostErrorInfo();
        std::string text = pahost::Pa_GetErrorText(code);
        if (info && info->errorText && info->errorText[0] != '\0')
            text += std::string(" (") + info->errorText + ")";
        return text;
    }
    if (code != paNoError)
        return pahost::Pa_GetErrorText(code);
    device_name = device.name;
    return "";
}

} // namespace cv
