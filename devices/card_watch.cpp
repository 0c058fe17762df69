// Whether each card output plays, for the events that tell Python when one is lost or back.
#include <algorithm>

#include "base/clock.h"
#include "core/output.h"
#include "devices/card_outputs.h"
#include "pahost/pahost.h"

namespace cv {

namespace {

// A stream that claims to run without a round for this long has stalled (a frozen server, a
// hung device); a long host buffer gets four of its periods.
int64_t stall_limit(const Output& out) {
    return std::max<int64_t>(250'000'000,
                             4 * out.stats.late_threshold.load(std::memory_order_relaxed));
}

void post_status(Output& out, int32_t kind, int64_t value) {
    if (!out.status_events.put(Event{-1, kind, value, 0, 0}))
        out.stats.events_lost.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void CardOutputs::watch() {
    std::shared_ptr<CardOutput> cards[MAX_OUTPUTS];
    {
        MutexLock lock(m_);
        std::copy(std::begin(cards_), std::end(cards_), cards);
    }
    const int64_t now = now_ns();
    for (const auto& card : cards) {
        if (!card || !card->m.try_lock())
            continue;
        // Open and not given up: the record lives while the lock is held.
        const CardState state = card->state();
        if (card_table::open_state(state)) {
            Output& out = *card->out;
            const int64_t rounds = out.rounds.load(std::memory_order_acquire);
            const bool moved = rounds != card->watch_rounds;
            if (moved) {
                card->watch_rounds = rounds;
                card->watch_moved_ns = now;
            }
            int32_t lost = 0;
            if (!card->stream)
                lost = LOST_NO_STREAM;
            else if (pahost::Pa_IsStreamActive(card->stream) != 1)
                lost = LOST_STOPPED;
            else if (now - card->watch_moved_ns > stall_limit(out))
                lost = LOST_STALLED;
            switch (card->watch) {
            case PlayWatch::NotYet:
                if (!lost && moved) {
                    card->watch = PlayWatch::Playing;
                } else if (lost && rounds > 0) {
                    // Its rounds ran, and stopped between two looks: still a loss to report.
                    card->watch = PlayWatch::Lost;
                    card->watch_cause = lost;
                    post_status(out, EV_OUTPUT_LOST, lost);
                }
                break;
            case PlayWatch::Playing:
                if (lost) {
                    card->watch = PlayWatch::Lost;
                    card->watch_cause = lost;
                    post_status(out, EV_OUTPUT_LOST, lost);
                }
                break;
            case PlayWatch::Lost:
                if (!lost && moved) {
                    card->watch = PlayWatch::Playing;
                    post_status(out, EV_OUTPUT_RESTORED, 0);
                } else if (lost && lost != LOST_STALLED && card->watch_cause == LOST_STALLED) {
                    // A stall may pass by itself; a stream that then ends needs a reopening,
                    // and the program must hear of it.
                    card->watch_cause = lost;
                    post_status(out, EV_OUTPUT_LOST, lost);
                }
                break;
            }
        }
        card->m.unlock();
    }
}

} // namespace cv
