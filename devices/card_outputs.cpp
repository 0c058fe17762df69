// Card outputs of one engine: their records and their opening. Closing, suspending and giving
// them up are in card_outputs_closing.cpp, the restart's closes in card_outputs_restart.cpp, the
// cleanup pass in card_outputs_cleanup.cpp, asynchronous openings and reopenings in
// reopening.cpp.
#include "devices/card_outputs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "base/unlock.h"
#include "core/core.h"
#include "core/output.h"
#include "devices/card_stream.h"
#include "devices/deadline.h"
#include "devices/engine_devices.h"
#include "pahost/pahost.h"

namespace cv {

namespace {

constexpr const char* CHANNELS_TEXT = "output channels: an even number from 2 to 64";

} // namespace

void check_suggested_latency(double seconds, const char* prefix) {
    // A driver would size its buffer from it: NaN or infinity has no size at all.
    if (!(seconds >= 0.0) || !std::isfinite(seconds))
        throw std::runtime_error(std::string(prefix) + "invalid suggested latency");
}

CardOutputs::CardOutputs(Core& core, EngineDevices& devices) : core_(core), devices_(devices) {}

CardOutputs::~CardOutputs() {
    std::vector<std::shared_ptr<CardOutput>> given_up;
    {
        MutexLock lock(m_);
        given_up.swap(given_up_);
        // An output still listed (an opening that finished after the engine closed) is looked
        // at the same way: its stream must never outlive the record it calls into.
        for (auto& card : cards_)
            if (card)
                given_up.push_back(std::move(card));
    }
    for (auto& card : given_up) {
        bool keep;
        {
            MutexLock lock(card->m);
            // A stream nobody could close still calls into the record; a kept one may still
            // have a callback inside. A record only a driver task holds goes with that task.
            keep = card->stream || card->state() == CardState::Kept;
        }
        if (keep)
            keep_for_good(card);
    }
}

std::shared_ptr<CardOutput> CardOutputs::card_of(const Output& out) const {
    MutexLock lock(m_);
    const std::shared_ptr<CardOutput>& card = cards_[out.index];
    if (!card || card->out != &out)
        throw std::runtime_error(OUTPUT_NOT_OPEN);
    return card;
}

std::shared_ptr<CardOutput> CardOutputs::new_card(double sample_rate, const std::string& name,
                                                  int32_t channels, bool is_asio,
                                                  uint32_t frames_per_buffer) {
    // Not open to other calls until its opener says so: nobody else may close or reopen an
    // output whose index its opener has not even been told.
    Output* out = allocate_output(&core_, OutputKind::card, sample_rate, name, false);
    out->channels = channels;
    std::shared_ptr<CardOutput> card;
    try {
        card = std::make_shared<CardOutput>(out, is_asio);
        MutexLock lock(m_);
        // Room for every open output to be given up: giving up never allocates.
        size_t open = 1;
        for (const auto& c : cards_)
            open += c ? 1 : 0;
        given_up_.reserve(given_up_.size() + open);
        cards_[out->index] = card;
    } catch (...) {
        release_slot(out);
        throw;
    }
    MutexLock lock(card->m);
    card->frames_per_buffer = int32_t(frames_per_buffer);
    return card;
}

CardOutputs::Opened CardOutputs::opened(const CardOutput& card, bool exclusive,
                                        const std::string& device) const {
    const Output& out = *card.out;
    return Opened{out.index,
                  card.is_asio,
                  out.output_latency.load(std::memory_order_relaxed),
                  out.sample_rate,
                  out.host_frames.load(std::memory_order_relaxed),
                  out.channels,
                  exclusive,
                  device};
}

std::pair<std::string, std::string> CardOutputs::open_sync(const std::shared_ptr<CardOutput>& card,
                                                           const OpenRequest& request,
                                                           Unlock* unlock) {
    auto back_to_ready = [&] { card->back_to_ready(CardState::SyncOpening); };
    std::shared_ptr<DriverThread> thread;
    bool allow_reread = true;
    try {
        if (request.is_asio)
            thread = devices_.main_thread();
        else
            std::tie(thread, allow_reread) = devices_.wasapi_thread();
    } catch (...) {
        back_to_ready();
        throw;
    }
    const double limit = devices_.driver_time_limit();

    // Shared with the task, which may outlive this call when the driver hangs. Whether the
    // caller gave up and whether the opening returned are settled under its lock, so a stream
    // that comes too late is closed again by exactly one side: the task.
    struct Result {
        Mutex m;
        bool began CV_GUARDED_BY(m) = false;
        bool returned CV_GUARDED_BY(m) = false;
        bool given_up CV_GUARDED_BY(m) = false;
        std::string error, device;
    };
    auto result = std::make_shared<Result>();
    auto list = devices_.list();
    auto gate = devices_.gate();
    std::function<void()> claim;
    {
        CardClaim taken;
        {
            MutexLock lock(card->m);
            taken = CardClaim::take(card);
        }
        claim = std::move(taken).into_completion();
    }
    // A call given up on while it still waited in the queue is dropped unrun: the opening is
    // over then, or the output would count as opening for ever.
    auto completion = [card, result, claim = std::move(claim)] {
        bool began;
        {
            MutexLock lock(result->m);
            began = result->began;
        }
        if (!began)
            card->back_to_ready(CardState::SyncOpening);
        claim();
    };
    auto work = [card, request, allow_reread, list, gate, limit, result] {
        {
            MutexLock lock(result->m);
            result->began = true;
        }
        try {
            result->error =
                resolve_and_open(*card, request, allow_reread, *list, *gate, limit, result->device);
        } catch (const std::exception& e) {
            result->error = e.what();
        }
        bool close_again;
        {
            MutexLock lock(result->m);
            result->returned = true;
            close_again = result->given_up;
        }
        {
            // Closed meanwhile (engine close, or another thread): nothing may play either.
            MutexLock lock(card->m);
            close_again = close_again || !CardOutput::plays(card->state());
        }
        // Still an opening until what it got is closed again: no other may start meanwhile.
        if (close_again)
            close_on_driver(*card, *gate, limit);
        card->back_to_ready(CardState::SyncOpening);
    };
    bool finished;
    try {
        UnlockScope released(unlock);
        finished = thread->call(std::move(work), nullptr, limit, std::move(completion));
    } catch (...) {
        back_to_ready(); // refused: the opening never ran
        throw;
    }
    if (!finished) {
        MutexLock lock(result->m);
        // Returned right at the limit: its outcome stands, as if in time.
        if (!result->returned) {
            result->given_up = true;
            throw DriverTimeout(stuck_text(limit));
        }
    }
    return {result->error, result->device};
}

CardOutputs::Opened CardOutputs::open_output(int32_t device, bool exclusive,
                                             double suggested_latency, uint32_t frames_per_buffer,
                                             double sample_rate, const std::string& api,
                                             int32_t channels, const std::string& name,
                                             Unlock* unlock) {
    const bool is_asio = host_api_type(api) != paWASAPI;
    if (channels != 0 && (channels < 2 || channels > 64 || channels % 2 != 0))
        throw std::runtime_error(CHANNELS_TEXT);
    check_suggested_latency(suggested_latency, "opening: ");
    OpenRequest request;
    request.device = device;
    request.name = name;
    request.is_asio = is_asio;
    request.exclusive = exclusive;
    request.suggested_latency = suggested_latency;
    request.frames_per_buffer = int32_t(frames_per_buffer);
    request.sample_rate = sample_rate;
    request.channels = channels;

    std::shared_ptr<CardOutput> card =
        new_card(sample_rate, name, channels ? channels : 2, is_asio, frames_per_buffer);
    Output* out = card->out;
    // Refused before it ran, or failed in the driver: nothing holds the record.
    auto discard = [&] {
        {
            MutexLock lock(m_);
            cards_[out->index] = nullptr;
        }
        {
            MutexLock lock(card->m);
            card->move_to(CardState::Done);
        }
        release_slot(out);
    };
    std::pair<std::string, std::string> r;
    try {
        r = open_sync(card, request, unlock);
    } catch (const DriverTimeout& e) {
        give_up(card, unlock);
        throw std::runtime_error(std::string("opening: ") + e.what());
    } catch (const std::runtime_error& e) {
        discard();
        throw std::runtime_error(std::string("opening: ") + e.what());
    } catch (...) {
        discard(); // out of memory before the opening was handed to a driver thread
        throw;
    }
    if (!r.first.empty()) {
        discard();
        throw std::runtime_error("opening: " + r.first);
    }
    {
        MutexLock lock(card->m);
        card->move_to(CardState::Ready);
    }
    set_output_name(*out, r.second);
    out->open_to_calls.store(true, std::memory_order_release);
    return opened(*card, exclusive, r.second);
}

int32_t CardOutputs::open_output_async(const std::string& name, bool exclusive,
                                       double suggested_latency, uint32_t frames_per_buffer,
                                       double sample_rate) {
    check_suggested_latency(suggested_latency, "opening: ");
    std::shared_ptr<CardOutput> card = new_card(sample_rate, name, 2, false, frames_per_buffer);
    Output* out = card->out;
    {
        MutexLock lock(card->m);
        card->move_to(CardState::Ready);
    }
    OpenRequest request;
    request.name = name;
    request.exclusive = exclusive;
    request.suggested_latency = suggested_latency;
    request.frames_per_buffer = int32_t(frames_per_buffer);
    request.sample_rate = sample_rate;
    try {
        queue_open(card, request, 0);
    } catch (...) {
        give_up(card, nullptr);
        throw;
    }
    out->open_to_calls.store(true, std::memory_order_release);
    return out->index;
}

} // namespace cv
