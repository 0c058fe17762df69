// The ALSA back-end's streams: a PCM opened on its own, written by a thread of its own that
// runs the callback once per host buffer.
#include "pahost/backend_alsa.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_safety.h"
#include "pahost/alsa_support.h"
#include "pahost/host_error.h"
#include "pahost/lifecycle.h"
#include "pahost/wasapi.h"

namespace pahost::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kDefaultHostFrames = 480;
constexpr unsigned long kMaxHostFrames = 65536;
// How long the writer waits for room in a device before it looks again.
constexpr int kPollMs = 1000;
// A device that takes no frames for this many of its buffers is stalled (a write that blocks,
// room that never comes), within these bounds: a card always takes a buffer well within it.
constexpr double kStallBuffers = 4.0;
constexpr double kStallMinSeconds = 0.25, kStallMaxSeconds = 1.0;
// How long a stop waits for the writer to end. One blocked in a write the device does not take
// is left to end by itself: it makes no callback after a stop.
constexpr auto kStopWait = std::chrono::milliseconds(250);

double seconds(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

} // namespace

namespace {

class AlsaStream final : public Stream, public std::enable_shared_from_this<AlsaStream> {
  public:
    AlsaStream(snd_pcm_t* pcm, int wake_fd, int channels, double rate, unsigned frames,
               snd_pcm_uframes_t buffer, PaStreamCallback* cb, void* user, bool time_critical)
        : pcm_(pcm), wake_fd_(wake_fd), channels_(channels), rate_(rate), frames_(frames),
          buffer_frames_(buffer), cb_(cb), user_(user), time_critical_(time_critical),
          stall_ns_(int64_t(1e9 * std::clamp(kStallBuffers * double(buffer) / rate,
                                             kStallMinSeconds, kStallMaxSeconds))),
          buf_(size_t(frames) * size_t(channels)),
          fds_(1 + size_t(std::max(0, snd_pcm_poll_descriptors_count(pcm)))) {}

    ~AlsaStream() override {
        // The last holder may be the writer itself, ending after a close handed it the PCM.
        if (writer_.joinable() && writer_.get_id() == std::this_thread::get_id())
            writer_.detach();
        halt();
        if (pcm_) {
            AlsaCall call(alsa_calls);
            snd_pcm_close(pcm_);
        }
        ::close(wake_fd_);
    }

    PaError start() override {
        cv::MutexLock calls(calls_m_);
        if (!pcm_ || lost_.load())
            return paDeviceUnavailable;
        if (running_.load())
            return paStreamIsNotStopped;
        if (writer_.joinable()) {
            if (!finished_.load())
                return paDeviceUnavailable; // still inside a write the device does not take
            writer_.join();
        }
        // A stopped PCM is set up but no longer prepared.
        if (const int err = snd_pcm_prepare(pcm_); err < 0)
            return host_failure("ALSA did not prepare the PCM", err);
        uint64_t pending = 0;
        while (::read(wake_fd_, &pending, sizeof pending) > 0) {
        }
        finished_.store(false);
        stop_requested_.store(false);
        handed_over_.store(false);
        try {
            // The writer holds the stream: a close may hand it the PCM to close when it ends.
            writer_ = std::thread([self = shared_from_this()] { self->run(); });
        } catch (const std::system_error&) {
            return paInsufficientMemory;
        }
        running_.store(true);
        return paNoError;
    }

    PaError stop() override {
        cv::MutexLock calls(calls_m_);
        if (!running_.load())
            return paStreamIsStopped;
        return halt();
    }

    PaError abort() override { return stop(); }

    PaError close() override {
        cv::MutexLock calls(calls_m_);
        const PaError halted = halt();
        if (writer_.joinable()) {
            // The writer is still inside a write or the callback: it closes the PCM once that
            // returns, unless it ended just now.
            writer_.detach();
            if (!handed_over_.exchange(true))
                return halted;
        }
        snd_pcm_t* pcm = std::exchange(pcm_, nullptr);
        AlsaCall call(alsa_calls); // a plug-in may leave ALSA's cache
        const int err = pcm ? snd_pcm_close(pcm) : 0;
        return err < 0 && !lost_.load() ? host_failure("ALSA did not close the PCM", err)
                                        : paNoError;
    }

