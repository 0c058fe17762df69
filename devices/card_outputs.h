// Card outputs of one engine: opening (waited for or queued), suspending, reopening, closing and
// giving them up, and the restart's closes. Each output's life is the state machine of
// card_output.h; a driver task holds the output it works on until its completion hands it back,
// and a record is freed only once no callback, task or stream can reach it.
//
// Members run on Python threads with the interpreter lock held, unless said otherwise; those
// taking an Unlock release it while they wait for a driver. Any number of Python threads may
// call them at once.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/limits.h"
#include "base/thread_safety.h"
#include "devices/card_output.h"
#include "devices/device_list.h"
#include "devices/device_resolution.h"

namespace cv {

class Core;
class EngineDevices;
class Unlock;
struct Output;

// Control threads. Refuses a suggested latency that is not a finite number of seconds >= 0,
// with `prefix` + "invalid suggested latency".
void check_suggested_latency(double seconds, const char* prefix);

class CardOutputs {
  public:
    // What a successful opening tells Python.
    struct Opened {
        int32_t index = -1;
        bool is_asio = false;
        double output_latency = 0.0;
        double sample_rate = 0.0;
        int32_t host_frames = 0;
        int32_t channels = 0;
        bool exclusive = false;
        std::string device;
    };
    // Outcome of an asynchronous opening: the opened output, or the failure text.
    struct OpenOutcome {
        bool ok = false;
        Opened opened;
        std::string message;
    };
    // A synchronous opening whose driver call did not finish in time.
    struct DriverTimeout : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    CardOutputs(Core& core, EngineDevices& devices);
    // Records that a stream still calls into (nobody could close it) are kept for good.
    ~CardOutputs();
    CardOutputs(const CardOutputs&) = delete;
    CardOutputs& operator=(const CardOutputs&) = delete;

    Opened open_output(int32_t device, bool exclusive, double suggested_latency,
                       uint32_t frames_per_buffer, double sample_rate, const std::string& api,
                       int32_t channels, const std::string& name, Unlock* unlock);
    int32_t open_output_async(const std::string& name, bool exclusive, double suggested_latency,
                              uint32_t frames_per_buffer, double sample_rate);
    // `out` is an open card output of this engine whose close the caller has claimed.
    void close(Output& out, Unlock* unlock);
    // By output index: "output out of range", "output not open"; the calls that only a card
    // output takes refuse the others with the texts of the binding.
    bool suspend_output(int32_t index, Unlock* unlock);
    bool output_alive(Output& out); // `out`: an open card output of this engine
    Opened reopen_output(int32_t index, int32_t device, bool exclusive, double suggested_latency,
                         uint32_t frames_per_buffer, const std::string& name, Unlock* unlock);
    bool reopen_output_async(int32_t index, int32_t device, bool exclusive,
                             double suggested_latency, uint32_t frames_per_buffer,
                             const std::string& name, bool reread, bool unique);
    // Each outcome once; nothing while the opening runs (or after it was delivered), nothing
    // for an output without a card.
    std::optional<OpenOutcome> reopen_result(int32_t index);
    bool opening(int32_t index);        // false for an output without a card
    bool opening_queued(int32_t index); // idem
    int32_t requeued_opens() const;
    // Closes the card streams (the outputs stay open), then restarts PortAudio.
    bool restart_portaudio_async(Unlock* unlock);
    // Whether an ASIO output of this engine is open.
    bool asio_output_open() const;
    // ASIO devices: what the device list recorded ("not an ASIO device" otherwise), and the two
    // driver queries, run on the main driver thread with the lock released.
    DeviceInfo asio_details(int32_t device) const;
    double asio_current_rate(int32_t device, Unlock* unlock);
    bool show_asio_panel(int32_t device, uint64_t hwnd, Unlock* unlock);

    // The cleanup thread, about every 20 ms: gives back what a kept output held once its
    // callback has left, closes the streams of given-up outputs that no driver could close so
    // far, and forgets the records that were freed.
    void tend();
    // The cleanup thread, about every 20 ms: posts EV_OUTPUT_LOST for an output that stopped
    // playing and EV_OUTPUT_RESTORED when it plays again, once per change. A card whose lock
    // is busy is looked at next time.
    void watch();
    // Engine close, after every output was closed: one last chance, within the time limit, for
    // the streams of given-up outputs (interpreter lock released when given).
    void finish(Unlock* unlock);
    // Engine close, once the driver threads are stopped: a given-up stream that nothing will
    // close any more gets a thread of its own that closes it, however long the driver takes
    // (nobody waits for it).
    void hand_off_streams();

