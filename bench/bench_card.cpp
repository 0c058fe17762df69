// From GO to the loudspeaker on a card output, and how many fading voices one core mixes there in
// real time, on a JACK dummy server of the benchmark's own.
//
//   bench_card [PERIODS [TRIALS]]  JSON lines for bench/run_bench.py (pin it: taskset -c 1);
//                                 PERIODS like 256,64, run in turn by one server
//   bench_card --sender          the fast-lane sender: another process, started by the above
//
// Latency is read from the server's frame clock. A probe client, connected after the engine's
// client in the graph, notes where in which cycle the first sound (or the first silence) reaches
// its ports; the call is stamped with jack_frame_time just before and just after it returns. The
// baseline is a bare libjack client that starts a tone on a flag set from the calling thread:
// the earliest cycle any client of the server can be heard in. The rounds run on one core, the
// callers on another, as an application's threads run beside the audio thread.
//
// Capacity is the engine's own round time (its output statistics) on the card's callback thread,
// beside the memory floor for as many voices rendered by a client of the benchmark in the same
// cycles.
#include <jack/jack.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/mix_scene.h"
#include "buffers/buffer.h"
#include "engine/engine.h"
#include "pahost/pahost.h"

namespace {

constexpr const char* kServer = "cvengine_bench";
constexpr int kRate = 48000;
// Frames of each arrival compared with what was played, sample for sample.
constexpr uint32_t kCompared = 512;
constexpr int64_t kToneFrames = 48000;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// --- processes --------------------------------------------------------------------------------

// Starts a program with stdin and stdout on the given descriptors (-1: /dev/null). It gets
// SIGTERM when this process dies, so a crashed benchmark never leaves a server holding the name.
// Only async-signal-safe calls between fork and exec: the caller may have other threads.
// It runs on `cpus`.
pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd, const cpu_set_t& cpus,
            int err_fd = -1) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(1);
    sched_setaffinity(0, sizeof cpus, &cpus);
    const int null = open("/dev/null", O_RDWR);
    dup2(in_fd >= 0 ? in_fd : null, 0);
    dup2(out_fd >= 0 ? out_fd : null, 1);
    dup2(err_fd >= 0 ? err_fd : null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
}

// The core the rounds are measured on (the first the process may use), and the one callers run
// on: another core where the machine has one, as an application's threads run beside the audio
// thread and not in its turn.
struct Cores {
    cpu_set_t audio, callers, all;
    Cores() {
        cpu_set_t mine;
        sched_getaffinity(0, sizeof mine, &mine);
        int first = 0;
        while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &mine))
            ++first;
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        int other = first;
        for (int c = 0; c < online; ++c)
            if (c != first) {
                other = c;
                break;
            }
        CPU_ZERO(&audio);
        CPU_SET(first, &audio);
        CPU_ZERO(&callers);
        CPU_SET(other, &callers);
        CPU_ZERO(&all);
        for (int c = 0; c < online; ++c)
            CPU_SET(c, &all);
    }
};
const Cores cores;

// Makes the calling thread real-time at the lowest priority, where the machine allows it, for
// the life of the scope: a caller that ordinary processes push aside between its call and its
// reading of the clock would make the call look later than it was. The call does the same work.
class CallerPriority {
  public:
    CallerPriority() {
        pthread_getschedparam(pthread_self(), &policy_, &param_);
        sched_param rt{};
        rt.sched_priority = sched_get_priority_min(SCHED_FIFO);
        raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
    }
    ~CallerPriority() {
        if (raised_)
            pthread_setschedparam(pthread_self(), policy_, &param_);
    }
    CallerPriority(const CallerPriority&) = delete;
    CallerPriority& operator=(const CallerPriority&) = delete;
    bool raised() const { return raised_; }

  private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool raised_ = false;
};

// Ends a process with SIGTERM, then SIGKILL after five seconds, and reaps it.
void end_process(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, &status, WNOHANG) != 0)
            return;
        sleep_ms(10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

void quiet(const char*) {}

jack_client_t* open_client(const char* name) {
    // Without a server libjack prints every failed attempt.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    return jack_client_open(name, jack_options_t(JackNoStartServer | JackServerName), &status,
                            kServer);
}

bool server_answers() {
    jack_client_t* c = open_client("bench_ping");
    if (c)
        jack_client_close(c);
    return c != nullptr;
}

// The benchmark's own JACK server with the dummy backend, stopped when this goes, whatever
// happened meanwhile.
class Server {
  public:
    Server(int period) {
        if (server_answers())
            throw std::runtime_error(std::string("a JACK server named ") + kServer +
                                     " already runs; stop it first");
        // jackd keeps eight server names for the whole machine, a dead server's among them until
        // a server of its name starts again: when other servers hold them all, one of them may
        // end soon (test servers live for a test), so the start is tried again for a while.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        bool said_waiting = false;
        for (;;) {
            if (start(period, true) || start(period, false))
                return;
            if (said_.find("Too many servers") == std::string::npos ||
                std::chrono::steady_clock::now() > give_up)
                throw std::runtime_error("jackd did not start; it said: " + said_);
            if (!said_waiting)
                std::fprintf(stderr, "bench_card: every JACK server name of the machine is "
                                     "taken; waiting for one to be freed\n");
            said_waiting = true;
            sleep_ms(2000);
        }
    }
    ~Server() { end_process(pid_); }

