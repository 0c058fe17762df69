// A JACK server with the dummy backend (a real-time device without a card), started and stopped
// by the fixture under a fixed name, and a second JACK client that records what reaches it.
#pragma once
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pahost/backend_jack.h"
#include "pahost/pahost.h"
#include "tests/cpp/pahost_support.h"

namespace jack_test {

// jackd frees a server name only when a server of that name starts again, so the name is fixed.
inline constexpr const char* kServer = "cvengine_pahost_test";
inline constexpr int kRate = 48000;
inline constexpr int kPeriod = 256;

// libjack prints on stderr from its own threads; a test's client stays quiet, as the engine's
// do (a print can also wait on stderr's lock while the process forks or exits).
inline void quiet(const char*) {}
inline void silence_libjack() {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
}

// Starts a program with its stderr silenced and its stdout into `out_fd` (else silenced). It
// gets SIGTERM when this thread dies, so a test that is killed never leaves a server behind to
// take the name. Only async-signal-safe calls between fork and exec: the test process has
// other threads.
inline pid_t spawn(const std::vector<std::string>& args, int out_fd = -1) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) // the parent died before the line above
        _exit(1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(out_fd >= 0 ? out_fd : null, 1);
        dup2(null, 2);
    }
    execvp(argv[0], argv.data());
    _exit(127);
}

// Ends a process with `sig`, then SIGKILL if it has not ended within `grace`, and reaps it.
inline void end_process(pid_t pid, int sig,
                        std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (pid <= 0)
        return;
    kill(pid, SIGCONT);
    kill(pid, sig);
    const auto end = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs a program for at most `limit` (then kills it) and returns its exit status, -1 when it
// did not end in time; what it printed on stdout goes to `out`.
inline int run_program(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                       std::string* out = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = spawn(args, fds[1]);
    close(fds[1]);
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string text;
    char chunk[4096];
    bool open_pipe = true;
    int status = -1;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (open_pipe) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, int(std::min<long long>(left.count(), 50))) > 0) {
                const ssize_t n = read(fds[0], chunk, sizeof chunk);
                if (n > 0)
                    text.append(chunk, size_t(n));
                else if (n == 0 || errno != EINTR)
                    open_pipe = false;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!open_pipe && waitpid(pid, &status, WNOHANG) == pid) {
            close(fds[0]);
            if (out)
                *out = text;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    close(fds[0]);
    end_process(pid, SIGKILL);
    return -1;
}

// Whether the JACK server `name` answers now, asked by a process of its own (jack_lsp): libjack
// keeps one server connection per process, so the test process never opens a client on a
// server it does not use. A frozen server does not answer.
inline bool server_answers(const std::string& name, std::string* ports = nullptr) {
    return run_program({"jack_lsp", "-s", name}, std::chrono::seconds(5), ports) == 0;
}

