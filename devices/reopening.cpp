// Reopening card outputs, and the asynchronous opening that a driver thread carries out while
// Python goes on: its states, its deadline and its re-queue onto a spare thread.

#include "devices/card_stream.h"
#include "devices/deadline.h"
#include "engine/clock.h"
#include "engine/engine.h"
#include "engine/unlock.h"

namespace cv {

namespace {

bool in_progress(int32_t state) {
    return state == OPEN_QUEUED || state == OPEN_CANCEL_REQUESTED || state == OPEN_OPENING;
}

struct QueuedOpen {
    Output* out;
    OpenRequest request;
    int64_t generation;
    bool allow_reread;
    std::shared_ptr<DeviceList> list;
    std::shared_ptr<PaGate> gate;
    double limit;
    const char* prefix;
};

// On the driver thread.
void run_queued_open(const QueuedOpen& q) {
    Output& out = *q.out;
    {
        std::lock_guard lock(out.open_m);
        if (q.generation != out.open_generation || out.open_state != OPEN_QUEUED ||
            out.silenced.load()) {
            out.pending_driver_calls.fetch_sub(1);
            return;
        }
        out.open_state = OPEN_OPENING;
    }
    std::string device, error;
    try {
        error = resolve_and_open(out, q.request, q.allow_reread, *q.list, *q.gate, q.limit, device);
    } catch (const std::exception& e) {
        error = e.what();
    }
    bool close_again = false;
    {
        std::lock_guard lock(out.open_m);
        if (out.open_state == OPEN_CANCEL_REQUESTED || out.silenced.load()) {
            out.open_state = OPEN_IDLE;
            close_again = error.empty();
        } else {
            out.open_state = error.empty() ? OPEN_OPENED : OPEN_FAILED;
            out.open_message = error.empty() ? std::string() : q.prefix + error;
            if (error.empty())
                out.opened_device = device;
        }
    }
    if (close_again)
        close_stream_gated(out, *q.gate, q.limit);
    out.pending_driver_calls.fetch_sub(1);
}

// On the driver thread, for a task dropped because the thread stops.
void cancel_queued_open(Output& out, int64_t generation, const char* prefix) {
    {
        std::lock_guard lock(out.open_m);
        if (generation == out.open_generation && out.open_state == OPEN_QUEUED) {
            out.open_state = OPEN_FAILED;
            out.open_message = std::string(prefix) + "cancelled (the engine is closing)";
        }
    }
    out.pending_driver_calls.fetch_sub(1);
}

Engine::OpenOutcome failed_outcome(std::string message) {
    Engine::OpenOutcome outcome;
    outcome.message = std::move(message);
    return outcome;
}

std::string no_answer_text(double limit) {
    return "the device did not respond in " + limit_text(limit);
}

} // namespace

bool Engine::opening(int32_t index) {
    Output* out = lookup_output(index);
    std::lock_guard lock(out->open_m);
    return in_progress(out->open_state);
}

bool Engine::opening_queued(int32_t index) {
    Output* out = lookup_output(index);
    std::lock_guard lock(out->open_m);
    return out->open_state == OPEN_QUEUED;
}

int32_t Engine::requeued_opens() const {
    std::lock_guard lock(opens_m_);
    return requeued_opens_;
}

bool Engine::queue_open(Output& out, const OpenRequest& request, int64_t first_queued_ns) {
    const char* prefix = request.keep_channels ? "reopening: " : "opening: ";
    const double limit = devices.driver_time_limit();
    int64_t generation;
    {
        std::lock_guard lock(out.open_m);
        if (in_progress(out.open_state) || out.sync_opening.load())
            return false;
        out.open_state = OPEN_QUEUED;
        generation = ++out.open_generation;
        out.open_deadline_ns = now_ns() + seconds_to_ns(limit);
        out.open_message.clear();
    }
    {
        std::lock_guard lock(opens_m_);
        pending_opens_.insert_or_assign(
            out.index, PendingOpen{request, first_queued_ns ? first_queued_ns : now_ns()});
    }
    auto fail = [&](const char* text) {
        std::lock_guard lock(out.open_m);
        if (out.open_generation == generation) {
            out.open_state = OPEN_FAILED;
            out.open_message = std::string(prefix) + text;
        }
    };
    std::shared_ptr<DriverThread> thread;
    bool allow_reread = true;
    try {
        if (request.is_asio)
            thread = devices.main_thread();
        else
            std::tie(thread, allow_reread) = devices.wasapi_thread();
    } catch (const std::runtime_error& e) {
        fail(e.what());
        return true;
    }
    out.pending_driver_calls.fetch_add(1);
    QueuedOpen q{&out,           request,        generation, allow_reread,
                 devices.list(), devices.gate(), limit,      prefix};
    Output* o = &out;
    try {
        thread->post([q] { run_queued_open(q); },
                     [o, generation, prefix] { cancel_queued_open(*o, generation, prefix); });
    } catch (const std::runtime_error& e) {
        out.pending_driver_calls.fetch_sub(1);
        fail(e.what());
    }
    return true;
}

OpenRequest Engine::reopen_request(Output& out, int32_t device, bool exclusive, double latency,
                                   uint32_t frames, const std::string& name, bool reread,
                                   bool unique) {
    if (frames == 0)
        frames = uint32_t(out.frames_per_buffer);
    out.frames_per_buffer = int32_t(frames);
    out.reset_interval.store(true, std::memory_order_release);
    OpenRequest request;
    request.device = device;
    request.name = name;
    request.is_asio = out.is_asio;
    request.exclusive = exclusive;
    request.suggested_latency = latency;
    request.frames_per_buffer = int32_t(frames);
    request.sample_rate = out.sample_rate;
    request.channels = out.channels;
    request.keep_channels = true;
    request.reread = reread;
    request.unique = unique;
    return request;
}

Engine::Opened Engine::reopen_output(int32_t index, int32_t device, bool exclusive,
                                     double suggested_latency, uint32_t frames_per_buffer,
                                     const std::string& name, Unlock* unlock) {
    Output* out = card_output(index, "reopening: only for a card output");
    if (opening(index) || out->sync_opening.load())
        throw std::runtime_error("reopening: an opening is already in progress");
    const OpenRequest request = reopen_request(*out, device, exclusive, suggested_latency,
                                               frames_per_buffer, name, false, false);
    std::pair<std::string, std::string> r;
    try {
        r = open_sync(*out, request, unlock);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("reopening: ") + e.what());
    }
    if (!r.first.empty())
        throw std::runtime_error("reopening: " + r.first);
    if (out->closing.load()) {
        // Closed by another thread meanwhile: the record is kept, but nothing plays through it.
        UnlockScope released(unlock);
        close_stream_gated(*out, *devices.gate(), devices.driver_time_limit());
        throw std::runtime_error(std::string("reopening: ") + OUTPUT_NOT_OPEN);
    }
    set_output_name(*out, r.second);
    return opened(*out, exclusive, r.second);
}

