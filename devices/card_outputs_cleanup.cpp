// Card outputs of one engine: the cleanup pass, which ends what a driver could not finish in
// time (kept rounds, given-up streams), and what is left when the engine closes.
#include <algorithm>
#include <utility>

#include "base/unlock.h"
#include "core/core.h"
#include "core/output.h"
#include "devices/card_outputs.h"
#include "devices/card_stream.h"
#include "devices/deadline.h"
#include "devices/engine_devices.h"
#include "pahost/pahost.h"

namespace cv {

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
