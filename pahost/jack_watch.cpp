#include "pahost/jack_watch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/thread_safety.h"
#include "pahost/backend_jack.h"

namespace pahost::detail {

namespace {

constexpr const char* kWatchClientName = "cvengine_watch";
// How long a terminate waits for a reading through the watcher to end before it leaves the
// watcher to whoever uses it next.
constexpr auto kBusyWait = std::chrono::milliseconds(100);
// After an opening that found no server, how long the next ones skip trying again: libjack takes
// milliseconds to find that no server runs, and a program may refresh often.
constexpr auto kRetryGap = std::chrono::milliseconds(500);

struct Watch {
    // One use of the watcher at a time (opening, a reading, closing), held across its libjack
    // calls: only a reconnection waits for the server, and it runs on a probe thread.
    cv::Mutex m;
    jack_client_t* client CV_GUARDED_BY(m) = nullptr;
    std::string server CV_GUARDED_BY(m);
    // The server the first reading of an initialisation named, and that initialisation: the
    // later readings of that life keep to it, since libjack serves a process one server only
    // and the streams of this life play on that one.
    std::string life_server CV_GUARDED_BY(m);
    uint64_t life_server_of CV_GUARDED_BY(m) = 0;
    // Read without the lock by jack_news and the lost-client check.
    std::atomic<bool> open{false};
    std::atomic<bool> gone{false};      // its server shut it down
    std::atomic<int64_t> gone_ns{0};    // when (0 while it has not)
    std::atomic<uint64_t> life{0};      // the initialisation it was opened in
    std::atomic<uint64_t> news{0};      // changes heard, only growing
    std::atomic<uint64_t> news_read{0}; // `news` when the devices were last read
    std::atomic<int64_t> failed_ns{0};  // when an opening last found no server (0: none since)
};
std::atomic<Watch*> watch_now{new Watch}; // never destroyed: libjack's threads point at it
Watch& watch() { return *watch_now.load(); }
// Grows at every last terminate: a watcher opened in an earlier life is closed.
std::atomic<uint64_t> lives{1};

// The JACK devices' places in this initialisation.
struct Places {
    cv::Mutex m;
    bool set CV_GUARDED_BY(m) = false;
    int room CV_GUARDED_BY(m) = 0;
    std::vector<std::string> order CV_GUARDED_BY(m); // names, in their order of first appearance
};
std::atomic<Places*> places_now{new Places};

// A forked child has no watcher: the parent's client is not the child's, and one of its
// threads may have held a lock.
void forget_watch_in_child() {
    watch_now.store(new Watch);
    places_now.store(new Places);
}
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, forget_watch_in_child);

// libjack's notification thread: like an asynchronous signal handler, only the counters.
void heard(Watch* w) { w->news.fetch_add(1); }
void client_news(const char*, int, void* w) { heard(static_cast<Watch*>(w)); }
void port_news(jack_port_id_t, int, void* w) { heard(static_cast<Watch*>(w)); }
// The time first, so that whoever sees the flag sees when.
void lose(Watch& w, int64_t when_ns) {
    int64_t none = 0;
    w.gone_ns.compare_exchange_strong(none, when_ns);
    w.gone.store(true);
}
void shutdown_news(jack_status_t, const char*, void* w) {
    lose(*static_cast<Watch*>(w), jack_note_shutdown());
    heard(static_cast<Watch*>(w));
}
void plain_shutdown_news(void* w) {
    lose(*static_cast<Watch*>(w), jack_note_shutdown());
    heard(static_cast<Watch*>(w));
}

void close_watcher(Watch& w) CV_REQUIRES(w.m) {
    if (!w.client)
        return;
    w.open.store(false);
    jack_close_client(std::exchange(w.client, nullptr), w.gone.load() ? w.gone_ns.load() : 0);
}

void open_watcher(Watch& w, const std::string& server) CV_REQUIRES(w.m) {
    w.gone.store(false);
    w.gone_ns.store(0);
    // The life the opening began in: a terminate while the server is slow to answer retires it.
    const uint64_t life = lives.load();
    jack_client_t* c = jack_open_client(kWatchClientName, server);
    w.failed_ns.store(c ? 0 : cv::now_ns());
    if (!c)
        return;
    // Callbacks are set before activation (libjack refuses them on an active client), and only
    // an active client is told of the graph's changes.
    jack_set_client_registration_callback(c, client_news, &w);
    jack_set_port_registration_callback(c, port_news, &w);
    jack_on_info_shutdown(c, shutdown_news, &w);
    // JACK's own libjack calls only the callback above; PipeWire's (0.3) only this one.
    jack_on_shutdown(c, plain_shutdown_news, &w);
    if (jack_activate(c) != 0 || lives.load() != life) {
        jack_close_client(c, 0);
        return;
    }
    w.client = c;
    w.server = server;
    w.life.store(life);
    w.open.store(true);
    heard(&w); // a new watcher has read nothing yet
}

} // namespace

