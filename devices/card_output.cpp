#include "devices/card_output.h"

#include "engine/output.h"

#include <stdexcept>
#include <string>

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
void release_claim(CardOutput& card) {
    Output* done;
    {
        MutexLock lock(card.m);
        --card.claims;
        done = settle(card);
    }
    if (done)
        retire_output(done);
}

} // namespace

std::function<void()> take_claim(const std::shared_ptr<CardOutput>& card) {
    ++card->claims;
    return [card] { release_claim(*card); };
}

} // namespace cv