    // A device that has not taken frames for a while counts as gone, though the writer still
    // waits on it.
    PaError is_active() override {
        if (!running_.load() || finished_.load())
            return 0;
        const int64_t since = waiting_since_ns_.load();
        return since == 0 || now_ns() - since <= stall_ns_ ? 1 : 0;
    }

    PaError is_stopped() override { return running_.load() ? 0 : 1; }

  private:
    enum class Written { all, stopped, lost };

    // calls_m_ held (or the last owner). Ends the writer within kStopWait, so no callback runs
    // once the stream is stopped, and drops what the device still holds, as an abort does. A
    // writer still inside a write the device does not take is left to end by itself (it makes
    // no callback after this); one still inside the callback gives paCallbackStillInside.
    PaError halt() CV_REQUIRES(calls_m_) {
        if (!writer_.joinable())
            return paNoError;
        stop_requested_.store(true); // before in_callback_ is read: see run()
        running_.store(false);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
        const auto until = Clock::now() + kStopWait;
        while (!finished_.load() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!finished_.load())
            return in_callback_.load() ? paCallbackStillInside : paNoError;
        writer_.join();
        if (pcm_ && !lost_.load())
            snd_pcm_drop(pcm_);
        return paNoError;
    }

    static int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    }

    // Writer thread: waits for room in the device or for a stop. False on a stop. What the
    // descriptors say is read through the PCM: a plug-in's own descriptor (a mixer's timer)
    // wakes the writer without room, and writing then would only make it spin.
    bool wait_for_room() {
        for (;;) {
            const int n =
                snd_pcm_poll_descriptors(pcm_, fds_.data() + 1, unsigned(fds_.size() - 1));
            fds_[0] = pollfd{wake_fd_, POLLIN, 0};
            const int ready = ::poll(fds_.data(), nfds_t(1 + std::max(n, 0)), kPollMs);
            if (ready > 0 && fds_[0].revents)
                return false;
            if (stop_requested_.load())
                return false;
            unsigned short revents = 0;
            if (ready <= 0 || n <= 0 ||
                snd_pcm_poll_descriptors_revents(pcm_, fds_.data() + 1, unsigned(n), &revents) <
                    0 ||
                (revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)))
                return true; // room, an error for the write to report, or time to look again
        }
    }

    // Writer thread: sleeps until `due` unless a stop comes first. False on a stop.
    bool wait_until(Clock::time_point due) {
        const auto left = std::max(due - Clock::now(), Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        pollfd wake{wake_fd_, POLLIN, 0};
        ::ppoll(&wake, 1, &ts, nullptr);
        return !stop_requested_.load();
    }

    // Writer thread: writes the whole buffer, recovering from underruns (flagged for the next
    // callback). `waited`: the device had no room at some point, so it paces the writer itself.
    Written write_all(bool* underflow, bool* waited) {
        const float* p = buf_.data();
        snd_pcm_uframes_t left = frames_;
        // From here until the device took the whole buffer, its stall is measured.
        waiting_since_ns_.store(now_ns());
        struct Done {
            std::atomic<int64_t>& since;
            ~Done() { since.store(0); }
        } done{waiting_since_ns_};
        while (left > 0) {
            if (stop_requested_.load())
                return Written::stopped;
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, p, left);
            if (n > 0) {
                waiting_since_ns_.store(now_ns());
                p += size_t(n) * size_t(channels_);
                left -= snd_pcm_uframes_t(n);
            } else if (n == 0 || n == -EAGAIN) {
                *waited = true;
                if (!wait_for_room())
                    return Written::stopped;
            } else if (n == -EPIPE || n == -ESTRPIPE || n == -EINTR) {
                *underflow |= n != -EINTR;
                if (snd_pcm_recover(pcm_, int(n), 1) < 0)
                    return Written::lost;
            } else {
                return Written::lost; // unplugged, or a plug-in that gave up
            }
        }
        return Written::all;
    }

    // The writer thread: one callback per host buffer, then its frames to the device. Only what
    // was sized at opening; no lock, no allocation.
    void run() {
        audio_thread_started();
        if (time_critical_)
            take_time_critical_priority(); // as a time-critical driver thread would run
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(frames_ / rate_));
        PaStreamCallbackFlags flags = 0;
        // A device that never makes the writer wait (a null PCM, a file) is paced by the clock
        // instead, once more than its buffer went in without a wait, as a card would pace it.
        snd_pcm_uframes_t unpaced = 0;
        auto due = Clock::now();
        while (!stop_requested_.load()) {
            std::fill(buf_.begin(), buf_.end(), 0.0f);
            // An ALSA PCM's frames are its own stream's: no clock shared with another stream.
            PaHostCallbackTimeInfo host_ti{{}, -1};
            PaStreamCallbackTimeInfo& ti = host_ti.times;
            const auto now = Clock::now();
            ti.currentTime = seconds(now);
            // Behind what the device holds; before it starts (it starts once its buffer is
            // full), or when it does not say, a whole buffer.
            snd_pcm_sframes_t delay = 0;
            if (snd_pcm_delay(pcm_, &delay) < 0 || delay <= 0)
                delay = snd_pcm_sframes_t(buffer_frames_);
            ti.outputBufferDacTime = ti.currentTime + double(delay) / rate_;
            // Marked before the stop flag is read again (both sequentially consistent): a stop
            // either sees the callback under way or is seen here, and then no callback runs.
            in_callback_.store(true);
            if (stop_requested_.load()) {
                in_callback_.store(false);
                break;
            }
            const int r = cb_(nullptr, buf_.data(), frames_, &ti, flags, user_);
            in_callback_.store(false);
            flags = 0;
            if (r == paAbort)
                break; // an abort drops the buffer it was given
            bool underflow = false, waited = false;
            const Written w = write_all(&underflow, &waited);
            if (w == Written::stopped)
                break;
            if (w == Written::lost) {
                lost_.store(true);
                break;
            }
            if (underflow)
                flags |= paOutputUnderflow;
            if (waited) {
                unpaced = 0;
            } else if ((unpaced += frames_) > buffer_frames_) {
                due = std::max(due + period, Clock::now() - period);
                if (!wait_until(due))
                    break;
            }
            if (waited)
                due = Clock::now();
            if (r == paComplete)
                break;
        }
        finished_.store(true);
        // A close that came while this writer was inside a write left the PCM to it.
        if (handed_over_.exchange(true)) {
            AlsaCall call(alsa_calls);
            snd_pcm_close(std::exchange(pcm_, nullptr));
        }
    }

    snd_pcm_t* pcm_; // null once closed; the writer uses it only while it runs
    const int wake_fd_;
    const int channels_;
    const double rate_;
    const unsigned frames_;
    const snd_pcm_uframes_t buffer_frames_;
    PaStreamCallback* const cb_;
    void* const user_;
    const bool time_critical_; // the WASAPI stream info asked for the pro-audio priority
    const int64_t stall_ns_;   // no frames taken for longer: the device counts as gone

    // One libasound call on this PCM from outside the writer at a time (start, stop, close);
    // never taken by is_active, so asking a stuck stream whether it runs does not wait.
    cv::Mutex calls_m_;
    std::thread writer_ CV_GUARDED_BY(calls_m_);
    std::atomic<bool> running_{false};        // started and not stopped
    std::atomic<bool> stop_requested_{false}; // no further callbacks
    std::atomic<bool> finished_{false};       // the writer ended (callback, stop or device)
    std::atomic<bool> lost_{false};           // the device went away
    std::atomic<bool> in_callback_{false};    // the writer is inside the callback
    // Set by whichever of a close and the writer's end comes first; the second closes the PCM.
    std::atomic<bool> handed_over_{false};
    // When the writer began waiting for the device to take frames, or last saw it take some;
    // 0 while it is not waiting on the device (in the callback, or paced by the clock).
    std::atomic<int64_t> waiting_since_ns_{0};

    // Writer thread only.
    std::vector<float> buf_; // interleaved, as the callback writes it
    std::vector<pollfd> fds_;
};