    // Any thread.
    bool rounds_stuck() const;
    int32_t kept_voices() const;
    // Given-up outputs whose record is not freed yet (tests and diagnostics).
    size_t given_up() const;

  private:
    // The cleanup thread. A kept output whose callback has left goes back to given up: its
    // voices, its slot and what reclamation held for it are let go.
    void end_keeping(const std::shared_ptr<CardOutput>& card);
    // The open card output at `index`; other kinds are refused with `refusal`.
    Output& card_output(int32_t index, const char* refusal) const;
    // The same calls on the output itself, once found.
    bool suspend(Output& out, Unlock* unlock);
    Opened reopen(Output& out, int32_t device, bool exclusive, double suggested_latency,
                  uint32_t frames_per_buffer, const std::string& name, Unlock* unlock);
    bool reopen_async(Output& out, int32_t device, bool exclusive, double suggested_latency,
                      uint32_t frames_per_buffer, const std::string& name, bool reread,
                      bool unique);
    std::optional<OpenOutcome> reopen_outcome(Output& out);
    bool is_opening(Output& out);
    bool is_opening_queued(Output& out);
    struct PendingOpen {
        OpenRequest request;
        int64_t first_queued_ns;
    };
    std::shared_ptr<CardOutput> card_of(const Output& out) const;
    // A new card output in Claimed, its record in a slot and listed in the table; throws "too
    // many open outputs" (or out of memory), nothing claimed.
    std::shared_ptr<CardOutput> new_card(double sample_rate, const std::string& name,
                                         int32_t channels, bool is_asio,
                                         uint32_t frames_per_buffer);
    std::pair<std::string, std::string> open_sync(const std::shared_ptr<CardOutput>& card,
                                                  const OpenRequest& request, Unlock* unlock);
    bool queue_open(const std::shared_ptr<CardOutput>& card, const OpenRequest& request,
                    int64_t first_queued_ns);
    OpenRequest reopen_request(CardOutput& card, int32_t device, bool exclusive, double latency,
                               uint32_t frames, const std::string& name, bool reread, bool unique);
    // Stops and closes the stream on a driver thread, waiting at most the time limit. False
    // when it did not finish in time or the gate was not obtained; throws when no driver
    // thread can take it. The card must be in StreamClosing with the caller's claim taken.
    bool close_stream_in_time(const std::shared_ptr<CardOutput>& card, Unlock* unlock);
    // Moves the card to GivenUp, waits for its callbacks to leave, lets its voices go (or keeps
    // them out for good), empties its slot and frees the record if nothing reaches it.
    void give_up(const std::shared_ptr<CardOutput>& card, Unlock* unlock);
    // Starts closing a given-up card's stream on a driver thread; waits up to `limit` seconds
    // (0: not at all). False when no driver thread took it.
    bool close_given_up(const std::shared_ptr<CardOutput>& card, double limit, Unlock* unlock);
    Opened opened(const CardOutput& card, bool exclusive, const std::string& device) const;

    Core& core_;
    EngineDevices& devices_;

    // Taken alone, briefly; never while a card's lock is held.
    mutable Mutex m_;
    std::shared_ptr<CardOutput> cards_[MAX_OUTPUTS] CV_GUARDED_BY(m_);
    std::vector<std::shared_ptr<CardOutput>> given_up_ CV_GUARDED_BY(m_);
    bool rounds_stuck_ CV_GUARDED_BY(m_) = false;
    int32_t kept_voices_ CV_GUARDED_BY(m_) = 0;
    // Taken alone, briefly.
    mutable Mutex opens_m_;
    std::unordered_map<int32_t, PendingOpen> pending_opens_ CV_GUARDED_BY(opens_m_);
    int32_t requeued_opens_ CV_GUARDED_BY(opens_m_) = 0;
};

} // namespace cv
