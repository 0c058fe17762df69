// Reopening card outputs, and the asynchronous opening that a driver thread carries out while
// Python goes on: its deadline, its outcome delivered once, and its re-queue onto a spare thread.
#include "core/output.h"
#include "devices/card_outputs.h"
#include "devices/card_stream.h"
#include "devices/deadline.h"
#include "devices/engine_devices.h"

namespace cv {

namespace {

// Everything one queued opening needs, held by value or shared reference, so the task uses neither
// CardOutputs nor the engine. The prefix points to a string literal and cannot dangle.
struct QueuedOpen {
    std::shared_ptr<CardOutput> card;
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
    CardOutput& card = *q.card;
    {
        MutexLock lock(card.m);
        // Cancelled, overtaken by a later queueing, or closed while it waited.
        if (q.generation != card.generation || card.state() != CardState::Queued)
            return;
        // From here on a passed deadline can no longer simply drop the task: reopen_outcome() must
        // ask for cancellation instead.
        card.move_to(CardState::AsyncOpening);
    }
    std::string device, error;
    try {
        // Runs without the card's lock, since a driver may take long. The state can therefore
        // change meanwhile and is tested again afterwards.
        error =
            resolve_and_open(card, q.request, q.allow_reread, *q.list, *q.gate, q.limit, device);
    } catch (const std::exception& e) {
        error = e.what();
    }
    bool close_again;
    {
        MutexLock lock(card.m);
        // Still AsyncOpening means nobody gave up, so the result is left on the card for
        // reopen_outcome() to collect.
        if (card.state() == CardState::AsyncOpening) {
            card.move_to(CardState::Ready);
            card.outcome = error.empty() ? AsyncOutcome::Opened : AsyncOutcome::Failed;
            card.message = error.empty() ? std::string() : q.prefix + error;
            if (error.empty())
                card.opened_device = device;
            return;
        }
        // Nobody waits for it any more, or the output was closed: what it opened is closed
        // again, before another opening may start.
        close_again = error.empty() || !CardOutput::plays(card.state());
    }
    if (close_again)
        close_on_driver(card, *q.gate, q.limit);
    // Comes after the close, because Ready is what queue_open() and reopen() wait to see: a new
    // opening must not start beside the one being undone.
    card.back_to_ready(CardState::CancelRequested);
}

// For a task dropped because its thread stops, told why.
void cancel_queued_open(CardOutput& card, int64_t generation, const char* prefix,
                        const std::string& why) {
    MutexLock lock(card.m);
    // A drop notice from an older queueing, or one whose opening has already begun, must not
    // overwrite the card's present state.
    if (generation == card.generation && card.state() == CardState::Queued) {
        card.move_to(CardState::Ready);
        card.outcome = AsyncOutcome::Failed;
        card.message = std::string(prefix) + "cancelled (" + why + ")";
    }
}

CardOutputs::OpenOutcome failed_outcome(std::string message) {
    CardOutputs::OpenOutcome outcome;
    outcome.message = std::move(message);
    return outcome;
}

std::string no_answer_text(double limit) {
    return "the device did not respond in " + limit_text(limit);
}

} // namespace

bool CardOutputs::is_opening(Output& out) {
    std::shared_ptr<CardOutput> card = card_of(out);
    MutexLock lock(card->m);
    return card->opening();
}

bool CardOutputs::is_opening_queued(Output& out) {
    std::shared_ptr<CardOutput> card = card_of(out);
    return card->state() == CardState::Queued;
}

int32_t CardOutputs::requeued_opens() const {
    MutexLock lock(opens_m_);
    return requeued_opens_;
}

// Returns false only when the card is not Ready. True means that an outcome will be found on the
// card, even if no thread could take the task: that failure is also reported through
// reopen_outcome(). A non-zero first_queued_ns marks a repeat of an earlier request.
bool CardOutputs::queue_open(const std::shared_ptr<CardOutput>& card, const OpenRequest& request,
                             int64_t first_queued_ns) {
    const char* prefix = request.keep_channels ? "reopening: " : "opening: ";
    const double limit = devices_.driver_time_limit();
    const int32_t index = card->out->index;
    int64_t generation;
    {
        MutexLock lock(card->m);
        if (card->state() != CardState::Ready)
            return false;
        card->move_to(CardState::Queued);
        // Makes earlier tasks harmless: if this goes from 4 to 5, a task still carrying 4 returns
        // without touching the device.
        generation = ++card->generation;
        // Counts from queueing, so time spent behind other tasks on the thread uses up the same
        // limit as the opening itself.
        card->deadline_ns = now_ns() + seconds_to_ns(limit);
        card->outcome = AsyncOutcome::None;
        card->message.clear();
    }
    // Tests the generation again because the card's lock was released since: a newer queueing must
    // not receive this failure.
    auto fail = [&](const char* text) {
        MutexLock lock(card->m);
        if (card->generation == generation && card->state() == CardState::Queued) {
            card->move_to(CardState::Ready);
            card->outcome = AsyncOutcome::Failed;
            card->message = std::string(prefix) + text;
        }
    };
    try {
        MutexLock lock(opens_m_);
        // Kept so that reopen_outcome() can queue the same request again. A repeat keeps its first
        // time, which bounds how long repeats go on.
        pending_opens_.insert_or_assign(
            index, PendingOpen{request, first_queued_ns ? first_queued_ns : now_ns()});
    } catch (...) {
        // Takes the card out of Queued before rethrowing, as no task was posted that would ever do
        // so.
        fail("out of memory");
        throw;
    }
    std::shared_ptr<DriverThread> thread;
    bool allow_reread = true;
    try {
        // ASIO openings use only the main thread, whereas a WASAPI one may go to a spare, and then
        // without permission to read the device list again.
        if (request.is_asio)
            thread = devices_.main_thread();
        else
            std::tie(thread, allow_reread) = devices_.wasapi_thread();
    } catch (const std::runtime_error& e) {
        // Covers a restart in progress, closed devices and stuck threads. The card is Ready again
        // and the caller learns the reason when it polls.
        fail(e.what());
        return true;
    }
    QueuedOpen q{card,  request, generation, allow_reread, devices_.list(), devices_.gate(),
                 limit, prefix};
    CardClaim claim;
    {
        // The claim is taken under the card's lock and travels with the task as its completion.
        MutexLock lock(card->m);
        claim = CardClaim::take(card);
    }
    CardOutput* c = card.get(); // the task's claim keeps it alive for not_run
    try {
        thread->post([q] { run_queued_open(q); },
                     [c, generation, prefix](const std::string& why) {
                         cancel_queued_open(*c, generation, prefix, why);
                     },
                     std::move(claim).into_completion());
    } catch (const std::runtime_error& e) {
        // The thread may have been stopped between being handed out and this post.
        fail(e.what());
    }
    return true;
}

OpenRequest CardOutputs::reopen_request(CardOutput& card, int32_t device, bool exclusive,
                                        double latency, uint32_t frames, const std::string& name,
                                        bool reread, bool unique) {
    Output& out = *card.out;
    {
        MutexLock lock(card.m);
        // Zero keeps the present size: a card at 480 frames asked for 0 requests 480, while 256
        // requests 256 and becomes the size that a later 0 stands for.
        if (frames == 0)
            frames = uint32_t(card.frames_per_buffer);
        card.frames_per_buffer = int32_t(frames);
    }
    out.reset_interval.store(true, std::memory_order_release);
    OpenRequest request;
    request.device = device;
    request.name = name;
    request.is_asio = card.is_asio;
    request.exclusive = exclusive;
    request.suggested_latency = latency;
    request.frames_per_buffer = int32_t(frames);
    // Rate and channel count come from the output itself, so a reopening changes the device but
    // not the output's format.
    request.sample_rate = out.sample_rate;
    request.channels = out.channels;
    // Also selects the "reopening: " prefix in queue_open().
    request.keep_channels = true;
    request.reread = reread;
    request.unique = unique;
    return request;
}

CardOutputs::Opened CardOutputs::reopen(Output& out, int32_t device, bool exclusive,
                                        double suggested_latency, uint32_t frames_per_buffer,
                                        const std::string& name, Unlock* unlock) {
    std::shared_ptr<CardOutput> card = card_of(out);
    // Checked before the card is touched, so a bad latency leaves its buffer size and state as
    // they were.
    check_suggested_latency(suggested_latency, "reopening: ");
    const double limit = devices_.driver_time_limit();
    {
        MutexLock lock(card->m);
        if (card->opening())
            throw std::runtime_error("reopening: an opening is already in progress");
        // The stream's stop has not come back: a second stream must not start beside it.
        if (card->state() == CardState::StreamClosing)
            throw std::runtime_error("reopening: " + stuck_text(limit));
    }
    const OpenRequest request = reopen_request(*card, device, exclusive, suggested_latency,
                                               frames_per_buffer, name, false, false);
    {
        MutexLock lock(card->m);
        // The lock was released while the request was built, so another thread may have begun an
        // opening; test and move now happen under one lock.
        if (card->state() != CardState::Ready)
            throw std::runtime_error("reopening: an opening is already in progress");
        card->move_to(CardState::SyncOpening);
    }
    std::pair<std::string, std::string> r;
    try {
        r = open_sync(card, request, unlock);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("reopening: ") + e.what());
    }
    {
        // Closed by another thread meanwhile: the driver thread closed what it opened.
        MutexLock lock(card->m);
        if (!CardOutput::plays(card->state()))
            throw std::runtime_error(std::string("reopening: ") + OUTPUT_NOT_OPEN);
    }
    // The first string is the error, empty on success; the second is the name of the device that
    // was opened.
    if (!r.first.empty())
        throw std::runtime_error("reopening: " + r.first);
    set_output_name(out, r.second);
    return opened(*card, exclusive, r.second);
}

