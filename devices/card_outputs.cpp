// Card outputs of one engine: opening, closing, suspending and giving them up, and the restart's
// closes. Asynchronous openings and reopenings are in reopening.cpp.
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

namespace {
constexpr int64_t CALLBACK_LEAVE_NS = 200'000'000; // how long a given-up callback may take to leave

} // namespace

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

bool CardOutputs::close_stream_in_time(const std::shared_ptr<CardOutput>& card, Unlock* unlock) {
    auto back_to_ready = [&] { card->back_to_ready(CardState::StreamClosing); };
    const double limit = devices_.driver_time_limit();
    std::shared_ptr<DriverThread> thread;
    try {
        thread = card->is_asio ? devices_.main_thread() : devices_.wasapi_thread().first;
    } catch (...) {
        back_to_ready();
        throw;
    }
    // Shared with the task, which may outlive this call.
    auto closed = std::make_shared<bool>(false);
    auto gate = devices_.gate();
    CardClaim claim;
    {
        MutexLock lock(card->m);
        claim = CardClaim::take(card);
    }
    bool finished;
    try {
        UnlockScope released(unlock);
        finished = thread->call(
            [card, gate, limit, closed] {
                *closed = close_on_driver(*card, *gate, limit);
                card->back_to_ready(CardState::StreamClosing);
            },
            nullptr, limit, std::move(claim).into_completion());
    } catch (...) {
        back_to_ready();
        throw;
    }
    return finished && *closed;
}

bool CardOutputs::close_given_up(const std::shared_ptr<CardOutput>& card, double limit,
                                 Unlock* unlock) {
    std::shared_ptr<DriverThread> thread;
    try {
        thread = card->is_asio ? devices_.main_thread() : devices_.wasapi_thread().first;
    } catch (const std::exception&) {
        return false; // no driver can take it now; the cleanup thread tries again
    }
    const double driver_limit = devices_.driver_time_limit();
    CardClaim claim;
    {
        MutexLock lock(card->m);
        if (!card->stream || card->claims != 0)
            return true; // closed already, or a driver task will see to it
        claim = CardClaim::take(card);
    }
    auto work = [card, gate = devices_.gate(), driver_limit] {
        close_on_driver(*card, *gate, driver_limit);
    };
    try {
        if (limit <= 0) {
            thread->post(std::move(work), nullptr, std::move(claim).into_completion());
            return true;
        }
        UnlockScope released(unlock);
        return thread->call(std::move(work), nullptr, limit, std::move(claim).into_completion());
    } catch (const std::exception&) {
        return false;
    }
}

