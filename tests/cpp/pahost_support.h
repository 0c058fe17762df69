// Shared by the host-layer tests: a fixture that leaves no virtual device and no PortAudio
// reference behind, and a callback whose samples can be recognised at the "card".
#pragma once
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "pahost/pahost.h"
#include "pahost/virtual_driver.h"

namespace pahost_test {

namespace virt = pahost::virt;

class HostLayer : public ::testing::Test {
  protected:
    void TearDown() override {
        virt::reset(); // releases any hang a failed test left behind
        while (pahost::Pa_Terminate() == paNoError) {
        }
    }
};

// A HOME of its own whose .asoundrc holds `config`, so ALSA's devices are ones the test chose.
// ALSA reads it at every Pa_Initialize and refresh; the old HOME comes back on destruction.
class AlsaHome {
  public:
    explicit AlsaHome(const std::string& config) {
        char dir[] = "/tmp/cvengine-alsa-XXXXXX";
        if (!mkdtemp(dir))
            return;
        dir_ = dir;
        std::ofstream(file()) << config;
        if (const char* home = std::getenv("HOME"))
            old_home_ = home, had_home_ = true;
        setenv("HOME", dir_.c_str(), 1);
    }
    ~AlsaHome() {
        if (dir_.empty())
            return;
        if (had_home_)
            setenv("HOME", old_home_.c_str(), 1);
        else
            unsetenv("HOME");
        unlink(file().c_str());
        rmdir(dir_.c_str());
    }
    AlsaHome(const AlsaHome&) = delete;
    AlsaHome& operator=(const AlsaHome&) = delete;
    bool ok() const { return !dir_.empty(); }
    const std::string& dir() const { return dir_; }
    // A configuration edited in place, as a user would: seen at the next refresh.
    // A configuration edited in place, as a user would: read at the next refresh (ALSA itself
    // looks at its top file only, so an opening alone would not see the edit).
    void rewrite(const std::string& config) { std::ofstream(file()) << config; }

  private:
    std::string file() const { return dir_ + "/.asoundrc"; }
    std::string dir_, old_home_;
    bool had_home_ = false;
};

inline int add(virt::Role role, const std::string& name, int channels = 2,
               bool is_default = false) {
    virt::DeviceConfig s;
    s.role = role;
    s.name = name;
    s.output_channels = channels;
    s.is_default = is_default;
    return virt::add_device(s);
}

// Global index of the device of that name in a role, or -1.
inline PaDeviceIndex index_of(const std::string& name, PaHostApiTypeId type) {
    const PaHostApiIndex api = pahost::Pa_HostApiTypeIdToHostApiIndex(type);
    const PaHostApiInfo* info = pahost::Pa_GetHostApiInfo(api);
    if (!info)
        return -1;
    for (int i = 0; i < info->deviceCount; ++i) {
        const PaDeviceIndex d = pahost::Pa_HostApiDeviceIndexToDeviceIndex(api, i);
        if (name == pahost::Pa_GetDeviceInfo(d)->name)
            return d;
    }
    return -1;
}

// Writes the running count of samples it has produced, so the capture shows gaps, repeats
// and reordering; returns `result` from call `stop_after` on.
// Counts the callbacks that ran on a thread without an alternate signal stack: a thread the
// host layer started must have one before its first callback (the engine sets it up then, never
// inside a round).
struct StackProbe {
    std::atomic<long> calls{0};
    std::atomic<long> without_stack{0};
};

inline int stack_probe_callback(const void*, void* output, unsigned long frames,
                                const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
                                void* user) {
    auto* p = static_cast<StackProbe*>(user);
    stack_t ss{};
    if (sigaltstack(nullptr, &ss) != 0 || (ss.ss_flags & SS_DISABLE))
        p->without_stack.fetch_add(1);
    p->calls.fetch_add(1);
    std::memset(output, 0, frames * 2 * sizeof(float));
    return paContinue;
}

struct Counter {
    std::atomic<long> calls{0};
    std::atomic<long> samples{0};
    std::atomic<unsigned long> last_frames{0};
    std::atomic<int> underflows{0};
    std::atomic<bool> dac_after_now{true};
    int channels = 2;
    long stop_after = -1;
    int result = paContinue;
    long sleep_on_call = -1; // the callback overruns by this many milliseconds on that call
    int sleep_ms = 0;
};

inline int count_callback(const void*, void* output, unsigned long frames,
                          const PaStreamCallbackTimeInfo* ti, PaStreamCallbackFlags flags,
                          void* user) {
    auto* c = static_cast<Counter*>(user);
    auto* out = static_cast<float*>(output);
    long k = c->samples.load(std::memory_order_relaxed);
    for (unsigned long i = 0; i < frames * unsigned(c->channels); ++i)
        out[i] = float(k++ % 1000003); // exact in a float
    c->samples.store(k, std::memory_order_relaxed);
    c->last_frames.store(frames, std::memory_order_relaxed);
    if (flags & paOutputUnderflow)
        c->underflows.fetch_add(1);
    if (!(ti->outputBufferDacTime > ti->currentTime))
        c->dac_after_now = false;
    const long n = c->calls.fetch_add(1) + 1;
    if (n == c->sleep_on_call)
        std::this_thread::sleep_for(std::chrono::milliseconds(c->sleep_ms));
    return (c->stop_after > 0 && n >= c->stop_after) ? c->result : paContinue;
}

inline PaStreamParameters output_params(PaDeviceIndex device, int channels = 2,
                                        double latency = 0.01, void* extra = nullptr) {
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = channels;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = latency;
    p.hostApiSpecificStreamInfo = extra;
    return p;
}

inline pahost::PaWasapiStreamInfo wasapi_info(bool exclusive) {
    pahost::PaWasapiStreamInfo w{};
    w.size = sizeof w;
    w.hostApiType = paWASAPI;
    w.version = 1;
    w.flags = exclusive ? (pahost::paWinWasapiExclusive | pahost::paWinWasapiThreadPriority)
                        : (pahost::paWinWasapiThreadPriority | pahost::paWinWasapiAutoConvert);
    w.threadPriority = pahost::eThreadPriorityProAudio;
    return w;
}

// Polls `pred` every millisecond for at most `ms`; for waiting on other threads, not timing.
template <class Pred> bool eventually(Pred pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Two threads each open and close a stream of `p` `cycles` times at once; returns how many
// of those calls failed.
inline int churn_open_close(const PaStreamParameters& p, PaStreamCallback* callback, void* user,
                            int cycles) {
    std::atomic<int> failures{0};
    auto churn = [&] {
        for (int i = 0; i < cycles; ++i) {
            PaStream* s = nullptr;
            if (pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 256, 0, callback, user) !=
                paNoError) {
                ++failures;
                continue;
            }
            if (pahost::Pa_CloseStream(s) != paNoError)
                ++failures;
        }
    };
    std::thread a(churn), b(churn);
    a.join();
    b.join();
    return failures.load();
}

} // namespace pahost_test