    // Control thread. Changes the server's period; true once it runs it.
    bool set_period(int period) {
        jack_client_t* c = open_client("bench_period");
        if (!c)
            return false;
        bool done = jack_get_buffer_size(c) == jack_nframes_t(period);
        if (!done && jack_set_buffer_size(c, jack_nframes_t(period)) == 0)
            for (int i = 0; i < 100 && !done; ++i, sleep_ms(20))
                done = jack_get_buffer_size(c) == jack_nframes_t(period);
        jack_client_close(c);
        return done;
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    bool realtime = false;

  private:
    // One attempt, real-time or not; what the server said last is kept when it fails.
    bool start(int period, bool rt) {
        std::vector<std::string> args = {"jackd", "-n", kServer};
        if (!rt)
            args.push_back("--no-realtime");
        for (const char* a : {"-d", "dummy", "-r"})
            args.emplace_back(a);
        args.push_back(std::to_string(kRate));
        args.push_back("-p");
        args.push_back(std::to_string(period));
        // What the server says goes to a file of its own, to quote if it does not start.
        FILE* log = std::tmpfile();
        const int log_fd = log ? fileno(log) : -1;
        pid_ = spawn(args, -1, log_fd, cores.all, log_fd); // not the core being measured
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) != 0) {
                pid_ = -1;
                break;
            }
            if (server_answers()) {
                realtime = rt;
                if (log)
                    std::fclose(log);
                return true;
            }
            sleep_ms(50);
        }
        end_process(std::exchange(pid_, -1));
        said_.clear();
        if (log) {
            char line[256];
            std::rewind(log);
            while (std::fgets(line, sizeof line, log)) {
                std::string text(line);
                while (!text.empty() && text.back() == '\n')
                    text.pop_back();
                bool banner = text.empty();
                for (const char* b : {"jackdmp", "Copyright", "This is free", "under certain"})
                    banner = banner || text.rfind(b, 0) == 0;
                if (!banner)
                    said_ += (said_.empty() ? "" : "; ") + text;
            }
            std::fclose(log);
        }
        return false;
    }

    pid_t pid_ = -1;
    std::string said_; // the last line of the last attempt
};

// --- the benchmark's own clients ---------------------------------------------------------------

// Listens to the engine's two ports and the bare client's one, after both in every cycle. It
// stamps each cycle with the frame clock and, when asked, notes the frame where the first sound
// or the first silence of one source arrives, keeping the frames that follow the sound. The
// process callback allocates nothing and takes no lock.
class Probe {
  public:
    enum Mode { IDLE, SOUND, CAPTURE, SILENCE, DONE };
    enum Source { ENGINE = 0, BARE = 1 };