// Starts a JACK server named `name` with `args` and waits until it answers, within `limit`.
// A server of that name still on its way out (a test killed just before) makes a new one exit
// at once: the start is tried again then. Returns the pid, or -1 with `why` set.
inline pid_t start_server(const std::string& name, const std::vector<std::string>& args,
                          std::string* why,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    setenv("JACK_NO_START_SERVER", "1", 1); // the probes never start one of their own
    const auto end = std::chrono::steady_clock::now() + limit;
    // A leftover that is leaving goes within a few seconds; one that stays is another run's.
    while (server_answers(name)) {
        if (std::chrono::steady_clock::now() > end) {
            *why = "a jackd named " + name + " already runs (another run, or left over?)";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    pid_t pid = spawn(args);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        const bool exited = waitpid(pid, &status, WNOHANG) == pid;
        if (server_answers(name)) {
            if (!exited && waitpid(pid, &status, WNOHANG) == 0)
                return pid;
            *why = "our jackd has exited, yet a server named " + name + " answers: another runs";
            return -1;
        }
        if (exited) { // a server of the name was still leaving: start again
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pid = spawn(args);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    end_process(pid, SIGKILL);
    *why = "jackd " + name + " does not answer within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
    return -1;
}

// Starts the test's server (the dummy backend, kRate, kPeriod) and waits until it answers; -1 with
// `why` set when it does not.
inline pid_t start_dummy_server(std::string* why) {
    const std::string rate = std::to_string(kRate), period = std::to_string(kPeriod);
    return start_server(
        kServer, {"jackd", "-n", kServer, "--no-realtime", "-d", "dummy", "-r", rate, "-p", period},
        why);
}

// SIGSTOP takes effect some time after kill() returns; a call made before every thread of the
// server has stopped may still be answered. Waits until all of them show as stopped.
inline bool freeze(pid_t pid) {
    if (kill(pid, SIGSTOP) != 0)
        return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        bool all_stopped = true;
        std::error_code ec;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            const char state =
                close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
            if (state != 'T' && state != 't')
                all_stopped = false;
        }
        if (!ec && all_stopped)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class JackServer : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("JACK_DEFAULT_SERVER", kServer, 1);
        silence_libjack();
        std::string why;
        pid_ = spawn_server(&why);
        ASSERT_GT(pid_, 0) << why;
        ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    }

    void TearDown() override {
        if (pid_ > 0)
            kill(pid_, SIGCONT); // a test that failed while the server was frozen
        // Streams and PortAudio go before the server.
        pahost_test::virt::reset();
        while (pahost::Pa_Terminate() == paNoError) {
        }
        stop_server(SIGTERM);
    }

    // Ends the server with `sig` and waits for it.
    void stop_server(int sig) {
        if (pid_ <= 0)
            return;
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    static pid_t spawn_server(std::string* why) { return start_dummy_server(why); }

    // The JACK device "system" in the ASIO role.
    static PaDeviceIndex system_device() { return pahost_test::index_of("system", paASIO); }

    pid_t pid_ = -1;
};

// libjack talks to one server per process: a client opened on a second server joins the first
// one's graph. A recorder on another server therefore runs in a process of its own.
//
// A JACK client of the test's server with one input port per channel, connected to the ports of
// another client; it keeps every frame it is given, per channel, up to its capacity.
class Recorder {
  public:
    Recorder(int channels, size_t capacity_frames, const char* server = kServer)
        : channels_(channels), capacity_(capacity_frames),
          data_(size_t(channels), std::vector<float>(capacity_frames)),
          first_sound_frame_(size_t(channels)) {
        for (auto& f : first_sound_frame_)
            f.store(-1);
        silence_libjack();
        // A server without real-time priority on a loaded machine may miss the time it gives
        // itself to take a client in: the opening is tried again for a while.
        jack_status_t status{};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(client_ = jack_client_open("cvengine_recorder",
                                            jack_options_t(JackNoStartServer | JackServerName),
                                            &status, server)) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!client_) {
            failure_ = "the recorder's client does not open on " + std::string(server) +
                       " (status 0x" + hex(status) + ")";
            return;
        }
        for (int c = 0; c < channels; ++c) {
            const std::string name = "in_" + std::to_string(c + 1);
            ports_.push_back(jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                JackPortIsInput, 0));
            if (!ports_.back() && failure_.empty())
                failure_ = "the recorder's port " + name + " is not registered";
        }
        jack_set_process_callback(client_, process, this);
        if (failure_.empty() && jack_activate(client_) != 0)
            failure_ = "the recorder's client is not activated";
    }
    ~Recorder() {
        if (client_)
            jack_client_close(client_);
    }
    // Whether it records; what failed when it does not.
    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // Connects out_1, out_2, ... of the one client whose ports match `client_pattern`.
    bool connect_from(const std::string& client_pattern) {
        for (int c = 0; c < channels_; ++c) {
            const std::string pattern = client_pattern + ":out_" + std::to_string(c + 1) + "$";
            const char** found = jack_get_ports(client_, pattern.c_str(), nullptr, 0);
            if (!found || !found[0] || found[1]) {
                if (found)
                    jack_free(found);
                return false;
            }
            const int r = jack_connect(client_, found[0], jack_port_name(ports_[size_t(c)]));
            jack_free(found);
            if (r != 0)
                return false;
        }
        return true;
    }

    // The names of the server's ports that match `pattern` (jack_get_ports), in its order.
    std::vector<std::string> ports(const std::string& pattern) const {
        std::vector<std::string> names;
        const char** found = jack_get_ports(client_, pattern.c_str(), nullptr, 0);
        for (int i = 0; found && found[i]; ++i)
            names.emplace_back(found[i]);
        if (found)
            jack_free(found);
        return names;
    }

    // Connects the given ports, in order, to in_1, in_2, ...
    bool connect_ports(const std::vector<std::string>& ports) {
        for (size_t c = 0; c < ports.size() && c < ports_.size(); ++c)
            if (jack_connect(client_, ports[c].c_str(), jack_port_name(ports_[c])) != 0)
                return false;
        return true;
    }

    size_t frames() const { return frames_.load(); }
    // When the first sample that is not zero reached in_1, in microseconds of the machine's
    // clock (jack_get_time, the same for every server of the machine); 0 before it came.
    jack_time_t first_sound_usecs() const { return first_sound_.load(); }
    const std::vector<float>& channel(int c) const { return data_[size_t(c)]; }
    // The server frame (jack_last_frame_time's count) of the first sample that is not zero on
    // in_(c+1), -1 before it came. Kept whatever the capacity.
    int64_t first_sound_frame(int c) const { return first_sound_frame_[size_t(c)].load(); }

  private:
    static std::string hex(unsigned v) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", v);
        return text;
    }

    static int process(jack_nframes_t n, void* self) {
        auto* r = static_cast<Recorder*>(self);
        const size_t at = r->frames_.load(std::memory_order_relaxed);
        const size_t take = std::min(size_t(n), r->capacity_ - at);
        for (int c = 0; c < r->channels_; ++c) {
            const auto* in =
                static_cast<const float*>(jack_port_get_buffer(r->ports_[size_t(c)], n));
            std::copy_n(in, take, r->data_[size_t(c)].data() + at);
        }
        r->frames_.store(at + take, std::memory_order_release);
        for (int c = 0; c < r->channels_; ++c) {
            if (r->first_sound_frame_[size_t(c)].load(std::memory_order_relaxed) >= 0)
                continue;
            const auto* in =
                static_cast<const float*>(jack_port_get_buffer(r->ports_[size_t(c)], n));
            for (jack_nframes_t f = 0; f < n; ++f)
                if (in[f] != 0.0f) {
                    r->first_sound_frame_[size_t(c)].store(
                        int64_t(jack_last_frame_time(r->client_) + f));
                    break;
                }
        }
        if (r->first_sound_.load(std::memory_order_relaxed) == 0) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(r->ports_[0], n));
            for (jack_nframes_t f = 0; f < n; ++f)
                if (in[f] != 0.0f) {
                    r->first_sound_.store(
                        jack_frames_to_time(r->client_, jack_last_frame_time(r->client_) + f));
                    break;
                }
        }
        return 0;
    }

    const int channels_;
    const size_t capacity_;
    std::vector<std::vector<float>> data_;
    std::vector<jack_port_t*> ports_;
    jack_client_t* client_ = nullptr;
    std::string failure_;
    std::atomic<size_t> frames_{0};
    std::atomic<jack_time_t> first_sound_{0};
    std::vector<std::atomic<int64_t>> first_sound_frame_;
};

} // namespace jack_test
