#include "devices/card_output.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/output.h"
#include "pahost/pahost.h"

namespace cv {

const char* card_state_name(CardState s) {
    static constexpr const char* names[CARD_STATES] = {"claimed",
                                                       "ready",
                                                       "opening (waited for)",
                                                       "queued",
                                                       "opening",
                                                       "cancelling the opening",
                                                       "closing the stream",
                                                       "given up",
                                                       "kept",
                                                       "done"};
    return names[int(s)];
}

void CardOutput::move_to(CardState to) {
    const CardState from = state_.load(std::memory_order_relaxed);
    if (!card_table::allowed(from, to))
        throw std::logic_error(std::string("card output: no change from ") + card_state_name(from) +
                               " to " + card_state_name(to));
    state_.store(to, std::memory_order_seq_cst);
}

void CardOutput::back_to_ready(CardState from) {
    MutexLock lock(m);
    if (state() == from)
        move_to(CardState::Ready);
}

bool CardOutput::opening() const {
    const CardState s = state();
    return s == CardState::SyncOpening || s == CardState::Queued || s == CardState::AsyncOpening ||
           s == CardState::CancelRequested;
}

Output* settle(CardOutput& card) {
    if (card.state() != CardState::GivenUp || card.claims != 0 || card.stream ||
        card.in_callback.load(std::memory_order_seq_cst) != 0)
        return nullptr;
    card.move_to(CardState::Done);
    return card.out;
}

namespace {

// Any thread. Hands back a driver task's claim, freeing the record if it was the last thing
// that reached it. Touches the output record only to retire it.
void release_claim(const std::shared_ptr<CardOutput>& card) {
    Output* done;
    void* stream = nullptr;
    std::function<void()> completion;
    {
        MutexLock lock(card->m);
        --card->claims;
        done = settle(*card);
        // The engine is gone and this task left a stream behind (a late one, or one it could
        // not close): nobody else will close it.
        if (!done && card->orphaned && card->claims == 0 && card->stream &&
            !CardOutput::plays(card->state())) {
            stream = std::exchange(card->stream, nullptr);
            completion = take_claim(card);
        }
    }
    if (done)
        retire_output(done);
    if (stream)
        close_on_own_thread(card, stream, std::move(completion));
}

} // namespace

std::function<void()> take_claim(const std::shared_ptr<CardOutput>& card) {
    ++card->claims;
    return [card] { release_claim(card); };
}

bool close_on_own_thread(const std::shared_ptr<CardOutput>& card, void* stream,
                         std::function<void()> completion) {
    // The host layer's close stops the stream first; the claim keeps the record alive for a
    // callback that still comes meanwhile.
    const PaError e = pahost::Pa_CloseStreamDetached(stream, completion);
    if (e == paNoError)
        return true;
    if (e == paBadStreamPtr) {
        // Another close has the stream, and nothing says when its last callback has come: the
        // claim is never handed back, so the record stays for good.
        new std::function<void()>(std::move(completion));
        return false;
    }
    MutexLock lock(card->m);
    card->stream = stream;
    --card->claims;
    return false;
}

} // namespace cv
