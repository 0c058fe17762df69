// The ALSA back-end's device list: the playback PCMs of ALSA's device hints, each probed once on
// a thread of its own, numbered in the order they first appeared.
#include "pahost/backend_alsa.h"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_safety.h"
#include "pahost/alsa_support.h"
#include "pahost/host_error.h"

namespace pahost::detail {

namespace {

// Plug-in PCMs accept any channel count ALSA can name; a device offers no more than this.
constexpr unsigned kMaxPluginChannels = 128;
// A listed PCM whose probe has not answered yet: what the plug layer usually offers.
constexpr int kUnprobedChannels = 2;
constexpr double kUnprobedRate = 48000.0;
// The buffer and period sizes (frames) whose latencies a device lists as low and high.
constexpr snd_pcm_uframes_t kLowBuffer = 512, kLowPeriod = 128;
constexpr snd_pcm_uframes_t kHighBuffer = 2048, kHighPeriod = 512;

struct Figures {
    int channels = 0;
    double rate = 0.0;
    double low_latency = 0.0;
    double high_latency = 0.0;
};

// One PCM's probe, on a thread of its own: it may outlive the listing that started it.
struct Probe {
    cv::Mutex m;
    bool done CV_GUARDED_BY(m) = false;
    bool usable CV_GUARDED_BY(m) = false; // opened for playback and answered the queries
    Figures figures CV_GUARDED_BY(m);
};

// The latency of a buffer and period near the asked sizes, as the device rounds them.
bool latency_of(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, unsigned rate, snd_pcm_uframes_t buffer,
                snd_pcm_uframes_t period, double* latency) {
    int dir = 0;
    if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
        snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) < 0 ||
        snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) < 0 ||
        snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir) < 0)
        return false;
    *latency = double(buffer - period) / rate;
    return true;
}

// Opens the PCM for playback without waiting for a busy device and reads what it offers: the
// rate nearest 44100 Hz it runs without resampling, its channels, and the latencies of a small
// and a large buffer. False when it does not open or does not answer.
bool probe_pcm(const std::string& name, Figures* f) {
    AlsaCall call(alsa_calls);
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return false;
    HwParams hw;
    unsigned rate = 44100, num = 0, den = 0, channels = 0;
    snd_pcm_hw_params_any(pcm, hw.p);
    snd_pcm_hw_params_set_rate_resample(pcm, hw.p, 0);
    bool ok = snd_pcm_hw_params_set_rate_near(pcm, hw.p, &rate, nullptr) >= 0 &&
              snd_pcm_hw_params_get_rate_numden(hw.p, &num, &den) >= 0 && den > 0 &&
              snd_pcm_hw_params_get_channels_max(hw.p, &channels) >= 0 && channels > 0;
    if (ok) {
        // A card's own device says what it has; a plug-in would accept thousands.
        const bool plugin = name.rfind("hw:", 0) != 0;
        if (plugin && channels > kMaxPluginChannels)
            channels = kMaxPluginChannels;
        f->channels = int(std::min<unsigned>(channels, INT_MAX));
        f->rate = double(num) / den;
        ok = latency_of(pcm, hw.p, rate, kLowBuffer, kLowPeriod, &f->low_latency) &&
             latency_of(pcm, hw.p, rate, kHighBuffer, kHighPeriod, &f->high_latency);
    }
    snd_pcm_close(pcm);
    return ok;
}

void run_probe(const std::string& name, Probe& probe) {
    Figures f;
    const bool usable = probe_pcm(name, &f);
    cv::MutexLock lock(probe.m);
    probe.usable = usable;
    probe.figures = f;
    probe.done = true;
}

// The playback PCMs of the hints worth a device: the configuration's own PCMs and `default`
// (names without arguments) and the cards' hw and plughw devices. The per-card variants
// (front:, surround51:, dmix:, ...) are reached through those. The `null` PCM every ALSA
// installation defines is no card; one the configuration defines with a description of its own
// is listed.
std::vector<std::string> playback_names(void** hints) {
    std::vector<std::string> names;
    for (void** h = hints; *h; ++h) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* io = snd_device_name_get_hint(*h, "IOID");
        char* desc = snd_device_name_get_hint(*h, "DESC");
        if (name && !(io && std::string(io) == "Input")) {
            const std::string n = name;
            const bool card = n.rfind("hw:", 0) == 0 || n.rfind("plughw:", 0) == 0;
            const bool stock_null =
                n == "null" && desc && std::string(desc).rfind("Discard all samples", 0) == 0;
            if ((card || n.find(':') == std::string::npos) && !stock_null &&
                std::find(names.begin(), names.end(), n) == names.end())
                names.push_back(n);
        }
        free(name);
        free(io);
        free(desc);
    }
    return names;
}

// The PCMs seen in this initialisation.
struct Known {
    cv::Mutex m;
    // Names ever listed, in their order of first appearance: their places in the role.
    std::vector<std::string> order CV_GUARDED_BY(m);
    // The latest probe of each PCM the hints name now.
    std::map<std::string, std::shared_ptr<Probe>> probes CV_GUARDED_BY(m);
};
// Never destroyed: a probe thread may outlive everything.
std::atomic<Known*> known_now{new Known};
Known& known() { return *known_now.load(); }

