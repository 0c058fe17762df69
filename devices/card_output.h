// One card output's device side: the state of its life with the transitions it may take, its
// stream, and the driver tasks that hold it. The mixing side is the output record it points to.
#pragma once
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/limits.h"
#include "base/thread_safety.h"

namespace cv {

struct Output;

// Where a card output is in its life. Every change goes through CardOutput::move_to, which
// refuses a change the table below does not list.
//
// from             to               by                                                thread
// Claimed          Ready            open_output: its first stream plays; the async one  Python
// Claimed          Done             open_output: the opening failed                   Python
// Claimed          GivenUp          open_output: its driver call did not come back    Python
// Ready            SyncOpening      reopen_output                                     Python
// Ready            Queued           open_output_async, reopen_output_async, re-queue  Python
// Ready            StreamClosing    suspend, close, restart                           Python
// SyncOpening      Ready            it returned (a late stream closed again)          driver
// Queued           AsyncOpening     the driver thread takes the opening               driver
// Queued           Ready            its outcome is overdue, or the task was dropped   either
// AsyncOpening     Ready            it returned                                       driver
// AsyncOpening     CancelRequested  its outcome is overdue                            Python
// CancelRequested  Ready            it returned; a stream it got was closed again     driver
// StreamClosing    Ready            the stream is closed, or the close was refused    either
// any open state   GivenUp          close (a driver call may still work on it)        Python
// GivenUp          Kept             a callback did not leave within 200 ms            Python
// Kept             GivenUp          that callback has left (the cleanup pass)         cleanup
// GivenUp          Done             no callback, driver task or stream reaches it     any
//
// What each state allows:
// - a round runs in every state before GivenUp; from GivenUp on the callback writes silence;
// - an opening or a stream close may start only from Ready, so one driver call at most works
//   on the stream, and a second stream can never start beside the first;
// - Python calls see the output open in Ready and the four opening states and StreamClosing;
// - the output record is freed only on entering Done; a Kept one is not, since a callback may
//   still be inside it, and its voices and slot stay out of use until that callback has left.
enum class CardState : uint8_t {
    Claimed,         // open_output's first opening runs; the index is not open to other calls
    Ready,           // open; no driver call works on its stream (which it may have or not)
    SyncOpening,     // reopen_output's opening runs on a driver thread
    Queued,          // an asynchronous opening waits on a driver thread
    AsyncOpening,    // that opening runs
    CancelRequested, // it runs, but a stream it opens is closed again
    StreamClosing,   // a suspend, close or restart stops and closes the stream on a driver thread
    GivenUp,         // closed while something still reached it: silent, freed once nothing does
    Kept,            // given up while a callback did not leave: kept until it has
    Done,            // closed and its record retired
};
inline constexpr int CARD_STATES = int(CardState::Done) + 1;

// The outcome of the last asynchronous opening, waiting to be read once.
enum class AsyncOutcome : uint8_t { None, Opened, Failed };

namespace card_table {
using S = CardState;
constexpr bool open_state(S s) { return s >= S::Ready && s <= S::StreamClosing; }
constexpr bool allowed(S from, S to) {
    switch (to) {
    case S::Ready:
        return from == S::Claimed || (open_state(from) && from != S::Ready);
    case S::SyncOpening:
    case S::Queued:
    case S::StreamClosing:
        return from == S::Ready;
    case S::AsyncOpening:
        return from == S::Queued;
    case S::CancelRequested:
        return from == S::AsyncOpening;
    case S::GivenUp:
        return from == S::Claimed || open_state(from) || from == S::Kept;
    case S::Kept:
        return from == S::GivenUp;
    case S::Done:
        return from == S::Claimed || from == S::GivenUp;
    case S::Claimed:
        return false;
    }
    return false;
}
static_assert(!allowed(S::Queued, S::SyncOpening) && !allowed(S::Done, S::Ready) &&
              !allowed(S::Kept, S::Done) && allowed(S::StreamClosing, S::GivenUp));
} // namespace card_table

const char* card_state_name(CardState s);

// Whether a card output plays, as its engine's cleanup thread last saw it. Every change goes
// through this table (CardOutputs::watch):
//
// from     to       when                                       event
// NotYet   Playing  its rounds first run                       none
// NotYet   Lost     it played, but was lost before a look saw   EV_OUTPUT_LOST
//                   it playing (the look comes every 20 ms)
// Playing  Lost     its stream stopped, went, or its rounds    EV_OUTPUT_LOST
//                   stalled
// Lost     Lost     a stalled one's stream then ended or went  EV_OUTPUT_LOST again
// Lost     Playing  its rounds run again (after a reopen)      EV_OUTPUT_RESTORED
enum class PlayWatch : uint8_t { NotYet, Playing, Lost };

// Shared by the engine's table and every driver task that works on it, so that a task that
// outlives the engine still finds it. The output record it points to lives until Done.
struct CardOutput : std::enable_shared_from_this<CardOutput> {
    CardOutput(Output* out, bool is_asio) : out(out), is_asio(is_asio) {}
    CardOutput(const CardOutput&) = delete;
    CardOutput& operator=(const CardOutput&) = delete;