void CardOutputs::give_up(const std::shared_ptr<CardOutput>& card, Unlock* unlock) {
    Output& out = *card->out;
    {
        MutexLock lock(card->m);
        if (card->state() == CardState::Queued)
            ++card->generation; // the queued opening will do nothing
        card->move_to(CardState::GivenUp);
        // Held until the end: a driver task that hands its claim back meanwhile must not free
        // the record (or settle it) while this still works on it.
        ++card->claims;
    }
    bool left;
    {
        UnlockScope released(unlock);
        const int64_t start = now_ns();
        while (!(left = card->in_callback.load(std::memory_order_seq_cst) == 0) &&
               now_ns() - start < CALLBACK_LEAVE_NS)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (left) {
        core_.release_output_voices(out);
    } else {
        // The round may still be inside these voices and the data they read: all of it stays
        // until the callback has left (end_keeping).
        int32_t kept;
        {
            MutexLock lock(card->m);
            kept = core_.keep_out_output_voices(out, card->kept_voices);
        }
        g_retired_output_id[out.index].store(out.id, std::memory_order_release);
        g_slot_retired[out.index].store(true, std::memory_order_release);
        MutexLock lock(m_);
        kept_voices_ += kept;
        rounds_stuck_ = true;
    }
    empty_slot(&out);
    {
        MutexLock lock(m_);
        cards_[out.index] = nullptr;
        given_up_.push_back(card); // room was made when the output was opened
    }
    Output* done;
    bool close_now;
    {
        MutexLock lock(card->m);
        --card->claims;
        if (!left)
            card->move_to(CardState::Kept);
        done = settle(*card);
        close_now = card->stream && card->claims == 0;
    }
    if (done)
        retire_output(done);
    else if (close_now)
        close_given_up(card, 0.0, nullptr);
}

void CardOutputs::close(Output& out, Unlock* unlock) {
    std::shared_ptr<CardOutput> card = card_of(out);
    bool close_first = false;
    {
        MutexLock lock(card->m);
        if (card->state() == CardState::Ready && card->stream) {
            card->move_to(CardState::StreamClosing);
            close_first = true;
        }
    }
    if (close_first) {
        try {
            close_stream_in_time(card, unlock);
        } catch (const std::exception&) {
            // No driver thread can take it now: the given-up output's stream is closed later.
        }
    }
    give_up(card, unlock);
}

bool CardOutputs::suspend(Output& out, Unlock* unlock) {
    std::shared_ptr<CardOutput> card = card_of(out);
    {
        MutexLock lock(card->m);
        if (card->state() != CardState::Ready)
            return false; // an opening runs, or the stream is already being closed
        if (!card->stream)
            return true;
        card->move_to(CardState::StreamClosing);
    }
    return close_stream_in_time(card, unlock);
}

bool CardOutputs::output_alive(Output& out) {
    std::shared_ptr<CardOutput> card = card_of(out);
    MutexLock lock(card->m);
    return card->stream && pahost::Pa_IsStreamActive(card->stream) == 1;
}

bool CardOutputs::restart_portaudio_async(Unlock* unlock) {
    // Held here, so the records outlive a close on another thread while the lock is let go.
    std::vector<std::shared_ptr<CardOutput>> cards;
    {
        MutexLock lock(m_);
        for (const auto& card : cards_)
            if (card)
                cards.push_back(card);
        cards.insert(cards.end(), given_up_.begin(), given_up_.end());
    }
    return devices_.restart_portaudio_async(rounds_stuck(), unlock, [&](double limit) {
        for (const auto& card : cards) {
            {
                MutexLock lock(card->m);
                if (!card->stream || card->claims != 0)
                    continue;
                if (card->state() == CardState::Ready)
                    card->move_to(CardState::StreamClosing);
                else if (CardOutput::plays(card->state()))
                    continue; // an opening is under way: the restart refuses it
            }
            std::shared_ptr<DriverThread> thread;
            CardClaim claim;
            try {
                thread = devices_.main_thread_for_teardown();
            } catch (...) {
                card->back_to_ready(CardState::StreamClosing);
                throw;
            }
            {
                MutexLock lock(card->m);
                claim = CardClaim::take(card);
            }
            bool finished;
            try {
                finished = thread->call(
                    [card] {
                        close_stream(*card);
                        card->back_to_ready(CardState::StreamClosing);
                    },
                    nullptr, limit, std::move(claim).into_completion());
            } catch (...) {
                // Refused without being queued (the thread became stuck or was stopped
                // meanwhile): the stream plays on, and the card must take calls again.
                card->back_to_ready(CardState::StreamClosing);
                throw;
            }
            if (!finished)
                throw std::runtime_error(stuck_text(limit) + ": PortAudio not restarted");
        }
    });
}

bool CardOutputs::asio_output_open() const {
    MutexLock lock(m_);
    for (const auto& card : cards_)
        if (card && card->is_asio)
            return true;
    return false;
}

void CardOutputs::end_keeping(const std::shared_ptr<CardOutput>& card) {
    std::bitset<MAX_VOICES> voices;
    {
        MutexLock lock(card->m);
        if (card->state() != CardState::Kept ||
            card->in_callback.load(std::memory_order_seq_cst) != 0)
            return;
        // From GivenUp on a callback that comes writes silence and touches no voice, so once
        // none is inside, nothing reads these voices or what they point to any more.
        card->move_to(CardState::GivenUp);
        voices = std::exchange(card->kept_voices, {});
    }
    const Output& out = *card->out;
    core_.release_kept_voices(voices);
    uint64_t id = out.id;
    g_retired_output_id[out.index].compare_exchange_strong(id, 0, std::memory_order_acq_rel);
    g_slot_retired[out.index].store(false, std::memory_order_release);
    MutexLock lock(m_);
    kept_voices_ -= int32_t(voices.count());
    rounds_stuck_ = std::any_of(given_up_.begin(), given_up_.end(),
                                [](const auto& c) { return c->state() == CardState::Kept; });
}

void CardOutputs::tend() {
    std::vector<std::shared_ptr<CardOutput>> waiting;
    {
        MutexLock lock(m_);
        std::erase_if(given_up_, [](const std::shared_ptr<CardOutput>& card) {
            return card->state() == CardState::Done;
        });
        waiting = given_up_;
    }
    for (const auto& card : waiting) {
        end_keeping(card);
        bool close_now;
        Output* done;
        {
            MutexLock lock(card->m);
            close_now = card->stream && card->claims == 0;
            // A claim handed back while a callback was still inside could not free the record.
            done = settle(*card);
        }
        if (done)
            retire_output(done);
        else if (close_now)
            close_given_up(card, 0.0, nullptr);
    }
}

void CardOutputs::finish(Unlock* unlock) {
    std::vector<std::shared_ptr<CardOutput>> waiting;
    {
        MutexLock lock(m_);
        waiting = given_up_;
    }
    const int64_t deadline = deadline_after(devices_.driver_time_limit());
    for (const auto& card : waiting) {
        const double left = double(deadline - now_ns()) * 1e-9;
        if (left > 0)
            close_given_up(card, left, unlock);
    }
}

void CardOutputs::hand_off_streams() {
    std::vector<std::shared_ptr<CardOutput>> waiting;
    {
        MutexLock lock(m_);
        waiting = given_up_;
    }
    for (const auto& card : waiting) {
        void* stream;
        CardClaim claim;
        {
            MutexLock lock(card->m);
            card->orphaned = true;
            // With a claim, a driver call still runs on it: when it lets go, it closes what is
            // left (release_claim).
            if (!card->stream || card->claims != 0)
                continue;
            stream = std::exchange(card->stream, nullptr);
            claim = CardClaim::take(card);
        }
        close_on_own_thread(card, stream, std::move(claim));
    }
}

bool CardOutputs::rounds_stuck() const {
    MutexLock lock(m_);
    return rounds_stuck_;
}

int32_t CardOutputs::kept_voices() const {
    MutexLock lock(m_);
    return kept_voices_;
}

size_t CardOutputs::given_up() const {
    MutexLock lock(m_);
    size_t n = 0;
    for (const auto& card : given_up_)
        n += card->state() != CardState::Done ? 1 : 0;
    return n;
}

} // namespace cv
