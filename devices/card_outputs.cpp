// Card outputs of the engine: opening, closing, suspending and giving them up.
#include <chrono>
#include <cstdio>
#include <thread>

#include "buffers/reclaim.h"
#include "devices/card_stream.h"
#include "engine/clock.h"
#include "engine/engine.h"
#include "engine/unlock.h"
#include "pahost/pahost.h"

namespace cv {

namespace {

constexpr const char* CHANNELS_TEXT = "output channels: an even number from 2 to 64";
constexpr int64_t CALLBACK_LEAVE_NS = 200'000'000; // how long a given-up callback may take to leave

// Counts a call that refers to an output while the interpreter lock is let go: a close meanwhile
// then gives the output up instead of freeing a record still in use here.
class PendingCall {
  public:
    explicit PendingCall(Output& out) : out_(out) { out_.pending_driver_calls.fetch_add(1); }
    ~PendingCall() { out_.pending_driver_calls.fetch_sub(1); }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

  private:
    Output& out_;
};

} // namespace

Output* Engine::card_output(int32_t index, const char* refusal) const {
    Output* out = lookup_output(index);
    if (out->kind != KIND_CARD)
        throw std::runtime_error(refusal);
    return out;
}

Engine::Opened Engine::opened(const Output& out, bool exclusive, const std::string& device) const {
    return Opened{out.index,
                  out.is_asio,
                  out.output_latency.load(std::memory_order_relaxed),
                  out.sample_rate,
                  out.host_frames.load(std::memory_order_relaxed),
                  out.channels,
                  exclusive,
                  device};
}

std::pair<std::string, std::string> Engine::open_sync(Output& out, const OpenRequest& request,
                                                      Unlock* unlock) {
    std::shared_ptr<DriverThread> thread;
    bool allow_reread = true;
    if (request.is_asio)
        thread = devices.main_thread();
    else
        std::tie(thread, allow_reread) = devices.wasapi_thread();
    const double limit = devices.driver_time_limit();

    // Shared with the task, which may outlive this call when the driver hangs.
    struct Result {
        std::string error, device;
    };
    auto result = std::make_shared<Result>();
    Output* o = &out;
    auto list = devices.list();
    auto gate = devices.gate();
    out.pending_driver_calls.fetch_add(1);
    out.sync_opening.store(true);
    bool finished;
    try {
        UnlockScope released(unlock);
        finished = thread->call(
            [o, request, allow_reread, list, gate, limit, result] {
                try {
                    result->error = resolve_and_open(*o, request, allow_reread, *list, *gate, limit,
                                                     result->device);
                } catch (const std::exception& e) {
                    result->error = e.what();
                }
                o->sync_opening.store(false);
                o->pending_driver_calls.fetch_sub(1);
            },
            // A stream opened after the caller gave up is closed again.
            [o, gate, limit] { close_stream_gated(*o, *gate, limit); }, limit);
    } catch (const std::exception&) {
        out.sync_opening.store(false);
        out.pending_driver_calls.fetch_sub(1);
        throw;
    }
    if (!finished)
        throw DriverTimeout(stuck_text(limit));
    return {result->error, result->device};
}

Engine::Opened Engine::open_output(int32_t device, bool exclusive, double suggested_latency,
                                   uint32_t frames_per_buffer, double sample_rate,
                                   const std::string& api, int32_t channels,
                                   const std::string& name, Unlock* unlock) {
    const bool is_asio = host_api_type(api) != paWASAPI;
    if (channels != 0 && (channels < 2 || channels > 64 || channels % 2 != 0))
        throw std::runtime_error(CHANNELS_TEXT);
    OpenRequest request;
    request.device = device;
    request.name = name;
    request.is_asio = is_asio;
    request.exclusive = exclusive;
    request.suggested_latency = suggested_latency;
    request.frames_per_buffer = int32_t(frames_per_buffer);
    request.sample_rate = sample_rate;
    request.channels = channels;

    Output* out = allocate_output(this, KIND_CARD, sample_rate, name);
    out->channels = channels ? channels : 2;
    out->is_asio = is_asio;
    out->frames_per_buffer = int32_t(frames_per_buffer);
    // Another thread that guessed the index may have closed the output while the driver worked:
    // it then gave the record up (it is kept), and only a stream it got is left to close.
    auto closed_meanwhile = [&] {
        if (!out->closing.exchange(true))
            return false;
        UnlockScope released(unlock);
        close_stream_gated(*out, *devices.gate(), devices.driver_time_limit());
        return true;
    };
    std::pair<std::string, std::string> r;
    try {
        r = open_sync(*out, request, unlock);
    } catch (const DriverTimeout& e) {
        if (!closed_meanwhile())
            abandon_output(*out, unlock);
        throw std::runtime_error(std::string("opening: ") + e.what());
    } catch (const std::runtime_error& e) {
        if (!closed_meanwhile()) {
            if (out->pending_driver_calls.load() != 0)
                abandon_output(*out, unlock);
            else
                release_slot(out);
        }
        throw std::runtime_error(std::string("opening: ") + e.what());
    }
    if (closed_meanwhile())
        throw std::runtime_error(std::string("opening: ") + OUTPUT_NOT_OPEN);
    if (!r.first.empty()) {
        release_slot(out);
        throw std::runtime_error("opening: " + r.first);
    }
    set_output_name(*out, r.second);
    out->closing.store(false, std::memory_order_release);
    return opened(*out, exclusive, r.second);
}

int32_t Engine::open_output_async(const std::string& name, bool exclusive, double suggested_latency,
                                  uint32_t frames_per_buffer, double sample_rate) {
    Output* out = allocate_output(this, KIND_CARD, sample_rate, name);
    out->channels = 2;
    out->frames_per_buffer = int32_t(frames_per_buffer);
    OpenRequest request;
    request.name = name;
    request.exclusive = exclusive;
    request.suggested_latency = suggested_latency;
    request.frames_per_buffer = int32_t(frames_per_buffer);
    request.sample_rate = sample_rate;
    try {
        queue_open(*out, request, 0);
    } catch (...) {
        out->closing.store(true);
        if (out->pending_driver_calls.load() != 0)
            abandon_output(*out, nullptr);
        else
            release_slot(out);
        throw;
    }
    return out->index;
}

bool Engine::close_stream_in_time(Output& out, Unlock* unlock) {
    if (!has_stream(out))
        return true;
    const double limit = devices.driver_time_limit();
    std::shared_ptr<DriverThread> thread =
        out.is_asio ? devices.main_thread() : devices.wasapi_thread().first;
    // Shared with the task, which may outlive this call.
    auto closed = std::make_shared<bool>(false);
    Output* o = &out;
    const bool asio = out.is_asio;
    auto gate = devices.gate();
    bool finished;
    {
        UnlockScope released(unlock);
        finished = thread->call(
            [o, asio, gate, limit, closed] {
                if (asio) {
                    close_stream(*o);
                    *closed = true;
                } else {
                    *closed = close_stream_gated(*o, *gate, limit);
                }
            },
            nullptr, limit);
    }
    return finished && *closed;
}

bool Engine::close_card_stream(Output& out, Unlock* unlock) {
    if (!out.is_asio && out.pending_driver_calls.load() != 0) {
        // An opening is queued or running: a queued one will do nothing now.
        std::lock_guard lock(out.open_m);
        if (out.open_state == OPEN_QUEUED) {
            ++out.open_generation;
            out.open_state = OPEN_IDLE;
        }
        return false;
    }
    try {
        return close_stream_in_time(out, unlock);
    } catch (const std::exception&) {
        return false; // no driver thread to close it on: give the output up
    }
}

void Engine::abandon_output(Output& out, Unlock* unlock) {
    out.silenced.exchange(true);
    bool left;
    {
        UnlockScope released(unlock);
        const int64_t start = now_ns();
        while (!(left = out.in_callback.load() == 0) && now_ns() - start < CALLBACK_LEAVE_NS)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (left) {
        release_output_voices(out);
    } else {
        // The round may still be inside these voices: they leave use for good.
        voices.visit_output(out.index, [&](int32_t v) {
            voices.keep_out(v);
            ++kept_voices_;
        });
        g_retired_output_id[out.index].store(out.id, std::memory_order_release);
        g_slot_retired[out.index].store(true, std::memory_order_release);
        rounds_stuck_ = true;
    }
    g_outputs[out.index].store(nullptr, std::memory_order_seq_cst);
    try {
        abandoned_outputs_.push_back(&out);
    } catch (const std::bad_alloc&) {
        // The record is never freed either way; the list only keeps count of it.
    }
}

bool Engine::suspend_output(int32_t index, Unlock* unlock) {
    Output* out = card_output(index, "only for a card output");
    if (opening(index))
        return false;
    PendingCall pending(*out);
    return close_stream_in_time(*out, unlock);
}

bool Engine::output_alive(int32_t index) {
    Output* out = lookup_output(index);
    if (out->kind != KIND_CARD)
        return true;
    std::lock_guard lock(out->stream_m);
    return out->stream && pahost::Pa_IsStreamActive(out->stream) == 1;
}

bool Engine::restart_portaudio_async(Unlock* unlock) {
    // The card outputs stay open; what refers to them while the lock is let go is counted.
    std::vector<Output*> cards;
    for (int k = 0; k < MAX_OUTPUTS; ++k) {
        Output* out = output_at(k);
        if (out && out->engine == this && out->kind == KIND_CARD &&
            !out->closing.load(std::memory_order_acquire)) {
            out->pending_driver_calls.fetch_add(1);
            cards.push_back(out);
        }
    }
    struct Release {
        std::vector<Output*>& cards;
        ~Release() {
            for (Output* out : cards)
                out->pending_driver_calls.fetch_sub(1);
        }
    } release{cards};
    return devices.restart_portaudio_async(rounds_stuck_, unlock, [&](double limit) {
        for (Output* out : cards) {
            if (!has_stream(*out))
                continue;
            auto thread = devices.main_thread_for_teardown();
            if (!thread->call([out] { close_stream(*out); }, nullptr, limit))
                throw std::runtime_error(stuck_text(limit) + ": PortAudio not restarted");
        }
    });
}

} // namespace cv
