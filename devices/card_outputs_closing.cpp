// Card outputs of one engine: closing, suspending and giving them up.
#include <chrono>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/unlock.h"
#include "core/core.h"
#include "core/output.h"
#include "devices/card_outputs.h"
#include "devices/card_stream.h"
#include "devices/engine_devices.h"
#include "pahost/pahost.h"

namespace cv {

namespace {

constexpr int64_t CALLBACK_LEAVE_NS = 200'000'000; // how long a given-up callback may take to leave

} // namespace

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

} // namespace cv
