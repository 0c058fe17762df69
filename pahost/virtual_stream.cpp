// A virtual device's stream: a thread clocked like a sound card calls the callback once per
// host buffer, and what the callback wrote goes to the device's capture.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "pahost/lifecycle.h"
#include "pahost/virtual_device.h"
#include "pahost/wasapi.h"

namespace pahost::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Plays a virtual device's stream on a thread of its own that keeps a sound card's pace.
// virtual_open() runs the open fault and the checks, registers the stream with the device and
// returns it stopped; start() launches run(), which waits for each buffer's due time, calls the
// callback and hands its samples to the device. The thread ends when halt() asks it to, when the
// callback returns paComplete or paAbort, or when the device is lost. m_ guards the state shared
// by the control calls and the thread, and is not held while the callback or a scripted fault
// runs.
constexpr unsigned kDefaultHostFrames = 480;
constexpr unsigned long kMaxHostFrames = 65536;

double seconds(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

class VirtualStream final : public Stream {
  public:
    VirtualStream(std::shared_ptr<virt::Device> dev, uint64_t gen, int channels, double rate,
                  unsigned frames, PaStreamCallback* cb, void* user, bool time_critical)
        : dev_(std::move(dev)), gen_(gen), channels_(channels), rate_(rate), frames_(frames),
          cb_(cb), user_(user), time_critical_(time_critical) {}

    ~VirtualStream() override { halt(); }

    PaError start() override {
        if (int code = dev_->trigger(virt::Op::start))
            return code;
        cv::MutexLock lock(m_);
        // A finished stream is refused as well until stop() has joined its old thread: assigning
        // over a joinable std::thread would end the process.
        if (state_ != State::stopped)
            return paStreamIsNotStopped;
        stop_requested_ = false;
        state_ = State::running;
        thread_ = std::thread([this] { run(); });
        dev_->count(&virt::Stats::starts, 1);
        // Still under m_, which run() needs before it reports the end, so a stream that finishes
        // at once cannot have its 0 overwritten by this 1.
        dev_->set_active(gen_, true);
        return paNoError;
    }

    PaError stop() override {
        if (int code = dev_->trigger(virt::Op::stop))
            return code;
        {
            cv::MutexLock lock(m_);
            if (state_ == State::stopped)
                return paStreamIsStopped;
        }
        halt();
        dev_->count(&virt::Stats::stops, 1);
        return paNoError;
    }

    PaError abort() override { return stop(); }

    PaError close() override {
        if (int code = dev_->trigger(virt::Op::close))
            return code;
        halt();
        dev_->count(&virt::Stats::closes, 1);
        dev_->count(&virt::Stats::streams_open, -1);
        return paNoError;
    }

    PaError is_active() override {
        cv::MutexLock lock(m_);
        return state_ == State::running ? 1 : 0;
    }

    PaError is_stopped() override {
        cv::MutexLock lock(m_);
        return state_ == State::stopped ? 1 : 0;
    }

  private:
    // finished means the thread ended by itself; is_active() and is_stopped() then both give 0
    // until halt() runs.
    enum class State { stopped, running, finished };

    // Ends the clock thread (waiting for a callback in progress, or for a driver stall to end).
    void halt() {
        std::thread t;
        {
            cv::MutexLock lock(m_);
            stop_requested_ = true;
            // Taken out under the lock but joined without it, because run() needs m_ to wait and
            // to finish. A second halt() finds an empty thread and joins nothing.
            t = std::move(thread_);
        }
        wake_.notify_all();
        if (t.joinable())
            t.join();
        cv::MutexLock lock(m_);
        // Set after the join, so that it overrides a finished written by the thread on its way
        // out.
        state_ = State::stopped;
        dev_->set_active(gen_, false);
    }

    void run() {
        audio_thread_started();
        if (time_critical_)
            take_time_critical_priority(); // as a time-critical driver thread would run
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(frames_ / rate_));
        std::vector<float> buf(size_t(frames_) * size_t(channels_));
        auto due = Clock::now();
        // The device's frame at the next buffer: placed on the device's clock by the time it is
        // due, then counted, and placed again after a gap the card ran dry in.
        int64_t frame = -1;
        auto place = [&](Clock::time_point t) {
            frame = std::llround(std::chrono::duration<double>(t - dev_->epoch).count() * rate_);
        };
        for (;;) {
            // Stepped from the last due time, not from now, so a slightly late callback does not
            // shift the later ones: with a 10 ms period and 3 ms lateness, the next wait is about
            // 7 ms.
            due += period;
            {
                cv::UniqueLock lock(m_);
                if (wake_.wait_until(lock.native(), due, [&]() CV_NO_THREAD_SAFETY_ANALYSIS {
                        return stop_requested_;
                    }))
                    return;
            }
            if (dev_->stream_lost(gen_))
                break; // the device is gone: no more callbacks, the stream reports inactive
            const auto now = Clock::now();
            PaStreamCallbackFlags flags = 0;
            // Up to one period late, the schedule stands and the thread catches up. With a 10 ms
            // period, being 25 ms late restarts it from now, and the next buffer is due 10 ms on.
            if (now - due > period) {
                // A whole buffer late: the card ran dry. Take up the clock from here.
                flags |= paOutputUnderflow;
                due = now;
                place(due);
            }
            if (frame < 0)
                place(due);
            // A callback that writes only part of the buffer then leaves silence in the rest, not
            // samples of the previous one.
            std::fill(buf.begin(), buf.end(), 0.0f);
            PaHostCallbackTimeInfo host_ti{{}, frame};
            PaStreamCallbackTimeInfo& ti = host_ti.times;
            ti.currentTime = seconds(now);
            ti.outputBufferDacTime = seconds(now) + info.outputLatency;
            const int r = cb_(nullptr, buf.data(), frames_, &ti, flags, user_);
            frame += frames_;
            // The callback has returned: a stall here is the driver's, not the callback's.
            dev_->driver_stall_point();
            // paAbort drops this last buffer, while paComplete below delivers it before ending.
            if (r == paAbort)
                break;
            dev_->delivered(gen_, buf.data(), frames_, flags != 0, frame - frames_);
            if (r == paComplete)
                break;
        }
        cv::MutexLock lock(m_);
        state_ = State::finished;
        dev_->set_active(gen_, false);
    }

    const std::shared_ptr<virt::Device> dev_;
    const uint64_t gen_;
    const int channels_;
    const double rate_;
    const unsigned frames_;
    PaStreamCallback* const cb_;
    void* const user_;
    const bool time_critical_;

    cv::Mutex m_;
    std::condition_variable wake_;
    std::thread thread_ CV_GUARDED_BY(m_);
    bool stop_requested_ CV_GUARDED_BY(m_) = false;
    State state_ CV_GUARDED_BY(m_) = State::stopped;
};

} // namespace

