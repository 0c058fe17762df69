#include "pahost/backend_jack.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/thread_safety.h"
#include "pahost/bounded_call.h"
#include "pahost/frame_clock.h"
#include "pahost/host_error.h"
#include "pahost/jack_library.h"
#include "pahost/jack_watch.h"
#include "pahost/lifecycle.h"

namespace pahost::detail {

namespace {

constexpr const char* kClientName = "cvengine";
constexpr const char* kQueryClientName = "cvengine_query";
// The largest period a JACK server runs; the stream's scratch buffer is sized for it once, so
// a period change never makes the process callback allocate.
constexpr jack_nframes_t kMaxPeriod = 8192;
// How long a stop waits for a callback in progress to leave. A round takes a fraction of a
// period; one still inside after this is held by something else, and waiting on would hold the
// caller's thread, which other outputs may share, for as long.
constexpr auto kCallbackGrace = std::chrono::milliseconds(100);

// Once a client of the process has been told that its server shut down, libjack's next
// opening, even one that fails, closes and frees every client still open in the process (a
// server that went must take its clients with it): a later close of one of them frees it twice.
// So this layer closes all of its clients itself before it opens another, and says so when
// libjack freed some anyway (a notice that came during the opening).
// When such a notice last came; 0 once every client of the layer has closed since.
std::atomic<int64_t> server_notice_ns{0};
// Raised by libjack's own message that it freed the process's clients.
std::atomic<bool> library_freed_clients{false};

void quiet(const char*) {}

void quiet_error(const char* text) {
    if (text && std::strstr(text, "clients are still allocated"))
        library_freed_clients.store(true);
}

// Without a server libjack prints every failed attempt on stderr.
void silence_libjack() {
    jack_set_error_function(quiet_error);
    jack_set_info_function(quiet);
}

std::string default_server() {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return name ? name : "";
}

bool close_lost_clients();

// libjack tells every client of another client's arrival or leaving on that client's own
// notification thread, after the call that made the change has returned, and ends that thread
// wherever it is when the client closes: one ended while it takes such news in keeps a library
// lock for ever, and every later opening and closing in the process waits on it. So this layer
// opens and closes its clients one at a time, and a client closes only once the news of the
// layer's own changes has had time to reach it (libjack runs openings and closings one at a
// time anyway, so the lock makes nothing wait that would not have waited).
struct Graph {
    cv::Mutex m;
    // When this layer last added a client to the graph or took one from it, and the client it
    // added when that was an opening (which no news of its own reaches).
    int64_t last_change_ns CV_GUARDED_BY(m) = 0;
    const jack_client_t* last_opened CV_GUARDED_BY(m) = nullptr;
    // The clients this layer has open, and those of them libjack has freed itself (whose
    // close must not reach libjack).
    std::vector<const jack_client_t*> open CV_GUARDED_BY(m);
    std::vector<const jack_client_t*> freed CV_GUARDED_BY(m);
};
std::atomic<Graph*> graph{new Graph}; // never destroyed, as the streams
// A fork may come while another thread holds the lock; the child starts with a lock of its own.
void new_graph_in_child() { graph.store(new Graph); }
[[maybe_unused]] const int graph_fork_handler =
    pthread_atfork(nullptr, nullptr, new_graph_in_child);

// How long after the layer's last change a client waits before it closes. A stream stops (and
// leaves the graph) before it closes, and an inactive client's callbacks are not called, so no
// callback says when the news has come: its notification thread takes it in well within this
// unless the machine is badly overloaded.
constexpr auto kNewsQuiet = std::chrono::milliseconds(50);

void graph_changed(Graph& g, const jack_client_t* opened) CV_REQUIRES(g.m) {
    g.last_change_ns = cv::now_ns();
    g.last_opened = opened;
}

// Graph lock held. Before `c` closes: waits until the layer's last change is kNewsQuiet old,
// unless that change was the opening of `c` itself.
void wait_for_news(Graph& g, const jack_client_t* c) CV_REQUIRES(g.m) {
    if (g.last_opened == c)
        return;
    const int64_t quiet = std::chrono::nanoseconds(kNewsQuiet).count();
    const int64_t left = quiet - (cv::now_ns() - g.last_change_ns);
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

void lose_every_client(int64_t notice_ns);
void mark_every_stream_lost(int64_t notice_ns);

// How long an opening waits for the layer's clients to close after a server shut down: their
// calls return at once without a server, unless a callback does not leave.
constexpr auto kLostClientWait = std::chrono::seconds(1);

jack_client_t* open_client(const char* name, const std::string& server) {
    silence_libjack();
    const auto until = std::chrono::steady_clock::now() + kLostClientWait;
    for (;;) {
        // After a shutdown notice every client of the layer has lost its server (the process
        // talks to one), whether or not its own notice has come yet, and each closes first.
        if (const int64_t notice = server_notice_ns.load())
            lose_every_client(notice);
        if (!close_lost_clients())
            return nullptr;
        Graph& g = *graph.load();
        bool opened = false, freed = false;
        jack_client_t* c = nullptr;
        {
            cv::MutexLock lock(g.m);
            if (g.open.empty())
                server_notice_ns.store(0);
            if (server_notice_ns.load() == 0) {
                opened = true;
                library_freed_clients.store(false);
                jack_status_t status{};
                c = server.empty()
                        ? jack_client_open(name, JackNoStartServer, &status)
                        : jack_client_open(name, jack_options_t(JackNoStartServer | JackServerName),
                                           &status, server.c_str());
                // A notice that came during the opening: libjack has freed every client the
                // layer had open, and none of them may reach libjack again.
                if (library_freed_clients.exchange(false)) {
                    g.freed.insert(g.freed.end(), g.open.begin(), g.open.end());
                    g.open.clear();
                    freed = true;
                }
                if (c) {
                    graph_changed(g, c);
                    g.open.push_back(c);
                }
            }
        }
        // Not under the graph lock: a stream released meanwhile closes its client as it goes.
        if (freed)
            mark_every_stream_lost(cv::now_ns());
        if (opened)
            return c;
        // A query's client closes as soon as its calls fail; a stream's once its round left.
        if (std::chrono::steady_clock::now() > until)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Closes a client (not active, or with no callback inside) once the news of the layer's
// changes has had time to reach it. `server_gone_ns`: when libjack said that the client's server
// has gone (0: it has not). No news of the layer's changes comes then, but the notification
// threads of the process are taking the death in, and a close ends its client's thread wherever
// it is: the close waits as long after the notice as it would after a change.
int close_client_quietly(jack_client_t* c, int64_t server_gone_ns = 0) {
    Graph& g = *graph.load();
    cv::MutexLock lock(g.m);
    if (auto f = std::find(g.freed.begin(), g.freed.end(), c); f != g.freed.end()) {
        g.freed.erase(f);
        return 0;
    }
    if (server_gone_ns == 0) {
        wait_for_news(g, c);
    } else {
        const int64_t quiet = std::chrono::nanoseconds(kNewsQuiet).count();
        const int64_t left = quiet - (cv::now_ns() - server_gone_ns);
        if (left > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    }
    const int r = jack_client_close(c);
    graph_changed(g, nullptr);
    std::erase(g.open, c);
    return r;
}

// Frames from what a client writes into a physical playback port to the listener, as the server
// reports them (the cycles in flight included); at least one period.
jack_nframes_t playback_latency(jack_client_t* client, const std::string& port_name) {
    jack_latency_range_t range{};
    if (jack_port_t* port = jack_port_by_name(client, port_name.c_str()))
        jack_port_get_latency_range(port, JackPlaybackLatency, &range);
    return std::max(range.max, jack_get_buffer_size(client));
}

// "system" for "system:playback_1": the client that owns a port.
std::string client_of(const std::string& port) { return port.substr(0, port.find(':')); }

PaError host_failure(const std::string& text) {
    set_host_error(paASIO, 0, text.c_str());
    return paUnanticipatedHostError;
}

class JackStream final : public Stream, public std::enable_shared_from_this<JackStream> {
  public:
    JackStream(jack_client_t* client, std::vector<jack_port_t*> ports,
               std::vector<std::string> targets, double rate, jack_nframes_t latency,
               PaStreamCallback* cb, void* user)
        : client_(client), ports_(std::move(ports)), targets_(std::move(targets)),
          device_client_(targets_.empty() ? std::string() : client_of(targets_[0])), rate_(rate),
          latency_(latency), cb_(cb), user_(user), scratch_(size_t(kMaxPeriod) * ports_.size()),
          port_buffers_(ports_.size()) {}

    ~JackStream() override {
        if (client_)
            close_client_quietly(client_, gone_ns());
    }

    // Before the client is shared: the callbacks that run on libjack's threads.
    void hook() {
        // The process thread is ours to begin (so it starts as an audio thread, before its
        // first cycle) rather than through a thread-init callback: setting one makes libjack
        // wake its message thread and wait for it without a predicate, and an opening made as
        // that thread starts, or beside another opening, waits for ever.
        jack_set_process_thread(client_, process_thread, this);
        jack_set_buffer_size_callback(client_, period_thunk, this);
        jack_set_client_registration_callback(client_, client_thunk, this);
        jack_on_info_shutdown(client_, shutdown_thunk, this);
        // JACK's own libjack calls only the callback above; PipeWire's (0.3) only this one.
        jack_on_shutdown(client_, plain_shutdown_thunk, this);
    }

    PaError start() override {
        cv::MutexLock calls(calls_m_);
        if (server_gone_.load() || device_gone_.load())
            return paDeviceUnavailable;
        if (running_.load())
            return paStreamIsNotStopped;
        finished_.store(false);
        stopping_.store(false);
        have_last_frame_ = false;
        if (jack_activate(client_) != 0)
            return host_failure("JACK did not activate the client");
        running_.store(true);
        for (size_t i = 0; i < ports_.size(); ++i) {
            const int r = jack_connect(client_, jack_port_name(ports_[i]), targets_[i].c_str());
            if (r != 0 && r != EEXIST) {
                halt(kCallbackGrace);
                return host_failure(std::string("JACK did not connect ") +
                                    jack_port_name(ports_[i]) + " to " + targets_[i]);
            }
        }
        return paNoError;
    }

    PaError stop() override {
        cv::MutexLock calls(calls_m_);
        if (!running_.load())
            return paStreamIsStopped;
        return halt(kCallbackGrace);
    }

    PaError abort() override { return stop(); }

    PaError close() override {
        cv::MutexLock calls(calls_m_);
        // A stop already waited out the grace: the callback is not asked twice.
        if (running_.load() && halt(callback_held_ ? std::chrono::milliseconds(0)
                                                   : kCallbackGrace) == paCallbackStillInside) {
            finish_close_later();
            return paCallbackStillInside;
        }
        return close_client();
    }

    // Closes the client if its server has gone, waiting at most `wait` for a call on the
    // stream and a callback in progress to end. False when they took longer: the client is
    // still open then.
    bool close_if_lost(std::chrono::milliseconds wait) {
        if (!server_gone_.load())
            return true;
        const auto until = std::chrono::steady_clock::now() + wait;
        // Polled rather than a timed lock, which not every thread checker follows.
        while (!calls_m_.try_lock()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const bool closed = close_lost_client(until);
        calls_m_.unlock();
        return closed;
    }
    bool client_closed() const { return client_closed_.load(); }
    bool server_gone() const { return server_gone_.load(); }
    // The stream has lost its server (from `when_ns`): it makes no further call to it. The time
    // first, so that whoever sees the flag sees when.
    void lose_server(int64_t when_ns) {
        int64_t none = 0;
        gone_ns_.compare_exchange_strong(none, when_ns);
        server_gone_.store(true);
    }

    PaError is_active() override {
        return running_.load() && !stopping_.load() && !finished_.load() && !server_gone_.load() &&
                       !device_gone_.load()
                   ? 1
                   : 0;
    }

    PaError is_stopped() override { return running_.load() ? 0 : 1; }

  private:
    bool close_lost_client(std::chrono::steady_clock::time_point until) CV_REQUIRES(calls_m_) {
        if (!client_)
            return true;
        // Only the client goes: the owner's later calls find the stream stopped or not, as it
        // was, with no client to talk to.
        stopping_.store(true);
        while (in_process_.load()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close_client_quietly(std::exchange(client_, nullptr), gone_ns());
        client_closed_.store(true);
        return true;
    }

    // Called with calls_m_ held. No callback starts once it is called. Leaves the graph (which
    // disconnects the ports) only once a callback in progress has left: libjack ends the
    // process thread wherever it is, and a round ended inside never gives its output back.
    // paCallbackStillInside when the callback has not left within `grace`: the client then stays
    // in the graph, silent. A server that has gone cannot be asked: the stream just counts as
    // stopped.
    PaError halt(std::chrono::milliseconds grace) CV_REQUIRES(calls_m_) {
        stopping_.store(true);
        if (!callback_left_within(grace)) {
            callback_held_ = true;
            return paCallbackStillInside;
        }
        if (!server_gone_.load()) {
            jack_deactivate(client_);
            // libjack has joined the process thread, which may have been ended in a silent cycle.
            in_process_.store(false);
        }
        running_.store(false);
        return paNoError;
    }

    bool callback_left_within(std::chrono::milliseconds grace) const {
        const auto until = std::chrono::steady_clock::now() + grace;
        while (in_process_.load()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Called with calls_m_ held, the callback still inside. A thread of its own closes the
    // client once the callback has left, however long that takes; nobody waits for it.
    void finish_close_later() CV_REQUIRES(calls_m_) {
        auto self = shared_from_this();
        try {
            std::thread([self] {
                auto pause = std::chrono::milliseconds(1);
                while (self->in_process_.load()) {
                    std::this_thread::sleep_for(pause);
                    pause = std::min(pause * 2, std::chrono::milliseconds(50));
                }
                cv::MutexLock calls(self->calls_m_);
                // Only a silent cycle can be in progress now; closing ends it harmlessly.
                self->halt(kCallbackGrace);
                self->close_client();
            }).detach();
        } catch (const std::system_error&) {
            // No thread: the stream and its client stay for good rather than be closed under
            // the callback.
            new std::shared_ptr<JackStream>(std::move(self));
        }
    }

    // Called with calls_m_ held, no callback inside. Unregisters the ports (and with them
    // every connection) and leaves the graph.
    PaError close_client() CV_REQUIRES(calls_m_) {
        jack_client_t* c = std::exchange(client_, nullptr);
        client_closed_.store(true);
        if (!c)
            return paNoError;
        const bool gone = server_gone_.load();
        return close_client_quietly(c, gone_ns()) != 0 && !gone
                   ? host_failure("JACK did not close the client")
                   : paNoError;
    }

    // libjack's process thread, from its start: each cycle runs the callback and hands the
    // period back. It never returns; libjack ends the thread when the client is deactivated or
    // its server has gone.
    static void* process_thread(void* self) {
        audio_thread_started();
        auto* s = static_cast<JackStream*>(self);
        jack_client_t* const client = s->client_; // set before activation, closed only after
        for (;;) {
            const jack_nframes_t frames = jack_cycle_wait(client);
            jack_cycle_signal(client, s->process(frames));
        }
        return nullptr;
    }

    // libjack's process thread. No allocation, no lock: the scratch buffer was sized at open.
    int process(jack_nframes_t frames) {
        // Raised before `stopping_` is read, both sequentially consistent: a halt that raises
        // `stopping_` and then finds this clear knows that no callback starts after it.
        in_process_.store(true);
        const size_t channels = ports_.size();
        for (size_t c = 0; c < channels; ++c)
            port_buffers_[c] = static_cast<float*>(jack_port_get_buffer(ports_[c], frames));

        // The server skipped cycles (this client or another ran late): the card ran dry. The
        // frame count says so in the very next cycle, once per gap; the server's xrun
        // notification comes cycles later, on another thread.
        const jack_nframes_t cycle_frame = jack_last_frame_time(client_);
        const bool underflow = have_last_frame_ && cycle_frame != expected_frame_;
        expected_frame_ = cycle_frame + frames;
        have_last_frame_ = true;

        bool play = !stopping_.load() && !finished_.load() && frames <= kMaxPeriod;
        if (play) {
            float* buf = scratch_.data();
            std::fill_n(buf, size_t(frames) * channels, 0.0f);
            PaHostCallbackTimeInfo host_ti{{}, server_frame(cycle_frame)};
            PaStreamCallbackTimeInfo& ti = host_ti.times;
            ti.currentTime = double(jack_get_time()) * 1e-6;
            // The server's cycle times lag the clock by tens of milliseconds on some backends,
            // so the latency the ports report (which counts the cycles in flight) is added to
            // the time now.
            ti.outputBufferDacTime = ti.currentTime + double(latency_) / rate_;
            const int r = cb_(nullptr, buf, frames, &ti, underflow ? paOutputUnderflow : 0, user_);
            if (r != paContinue)
                finished_.store(true);
            play = r != paAbort; // an abort drops the buffer it was given
        }
        for (size_t c = 0; c < channels; ++c) {
            float* port = port_buffers_[c];
            if (!play) {
                std::fill_n(port, frames, 0.0f);
                continue;
            }
            const float* src = scratch_.data() + c;
            for (jack_nframes_t f = 0; f < frames; ++f)
                port[f] = src[size_t(f) * channels];
        }
        in_process_.store(false);
        return 0;
    }

    // The server's frame clock in 64 bits. libjack counts it in 32 (a wrap every day or so) and
    // talks to one server per process, so one reference serves every stream: each cycle takes
    // the count nearest the frame last seen by any stream, and clients of one cycle get the same
    // frame however long each has been open. Lock-free.
    static int64_t server_frame(jack_nframes_t frame) {
        static_assert(std::atomic<int64_t>::is_always_lock_free);
        const int64_t f = unwrap_frame(last_server_frame_.load(std::memory_order_relaxed), frame);
        last_server_frame_.store(f, std::memory_order_relaxed);
        return f;
    }

    // The server's period changed (jack_bufsize): it is the stream's host buffer.
    static int period_thunk(jack_nframes_t frames, void* self) {
        static_cast<JackStream*>(self)->host_frames.store(frames);
        return 0;
    }
    // A client left the graph. When it is the one the stream plays into (a remote machine whose
    // network client went away), the stream has lost its device.
    static void client_thunk(const char* name, int registered, void* self) {
        auto* s = static_cast<JackStream*>(self);
        if (!registered && name && s->device_client_ == name)
            s->device_gone_.store(true);
    }
    // Like an asynchronous signal handler: only the flag.
    static void shutdown_thunk(jack_status_t, const char*, void* self) {
        static_cast<JackStream*>(self)->note_server_gone();
    }
    static void plain_shutdown_thunk(void* self) {
        static_cast<JackStream*>(self)->note_server_gone();
    }
    // libjack's notice, on one of its threads: like an asynchronous signal handler, only flags.
    void note_server_gone() { lose_server(jack_note_shutdown()); }
    // When the server was said to have gone; 0 while it was not.
    int64_t gone_ns() const { return server_gone_.load() ? gone_ns_.load() : 0; }

    jack_client_t* client_;
    const std::vector<jack_port_t*> ports_;
    const std::vector<std::string> targets_; // the device's ports, in channel order
    const std::string device_client_;        // the client that owns them
    const double rate_;
    const jack_nframes_t latency_;
    PaStreamCallback* const cb_;
    void* const user_;

    // One libjack call on this client at a time (start, stop, close); never taken by
    // is_active, so asking a frozen server's stream whether it runs does not wait.
    cv::Mutex calls_m_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};    // no further callbacks
    std::atomic<bool> finished_{false};    // the callback asked to end
    std::atomic<bool> server_gone_{false}; // the server shut the client down
    std::atomic<int64_t> gone_ns_{0};      // when it said so
    std::atomic<bool> device_gone_{false}; // the client owning the target ports left
    std::atomic<bool> in_process_{false};
    std::atomic<bool> client_closed_{false};             // client_ is null for good
    bool callback_held_ CV_GUARDED_BY(calls_m_) = false; // a stop's grace ran out

    // Process thread only.
    std::vector<float> scratch_; // interleaved, as the callback writes it
    std::vector<float*> port_buffers_;
    bool have_last_frame_ = false;
    jack_nframes_t expected_frame_ = 0;
    // The latest server frame a stream's cycle saw, unwrapped; -1 before the first.
    static inline std::atomic<int64_t> last_server_frame_{-1};
};

// Every stream the process opened whose client may still be open, so that an opening can first
// close the clients of a server that has gone. A forked child starts with a list of its own and
// never closes the parent's clients.
struct StreamClients {
    cv::Mutex m;
    std::vector<std::weak_ptr<JackStream>> list CV_GUARDED_BY(m);
};
std::atomic<StreamClients*> stream_clients{new StreamClients}; // never destroyed, as the streams
void forget_stream_clients_in_child() { stream_clients.store(new StreamClients); }
[[maybe_unused]] const int clients_fork_handler =
    pthread_atfork(nullptr, nullptr, forget_stream_clients_in_child);

void track(const std::shared_ptr<JackStream>& stream) {
    StreamClients& c = *stream_clients.load();
    cv::MutexLock lock(c.m);
    c.list.push_back(stream);
}

// A client a caller holds for queries (the ASIO role's started driver): after a shutdown notice
// the layer closes it itself, and its later queries find it gone.
struct HeldClient {
    cv::Mutex m;
    jack_client_t* client CV_GUARDED_BY(m) = nullptr;
};
struct HeldClients {
    cv::Mutex m;
    std::vector<HeldClient*> list CV_GUARDED_BY(m);
};
std::atomic<HeldClients*> held_clients{new HeldClients}; // never destroyed, as the streams
void forget_held_clients_in_child() { held_clients.store(new HeldClients); }
[[maybe_unused]] const int held_fork_handler =
    pthread_atfork(nullptr, nullptr, forget_held_clients_in_child);

void lose_every_client(int64_t notice_ns) {
    {
        HeldClients& h = *held_clients.load();
        cv::MutexLock lock(h.m);
        for (HeldClient* held : h.list) {
            cv::MutexLock client(held->m);
            if (held->client)
                close_client_quietly(std::exchange(held->client, nullptr), notice_ns);
        }
    }
    jack_watch_lose(notice_ns);
    mark_every_stream_lost(notice_ns);
}

void mark_every_stream_lost(int64_t notice_ns) {
    // Held here, so no stream is destroyed (and its client closed) under the list's lock.
    std::vector<std::shared_ptr<JackStream>> held;
    {
        StreamClients& c = *stream_clients.load();
        cv::MutexLock lock(c.m);
        for (const auto& w : c.list)
            if (auto s = w.lock())
                held.push_back(std::move(s));
    }
    for (const auto& s : held)
        s->lose_server(notice_ns);
}

bool freed_by_library(const jack_client_t* c) {
    Graph& g = *graph.load();
    cv::MutexLock lock(g.m);
    return std::find(g.freed.begin(), g.freed.end(), c) != g.freed.end();
}

bool close_lost_clients() {
    // Held here, so no stream is destroyed (and its client closed) under the list's lock.
    std::vector<std::shared_ptr<JackStream>> held;
    {
        StreamClients& c = *stream_clients.load();
        cv::MutexLock lock(c.m);
        std::vector<std::weak_ptr<JackStream>> open;
        for (const auto& w : c.list)
            if (auto s = w.lock(); s && !s->client_closed()) {
                open.push_back(s);
                held.push_back(std::move(s));
            }
        c.list.swap(open);
    }
    bool all = jack_watch_close_if_lost(std::chrono::nanoseconds(kLostClientWait).count());
    for (const auto& s : held)
        all = s->close_if_lost(kLostClientWait) && all;
    return all;
}

} // namespace

namespace {

// One JACK destination as a device of the ASIO role: the ports a stream connects to, in order.
std::shared_ptr<DeviceEntry> jack_entry(jack_client_t* client, const std::string& server,
                                        std::string name, std::vector<std::string> ports) {
    auto e = std::make_shared<DeviceEntry>();
    e->role = Role::asio;
    e->backend = Backend::jack;
    e->jack_server = server;
    e->name = std::move(name);
    e->channel_names = std::move(ports);
    const double rate = double(jack_get_sample_rate(client));
    const jack_nframes_t period = jack_get_buffer_size(client);
    e->buffer_min = e->buffer_max = e->buffer_preferred = long(period);
    e->buffer_granularity = 0; // the server runs one size at a time
    jack_nframes_t latency = 0;
    for (const std::string& p : e->channel_names)
        latency = std::max(latency, playback_latency(client, p));
    e->info.structVersion = 2;
    e->info.maxOutputChannels = int(e->channel_names.size());
    e->info.maxInputChannels = 0;
    e->info.defaultSampleRate = rate;
    e->info.defaultLowOutputLatency = e->info.defaultHighOutputLatency = double(latency) / rate;
    return e;
}

// The number after the last '_' of a port name ("to_slave_12": 12), for channel order.
long channel_number(const std::string& port) {
    return std::strtol(port.c_str() + port.rfind('_') + 1, nullptr, 10);
}

// The ports of a jack_get_ports answer, grouped by the client that owns them, clients in name
// order and each one's ports in channel order.
std::map<std::string, std::vector<std::string>> by_client(const char** ports) {
    std::map<std::string, std::vector<std::string>> clients;
    for (int i = 0; ports && ports[i]; ++i)
        clients[client_of(ports[i])].emplace_back(ports[i]);
    for (auto& [name, list] : clients)
        std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
            return channel_number(a) < channel_number(b);
        });
    return clients;
}

// The devices as the watcher's client sees them.
EntryList read_devices(jack_client_t* client, const std::string& server) {
    EntryList out;
    // First the client that owns the first physical playback port (the default device), then
    // every other client with physical playback ports (a sound server's other sinks, another
    // interface), then one device per remote machine: netjack2's manager keeps a client for
    // each, whose input ports "to_slave_N" reach that machine's outputs.
    const char** physical = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsPhysical | JackPortIsInput);
    if (physical && physical[0]) {
        const std::string owner = client_of(physical[0]);
        auto clients = by_client(physical);
        auto e = jack_entry(client, server, owner, std::move(clients[owner]));
        e->is_default = true;
        out.push_back(std::move(e));
        for (auto& [name, ports] : clients)
            if (name != owner)
                out.push_back(jack_entry(client, server, name, std::move(ports)));
    }
    if (physical)
        jack_free(physical);
    const char** remote =
        jack_get_ports(client, ":to_slave_[0-9]+$", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
    for (auto& [name, ports] : by_client(remote)) {
        const std::string& owner = name; // a lambda may not capture a structured binding here
        if (std::none_of(out.begin(), out.end(), [&](const auto& e) { return e->name == owner; }))
            out.push_back(jack_entry(client, server, owner, std::move(ports)));
    }
    if (remote)
        jack_free(remote);
    for (auto& e : out)
        seal(*e);
    return out;
}

} // namespace

EntryList jack_devices() { return jack_watch_read(default_server(), read_devices); }

jack_client_t* jack_open_client(const char* name, const std::string& server) {
    return open_client(name, server);
}

int jack_close_client(jack_client_t* client, int64_t server_gone_ns) {
    return close_client_quietly(client, server_gone_ns);
}

int64_t jack_note_shutdown() {
    const int64_t now = cv::now_ns();
    int64_t none = 0;
    server_notice_ns.compare_exchange_strong(none, now);
    return now;
}

// One reading of the device list on a thread of its own.
struct JackProbe {
    cv::Mutex m;
    std::condition_variable cv;
    bool done CV_GUARDED_BY(m) = false;
    EntryList found CV_GUARDED_BY(m);
};

namespace {
// A server that does not answer keeps its probe waiting; later initialisations wait for that
// same reading rather than pile up threads.
struct Probes {
    cv::Mutex m;
    std::shared_ptr<JackProbe> pending CV_GUARDED_BY(m); // may still wait on the server
};
std::atomic<Probes*> probes{new Probes}; // never destroyed: a probe may outlive everything

// A forked child has no probe thread: a probe pending at the fork would never answer there.
void forget_probe_in_child() { probes.store(new Probes); }
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, forget_probe_in_child);
} // namespace

std::shared_ptr<JackProbe> jack_probe_start() {
    Probes& p = *probes.load();
    cv::MutexLock lock(p.m);
    if (p.pending) {
        cv::MutexLock probe(p.pending->m);
        if (!p.pending->done)
            return p.pending;
    }
    auto probe = std::make_shared<JackProbe>();
    try {
        std::thread([probe] {
            EntryList found;
            try {
                found = jack_devices();
            } catch (...) {
                // Out of memory while listing: no JACK device this time.
            }
            {
                cv::MutexLock lock(probe->m);
                probe->found = std::move(found);
                probe->done = true;
            }
            probe->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    p.pending = probe;
    return probe;
}

EntryList jack_probe_wait(const std::shared_ptr<JackProbe>& probe,
                          const std::atomic<Deadline>& deadline, bool* read) {
    if (read)
        *read = false;
    if (!probe)
        return {};
    cv::UniqueLock lock(probe->m);
    for (;;) {
        if (probe->done) {
            if (read)
                *read = true;
            return probe->found;
        }
        const Deadline until = deadline.load();
        if (std::chrono::steady_clock::now() >= until)
            return {};
        probe->cv.wait_until(lock.native(), until);
    }
}

void jack_probe_hurry(const std::shared_ptr<JackProbe>& probe) {
    if (!probe)
        return;
    // Between the waiter's reading of its deadline and its wait, or it would miss this.
    { cv::MutexLock lock(probe->m); }
    probe->cv.notify_all();
}

PaError jack_open(const DeviceEntry& entry, const PaStreamParameters& out, double rate,
                  PaStreamCallback* cb, void* user, std::shared_ptr<Stream>* stream) {
    jack_client_t* client = open_client(kClientName, entry.jack_server);
    if (!client) {
        set_host_error(paASIO, 0, "no JACK server answers");
        return paDeviceUnavailable;
    }
    // Closes the client on every failure below; the stream takes it over on success.
    struct Guard {
        jack_client_t* c;
        ~Guard() {
            if (c)
                close_client_quietly(c);
        }
    } guard{client};

    if (const jack_nframes_t server_rate = jack_get_sample_rate(client);
        double(server_rate) != rate) {
        // The server runs at one rate only: say which, so the caller can ask for it.
        char text[64];
        std::snprintf(text, sizeof text, "the JACK server runs at %u Hz", unsigned(server_rate));
        set_host_error(paASIO, long(server_rate), text);
        return paInvalidSampleRate;
    }
    const jack_nframes_t period = jack_get_buffer_size(client);
    if (period > kMaxPeriod)
        return paBufferTooBig;
    const int channels = out.channelCount;
    if (size_t(channels) > entry.channel_names.size())
        return paInvalidChannelCount;
    std::vector<jack_port_t*> ports;
    jack_nframes_t latency = 0;
    for (int c = 0; c < channels; ++c) {
        const std::string name = "out_" + std::to_string(c + 1);
        jack_port_t* p =
            jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!p)
            return host_failure("JACK did not register the port " + name);
        ports.push_back(p);
        latency = std::max(latency, playback_latency(client, entry.channel_names[size_t(c)]));
    }
    std::vector<std::string> targets(entry.channel_names.begin(),
                                     entry.channel_names.begin() + channels);
    // The guard keeps the client until the stream holds it: making the stream may fail.
    auto s = std::make_shared<JackStream>(client, std::move(ports), std::move(targets), rate,
                                          latency, cb, user);
    guard.c = nullptr;
    s->hook();
    track(s);
    s->role = entry.role;
    s->host_frames = period;
    s->info.structVersion = 1;
    s->info.inputLatency = 0.0;
    s->info.outputLatency = double(latency) / rate;
    s->info.sampleRate = rate;
    *stream = std::move(s);
    return paNoError;
}

void* jack_connect(const DeviceEntry* entry) {
    jack_client_t* c = open_client(kQueryClientName, entry ? entry->jack_server : default_server());
    if (!c)
        return nullptr;
    auto* held = new HeldClient;
    {
        cv::MutexLock lock(held->m);
        held->client = c;
    }
    HeldClients& h = *held_clients.load();
    cv::MutexLock lock(h.m);
    h.list.push_back(held);
    return held;
}

double jack_rate(void* client) {
    auto* held = static_cast<HeldClient*>(client);
    cv::MutexLock lock(held->m);
    if (!held->client || freed_by_library(held->client))
        return 0.0;
    return double(jack_get_sample_rate(held->client));
}

void jack_disconnect(void* client) {
    if (!client)
        return;
    auto* held = static_cast<HeldClient*>(client);
    {
        HeldClients& h = *held_clients.load();
        cv::MutexLock lock(h.m);
        std::erase(h.list, held);
    }
    {
        cv::MutexLock lock(held->m);
        if (held->client)
            close_client_quietly(std::exchange(held->client, nullptr));
    }
    delete held;
}

bool jack_server_answers() {
    void* c = jack_connect();
    jack_disconnect(c);
    return c != nullptr;
}

} // namespace pahost::detail
