// Card outputs under random traffic on the real back-ends: two engines, each driven by two caller
// threads that share one lock as Python threads share the interpreter lock, play on a JACK dummy
// server and on ALSA PCMs (a null PCM, a file PCM and a file PCM writing into a FIFO), while a
// stage hand kills, freezes and restarts the server, stops the FIFO's reader, holds rounds inside
// the audio callback and, when asked, takes the FIFO's reader away for a while (its writers fail,
// an opening waits for a reader) or breaks and mends the ALSA configuration. After every call: no
// call waited much beyond the driver time limit and no output ran two rounds at once. After each
// sequence, with every fault ended and both engines closed: no output slot taken, no JACK client
// of the engines left on the server and no thread of the process left beyond those it had before
// (a stream's writer, a client's threads, a driver thread).
//
// CV_REAL_STRESS_SEEDS picks the sequences: "1-50", "5,9" or a mix of both (1-3 by default).
// CV_REAL_STRESS_BROKEN_CONFIG=1 also breaks the ALSA configuration now and then.
// CV_REAL_STRESS_READER_LEAVES=1 also takes the FIFO's reader away now and then: libasound's file
// plug-in then aborts the process when the stream stops (its drop asserts that the bytes it could
// not write to the FIFO were written), so it is off until the ALSA back-end avoids that.
// CV_REAL_STRESS_VERBOSE=1 also prints what the calls were refused with and the whole trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "buffers/buffer.h"
#include "buffers/reclaim.h"
#include "engine/engine.h"
#include "tests/cpp/device/jack_server.h"
#include "tests/cpp/pahost_support.h"
#include "tests/cpp/stress_support.h"

namespace {

using pahost_test::eventually;
using stress::CallerLock;
using stress::Clock;
using stress::g_watch;
using stress::KeptRecords;
using stress::seconds_since;
using stress::slots_retired;
using stress::slots_taken;
using stress::steady_ns;

constexpr double kLimit = 0.5; // driver time limit, seconds
constexpr double kSlack = 2.0;
constexpr int kEngines = 2;
constexpr int kThreadsPerEngine = 2;
constexpr int kActionsPerThread = 60;
constexpr size_t kMaxOutputsPerEngine = 3;
// What one output's close may wait beyond its driver calls: the callback's leaving, a JACK
// stop's grace and the quiet period before a JACK client closes.
constexpr double kCloseExtra = 0.2 + 0.1 + 0.05;

double call_bound() { return kLimit * 3 + kSlack; }
double engine_close_bound(size_t outputs) {
    return call_bound() + double(outputs) * (2 * kLimit + kCloseExtra);
}
double opening_resolve_bound() { return 2 * call_bound() + 4 * kLimit; }

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::string(v) != "0";
}

// The ALSA PCMs of the test's HOME: a null PCM, a file PCM into a plain file and one into a
// FIFO whose reader the stage hand stops and resumes.
std::string alsa_config(const std::string& dir) {
    return "pcm.cvtest_null { type null }\n"
           "pcm.cvtest_file { type file slave.pcm \"cvtest_null\" file \"" +
           dir + "/card.raw\" format \"raw\" }\n" +
           "pcm.cvtest_fifo { type file slave.pcm \"cvtest_null\" file \"" + dir +
           "/card.fifo\" format \"raw\" }\n";
}

struct Device {
    std::string name;
    bool asio;
};

const std::vector<Device> kDevices = {
    {"system", true}, {"cvtest_null", false}, {"cvtest_file", false}, {"cvtest_fifo", false}};

// The process's threads now.
int thread_count() {
    int n = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        (void)t;
        ++n;
    }
    return n;
}

// Where each thread of the process waits, for a report of threads left behind.
std::string thread_waits() {
    std::string out;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream wchan(t.path() / "wchan");
        std::string w;
        std::getline(wchan, w);
        out += " " + t.path().filename().string() + ":" + (w.empty() ? "?" : w);
    }
    return out;
}

// The stacks of every thread of the process, from a debugger of its own.
std::string own_stacks() {
    std::string out;
    jack_test::run_program(
        {"gdb", "-p", std::to_string(getpid()), "-batch", "-ex", "thread apply all bt"},
        std::chrono::seconds(60), &out);
    return out;
}

// The ports of the engines' JACK clients on the server, asked by a process of its own.
std::vector<std::string> engine_ports() {
    std::string listed;
    std::vector<std::string> ports;
    const int status = jack_test::run_program({"jack_lsp", "-s", jack_test::kServer},
                                              std::chrono::seconds(5), &listed);
    if (status != 0)
        return {"(the server does not answer: jack_lsp ended with " + std::to_string(status) + ")"};
    size_t pos = 0;
    while (pos < listed.size()) {
        size_t end = listed.find('\n', pos);
        if (end == std::string::npos)
            end = listed.size();
        const std::string line = listed.substr(pos, end - pos);
        if (line.rfind("cvengine", 0) == 0)
            ports.push_back(line);
        pos = end + 1;
    }
    return ports;
}