// A forked child starts with a table of its own: another thread may have held this one's lock at
// the fork.
void forget_known_in_child() { known_now.store(new Known); }
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, forget_known_in_child);

std::shared_ptr<DeviceEntry> entry_of(const std::string& name, const Figures& f) {
    auto e = std::make_shared<DeviceEntry>();
    e->role = Role::wasapi;
    e->backend = Backend::alsa;
    e->name = name;
    e->is_default = name == "default";
    e->info.structVersion = 2;
    e->info.maxOutputChannels = f.channels;
    e->info.defaultSampleRate = f.rate;
    e->info.defaultLowOutputLatency = f.low_latency;
    e->info.defaultHighOutputLatency = f.high_latency;
    seal(*e);
    return e;
}

std::shared_ptr<DeviceEntry> empty_slot() {
    auto e = std::make_shared<DeviceEntry>();
    e->role = Role::wasapi;
    e->backend = Backend::padding;
    e->info.structVersion = 2;
    seal(*e);
    return e;
}

// Reads ALSA's configuration afresh and the playback PCMs its hints name.
PaError read_names(std::vector<std::string>* names, std::string* why) {
    silence_alsa();
    // Dropped first, so an edit the file times would not show is read too. Streams keep the
    // configuration they were opened with.
    snd_config_update_free_global();
    std::string said; // ALSA names the file and the place it stopped reading
    int err = 0;
    {
        Listen listen(&said);
        err = snd_config_update();
    }
    if (err < 0) {
        *why = std::string("ALSA configuration: ") + snd_strerror(err);
        if (!said.empty())
            *why += ": " + said;
        return host_failure("ALSA configuration", err);
    }
    void** hints = nullptr;
    if (err = snd_device_name_hint(-1, "pcm", &hints); err < 0) {
        *why = std::string("ALSA device hints: ") + snd_strerror(err);
        return host_failure("ALSA device hints", err);
    }
    why->clear();
    *names = playback_names(hints);
    snd_device_name_free_hint(hints);
    return paNoError;
}

} // namespace

PaError alsa_devices(Deadline deadline, EntryList* devices, std::string* why) {
    if (alsa_calls.left_at_fork()) {
        *why = kLeftAtFork;
        set_host_error(paWASAPI, 0, kLeftAtFork);
        return paUnanticipatedHostError;
    }
    std::vector<std::string> names;
    {
        AlsaCall call(alsa_calls);
        if (const PaError e = read_names(&names, why); e != paNoError)
            return e;
    }

    Known& k = known();
    std::vector<std::pair<std::string, std::shared_ptr<Probe>>> to_probe;
    {
        cv::MutexLock lock(k.m);
        std::map<std::string, std::shared_ptr<Probe>> probes;
        for (const std::string& n : names) {
            std::shared_ptr<Probe> p;
            if (auto it = k.probes.find(n); it != k.probes.end())
                p = it->second;
            bool again = !p;
            if (p) {
                // A PCM that did not open may open now (a card that was busy); one that answered
                // keeps its figures, and one still being probed is not probed twice.
                cv::MutexLock probe(p->m);
                again = p->done && !p->usable;
            }
            if (again) {
                p = std::make_shared<Probe>();
                to_probe.emplace_back(n, p);
            }
            probes.emplace(n, std::move(p));
        }
        k.probes = std::move(probes); // a PCM that comes back is probed afresh
    }

    std::vector<BoundedCall> calls;
    calls.reserve(to_probe.size());
    for (const auto& pcm : to_probe)
        calls.emplace_back([name = pcm.first, probe = pcm.second] { run_probe(name, *probe); });
    const Deadline until = std::min(deadline, deadline_in(kAlsaProbeLimit));
    for (BoundedCall& call : calls)
        call.wait_until(until);

    EntryList out;
    cv::MutexLock lock(k.m);
    for (const std::string& n : names) {
        // Another reading (of a newer configuration) or a terminate may have come in between.
        const auto it = k.probes.find(n);
        if (it == k.probes.end())
            continue;
        cv::MutexLock probe(it->second->m);
        if ((!it->second->done || it->second->usable) &&
            std::find(k.order.begin(), k.order.end(), n) == k.order.end())
            k.order.push_back(n);
    }
    for (const std::string& n : k.order) {
        std::shared_ptr<DeviceEntry> e;
        if (auto it = k.probes.find(n); it != k.probes.end()) {
            cv::MutexLock probe(it->second->m);
            if (!it->second->done) {
                const double rate = kUnprobedRate;
                e = entry_of(n, Figures{kUnprobedChannels, rate,
                                        double(kLowBuffer - kLowPeriod) / rate,
                                        double(kHighBuffer - kHighPeriod) / rate});
            } else if (it->second->usable) {
                e = entry_of(n, it->second->figures);
            }
        }
        out.push_back(e ? std::move(e) : empty_slot());
    }
    while (!out.empty() && out.back()->backend == Backend::padding)
        out.pop_back();
    *devices = std::move(out);
    return paNoError;
}

void alsa_forget_devices() {
    Known& k = known();
    cv::MutexLock lock(k.m);
    k.order.clear();
    k.probes.clear();
}

} // namespace pahost::detail