bool time_critical(const PaStreamParameters& out) {
    const auto* w = static_cast<const PaWasapiStreamInfo*>(out.hostApiSpecificStreamInfo);
    return w && (w->flags & paWinWasapiThreadPriority) &&
           w->threadPriority == eThreadPriorityProAudio;
}

PaError open_failure(int err) {
    // A device that is busy, gone or not defined is unavailable; the host error says which.
    host_failure("ALSA did not open the PCM", err);
    if (err == -EBUSY || err == -ENOENT || err == -ENODEV || err == -ENXIO)
        return paDeviceUnavailable;
    return paUnanticipatedHostError;
}

} // namespace

PaError alsa_open(const DeviceEntry& entry, const PaStreamParameters& out, double rate,
                  unsigned long frames, PaStreamCallback* cb, void* user,
                  std::shared_ptr<Stream>* stream) {
    if (frames > kMaxHostFrames)
        return paBufferTooBig;
    if (rate != std::floor(rate) || rate > double(UINT_MAX))
        return paInvalidSampleRate; // ALSA runs whole rates
    const unsigned host_frames = frames ? unsigned(frames) : kDefaultHostFrames;
    if (alsa_calls.left_at_fork()) {
        set_host_error(paWASAPI, 0, kLeftAtFork);
        return paDeviceUnavailable;
    }
    AlsaCall call(alsa_calls);
    silence_alsa();
    snd_pcm_t* pcm = nullptr;
    // Non-blocking: the writer waits for room with poll, where a stop can wake it.
    if (const int err =
            snd_pcm_open(&pcm, entry.name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        err < 0)
        return open_failure(err);
    // Closes the PCM on every failure below; the stream takes it over on success.
    struct Guard {
        snd_pcm_t* pcm;
        ~Guard() {
            if (pcm)
                snd_pcm_close(pcm);
        }
    } guard{pcm};

    HwParams hw;
    if (const int err = snd_pcm_hw_params_any(pcm, hw.p); err < 0)
        return host_failure("ALSA gave no parameters", err);
    if (const int err = snd_pcm_hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED);
        err < 0)
        return host_failure("ALSA refused interleaved access", err);
    if (snd_pcm_hw_params_set_format(pcm, hw.p, SND_PCM_FORMAT_FLOAT) < 0)
        return paSampleFormatNotSupported;
    if (snd_pcm_hw_params_set_channels(pcm, hw.p, unsigned(out.channelCount)) < 0)
        return paInvalidChannelCount;
    if (snd_pcm_hw_params_set_rate(pcm, hw.p, unsigned(rate), 0) < 0)
        return paInvalidSampleRate;
    // The callback always gets host_frames; the device's period is only near it. The buffer
    // holds at least two periods, and the suggested latency when that is more.
    snd_pcm_uframes_t period = host_frames;
    int dir = 0;
    snd_pcm_hw_params_set_period_size_near(pcm, hw.p, &period, &dir);
    const double wanted = std::ceil(std::max(out.suggestedLatency, 0.0) * rate);
    snd_pcm_uframes_t buffer =
        std::max<snd_pcm_uframes_t>({2 * period, 2 * snd_pcm_uframes_t(host_frames),
                                     snd_pcm_uframes_t(std::min(wanted, double(1 << 22)))});
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw.p, &buffer);
    if (const int err = snd_pcm_hw_params(pcm, hw.p); err < 0)
        return host_failure("ALSA refused the stream's parameters", err);
    snd_pcm_hw_params_get_buffer_size(hw.p, &buffer);
    snd_pcm_hw_params_get_period_size(hw.p, &period, &dir);

    snd_pcm_sw_params_t* sw = nullptr;
    if (snd_pcm_sw_params_malloc(&sw) < 0)
        return paInsufficientMemory;
    // Playback begins once the buffer is full, so the first callbacks fill it ahead.
    snd_pcm_sw_params_current(pcm, sw);
    snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer);
    snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    const int sw_err = snd_pcm_sw_params(pcm, sw);
    snd_pcm_sw_params_free(sw);
    if (sw_err < 0)
        return host_failure("ALSA refused the stream's start threshold", sw_err);
    if (const int err = snd_pcm_prepare(pcm); err < 0)
        return host_failure("ALSA did not prepare the PCM", err);

    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0)
        return paInsufficientMemory;
    std::shared_ptr<AlsaStream> s;
    try {
        s = std::make_shared<AlsaStream>(pcm, wake, out.channelCount, rate, host_frames, buffer, cb,
                                         user, time_critical(out));
    } catch (...) {
        ::close(wake);
        throw;
    }
    guard.pcm = nullptr;
    s->role = entry.role;
    s->host_frames = host_frames;
    s->info.structVersion = 1;
    s->info.inputLatency = 0.0;
    s->info.outputLatency = double(buffer) / rate;
    s->info.sampleRate = rate;
    *stream = std::move(s);
    return paNoError;
}

} // namespace pahost::detail