bool Engine::reopen_output_async(int32_t index, int32_t device, bool exclusive,
                                 double suggested_latency, uint32_t frames_per_buffer,
                                 const std::string& name, bool reread, bool unique) {
    Output* out = card_output(index, "reopening: only for a card output");
    if (opening(index) || out->sync_opening.load())
        return false;
    return queue_open(*out,
                      reopen_request(*out, device, exclusive, suggested_latency, frames_per_buffer,
                                     name, reread, unique),
                      0);
}

std::optional<Engine::OpenOutcome> Engine::reopen_result(int32_t index) {
    Output* out = lookup_output(index);
    const double limit = devices.driver_time_limit();
    bool requeue = false;
    int32_t state;
    std::string message, device;
    {
        std::lock_guard lock(out->open_m);
        state = out->open_state;
        if ((state == OPEN_QUEUED || state == OPEN_OPENING) && now_ns() > out->open_deadline_ns) {
            if (state == OPEN_QUEUED) {
                ++out->open_generation;
                out->open_state = OPEN_IDLE;
                std::lock_guard opens(opens_m_);
                auto it = pending_opens_.find(index);
                requeue = it != pending_opens_.end() && !it->second.request.is_asio &&
                          !it->second.request.name.empty() &&
                          now_ns() - it->second.first_queued_ns <= int64_t(limit * 2e9);
            } else {
                out->open_state = OPEN_CANCEL_REQUESTED;
            }
            if (!requeue) {
                std::lock_guard opens(opens_m_);
                pending_opens_.erase(index);
                return failed_outcome(no_answer_text(limit));
            }
        } else {
            message = out->open_message;
            device = out->opened_device;
            if (state == OPEN_OPENED || state == OPEN_FAILED)
                out->open_state = OPEN_IDLE;
        }
    }
    if (requeue) {
        PendingOpen pending;
        {
            std::lock_guard opens(opens_m_);
            pending = pending_opens_.at(index);
            ++requeued_opens_;
        }
        queue_open(*out, pending.request, pending.first_queued_ns);
        return std::nullopt;
    }
    if (state != OPEN_OPENED && state != OPEN_FAILED)
        return std::nullopt;
    {
        std::lock_guard opens(opens_m_);
        pending_opens_.erase(index);
    }
    if (state == OPEN_FAILED)
        return failed_outcome(message);
    set_output_name(*out, device);
    OpenOutcome outcome;
    outcome.ok = true;
    outcome.opened = opened(*out, false, device);
    return outcome;
}

} // namespace cv