    Probe() : capture_(size_t(kCompared) * 2) {
        client_ = open_client("bench_probe");
        if (!client_)
            throw std::runtime_error("the probe client could not open");
        for (const char* name : {"engine_1", "engine_2", "bare_1"})
            ports_.push_back(
                jack_port_register(client_, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        jack_set_process_callback(client_, process_thunk, this);
        if (jack_activate(client_) != 0)
            throw std::runtime_error("the probe client could not start");
    }
    ~Probe() { jack_client_close(client_); }
    jack_client_t* client() const { return client_; }

    bool connect(const char* from, int port) {
        return jack_connect(client_, from, jack_port_name(ports_[size_t(port)])) == 0;
    }

    // Calling thread. Watches `source` for its first sound (`sound`) or first silence.
    void arm(Source source, bool sound) {
        source_ = source;
        captured_ = 0;
        mode_.store(sound ? SOUND : SILENCE, std::memory_order_release);
    }
    // Waits for what arm() asked; false after a second without it.
    bool wait() {
        for (int i = 0; i < 10000; ++i) {
            if (mode_.load(std::memory_order_acquire) == DONE)
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        mode_.store(IDLE, std::memory_order_release);
        return false;
    }
    jack_nframes_t hit() const { return hit_; }
    int64_t hit_ns() const { return hit_ns_; } // when the probe ran in that cycle
    // When the probe ran in the cycle before the arrival's; 0 when it is no longer kept.
    int64_t before_hit_ns() const {
        const int64_t last = cycles() - 1;
        for (int64_t c = last; c >= 0 && c > last - kStamps + 1; --c)
            if (int32_t(stamp_frame_[c % kStamps].load(std::memory_order_relaxed) - hit_) < 0)
                return stamp_ns_[c % kStamps].load(std::memory_order_relaxed);
        return 0;
    }
    const std::vector<float>& captured() const { return capture_; }
    // Cycles the server ran, and those that did not follow the one before (the server skipped
    // frames: a cycle ran late), since it started.
    int64_t cycles() const { return cycles_.load(std::memory_order_acquire); }
    int64_t skipped() const { return skipped_.load(std::memory_order_acquire); }

    // How far into each cycle since cycle `from` the server's clock was when the probe ran in
    // it, in frames: the engine's round and the bare client run before the probe, so a cycle
    // that runs on time shows their time; more is the server running behind its clock.
    std::vector<double> clock_leads(int64_t from) const {
        const int64_t to = cycles();
        std::vector<double> leads;
        for (int64_t c = std::max(from, to - kStamps + 1); c < to; ++c)
            leads.push_back(double(stamp_into_[c % kStamps].load(std::memory_order_relaxed)));
        return leads;
    }

  private:
    static int process_thunk(jack_nframes_t n, void* self) {
        static_cast<Probe*>(self)->process(n);
        return 0;
    }

    bool heard(const float* const* in, int channels, jack_nframes_t f) const {
        for (int c = 0; c < channels; ++c)
            if (in[c][f] != 0.0f)
                return true;
        return false;
    }

    void process(jack_nframes_t n) {
        const jack_nframes_t start = jack_last_frame_time(client_);
        const int64_t entry_ns = bench::now_ns();
        if (cycles_.load(std::memory_order_relaxed) > 0 && start != next_)
            skipped_.fetch_add(1, std::memory_order_relaxed);
        next_ = start + n;
        const int64_t k = cycles_.load(std::memory_order_relaxed) % kStamps;
        stamp_frame_[k].store(start, std::memory_order_relaxed);
        stamp_ns_[k].store(entry_ns, std::memory_order_relaxed);
        stamp_into_[k].store(int32_t(jack_frames_since_cycle_start(client_)),
                             std::memory_order_relaxed);
        cycles_.fetch_add(1, std::memory_order_release);

        const int mode = mode_.load(std::memory_order_acquire);
        if (mode == IDLE || mode == DONE)
            return;
        const float* in[2];
        const int channels = source_ == ENGINE ? 2 : 1;
        for (int c = 0; c < channels; ++c)
            in[c] = static_cast<const float*>(
                jack_port_get_buffer(ports_[size_t(source_ == ENGINE ? c : 2)], n));
        jack_nframes_t f = 0;
        if (mode == SOUND || mode == SILENCE) {
            const bool sound = mode == SOUND;
            while (f < n && heard(in, channels, f) != sound)
                ++f;
            if (f == n)
                return;
            hit_ = start + f;
            hit_ns_ = entry_ns;
            if (!sound) {
                mode_.store(DONE, std::memory_order_release);
                return;
            }
        }
        for (; f < n && captured_ < kCompared; ++f, ++captured_)
            for (int c = 0; c < channels; ++c)
                capture_[size_t(captured_) * 2 + size_t(c)] = in[c][f];
        mode_.store(captured_ == kCompared ? DONE : CAPTURE, std::memory_order_release);
    }

    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> ports_;
    std::atomic<int> mode_{IDLE};
    // Written by the calling thread before the mode is published, then by the process thread.
    Source source_ = ENGINE;
    uint32_t captured_ = 0;
    jack_nframes_t hit_ = 0;
    int64_t hit_ns_ = 0;
    std::vector<float> capture_;
    jack_nframes_t next_ = 0;
    std::atomic<int64_t> cycles_{0}, skipped_{0};
    // Each cycle's frame and the probe's entry into it, the last kStamps of them.
    static constexpr int64_t kStamps = 1 << 16;
    std::unique_ptr<std::atomic<jack_nframes_t>[]> stamp_frame_ =
        std::make_unique<std::atomic<jack_nframes_t>[]>(kStamps);
    std::unique_ptr<std::atomic<int64_t>[]> stamp_ns_ =
        std::make_unique<std::atomic<int64_t>[]>(kStamps);
    std::unique_ptr<std::atomic<int32_t>[]> stamp_into_ =
        std::make_unique<std::atomic<int32_t>[]>(kStamps);
};

// The baseline: a bare client whose tone starts at the first frame of the first cycle that sees
// the flag set, and stops likewise.
class BareClient {
  public:
    explicit BareClient(const std::vector<float>& tone) : tone_(tone) {
        client_ = open_client("bench_bare");
        if (!client_)
            throw std::runtime_error("the bare client could not open");
        port_ = jack_port_register(client_, "tone", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, process_thunk, this);
        if (jack_activate(client_) != 0)
            throw std::runtime_error("the bare client could not start");
    }
    ~BareClient() { jack_client_close(client_); }
    const char* port() const { return jack_port_name(port_); }
    void set(bool on) { on_.store(on, std::memory_order_release); }
    // When its callback saw the flag, on the steady clock.
    int64_t seen_ns() const { return seen_ns_.load(std::memory_order_acquire); }
    int64_t cycles() const { return cycles_.load(std::memory_order_acquire); }

    // The server's frame at a steady-clock time, between the starts of the two cycles around it
    // (this client's entries), in proportion; -1 when they are not both kept. Unlike the
    // clock's estimate, it never runs ahead of the cycles.
    double frame_at(int64_t ns) const {
        const int64_t last = cycles() - 1;
        for (int64_t c = last - 1; c >= 0 && c > last - kStamps + 1; --c) {
            const int64_t t0 = stamp_ns_[c % kStamps].load(std::memory_order_relaxed);
            if (t0 > ns)
                continue;
            const int64_t t1 = stamp_ns_[(c + 1) % kStamps].load(std::memory_order_relaxed);
            const jack_nframes_t f0 = stamp_frame_[c % kStamps].load(std::memory_order_relaxed);
            const jack_nframes_t f1 =
                stamp_frame_[(c + 1) % kStamps].load(std::memory_order_relaxed);
            return double(f0) + double(int32_t(f1 - f0)) * double(ns - t0) / double(t1 - t0);
        }
        return -1;
    }

    // How late the server woke for each cycle since cycle `from`, in frames: this client's entry
    // (it runs at the start of the cycle, before the engine's round or beside it) on the steady
    // clock against a line at the server's rate through the earliest cycles (a low percentile,
    // so that one stray stamp does not set it). A gap in the frames starts a new line.
    std::vector<double> wake_lateness(int64_t from, jack_nframes_t period) const {
        const int64_t to = cycles();
        std::vector<double> late, run;
        auto close_run = [&] {
            if (run.empty())
                return;
            std::vector<double> sorted = run;
            std::sort(sorted.begin(), sorted.end());
            const double on_time = sorted[sorted.size() / 100];
            for (double x : run)
                late.push_back(x - on_time);
            run.clear();
        };
        jack_nframes_t f0 = 0, prev = 0;
        int64_t t0 = 0;
        for (int64_t c = std::max(from, to - kStamps + 1); c < to; ++c) {
            const jack_nframes_t f = stamp_frame_[c % kStamps].load(std::memory_order_relaxed);
            const int64_t t = stamp_ns_[c % kStamps].load(std::memory_order_relaxed);
            if (run.empty() || f != prev + period) {
                close_run();
                f0 = f;
                t0 = t;
            }
            run.push_back(double(t - t0) * kRate * 1e-9 - double(int32_t(f - f0)));
            prev = f;
        }
        close_run();
        return late;
    }

  private:
    static int process_thunk(jack_nframes_t n, void* self) {
        auto* b = static_cast<BareClient*>(self);
        const int64_t k = b->cycles_.load(std::memory_order_relaxed) % kStamps;
        b->stamp_ns_[k].store(bench::now_ns(), std::memory_order_relaxed);
        b->stamp_frame_[k].store(jack_last_frame_time(b->client_), std::memory_order_relaxed);
        b->cycles_.fetch_add(1, std::memory_order_release);
        auto* out = static_cast<float*>(jack_port_get_buffer(b->port_, n));
        const bool on = b->on_.load(std::memory_order_acquire);
        if (on && !b->playing_) {
            b->playing_ = true;
            b->pos_ = 0;
            b->seen_ns_.store(bench::now_ns(), std::memory_order_release);
        }
        b->playing_ = on;
        for (jack_nframes_t f = 0; f < n; ++f)
            out[f] = b->playing_ ? b->tone_[size_t(b->pos_++ % kToneFrames)] : 0.0f;
        return 0;
    }

    const std::vector<float>& tone_;
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::atomic<bool> on_{false};
    std::atomic<int64_t> seen_ns_{0};
    // Each cycle's frame and this client's entry into it, the last kStamps of them.
    static constexpr int64_t kStamps = 1 << 16;
    std::atomic<int64_t> cycles_{0};
    std::unique_ptr<std::atomic<jack_nframes_t>[]> stamp_frame_ =
        std::make_unique<std::atomic<jack_nframes_t>[]>(kStamps);
    std::unique_ptr<std::atomic<int64_t>[]> stamp_ns_ =
        std::make_unique<std::atomic<int64_t>[]>(kStamps);
    bool playing_ = false;
    int64_t pos_ = 0;
};

// The memory floor for the same voices, on a JACK callback thread too: its input follows the
// engine's port, so it runs after the engine's round in each cycle and never beside it. The
// process callback allocates nothing and takes no lock.
class FloorClient {
  public:
    FloorClient() {
        client_ = open_client("bench_floor");
        if (!client_)
            throw std::runtime_error("the floor client could not open");
        port_ = jack_port_register(client_, "after", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, process_thunk, this);
        if (jack_activate(client_) != 0)
            throw std::runtime_error("the floor client could not start");
    }
    ~FloorClient() { jack_client_close(client_); }
    bool follow(const char* engine_port) {
        return jack_connect(client_, engine_port, jack_port_name(port_)) == 0;
    }
    // Calling thread. Renders `f` in every cycle from now on (none for null); returns once the
    // process thread no longer uses the previous one.
    void use(bench::Floor* f) {
        floor_.store(f, std::memory_order_release);
        const int64_t seen = cycles_.load(std::memory_order_acquire);
        for (int i = 0; cycles_.load(std::memory_order_acquire) < seen + 2; ++i, sleep_ms(1))
            if (i == 5000)
                throw std::runtime_error("the server stopped running the floor's client");
    }
    struct Window {
        int64_t rounds, total_ns, max_ns;
    };
    Window take() { return {rounds_.exchange(0), total_.exchange(0), max_.exchange(0)}; }

  private:
    static int process_thunk(jack_nframes_t, void* self) {
        auto* c = static_cast<FloorClient*>(self);
        if (bench::Floor* f = c->floor_.load(std::memory_order_acquire)) {
            const int64_t t0 = bench::now_ns();
            f->render();
            const int64_t d = bench::now_ns() - t0;
            c->rounds_.fetch_add(1, std::memory_order_relaxed);
            c->total_.fetch_add(d, std::memory_order_relaxed);
            if (d > c->max_.load(std::memory_order_relaxed))
                c->max_.store(d, std::memory_order_relaxed);
        }
        c->cycles_.fetch_add(1, std::memory_order_release);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::atomic<bench::Floor*> floor_{nullptr};
    std::atomic<int64_t> cycles_{0}, rounds_{0}, total_{0}, max_{0};
};

// --- the fast-lane sender, another process -----------------------------------------------------

// Reads "PORT VOICE" lines on stdin; for each, stamps the frame clock, sends "play VOICE SENT_NS"
// to that loopback port, stamps it again and writes both stamps back on stdout.
int sender_main() {
    // An ordinary process, as an application is: the lane's receive thread, real-time, may then
    // take the datagram at once rather than after the sender's turn.
    jack_client_t* c = open_client("bench_sender"); // for its frame clock only
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (!c || fd < 0)
        return 1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0, voice = 0;
    while (std::scanf("%d %d", &port, &voice) == 2) {
        to.sin_port = htons(uint16_t(port));
        char text[64];
        const jack_nframes_t before = jack_frame_time(c);
        const int64_t sent_ns = bench::now_ns();
        const int len = std::snprintf(text, sizeof text, "play %d %lld", voice,
                                      static_cast<long long>(sent_ns));
        sendto(fd, text, size_t(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        const jack_nframes_t after = jack_frame_time(c);
        std::printf("%u %u %lld\n", before, after, static_cast<long long>(sent_ns));
        std::fflush(stdout);
    }
    close(fd);
    jack_client_close(c);
    return 0;
}

class Sender {
  public:
    Sender() {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            throw std::runtime_error("pipe");
        pid_ = spawn({"/proc/self/exe", "--sender"}, to_child[0], from_child[1], cores.callers);
        close(to_child[0]);
        close(from_child[1]);
        to_ = fdopen(to_child[1], "w");
        from_ = fdopen(from_child[0], "r");
    }
    ~Sender() {
        std::fclose(to_); // end of input: the sender exits
        std::fclose(from_);
        end_process(pid_);
    }
    // The sender's frame-clock stamps around its sendto, and its steady clock just before it.
    bool send(int port, int voice, jack_nframes_t& before, jack_nframes_t& after,
              int64_t& sent_ns) {
        std::fprintf(to_, "%d %d\n", port, voice);
        std::fflush(to_);
        long long ns = 0;
        const bool read = std::fscanf(from_, "%u %u %lld", &before, &after, &ns) == 3;
        sent_ns = ns;
        return read;
    }
    // A send whose stamps nobody reads, to warm the path.
    void warm(int port, int voice) {
        jack_nframes_t a, b;
        int64_t ns;
        send(port, voice, a, b, ns);
    }

  private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The baseline of the lane: a loopback UDP receiver of the benchmark's own that sets the bare
// client's flag on each datagram, on a thread made like the lane's (real-time at the lowest
// priority where allowed), so that the datagram's trip is in the baseline too.
class BareLane {
  public:
    explicit BareLane(BareClient& bare) : bare_(bare) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{0, 100000}; // wakes to see the stop flag
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
            throw std::runtime_error("the bare client's lane could not open");
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            sched_param rt{};
            rt.sched_priority = sched_get_priority_min(SCHED_FIFO);
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);
            char data[256];
            while (!stop_.load()) {
                const ssize_t n = recv(fd_, data, sizeof data - 1, 0);
                if (n >= 4 && std::strncmp(data, "play", 4) == 0)
                    bare_.set(true);
            }
        });
    }
    ~BareLane() {
        stop_.store(true);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    BareClient& bare_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// --- the measurement -----------------------------------------------------------------------------

// One kind of trial's figures, in frames of the server's clock.
struct Series {
    std::vector<double> latency;  // from the call's return to the frame that showed it
    std::vector<double> call;     // how long the call itself took
    std::vector<double> phase;    // where in its period the call returned, 0..1
    std::vector<double> ring;     // command queued to the start of the round that took it
    std::vector<double> in_cycle; // that round's (or the bare client's) start after its cycle's
    std::vector<double> sent;     // the lane: datagram sent to command queued
    std::vector<double> probe;    // the probe's run in the arrival's cycle, after its start
    // 1 where a cycle ran late between the arming and the arrival: the frame clock's reading of
    // the call is then not to be trusted (the server re-estimates it after a gap).
    std::vector<double> late;
    // The latency again, from the frame at the call placed between the starts of the cycles
    // around it rather than read from the clock's estimate.
    std::vector<double> by_cycles;
    int exact = 0, missed = 0;
    int inexact_late = 0; // arrivals not as played, with a late cycle during the trial
    // Arrivals in the cycle whose processing the round (or the bare client's callback) that took
    // the call ran in: between the probe's runs in the cycle before and in the arrival's, on the
    // steady clock, whatever the frame clock's estimate says.
    int same_cycle = 0, checked = 0;
};

void emit(const char* what, int period, int voices, const Series& s) {
    std::printf("{\"kind\": \"latency\", \"what\": \"%s\", \"period\": %d, \"voices\": %d, "
                "\"exact\": %d, \"inexact_late\": %d, \"same_cycle\": %d, \"checked\": %d, "
                "\"missed\": %d",
                what, period, voices, s.exact, s.inexact_late, s.same_cycle, s.checked, s.missed);
    const std::pair<const char*, const std::vector<double>*> lists[] = {
        {"latency", &s.latency}, {"call", &s.call},         {"phase", &s.phase},
        {"ring", &s.ring},       {"in_cycle", &s.in_cycle}, {"sent", &s.sent},
        {"late", &s.late},       {"probe", &s.probe},       {"by_cycles", &s.by_cycles}};
    for (const auto& [name, values] : lists)
        std::printf(", \"%s\": %s", name, bench::list(*values).c_str());
    std::printf("}\n");
    std::fflush(stdout);
}

// Moments within the period, 0..1: one from each of `count` equal slices, in random order.
class Moments {
  public:
    Moments(int count, std::mt19937& rng) : slices_(size_t(count)) {
        for (int i = 0; i < count; ++i)
            slices_[size_t(i)] = i;
        std::shuffle(slices_.begin(), slices_.end(), rng);
    }
    double next(std::mt19937& rng) {
        const double within = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        return (slices_[next_++ % slices_.size()] + within) / double(slices_.size());
    }

  private:
    std::vector<int> slices_;
    size_t next_ = 0;
};

class Bench {
  public:
    // The server runs `period` from now on.
    Bench(Server& server, int period, int trials)
        : period_(period), trials_(trials), server_(server), rng_(11), tone_(make_tone()) {
        setenv("JACK_DEFAULT_SERVER", kServer, 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        // The threads made from here on (the engine's and the clients' JACK threads) start on
        // the audio core, whichever period ran before.
        pthread_setaffinity_np(pthread_self(), sizeof cores.audio, &cores.audio);
        if (!server_.set_period(period))
            throw std::runtime_error("the server did not take a period of " +
                                     std::to_string(period) + " frames");
        lane_port_ = free_udp_port();
        sender_ = std::make_unique<Sender>();
        probe_ = std::make_unique<Probe>();
        bare_ = std::make_unique<BareClient>(tone_);
        floor_ = std::make_unique<FloorClient>();
        // The JACK clock and the engine's are both the machine's steady clock, in microseconds
        // and nanoseconds; the offset, if any, is taken once.
        clock_offset_us_ = int64_t(jack_get_time()) - bench::now_ns() / 1000;

        engine_ = std::make_unique<cv::Engine>();
        const PaHostApiIndex api = pahost::Pa_HostApiTypeIdToHostApiIndex(paASIO);
        const PaHostApiInfo* info = pahost::Pa_GetHostApiInfo(api);
        PaDeviceIndex system = -1;
        for (int i = 0; info && i < info->deviceCount; ++i) {
            const PaDeviceIndex d = pahost::Pa_HostApiDeviceIndexToDeviceIndex(api, i);
            if (std::strcmp(pahost::Pa_GetDeviceInfo(d)->name, "system") == 0)
                system = d;
        }
        if (system < 0)
            throw std::runtime_error("the JACK device \"system\" is not listed");
        out_ = engine_->cards()
                   .open_output(system, false, 0.0, 0, kRate, "asio", 2, "", nullptr)
                   .index;
        bool connected = probe_->connect(bare_->port(), 2);
        for (int c = 0; c < 2; ++c) {
            const std::string pattern = "^cvengine[^:]*:out_" + std::to_string(c + 1) + "$";
            const char** found = jack_get_ports(probe_->client(), pattern.c_str(), nullptr, 0);
            connected = connected && found && found[0] && !found[1] &&
                        probe_->connect(found[0], c) && (c > 0 || floor_->follow(found[0]));
            if (found)
                jack_free(found);
        }
        if (!connected)
            throw std::runtime_error("the benchmark's clients could not be connected");

        auto buf = std::make_shared<cv::Buffer>(kToneFrames);
        std::vector<float> frames(size_t(kToneFrames) * 2);
        for (int64_t f = 0; f < kToneFrames; ++f) {
            frames[size_t(f) * 2] = tone_[size_t(f)];
            frames[size_t(f) * 2 + 1] = -tone_[size_t(f)];
        }
        buf->append(frames.data(), kToneFrames);
        buf->mark_complete();
        voice_ = engine_->core().new_voice(out_, 0);
        engine_->core().set_buffer(voice_, buf, false);
        engine_->core().set_loop(voice_, true, 0, -1);
        // Every JACK thread has started on the audio core; the calls and the lane's receive
        // thread run on the callers' core.
        pthread_setaffinity_np(pthread_self(), sizeof cores.callers, &cores.callers);
        engine_->start_fast_lane(lane_port_, nullptr);
        bare_lane_ = std::make_unique<BareLane>(*bare_);
        sleep_ms(300);                 // every client runs and is connected
        sender_->warm(lane_port_, -1); // an unknown voice: the datagram is read and dropped
        sender_->warm(lane_port_, -1);
    }

    ~Bench() {
        bare_lane_.reset();
        if (engine_)
            engine_->stop_fast_lane(nullptr);
        floor_.reset();
        bare_.reset();
        probe_.reset();
        engine_.reset(); // before the server
        sender_.reset();
    }

    bool realtime() const { return server_.realtime; }

    // Play, fast-lane play and bare tone trials interleaved in random order, each followed by
    // its stop, so that all three see the same load. Each kind's moments are drawn one from each
    // of `trials` equal slices of the period, in random order: the kinds then sample the period
    // alike, and their figures differ by what they do rather than by the luck of the draw.
    void latency(int voices) {
        Series play, lane, bare, bare_lane, stop, bare_stop;
        Moments play_at(trials_, rng_), lane_at(trials_, rng_), bare_at(trials_, rng_),
            bare_lane_at(trials_, rng_), stop_at(2 * trials_, rng_),
            bare_stop_at(2 * trials_, rng_);
        const CallerPriority priority;
        const int64_t skipped = probe_->skipped(), first_cycle = probe_->cycles(),
                      first_bare_cycle = bare_->cycles();
        std::vector<int> order = {0, 1, 2, 3};
        for (int t = 0; t < trials_; ++t) {
            std::shuffle(order.begin(), order.end(), rng_);
            for (int kind : order) {
                if (kind == 0)
                    engine_trial(play, play_at.next(rng_), stop, stop_at.next(rng_), false);
                else if (kind == 1)
                    engine_trial(lane, lane_at.next(rng_), stop, stop_at.next(rng_), true);
                else
                    bare_trial(kind == 2 ? bare : bare_lane,
                               kind == 2 ? bare_at.next(rng_) : bare_lane_at.next(rng_), bare_stop,
                               bare_stop_at.next(rng_), kind == 3);
            }
        }
        emit("play", period_, voices, play);
        emit("fast lane", period_, voices, lane);
        emit("bare client", period_, voices, bare);
        emit("bare client, datagram", period_, voices, bare_lane);
        emit("stop", period_, voices, stop);
        emit("bare client stop", period_, voices, bare_stop);
        auto percentiles = [&](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            auto at = [&](double q) { return v.empty() ? 0.0 : v[size_t(q * (v.size() - 1))]; };
            return std::vector<double>{at(0.5) / period_, at(0.99) / period_, at(1.0) / period_};
        };
        const std::vector<double> lead = percentiles(probe_->clock_leads(first_cycle));
        const std::vector<double> wake =
            percentiles(bare_->wake_lateness(first_bare_cycle, jack_nframes_t(period_)));
        std::printf("{\"kind\": \"cycles\", \"period\": %d, \"voices\": %d, \"late_cycles\": "
                    "%lld, \"realtime\": %s, \"cycles\": %lld, \"lead\": %s, \"wake\": %s, "
                    "\"callers_realtime\": %s}\n",
                    period_, voices, static_cast<long long>(probe_->skipped() - skipped),
                    realtime() ? "true" : "false",
                    static_cast<long long>(probe_->cycles() - first_cycle),
                    bench::list(lead).c_str(), bench::list(wake).c_str(),
                    priority.raised() ? "true" : "false");
        std::fflush(stdout);
    }

    // Control thread. Adds quiet voices, all fading with a gain ramp, each with a buffer of its
    // own: silence, so that the measured voice is the only sound at the ports (the mix does the
    // same float operations whatever the samples).
    void add_quiet_voices(int count) {
        quiet_buffers_ = bench::noise_buffers(count, 0.0f);
        quiet_ = bench::play_voices(engine_->core(), out_, quiet_buffers_, bench::ALL_FADING,
                                    [&] { drain(); });
    }

    // Rounds of the card with `voices` of the quiet voices playing, beside the floor for as many
    // voices of its own in the same cycles, over a few windows.
    void capacity(const std::vector<int>& counts) {
        // The floor's voices read buffers of their own, like the engine's.
        const int most = *std::max_element(counts.begin(), counts.end());
        const auto floor_buffers = bench::noise_buffers(most, 0.5f / float(most), 13);
        // The measured voice fades too, making the engine's whole voice table.
        std::vector<int32_t> voices = quiet_;
        voices.push_back(voice_);
        engine_->core().set_fades(voice_, 1 << 28, 1 << 28);
        engine_->core().set_gain(voice_, 0.25f, 1 << 28);
        engine_->core().play(voice_, 1, -1, 0, -1);
        engine_->core().stop(voice_, 1 << 28, false);
        int playing = int(voices.size());
        for (int n : counts) {
            // Voices above n stop at once; below it the fading voices play on.
            for (int v = n; v < playing; ++v)
                engine_->core().stop(voices[size_t(v)], 0, true); // urgent: cuts the fade-out
            playing = std::min(playing, n);
            drain();
            std::vector<std::shared_ptr<cv::Buffer>> mine(floor_buffers.begin(),
                                                          floor_buffers.begin() + n);
            bench::Floor floor(mine, 1, uint32_t(period_));
            // Windows alternate: the engine's round alone on its core, as in a show, and the
            // engine's round followed by the floor's in the same cycles.
            std::vector<double> alone_ms, engine_ms, floor_ms;
            double alone_max = 0, engine_max = 0, floor_max = 0;
            int64_t rounds = 0;
            const int64_t skipped = probe_->skipped();
            for (int w = 0; w < 14; ++w) {
                const bool with_floor = w % 2 == 1;
                floor_->use(with_floor ? &floor : nullptr);
                engine_->core().reset_output_stats(out_);
                floor_->take();
                sleep_ms(250);
                const cv::StatsSnapshot s = engine_->core().output_stats(out_);
                const FloorClient::Window f = floor_->take();
                if (w < 2 || s.callbacks == 0 || (with_floor && f.rounds == 0))
                    continue; // the first two settle
                const double mean = double(s.callback_total) / double(s.callbacks) * 1e-6;
                const double most = double(s.max_callback) * 1e-6;
                (with_floor ? engine_ms : alone_ms).push_back(mean);
                (with_floor ? engine_max : alone_max) =
                    std::max(with_floor ? engine_max : alone_max, most);
                if (with_floor) {
                    floor_ms.push_back(double(f.total_ns) / double(f.rounds) * 1e-6);
                    floor_max = std::max(floor_max, double(f.max_ns) * 1e-6);
                }
                rounds += s.callbacks;
            }
            floor_->use(nullptr);
            const cv::StatsSnapshot s = engine_->core().output_stats(out_);
            std::printf("{\"kind\": \"capacity\", \"period\": %d, \"voices\": %d, \"active\": "
                        "%lld, \"rounds\": %lld, \"late_cycles\": %lld, \"alone_ms\": %s, "
                        "\"alone_max_ms\": %.4f, \"engine_ms\": %s, \"engine_max_ms\": %.4f, "
                        "\"floor_ms\": %s, \"floor_max_ms\": %.4f}\n",
                        period_, n, static_cast<long long>(s.active_voices),
                        static_cast<long long>(rounds),
                        static_cast<long long>(probe_->skipped() - skipped),
                        bench::list(alone_ms).c_str(), alone_max, bench::list(engine_ms).c_str(),
                        engine_max, bench::list(floor_ms).c_str(), floor_max);
            std::fflush(stdout);
        }
    }

  private:
    static std::vector<float> make_tone() {
        // Never zero, never clipping: every frame of it is heard as it was written.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> level(0.05f, 0.5f);
        std::vector<float> tone(static_cast<size_t>(kToneFrames));
        for (size_t f = 0; f < tone.size(); ++f)
            tone[f] = (f % 2 ? -1.0f : 1.0f) * level(rng);
        return tone;
    }

    // Until the output's round has taken every command queued so far.
    void drain() {
        const cv::Output* o = engine_->core().lookup_output(out_);
        while (o->ring.dequeue_pos.load() != o->ring.enqueue_pos.load())
            sleep_ms(1);
    }

    // The server's frame at a steady-clock time in nanoseconds: by the cycles around it, or by
    // the clock's estimate when they are no longer kept.
    double frames_at(int64_t ns) const {
        const double by_cycles = bare_->frame_at(ns);
        if (by_cycles >= 0)
            return by_cycles;
        const jack_time_t us = jack_time_t(ns / 1000 + clock_offset_us_);
        return double(jack_time_to_frames(probe_->client(), us));
    }

    // Sleeps until the moment `at` (0..1) of the period that starts with the next cycle.
    void moment(double at) {
        const jack_nframes_t now = jack_frame_time(probe_->client());
        const jack_nframes_t cycle = jack_last_frame_time(probe_->client());
        // The estimate of the time now may lag the cycle's start a little.
        const int32_t into = std::max<int32_t>(int32_t(now - cycle), 0);
        const jack_nframes_t next =
            cycle + jack_nframes_t(period_) * jack_nframes_t(1 + into / period_);
        int64_t us = int64_t(jack_frames_to_time(probe_->client(), next)) +
                     int64_t(at * period_ * 1e6 / kRate) - clock_offset_us_;
        // Never further than a few periods, whatever the clock's estimate says.
        const int64_t now_us = bench::now_ns() / 1000;
        us = std::clamp<int64_t>(us, now_us, now_us + int64_t(4e6 * period_ / kRate));
        timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        phase_origin_ = cycle;
    }

    double phase_of(jack_nframes_t frame) const {
        const int32_t p = period_;
        return double(((int32_t(frame - phase_origin_) % p) + p) % p) / p;
    }

    // Whether the frames that followed the arrival are the voice's first frames exactly.
    bool exact(bool stereo) const {
        const std::vector<float>& got = probe_->captured();
        for (uint32_t f = 0; f < kCompared; ++f) {
            const float want = tone_[f];
            if (got[size_t(f) * 2] != want || (stereo && got[size_t(f) * 2 + 1] != -want))
                return false;
        }
        return true;
    }

    // One arrival: its latency from `from`, the call's length, its moment in the period and
    // whether a cycle ran late since `late_before` was read.
    void record(Series& s, jack_nframes_t from, jack_nframes_t before, jack_nframes_t after,
                int64_t late_before, int64_t from_ns) const {
        const double at = bare_->frame_at(from_ns);
        if (at >= 0)
            s.by_cycles.push_back(double(probe_->hit()) - at);
        s.latency.push_back(double(int32_t(probe_->hit() - from)));
        s.call.push_back(double(int32_t(after - before)));
        s.phase.push_back(phase_of(after));
        s.late.push_back(probe_->skipped() != late_before ? 1.0 : 0.0);
        s.probe.push_back(frames_at(probe_->hit_ns()) - double(probe_->hit()));
    }

    void engine_trial(Series& s, double at, Series& stop, double stop_at, bool by_lane) {
        engine_->core().latency_records(out_); // only this trial's record stays
        const int64_t late = probe_->skipped();
        probe_->arm(Probe::ENGINE, true);
        moment(at);
        jack_nframes_t before, after;
        int64_t from_ns;
        if (by_lane) {
            if (!sender_->send(lane_port_, voice_, before, after, from_ns))
                throw std::runtime_error("the fast-lane sender stopped");
        } else {
            before = jack_frame_time(probe_->client());
            engine_->core().play(voice_, 0, -1, 0, -1);
            from_ns = bench::now_ns();
            after = jack_frame_time(probe_->client());
        }
        if (!probe_->wait()) {
            ++s.missed;
        } else {
            const jack_nframes_t hit = probe_->hit();
            // A datagram counts from just before its sendto: the sender, an ordinary process,
            // may be set aside for a while once it has sent, before it reads the clock again.
            record(s, by_lane ? before : after, before, after, late, from_ns);
            const bool same = exact(true);
            s.exact += same;
            s.inexact_late += !same && probe_->skipped() != late;
            for (const cv::LatencyRecord& r : engine_->core().latency_records(out_))
                if (r.voice == voice_) {
                    const double queued = frames_at(r.queued_ns),
                                 round = frames_at(r.round_start_ns);
                    s.ring.push_back(round - queued);
                    ++s.checked;
                    s.same_cycle += probe_->before_hit_ns() < r.round_start_ns &&
                                    r.round_start_ns < probe_->hit_ns();
                    s.in_cycle.push_back(round - double(hit));
                    if (by_lane)
                        s.sent.push_back(queued - frames_at(r.sent_ns));
                }
        }
        const int64_t late_stop = probe_->skipped();
        probe_->arm(Probe::ENGINE, false);
        moment(stop_at);
        const jack_nframes_t before_stop = jack_frame_time(probe_->client());
        engine_->core().stop(voice_, 0, false);
        const int64_t stop_ns = bench::now_ns();
        const jack_nframes_t after_stop = jack_frame_time(probe_->client());
        if (!probe_->wait())
            ++stop.missed;
        else
            record(stop, after_stop, before_stop, after_stop, late_stop, stop_ns);
    }

    void bare_trial(Series& s, double at, Series& stop, double stop_at, bool by_lane) {
        const int64_t late = probe_->skipped();
        probe_->arm(Probe::BARE, true);
        moment(at);
        jack_nframes_t before, after;
        int64_t from_ns;
        if (by_lane) {
            if (!sender_->send(bare_lane_->port(), 0, before, after, from_ns))
                throw std::runtime_error("the fast-lane sender stopped");
        } else {
            before = jack_frame_time(probe_->client());
            bare_->set(true);
            from_ns = bench::now_ns();
            after = jack_frame_time(probe_->client());
        }
        if (!probe_->wait()) {
            ++s.missed;
        } else {
            record(s, by_lane ? before : after, before, after, late, from_ns);
            s.in_cycle.push_back(frames_at(bare_->seen_ns()) - double(probe_->hit()));
            ++s.checked;
            s.same_cycle +=
                probe_->before_hit_ns() < bare_->seen_ns() && bare_->seen_ns() < probe_->hit_ns();
            const bool same = exact(false);
            s.exact += same;
            s.inexact_late += !same && probe_->skipped() != late;
        }
        const int64_t late_stop = probe_->skipped();
        probe_->arm(Probe::BARE, false);
        moment(stop_at);
        before = jack_frame_time(probe_->client());
        bare_->set(false);
        const int64_t stop_ns = bench::now_ns();
        after = jack_frame_time(probe_->client());
        if (!probe_->wait())
            ++stop.missed;
        else
            record(stop, after, before, after, late_stop, stop_ns);
    }

    const int period_, trials_;
    Server& server_;
    std::mt19937 rng_;
    const std::vector<float> tone_;
    int lane_port_ = 0;
    int64_t clock_offset_us_ = 0;
    jack_nframes_t phase_origin_ = 0;
    std::unique_ptr<Sender> sender_;
    std::unique_ptr<Probe> probe_;
    std::unique_ptr<BareClient> bare_;
    std::unique_ptr<BareLane> bare_lane_;
    std::unique_ptr<FloorClient> floor_;
    std::unique_ptr<cv::Engine> engine_;
    int32_t out_ = -1, voice_ = -1;
    std::vector<std::shared_ptr<cv::Buffer>> quiet_buffers_;
    std::vector<int32_t> quiet_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--sender") == 0)
        return sender_main();
    // Periods, comma-separated: one server runs them in turn.
    std::vector<int> periods;
    for (const char* p = argc > 1 ? argv[1] : "256,64"; *p;) {
        char* end = nullptr;
        periods.push_back(int(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (periods.back() <= 0)
            return 2;
    }
    const int trials = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    // Every thread made from here on (the engine's and the clients' JACK threads) starts on the
    // audio core.
    sched_setaffinity(0, sizeof cores.audio, &cores.audio);
    try {
        Server server(periods.front());
        for (int period : periods) {
            Bench bench(server, period, trials);
            bench.latency(1);
            bench.add_quiet_voices(cv::MAX_VOICES - 1);
            bench.latency(cv::MAX_VOICES);
            bench.capacity({cv::MAX_VOICES, 3072, 2048, 1536, 1024, 256});
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_card: %s\n", e.what());
        return 1;
    }
    return 0;
}
