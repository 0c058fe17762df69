#include "devices/card_output.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
    CardClaim claim;
    {
        MutexLock lock(card->m);
        --card->claims;
        done = settle(*card);
        // The engine is gone and this task left a stream behind (a late one, or one it could
        // not close): nobody else will close it.
        if (!done && card->orphaned && card->claims == 0 && card->stream &&
            !CardOutput::plays(card->state())) {
            stream = std::exchange(card->stream, nullptr);
            claim = CardClaim::take(card);
        }
    }
    if (done)
        retire_output(done);
    if (stream)
        close_on_own_thread(card, stream, std::move(claim));
}

} // namespace

CardClaim CardClaim::take(const std::shared_ptr<CardOutput>& card) {
    ++card->claims;
    CardClaim claim;
    claim.card_ = card;
    return claim;
}

CardClaim& CardClaim::operator=(CardClaim&& other) noexcept {
    if (this != &other) {
        hand_back();
        card_ = std::move(other.card_);
    }
    return *this;
}

void CardClaim::hand_back() {
    if (auto card = std::move(card_))
        release_claim(card);
}

void keep_for_good(std::shared_ptr<CardOutput> card) {
    // Reachable from here, so leak checkers see the records as kept, not lost.
    static Mutex m;
    static auto* kept = new std::vector<std::shared_ptr<CardOutput>>;
    MutexLock lock(m);
    try {
        kept->push_back(std::move(card));
    } catch (const std::bad_alloc&) {
        new std::shared_ptr<CardOutput>(std::move(card));
    }
}

void CardClaim::keep_for_good() && { cv::keep_for_good(std::move(card_)); }

std::function<void()> CardClaim::into_completion() && {
    // Shared by the completion's copies: the last one to go hands the claim back if none ran.
    auto held = std::make_shared<CardClaim>(std::move(*this));
    return [held] { held->hand_back(); };
}

bool close_on_own_thread(const std::shared_ptr<CardOutput>& card, void* stream, CardClaim claim) {
    std::shared_ptr<CardClaim> held;
    try {
        held = std::make_shared<CardClaim>(std::move(claim));
    } catch (const std::bad_alloc&) {
        // Handled below as a thread that cannot be started.
    }
    // The host layer's close stops the stream first; the claim keeps the record alive for a
    // callback that still comes meanwhile.
    const PaError e = held ? pahost::Pa_CloseStreamDetached(stream, [held] { held->hand_back(); })
                           : paInsufficientMemory;
    if (e == paNoError)
        return true;
    if (e == paBadStreamPtr) {
        // Another close has the stream, and nothing says when its last callback has come: the
        // claim is never handed back, so the record stays for good.
        new std::shared_ptr<CardClaim>(std::move(held));
        return false;
    }
    MutexLock lock(card->m);
    card->stream = stream;
    // Handed back in place: letting it settle here would try the same close again at once.
    --card->claims;
    (held ? held->card_ : claim.card_).reset();
    return false;
}

} // namespace cv