JackNews jack_news() {
    Watch& w = watch();
    if (!w.open.load() || w.gone.load() || w.life.load() != lives.load()) {
        const int64_t failed = w.failed_ns.load();
        const bool just_failed =
            failed != 0 && cv::now_ns() - failed < std::chrono::nanoseconds(kRetryGap).count();
        return just_failed ? JackNews::none : JackNews::unwatched;
    }
    return w.news.load() != w.news_read.load() ? JackNews::changed : JackNews::none;
}

EntryList jack_watch_read(const std::string& named,
                          EntryList (*read)(jack_client_t* client, const std::string& server)) {
    Watch& w = watch();
    cv::MutexLock lock(w.m);
    if (w.life_server_of != lives.load()) {
        w.life_server_of = lives.load();
        w.life_server = named;
    }
    const std::string server = w.life_server;
    if (w.client && (w.gone.load() || w.server != server || w.life.load() != lives.load()))
        close_watcher(w);
    if (!w.client)
        open_watcher(w, server);
    if (!w.client)
        return {};
    // Taken before the reading: news that comes while it reads makes the next one read again.
    w.news_read.store(w.news.load());
    return read(w.client, server);
}

bool jack_watch_close_if_lost(int64_t wait_ns) {
    Watch& w = watch();
    if (!w.open.load() || !w.gone.load())
        return true;
    const int64_t until = cv::now_ns() + wait_ns;
    // Polled rather than a timed lock, which not every thread checker follows.
    while (!w.m.try_lock()) {
        if (cv::now_ns() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (w.gone.load())
        close_watcher(w);
    w.m.unlock();
    return true;
}

void jack_watch_lose(int64_t notice_ns) {
    Watch& w = watch();
    if (w.open.load())
        lose(w, notice_ns);
}

void jack_watch_retire() {
    lives.fetch_add(1);
    Places& p = *places_now.load();
    cv::MutexLock lock(p.m);
    p.set = false;
    p.room = 0;
    p.order.clear();
}

void jack_watch_close_retired() {
    Watch& w = watch();
    // A reading holds the lock for a moment; an opening that waits for a server that does not
    // answer holds it for as long, and closes the watcher itself once it is made.
    const int64_t until = cv::now_ns() + std::chrono::nanoseconds(kBusyWait).count();
    while (!w.m.try_lock()) {
        if (cv::now_ns() > until)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (w.client && w.life.load() != lives.load())
        close_watcher(w);
    w.m.unlock();
}

EntryList jack_in_places(const EntryList& found, int room) {
    Places& p = *places_now.load();
    cv::MutexLock lock(p.m);
    if (!p.set) {
        p.set = true;
        p.room = std::max(room, int(found.size()));
    }
    for (const auto& e : found)
        if (std::find(p.order.begin(), p.order.end(), e->name) == p.order.end() &&
            int(p.order.size()) < p.room)
            p.order.push_back(e->name);
    EntryList out;
    for (const std::string& name : p.order) {
        auto it = std::find_if(found.begin(), found.end(),
                               [&](const auto& e) { return e->name == name; });
        if (it != found.end()) {
            out.push_back(*it);
            continue;
        }
        auto empty = std::make_shared<DeviceEntry>();
        empty->role = Role::asio;
        empty->backend = Backend::padding;
        empty->info.structVersion = 2;
        seal(*empty);
        out.push_back(std::move(empty));
    }
    return out;
}

} // namespace pahost::detail