bool CardOutputs::reopen_async(Output& out, int32_t device, bool exclusive,
                               double suggested_latency, uint32_t frames_per_buffer,
                               const std::string& name, bool reread, bool unique) {
    std::shared_ptr<CardOutput> card = card_of(out);
    check_suggested_latency(suggested_latency, "reopening: ");
    // As reopen_output says it: False is for an opening in progress, which opening() shows.
    if (card->state() == CardState::StreamClosing)
        throw std::runtime_error("reopening: " + stuck_text(devices_.driver_time_limit()));
    // An early answer only. The state may change before queue_open() runs, which tests it again
    // under the lock and then also returns false.
    if (card->state() != CardState::Ready)
        return false;
    return queue_open(card,
                      reopen_request(*card, device, exclusive, suggested_latency, frames_per_buffer,
                                     name, reread, unique),
                      0);
}

// Meant to be polled: returns nothing while the opening is under way, and a finished outcome once.
// The deadline is enforced here, not by a timer, so an overdue opening is given up only when
// someone polls.
std::optional<CardOutputs::OpenOutcome> CardOutputs::reopen_outcome(Output& out) {
    std::shared_ptr<CardOutput> card = card_of(out);
    const int32_t index = out.index;
    const double limit = devices_.driver_time_limit();
    std::optional<PendingOpen> pending;
    {
        // Copied under its own lock, which is released before the card's is taken, so the two are
        // never nested here.
        MutexLock lock(opens_m_);
        if (auto it = pending_opens_.find(index); it != pending_opens_.end())
            pending = it->second;
    }
    auto forget = [&] {
        MutexLock lock(opens_m_);
        pending_opens_.erase(index);
    };
    bool requeue = false, timed_out = false;
    AsyncOutcome outcome = AsyncOutcome::None;
    std::string message, device;
    {
        MutexLock lock(card->m);
        const CardState state = card->state();
        if ((state == CardState::Queued || state == CardState::AsyncOpening) &&
            now_ns() > card->deadline_ns) {
            if (state == CardState::Queued) {
                // The task may still sit in a busy thread's queue; with the old generation it will
                // do nothing when its turn comes.
                ++card->generation; // the queued task does nothing now
                card->move_to(CardState::Ready);
                // Only a named WASAPI request is tried again, as it can move to a spare thread
                // while ASIO would queue behind the same stuck one. With a limit of 3 s the window
                // is 6 s from the first queueing: a poll at 3.1 s queues again, and one at 6.2 s
                // reports a timeout.
                requeue = pending && !pending->request.is_asio && !pending->request.name.empty() &&
                          now_ns() - pending->first_queued_ns <= int64_t(limit * 2e9);
            } else {
                // A call inside the driver cannot be interrupted. The card stays in this state,
                // refusing new openings, until run_queued_open() returns from it and closes what
                // it opened.
                card->move_to(CardState::CancelRequested);
            }
            timed_out = !requeue;
        } else if (card->outcome != AsyncOutcome::None) {
            // Exchanged for None so that the next poll does not report the same result again.
            outcome = std::exchange(card->outcome, AsyncOutcome::None);
            message = card->message;
            device = card->opened_device;
        }
    }
    if (timed_out) {
        forget();
        return failed_outcome(no_answer_text(limit));
    }
    if (requeue) {
        {
            MutexLock lock(opens_m_);
            ++requeued_opens_;
        }
        // Both locks are free by now, as queue_open() takes them itself. Passing the first time
        // keeps the window from starting anew.
        queue_open(card, pending->request, pending->first_queued_ns);
        return std::nullopt;
    }
    // Either the opening still runs or none was asked for; the pending request is kept.
    if (outcome == AsyncOutcome::None)
        return std::nullopt;
    forget();
    if (outcome == AsyncOutcome::Failed)
        return failed_outcome(message);
    // The driver thread only left the name on the card; the output itself is renamed here, on the
    // polling thread.
    set_output_name(out, device);
    OpenOutcome done;
    done.ok = true;
    done.opened = opened(*card, false, device);
    return done;
}

} // namespace cv