// The devices outside the engines: the JACK server, the FIFO's reader, the ALSA configuration.
// Each fault the stage hand begins it ends at a random time; end_all() ends every one now.
class Stage {
  public:
    Stage(std::string home_dir, pahost_test::AlsaHome& home)
        : dir_(std::move(home_dir)), home_(home) {}
    ~Stage() {
        g_watch.release();
        stop_server();
        {
            std::lock_guard lock(m_);
            keeper_end_ = true;
        }
        keeper_cv_.notify_all();
        if (keeper_.joinable())
            keeper_.join();
        draining_.store(false);
        ending_.store(true);
        if (drain_.joinable())
            drain_.join();
        if (reader_.load() >= 0)
            ::close(reader_.load());
        unlink((dir_ + "/card.fifo").c_str());
        unlink((dir_ + "/card.raw").c_str());
    }

    // The FIFO and its reader (open before any PCM opens it, so no opening waits for one), the
    // configuration and the server.
    bool set_up(std::string* why) {
        const std::string fifo = dir_ + "/card.fifo";
        if (mkfifo(fifo.c_str(), 0600) != 0) {
            *why = "no FIFO";
            return false;
        }
        if (!open_reader()) {
            *why = "the FIFO does not open";
            return false;
        }
        drain_ = std::thread([this] {
            char buf[65536];
            while (!ending_.load()) {
                std::lock_guard lock(reader_m_);
                if (!draining_.load() || reader_.load() < 0 ||
                    ::read(reader_.load(), buf, sizeof buf) <= 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        home_.rewrite(alsa_config(dir_));
        keeper_ = std::thread([this] { keep(); });
        return ensure_server(why);
    }

    // A server of the test's name runs and answers (started again when it was killed).
    bool ensure_server(std::string* why) {
        std::unique_lock lock(m_);
        if (pid_ > 0 && frozen_) {
            kill(pid_, SIGCONT);
            frozen_ = false;
        }
        if (pid_ > 0)
            return true;
        start_wanted_ = true;
        keeper_cv_.notify_all();
        keeper_cv_.wait(lock, [&] { return !start_wanted_; });
        *why = start_failure_;
        return pid_ > 0;
    }

    void stop_server() {
        std::lock_guard lock(m_);
        if (pid_ > 0)
            jack_test::end_process(pid_, SIGTERM);
        pid_ = -1;
        frozen_ = false;
    }

    // One random fault, or the end of one that is due. Returns what it did, for the trace.
    std::string step(std::mt19937_64& rng, bool break_config, bool reader_leaves) {
        auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
        const int64_t now = steady_ns();
        std::string did;
        {
            std::lock_guard lock(m_);
            if (frozen_ && now >= thaw_at_) {
                kill(pid_, SIGCONT);
                frozen_ = false;
                did += " thaw server;";
            }
        }
        if (pid_dead() && now >= restart_at_) {
            std::string why;
            if (!ensure_server(&why))
                return " the server does not start again: " + why;
            did += " server started again;";
        }
        if (!draining_.load() && now >= drain_at_) {
            draining_.store(true);
            did += " FIFO reader resumes;";
        }
        if (reader_.load() < 0 && now >= reader_back_at_) {
            if (!open_reader())
                return " the FIFO's reader does not open again";
            did += " FIFO reader back;";
        }
        if (broken_.load() && now >= mend_at_) {
            home_.rewrite(alsa_config(dir_));
            broken_.store(false);
            did += " configuration mended;";
        }
        switch (pick(break_config ? 9 : 8)) {
        case 0: { // kill the server, started again later
            std::lock_guard lock(m_);
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                int status = 0;
                waitpid(pid_, &status, 0);
                pid_ = -1;
                frozen_ = false;
                const int ms = pick(1500);
                restart_at_ = now + ms * 1000000LL;
                did += " kill server (back in " + std::to_string(ms) + " ms);";
            }
            break;
        }
        case 1: { // freeze it
            std::lock_guard lock(m_);
            if (pid_ > 0 && !frozen_) {
                jack_test::freeze(pid_);
                frozen_ = true;
                const int ms = 50 + pick(1500);
                thaw_at_ = now + ms * 1000000LL;
                did += " freeze server for " + std::to_string(ms) + " ms;";
            }
            break;
        }
        case 2: { // the FIFO's reader stops
            if (draining_.exchange(false)) {
                const int ms = 200 + pick(2000);
                drain_at_ = now + ms * 1000000LL;
                did += " FIFO reader stops for " + std::to_string(ms) + " ms;";
            }
            break;
        }
        case 6: { // the FIFO's reader goes: its writers fail, an opening waits for a reader
            if (reader_leaves && pick(2) == 0 && reader_.load() >= 0) {
                std::lock_guard lock(reader_m_);
                ::close(reader_.exchange(-1));
                const int ms = 100 + pick(1500);
                reader_back_at_ = now + ms * 1000000LL;
                did += " FIFO reader leaves for " + std::to_string(ms) + " ms;";
            }
            break;
        }
        case 3:
        case 4:
        case 5: { // hold the rounds of a taken slot
            std::vector<int> taken;
            for (int k = 0; k < cv::MAX_OUTPUTS; ++k)
                if (cv::output_at(k))
                    taken.push_back(k);
            if (!taken.empty()) {
                const int slot = taken[size_t(pick(int(taken.size())))];
                const int ms = 20 + pick(400);
                g_watch.hold_until_ns[slot].store(steady_ns() + ms * 1000000LL);
                did += " hold rounds of output " + std::to_string(slot) + " for " +
                       std::to_string(ms) + " ms;";
            }
            break;
        }
        case 8: { // break the configuration, mended later
            if (!broken_.exchange(true)) {
                home_.rewrite(alsa_config(dir_) + "pcm.cvtest_broken {\n");
                const int ms = 200 + pick(2000);
                mend_at_ = now + ms * 1000000LL;
                did += " configuration broken for " + std::to_string(ms) + " ms;";
            }
            break;
        }
        default:
            break;
        }
        return did;
    }

    // Every fault ends: the server thawed (or started again), the reader reads, the
    // configuration reads, no round is held. False with `why` when the server does not come.
    bool end_all(std::string* why = nullptr) {
        g_watch.release();
        draining_.store(true);
        if (reader_.load() < 0 && !open_reader() && why) {
            *why = "the FIFO's reader does not open again";
            return false;
        }
        if (broken_.exchange(false))
            home_.rewrite(alsa_config(dir_));
        std::string w;
        const bool ok = ensure_server(&w);
        if (why)
            *why = w;
        return ok;
    }

    bool frozen() const { return frozen_.load(); }
    // The server's process as the kernel sees it, for a report.
    std::string describe() {
        std::lock_guard lock(m_);
        if (pid_ <= 0)
            return "no server process";
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        return "jackd " + std::to_string(pid_) + " in state " +
               (close != std::string::npos && close + 2 < line.size() ? line.substr(close + 2, 1)
                                                                      : std::string("?"));
    }
    bool stalled() const { return !draining_.load(); }

  private:
    bool open_reader() {
        std::lock_guard lock(reader_m_);
        reader_.store(::open((dir_ + "/card.fifo").c_str(), O_RDONLY | O_NONBLOCK));
        return reader_.load() >= 0;
    }

    // Starts every server: a server gets SIGTERM when the thread that started it ends, so one
    // thread that lives as long as the stage starts them all.
    void keep() {
        std::unique_lock lock(m_);
        while (!keeper_end_) {
            keeper_cv_.wait(lock, [&] { return start_wanted_ || keeper_end_; });
            if (!start_wanted_)
                continue;
            lock.unlock();
            std::string why;
            const pid_t pid = jack_test::start_dummy_server(&why);
            lock.lock();
            pid_ = pid;
            start_failure_ = why;
            start_wanted_ = false;
            keeper_cv_.notify_all();
        }
    }

    bool pid_dead() {
        std::lock_guard lock(m_);
        return pid_ <= 0;
    }

    const std::string dir_;
    pahost_test::AlsaHome& home_;
    std::mutex m_;
    pid_t pid_ = -1;                  // guarded by m_
    std::atomic<bool> frozen_{false}; // written under m_
    int64_t thaw_at_ = 0, restart_at_ = 0, drain_at_ = 0, reader_back_at_ = 0,
            mend_at_ = 0; // stage hand only
    std::condition_variable keeper_cv_;
    bool start_wanted_ = false, keeper_end_ = false; // guarded by m_
    std::string start_failure_;                      // guarded by m_
    std::thread keeper_;
    std::mutex reader_m_; // the reader is not closed under a read
    std::atomic<int> reader_{-1};
    std::thread drain_;
    std::atomic<bool> draining_{true}, ending_{false}, broken_{false};
};

// The interpreter lock of the process, shared by every caller of both engines.
std::mutex g_caller;

// Engines whose close reported a round that never came back: never freed, as the module keeps
// them.
std::vector<cv::Engine*>* g_kept_engines = new std::vector<cv::Engine*>;

struct EngineSlot {
    cv::Engine* e = nullptr;      // null while no engine could be made
    int released = 0;             // calls of `e` under way with the caller lock let go
    std::vector<int32_t> outputs; // card outputs the callers opened and have not closed
    std::set<int32_t> awaited;    // outputs with an asynchronous opening whose outcome is due
};

enum class Action {
    open_sync,
    open_async,
    reopen_sync,
    reopen_async,
    poll_result,
    await_opening,
    suspend,
    alive,
    close_output,
    restart,
    update_devices,
    update_devices_async,
    close_engine,
    count_
};

constexpr const char* kActionNames[] = {
    "open_output",   "open_output_async", "reopen_output",  "reopen_output_async",
    "reopen_result", "opening",           "suspend_output", "output_alive",
    "close_output",  "restart",           "update_devices", "update_devices_async",
    "engine close",
};
static_assert(std::size(kActionNames) == size_t(Action::count_));

constexpr int kWeights[] = {10, 5, 8, 6, 6, 4, 4, 6, 6, 1, 3, 2, 1};
static_assert(std::size(kWeights) == size_t(Action::count_));

struct TraceLine {
    int64_t start_ns, end_ns;
    int caller;
    int32_t out;
    std::string text;
};

class Sequence {
  public:
    Sequence(uint64_t seed, Stage& stage, std::shared_ptr<cv::Buffer> buffer, bool break_config,
             bool reader_leaves)
        : seed_(seed), stage_(stage), buffer_(std::move(buffer)), break_config_(break_config),
          reader_leaves_(reader_leaves) {
        for (auto& k : current_)
            k.store(-1);
    }

    void run() {
        start_ns_ = steady_ns();
        std::string why;
        if (!stage_.end_all(&why)) {
            find("the JACK server does not run at the start: " + why);
            return;
        }
        g_watch.reset();
        watchdog_ = std::thread([this] { watch(); });
        // The process's own threads (the FIFO's drain and the watchdog among them); libjack's
        // go with its last client, and an engine's with its close.
        threads_before_ = thread_count();
        {
            std::lock_guard lock(g_caller);
            for (auto& s : slots_)
                s.e = new_engine();
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kEngines * kThreadsPerEngine; ++t)
            threads.emplace_back([this, t] { caller(t); });
        std::thread hand([this] { stage_hand(); });
        for (auto& t : threads)
            t.join();
        callers_done_.store(true);
        hand.join();
        finish();
        done_.store(true);
        watchdog_.join();
    }

    const std::vector<std::string>& findings() const { return findings_; }
    const std::map<std::string, double>& slowest() const { return slowest_; }
    bool stuck() const { return stuck_; }
    int64_t calls() const { return calls_.load(); }
    int64_t refused() const { return refused_.load(); }
    int64_t during_fault() const { return during_fault_.load(); }

  private:
    cv::Engine* new_engine() {
        const auto t0 = Clock::now();
        cv::Engine* e = nullptr;
        try {
            e = new cv::Engine();
            e->devices().set_driver_time_limit(kLimit);
            e->core().set_mix_hook(&stress::watched_mix);
        } catch (const std::exception& x) {
            find(std::string("a new engine failed: ") + x.what());
        }
        // Its initialisation waits for a frozen server up to the default limit.
        note_duration("new engine", seconds_since(t0), pahost::kDefaultCallLimit + kSlack);
        return e;
    }

    void trace(int caller, int64_t start, const std::string& text, int32_t out) {
        std::lock_guard lock(findings_m_);
        if (trace_.size() < 20000)
            trace_.push_back({start, steady_ns(), caller, out, text});
    }

    void find(const std::string& what) {
        std::lock_guard lock(findings_m_);
        if (findings_.size() < 20)
            findings_.push_back(what);
    }

    void note_duration(const std::string& what, double seconds, double bound) {
        {
            std::lock_guard lock(findings_m_);
            double& worst = slowest_[what];
            worst = std::max(worst, seconds);
        }
        if (seconds > bound) {
            char text[200];
            std::snprintf(text, sizeof text, "%s took %.3f s (bound %.3f s)", what.c_str(), seconds,
                          bound);
            find(text);
            print_trace(-1, steady_ns(), 3000);
        }
    }

    void refused(const char* action, const std::string& what) {
        refused_.fetch_add(1);
        std::string key = std::string(action) + ": " + what;
        if (key.size() > 90)
            key.resize(90);
        std::lock_guard lock(findings_m_);
        ++refusals_[key];
    }

    void check_rounds() {
        if (g_watch.overlaps.load() && !overlap_reported_.exchange(true)) {
            int32_t slot;
            int64_t when;
            {
                std::lock_guard lock(g_watch.m);
                find(g_watch.first_overlap);
                slot = g_watch.first_overlap_slot;
                when = g_watch.first_overlap_ns;
            }
            print_trace(slot, when, 1000);
        }
    }

    // What the callers did to one slot (every slot when -1), and what the stage hand did in the
    // `window_ms` before `when`.
    void print_trace(int32_t slot, int64_t when, int window_ms) {
        std::lock_guard lock(findings_m_);
        std::printf("  seed %" PRIu64 ", trace of output %d up to %.1f ms:\n", seed_, slot,
                    double(when - start_ns_) * 1e-6);
        const int64_t from = when - window_ms * 1000000LL;
        for (const TraceLine& l : trace_)
            if ((slot >= 0 && l.out == slot) || (l.end_ns > from && l.start_ns < when))
                std::printf("  %8.1f-%8.1f ms  caller %d  output %2d  %s\n",
                            double(l.start_ns - start_ns_) * 1e-6,
                            double(l.end_ns - start_ns_) * 1e-6, l.caller, l.out, l.text.c_str());
    }

    // --- The stage hand: faults at random moments, each ended at a random time ---

    void stage_hand() {
        std::mt19937_64 rng(seed_ * 7777u + 3u);
        while (!callers_done_.load()) {
            const int64_t start = steady_ns();
            const std::string did = stage_.step(rng, break_config_, reader_leaves_);
            if (!did.empty())
                trace(-1, start, "stage:" + did, -1);
            if (did.find("does not start") != std::string::npos)
                find(did);
            std::this_thread::sleep_for(
                std::chrono::milliseconds(20 + std::uniform_int_distribution<int>(0, 250)(rng)));
        }
    }

    // --- One caller thread ---

    struct Caller {
        int index = 0;
        EngineSlot* slot = nullptr;
        std::mt19937_64 rng;
        int32_t out = -1;
        std::string dev;
        int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); }
        bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    };

    void caller(int t) {
        Caller c;
        c.index = t;
        c.slot = &slots_[t / kThreadsPerEngine];
        c.rng.seed(seed_ * 1000003u + uint64_t(t) * 7919u + 17u);
        int total = 0;
        for (int w : kWeights)
            total += w;
        for (int n = 0; n < kActionsPerThread; ++n) {
            int r = c.pick(total), k = 0;
            while (r >= kWeights[k])
                r -= kWeights[k++];
            current_[t].store(k);
            current_since_[t].store(steady_ns());
            one_action(c, Action(k));
            current_[t].store(-1);
            check_rounds();
            // Air between calls, so that streams play and the faults meet them.
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pick(120)));
        }
    }

    const Device& any_device(Caller& c) {
        const Device& d = kDevices[size_t(c.pick(int(kDevices.size())))];
        c.dev = d.name;
        return d;
    }

    const Device& device_of(Caller& c, bool asio) {
        for (;;) {
            const Device& d = any_device(c);
            if (d.asio == asio)
                return d;
        }
    }

    static int32_t index_in(cv::Engine& e, const Device& d) {
        for (const auto& info : e.devices().devices(d.asio ? "asio" : "wasapi"))
            if (info.name == d.name)
                return info.index;
        return -1;
    }

    int32_t some_output(Caller& c) {
        auto& outs = c.slot->outputs;
        if (outs.empty() || c.chance(0.1))
            return c.out = c.pick(8);
        return c.out = outs[size_t(c.pick(int(outs.size())))];
    }

    void forget(EngineSlot& s, int32_t out) {
        s.outputs.erase(std::remove(s.outputs.begin(), s.outputs.end(), out), s.outputs.end());
        s.awaited.erase(out);
    }

    void give_voice(cv::Engine& e, int32_t out) {
        const int32_t v = e.core().new_voice(out, 0);
        e.core().set_buffer(v, buffer_, false);
        e.core().play(v, 0, -1, 0, -1);
    }

    void one_action(Caller& c, Action s) {
        if (s == Action::close_output || s == Action::close_engine || s == Action::suspend ||
            s == Action::reopen_sync || s == Action::restart) {
            if (g_watch.held.load() > 0 || stage_.frozen() || stage_.stalled())
                during_fault_.fetch_add(1);
        }
        std::unique_lock lock(g_caller);
        EngineSlot& slot = *c.slot;
        if ((s == Action::open_sync || s == Action::open_async) &&
            slot.outputs.size() >= kMaxOutputsPerEngine)
            s = Action::close_output;
        const char* name = kActionNames[int(s)];
        const auto t0 = Clock::now();
        const int64_t start = steady_ns();
        double bound = call_bound();
        c.out = -1;
        c.dev.clear();
        std::string outcome = "ok";
        calls_.fetch_add(1);
        try {
            if (!slot.e) { // no engine could be made last time: the module's caller tries again
                slot.e = new_engine();
                if (!slot.e)
                    throw std::runtime_error("no engine");
            }
            if (slot.e->closed())
                throw std::runtime_error("engine closed");
            cv::Engine& e = *slot.e;
            CallerLock unlock(g_caller, &slot.released);
            switch (s) {
            case Action::open_sync: {
                const bool asio = c.chance(0.5);
                const Device& d = device_of(c, asio);
                const bool by_name = c.chance(0.5);
                const int32_t device = by_name ? -1 : index_in(e, d);
                const bool exclusive = !asio && c.chance(0.2);
                const uint32_t frames = c.chance(0.5) ? 0 : 256;
                const int32_t channels = asio && c.chance(0.5) ? 0 : 2;
                cv::CardOutputs::Opened r;
                {
                    KeptRecords kept;
                    r = e.cards().open_output(device, exclusive, 0.01, frames, 48000.0,
                                              asio ? "asio" : "wasapi", channels,
                                              by_name ? d.name : "", &unlock);
                }
                slot.outputs.push_back(r.index);
                c.out = r.index;
                give_voice(e, r.index);
                break;
            }
            case Action::open_async: {
                const std::string dev = c.chance(0.1) ? "Nowhere" : device_of(c, false).name;
                c.dev = dev;
                int32_t out;
                {
                    KeptRecords kept;
                    out = e.cards().open_output_async(dev, c.chance(0.2), 0.01,
                                                      c.chance(0.5) ? 0 : 256, 48000.0);
                }
                slot.outputs.push_back(out);
                slot.awaited.insert(out);
                c.out = out;
                give_voice(e, out);
                break;
            }
            case Action::reopen_sync: {
                const int32_t out = some_output(c);
                const Device& d = any_device(c);
                const bool by_name = c.chance(0.5);
                const auto r = e.cards().reopen_output(out, by_name ? -1 : index_in(e, d),
                                                       c.chance(0.2), 0.01, c.chance(0.5) ? 0 : 512,
                                                       by_name ? d.name : "", &unlock);
                outcome = "opened " + r.device;
                break;
            }
            case Action::reopen_async: {
                const int32_t out = some_output(c);
                const Device& d = any_device(c);
                const bool by_name = c.chance(0.5);
                if (e.cards().reopen_output_async(out, by_name ? -1 : index_in(e, d), c.chance(0.2),
                                                  0.01, 0, by_name ? d.name : "", c.chance(0.3),
                                                  c.chance(0.3)))
                    slot.awaited.insert(out);
                else
                    outcome = "false";
                break;
            }
            case Action::poll_result: {
                const int32_t out = some_output(c);
                const auto r = e.cards().reopen_result(out);
                if (r) {
                    slot.awaited.erase(out);
                    outcome = r->ok ? "opened " + r->opened.device : r->message;
                } else {
                    outcome = e.cards().opening(out) ? "pending" : "none";
                }
                break;
            }
            case Action::await_opening:
                lock.unlock();
                await_opening(c);
                return;
            case Action::suspend:
                if (!e.cards().suspend_output(some_output(c), &unlock))
                    outcome = "false";
                break;
            case Action::alive:
                outcome = e.output_alive(some_output(c)) ? "alive" : "not alive";
                break;
            case Action::close_output: {
                const int32_t out = some_output(c);
                forget(slot, out);
                e.close_output(out, &unlock);
                break;
            }
            case Action::restart:
                if (e.cards().restart_portaudio_async(&unlock)) {
                    note_duration(name, seconds_since(t0), bound);
                    trace(c.index, start, "restart -> under way", -1);
                    lock.unlock();
                    await_restart(c);
                    return;
                }
                outcome = "false";
                break;
            case Action::update_devices:
                outcome = "serial " + std::to_string(e.devices().update_devices(&unlock));
                break;
            case Action::update_devices_async:
                outcome = e.devices().update_devices_async() ? "queued" : "false";
                break;
            case Action::close_engine:
                bound = engine_close_bound(slot.outputs.size());
                close_engine(slot);
                break;
            default:
                break;
            }
        } catch (const std::runtime_error& x) {
            refused(name, x.what());
            outcome = x.what();
        } catch (const std::out_of_range& x) {
            refused(name, x.what());
            outcome = x.what();
        } catch (const std::exception& x) {
            find(std::string(name) + " threw an unexpected " + typeid(x).name() + ": " + x.what());
            outcome = x.what();
        }
        note_duration(name, seconds_since(t0), bound);
        trace(c.index, start, std::string(name) + " " + c.dev + " -> " + outcome,
              s == Action::close_engine ? -1 : c.out);
    }

    // Caller lock held. The module's close: refused while another call of the engine waits with
    // the lock let go; the engine is freed only when no round is stuck.
    void close_engine(EngineSlot& slot) {
        if (slot.released > 0)
            throw std::runtime_error("engine in use: another thread is inside one of its calls");
        cv::Engine* e = slot.e;
        CallerLock unlock(g_caller, nullptr);
        const bool ok = e->close(&unlock);
        slot.e = nullptr;
        slot.outputs.clear();
        slot.awaited.clear();
        if (ok) {
            unlock.release();
            delete e;
            unlock.reacquire();
        } else {
            g_kept_engines->push_back(e);
            stuck_ = true;
        }
        // Another caller may have made the next engine while the lock was let go above.
        if (!slot.e)
            slot.e = new_engine();
    }

    void await_opening(Caller& c) {
        int32_t out;
        {
            std::lock_guard lock(g_caller);
            const auto& awaited = c.slot->awaited;
            if (awaited.empty())
                return;
            out = *std::next(awaited.begin(), c.pick(int(awaited.size())));
            c.out = out;
        }
        const double waited = poll(c, "reopen_result", [&](cv::Engine& e) {
            bool pending = false;
            try {
                const auto r = e.cards().reopen_result(out);
                if (r) {
                    c.slot->awaited.erase(out);
                    trace(c.index, steady_ns(),
                          "awaited reopen_result -> " +
                              (r->ok ? "opened " + r->opened.device : r->message),
                          out);
                }
                pending = c.slot->awaited.count(out) != 0;
            } catch (const std::runtime_error&) {
                refused_.fetch_add(1);
            } catch (const std::out_of_range&) {
                refused_.fetch_add(1);
            } catch (const std::exception& x) {
                find(std::string("reopen_result threw an unexpected ") + typeid(x).name());
            }
            return !pending;
        });
        if (waited > 0) {
            char text[160];
            std::snprintf(text, sizeof text, "the opening of output %d had no outcome after %.1f s",
                          out, waited);
            find(text);
            print_trace(out, steady_ns(), 3000);
        }
    }

    void await_restart(Caller& c) {
        const double waited = poll(c, "restart_result", [&](cv::Engine& e) {
            try {
                return e.devices().restart_result().has_value() ||
                       std::string(e.devices().portaudio_state()) == "ready";
            } catch (const std::exception& x) {
                find(std::string("restart_result threw: ") + x.what());
                return true;
            }
        });
        if (waited > 0) {
            char text[120];
            std::snprintf(text, sizeof text, "a restart had no outcome after %.1f s", waited);
            find(text);
        }
    }

    double poll(Caller& c, const char* call, const std::function<bool(cv::Engine&)>& known) {
        const auto start = Clock::now();
        for (;;) {
            {
                std::lock_guard lock(g_caller);
                cv::Engine* e = c.slot->e;
                if (!e || e->closed())
                    return 0.0;
                const auto t0 = Clock::now();
                calls_.fetch_add(1);
                const bool done = known(*e);
                note_duration(call, seconds_since(t0), call_bound());
                if (done)
                    return 0.0;
            }
            if (seconds_since(start) > opening_resolve_bound())
                return seconds_since(start);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // --- The end of the sequence ---

    void finish() {
        std::string why;
        if (!stage_.end_all(&why))
            find("the JACK server does not come back at the end: " + why);
        {
            std::lock_guard lock(g_caller);
            for (auto& slot : slots_) {
                cv::Engine* e = std::exchange(slot.e, nullptr);
                if (!e)
                    continue;
                const auto t0 = Clock::now();
                const double bound = engine_close_bound(slot.outputs.size());
                CallerLock unlock(g_caller, nullptr);
                if (e->close(&unlock)) {
                    delete e;
                } else {
                    g_kept_engines->push_back(e);
                    stuck_ = true;
                }
                note_duration("engine close", seconds_since(t0), bound);
            }
        }
        check_rounds();

        // What the closes leave behind, once late driver tasks, clients that close themselves
        // after their round left and libjack's own threads have ended.
        if (!eventually([] { return slots_taken() == 0; }, 10000))
            find(std::to_string(slots_taken()) + " output slots still taken after both closes");
        if (slots_retired() != 0 && !stuck_)
            find(std::to_string(slots_retired()) +
                 " output slots retired although no engine reported a stuck round");
        std::vector<std::string> ports;
        if (!eventually([&] { return (ports = engine_ports()).empty(); }, 10000)) {
            std::string list;
            for (const std::string& p : ports)
                list += " " + p;
            find("JACK ports of the engines still on the server after both closes:" + list + " (" +
                 stage_.describe() + ")");
        }
        if (!eventually([&] { return thread_count() <= threads_before_; }, 15000)) {
            find(std::to_string(thread_count() - threads_before_) +
                 " threads more than before the sequence, after both closes; where they wait:" +
                 thread_waits());
            std::printf("  seed %" PRIu64 ": threads left behind; the process's stacks:\n%s\n",
                        seed_, own_stacks().c_str());
        }
        if (env_set("CV_REAL_STRESS_VERBOSE")) {
            print_trace(-1, steady_ns(), 1000000);
            std::lock_guard lock(findings_m_);
            for (const auto& [text, n] : refusals_)
                std::printf("  refused %4d x %s\n", n, text.c_str());
        }

        // Whatever a close kept, the next sequence starts afresh.
        while (pahost::Pa_Terminate() == paNoError) {
        }
        for (auto& r : cv::g_slot_retired)
            r.store(false);
        g_watch.release_all.store(false);
    }

    // Turns a hang of the test into a report: which action each caller is in, since when, and
    // every thread's stack; then every fault ends so the sequence can finish and report the rest.
    void watch() {
        const auto start = Clock::now();
        const double action_limit =
            std::max(opening_resolve_bound(), engine_close_bound(2 * kMaxOutputsPerEngine)) + 5.0;
        bool reported[kEngines * kThreadsPerEngine] = {};
        bool stacks_printed = false;
        while (!done_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (int t = 0; t < kEngines * kThreadsPerEngine; ++t) {
                const int k = current_[t].load();
                const double in_action = double(steady_ns() - current_since_[t].load()) * 1e-9;
                if (k < 0 || reported[t] || in_action < action_limit)
                    continue;
                reported[t] = true;
                char text[160];
                std::snprintf(text, sizeof text,
                              "caller %d held in %s for over %.1f s; every fault ended", t,
                              kActionNames[k], action_limit);
                find(text);
                if (!stacks_printed) {
                    stacks_printed = true;
                    std::printf("  seed %" PRIu64 ": %s; the process's stacks:\n%s\n", seed_, text,
                                own_stacks().c_str());
                }
                stage_.end_all();
            }
            if (seconds_since(start) < 240)
                continue;
            std::fprintf(stderr, "RealStress seed %" PRIu64 ": no end after 240 s\n", seed_);
            for (int t = 0; t < kEngines * kThreadsPerEngine; ++t) {
                const int k = current_[t].load();
                if (k >= 0)
                    std::fprintf(stderr, "  caller %d in %s for %.1f s\n", t, kActionNames[k],
                                 double(steady_ns() - current_since_[t].load()) * 1e-9);
            }
            std::fprintf(stderr, "%s\n", own_stacks().c_str());
            std::abort();
        }
    }

    uint64_t seed_;
    Stage& stage_;
    std::shared_ptr<cv::Buffer> buffer_;
    const bool break_config_, reader_leaves_;
    EngineSlot slots_[kEngines];
    bool stuck_ = false; // under the caller lock
    int threads_before_ = 0;
    std::atomic<int64_t> calls_{0}, refused_{0}, during_fault_{0};
    std::atomic<bool> overlap_reported_{false};
    std::atomic<bool> callers_done_{false}, done_{false};
    std::atomic<int> current_[kEngines * kThreadsPerEngine];
    std::atomic<int64_t> current_since_[kEngines * kThreadsPerEngine] = {};
    std::thread watchdog_;
    std::mutex findings_m_;
    std::vector<std::string> findings_;
    std::map<std::string, double> slowest_;
    std::map<std::string, int> refusals_;
    std::vector<TraceLine> trace_;
    int64_t start_ns_ = 0;
};

TEST(RealStress, RandomCallsAndFaultsOnJackAndAlsa) {
    // As the interpreter that loads the engine does: libjack writes to the socket of a server
    // that has just died, and the write fails instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    setenv("JACK_DEFAULT_SERVER", jack_test::kServer, 1);
    jack_test::silence_libjack();
    pahost_test::AlsaHome home("");
    ASSERT_TRUE(home.ok());
    Stage stage(home.dir(), home);
    {
        std::string why;
        ASSERT_TRUE(stage.set_up(&why)) << why;
    }

    auto buffer = std::make_shared<cv::Buffer>(0);
    std::vector<float> samples(2 * 4800, 0.1f);
    buffer->append(samples.data(), 4800);
    buffer->mark_complete();

    const bool break_config = env_set("CV_REAL_STRESS_BROKEN_CONFIG");
    const bool reader_leaves = env_set("CV_REAL_STRESS_READER_LEAVES");
    const std::vector<uint64_t> seeds = stress::seeds_from("CV_REAL_STRESS_SEEDS", {1, 2, 3});
    const char* chosen = std::getenv("CV_REAL_STRESS_SEEDS");
    const std::string ran = chosen && *chosen ? chosen : "1-3";
    const auto all = Clock::now();
    for (uint64_t seed : seeds) {
        const auto t0 = Clock::now();
        Sequence seq(seed, stage, buffer, break_config, reader_leaves);
        seq.run();
        std::string slowest;
        for (const auto& [what, s] : seq.slowest())
            if (s > kLimit) {
                char part[80];
                std::snprintf(part, sizeof part, " %s=%.2f", what.c_str(), s);
                slowest += part;
            }
        std::printf("RealStress seed %" PRIu64 ": %.2f s, %" PRId64 " calls (%" PRId64
                    " refused), %" PRId64 " rounds (%" PRId64 " held), %" PRId64
                    " closing calls during a fault%s; slowest over the limit:%s\n",
                    seed, seconds_since(t0), seq.calls(), seq.refused(), g_watch.rounds.load(),
                    g_watch.holds_met.load(), seq.during_fault(),
                    seq.stuck() ? ", an engine stuck" : "",
                    slowest.empty() ? " none" : slowest.c_str());
        std::fflush(stdout);
        for (const std::string& f : seq.findings())
            ADD_FAILURE() << "seed " << seed << ": " << f;
    }
    const double total = seconds_since(all);
    std::printf("RealStress: seeds %s (%zu sequences) in %.2f s%s%s\n", ran.c_str(), seeds.size(),
                total, break_config ? ", configuration broken now and then" : "",
                reader_leaves ? ", the FIFO's reader gone now and then" : "");
    RecordProperty("seeds", ran);
    RecordProperty("seconds", std::to_string(total));

    for (auto& id : cv::g_retired_output_id)
        id.store(0);
    cv::collect_queue();
}

} // namespace