PaError virtual_open(const DeviceEntry& entry, const PaStreamParameters& out, double rate,
                     unsigned long frames, PaStreamCallback* cb, void* user,
                     std::shared_ptr<Stream>* stream) {
    const auto& dev = entry.vdev;
    if (dev->removed())
        return paDeviceUnavailable;
    if (int code = dev->trigger(virt::Op::open))
        return code;
    // Read after the fault, so a config set while the open was hanging is the one checked.
    const virt::DeviceConfig config = dev->config();
    if (!config.rates.empty() &&
        std::find(config.rates.begin(), config.rates.end(), rate) == config.rates.end())
        return paInvalidSampleRate;
    if (frames > kMaxHostFrames)
        return paBufferTooBig;
    const unsigned host_frames = frames ? unsigned(frames) : kDefaultHostFrames;

    uint32_t flags = 0;
    int32_t priority = eThreadPriorityNone;
    if (auto* w = static_cast<const PaWasapiStreamInfo*>(out.hostApiSpecificStreamInfo)) {
        flags = w->flags;
        priority = (flags & paWinWasapiThreadPriority) ? w->threadPriority : eThreadPriorityNone;
    }
    // Comes after the checks that can refuse, because it counts the open and replaces the device's
    // capture.
    const uint64_t gen = dev->begin_stream(out.channelCount, host_frames, rate,
                                           out.suggestedLatency, flags, priority);
    auto s = std::make_shared<VirtualStream>(dev, gen, out.channelCount, rate, host_frames, cb,
                                             user, priority == eThreadPriorityProAudio);
    s->role = entry.role;
    s->host_frames = host_frames;
    s->info.structVersion = 1;
    s->info.inputLatency = 0.0;
    // A suggestion of 0.005 s on a device whose low latency is 0.010 s gives 0.010.
    s->info.outputLatency = std::max(out.suggestedLatency, entry.info.defaultLowOutputLatency);
    s->info.sampleRate = rate;
    *stream = std::move(s);
    return paNoError;
}

} // namespace pahost::detail