    Output* const out;
    const bool is_asio;

    // Stream callbacks inside the output now; with `state`, the hand-over at give-up time.
    std::atomic<int32_t> in_callback{0};

    mutable Mutex m;
    // Frames per buffer last asked for (0: the driver's choice).
    int32_t frames_per_buffer CV_GUARDED_BY(m) = 0;
    // The host layer's stream, published once it has started.
    void* stream CV_GUARDED_BY(m) = nullptr;
    // Driver tasks that hold this output: taken when the task is made, handed back by its
    // completion, whatever became of it.
    int32_t claims CV_GUARDED_BY(m) = 0;
    // The voices taken out of use while Kept, let go once its callback has left.
    std::bitset<MAX_VOICES> kept_voices CV_GUARDED_BY(m);
    // Given up and its engine closed: no cleanup thread looks at it any more, so the last task
    // to let it go closes a stream it left behind.
    bool orphaned CV_GUARDED_BY(m) = false;

    // Asynchronous opening. A task acts only while its generation is current.
    int64_t generation CV_GUARDED_BY(m) = 0;
    int64_t deadline_ns CV_GUARDED_BY(m) = 0;
    AsyncOutcome outcome CV_GUARDED_BY(m) = AsyncOutcome::None;
    std::string message CV_GUARDED_BY(m);
    std::string opened_device CV_GUARDED_BY(m);

    // The cleanup thread's view of whether it plays: that thread alone reads and writes it.
    PlayWatch watch = PlayWatch::NotYet;
    int64_t watch_rounds = 0;   // the round count it last saw
    int64_t watch_moved_ns = 0; // when it saw that count change
    int32_t watch_cause = 0;    // the LOST_* cause last reported while Lost

    // Lock-free for the stream callback; written only by move_to.
    CardState state() const { return state_.load(std::memory_order_seq_cst); }
    // Throws std::logic_error for a change the table does not list, the state unchanged.
    void move_to(CardState to) CV_REQUIRES(m);
    // Whether the stream callback runs rounds (before GivenUp).
    static bool plays(CardState s) { return s < CardState::GivenUp; }
    bool opening() const CV_REQUIRES(m);
    // Takes the lock. Ends a driver call's state: back to Ready unless a close (or the
    // call's own caller) moved the card on meanwhile.
    void back_to_ready(CardState from) CV_EXCLUDES(m);

  private:
    std::atomic<CardState> state_{CardState::Claimed};
};

// A driver task's hold on a card output: while one is out, the record is not freed. Move-only,
// and handed back exactly once: by hand_back(), or by its destructor when it is dropped
// unhanded, whatever threw. Never drop one with the card lock held (handing back takes it).
class CardClaim {
  public:
    CardClaim() = default;
    // Card lock held. Never throws.
    static CardClaim take(const std::shared_ptr<CardOutput>& card) CV_REQUIRES(card->m);
    CardClaim(CardClaim&& other) noexcept = default;
    CardClaim& operator=(CardClaim&& other) noexcept;
    CardClaim(const CardClaim&) = delete;
    CardClaim& operator=(const CardClaim&) = delete;
    ~CardClaim() { hand_back(); }

    // Any thread, card lock not held. Frees the record if nothing else reaches it; nothing
    // when already handed back.
    void hand_back();
    // For a driver task: a completion that hands the claim back when it runs, or when its last
    // copy goes unrun. May throw std::bad_alloc, the claim then handed back.
    std::function<void()> into_completion() &&;
    // Never handed back: the record stays for the process's life.
    void keep_for_good() &&;

  private:
    friend bool close_on_own_thread(const std::shared_ptr<CardOutput>& card, void* stream,
                                    CardClaim claim);
    std::shared_ptr<CardOutput> card_;
};

// Any thread. Records that must outlive every engine: a stream nobody could close still calls
// into them, or a callback never left.
void keep_for_good(std::shared_ptr<CardOutput> card);

// Any thread. Closes a stream taken out of a given-up card on a thread of its own, however long
// the driver takes (nobody waits for it); `claim` (taken with the stream) is handed back after.
// False when no thread could be started (the stream is then put back) or another close has the
// stream (the claim is then kept for good, and with it the record).
bool close_on_own_thread(const std::shared_ptr<CardOutput>& card, void* stream, CardClaim claim);

// Card lock held. Moves a given-up card that nothing reaches any more (no driver task, no
// stream, no callback inside) to Done and returns its record for the caller to retire
// (retire_output) once the lock is let go; null otherwise.
Output* settle(CardOutput& card) CV_REQUIRES(card.m);

} // namespace cv
