#include "pahost/device_table.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <set>
#include <utility>

#include "base/thread_safety.h"
#include "pahost/lifecycle.h"
#include "pahost/pahost.h"

namespace pahost::detail {

namespace {
cv::SharedMutex list_lock;
std::shared_ptr<Snapshot> current_snap CV_GUARDED_BY(list_lock);

std::atomic<int64_t> alive{0};

// Replaced snapshots wait here while a reader that began before the replacement may still hold
// a pointer into them (another engine's refresh can replace the list under an enumeration).
cv::Mutex retired_m;
uint64_t replaced CV_GUARDED_BY(retired_m) = 0; // snapshots replaced so far
// `replaced` when each open scope began.
std::multiset<uint64_t> readers CV_GUARDED_BY(retired_m);
// (`replaced` after it, the snapshot)
std::vector<std::pair<uint64_t, std::shared_ptr<Snapshot>>> retired CV_GUARDED_BY(retired_m);

// Moves out what no open scope can still read; the caller frees it unlocked.
void take_unread(std::vector<std::shared_ptr<Snapshot>>& out) CV_REQUIRES(retired_m) {
    const uint64_t oldest = readers.empty() ? UINT64_MAX : *readers.begin();
    std::erase_if(retired, [&](auto& r) {
        if (r.first > oldest)
            return false;
        out.push_back(std::move(r.second));
        return true;
    });
}

void retire(std::shared_ptr<Snapshot> old) {
    std::vector<std::shared_ptr<Snapshot>> freed;
    cv::MutexLock lock(retired_m);
    ++replaced;
    if (old)
        retired.emplace_back(replaced, std::move(old));
    take_unread(freed);
}

} // namespace

// In a forked child, before any other thread exists there: the locks are made anew.
void table_forget_in_child() CV_NO_THREAD_SAFETY_ANALYSIS {
    new (&list_lock) cv::SharedMutex;
    new (&current_snap) std::shared_ptr<Snapshot>;
    new (&retired_m) cv::Mutex;
    new (&readers) std::multiset<uint64_t>;
    new (&retired) std::vector<std::pair<uint64_t, std::shared_ptr<Snapshot>>>;
}

namespace {

PaDeviceIndex default_of(const Snapshot& s, int first, int count) {
    auto marked = [&](int i) {
        return s.devices[i]->is_default && s.devices[i]->info.maxOutputChannels > 0;
    };
    // A virtual device made default stands for the endpoint the user chose, so it wins over
    // ALSA's own default of the role (its "default" PCM).
    for (int i = first; i < first + count; ++i)
        if (marked(i) && s.devices[i]->backend == Backend::virtual_driver)
            return i;
    for (int i = first; i < first + count; ++i)
        if (marked(i))
            return i;
    // Like a system that always has a default while it has an output at all.
    for (int i = first; i < first + count; ++i)
        if (s.devices[i]->info.maxOutputChannels > 0)
            return i;
    return paNoDevice;
}
} // namespace

void seal(DeviceEntry& e) {
    e.info.hostApi = e.role == Role::asio ? kAsioHostApi : kWasapiHostApi;
    e.info.name = e.name.c_str();
}

std::shared_ptr<Snapshot> assemble(const EntryList& asio, int asio_slots, const EntryList& wasapi,
                                   PaDeviceIndex wasapi_default_input) {
    auto s = std::make_shared<Snapshot>();
    auto pad = [&](Role role) {
        auto e = std::make_shared<DeviceEntry>();
        e->backend = Backend::padding;
        e->role = role;
        e->info.structVersion = 2;
        seal(*e);
        s->devices.push_back(std::move(e));
    };
    s->devices = asio;
    // Empty places keep room for devices that appear later, so each role can grow in place.
    for (int n = int(asio.size()); n < asio_slots; ++n)
        pad(Role::asio);
    s->asio_count = int(s->devices.size());
    s->devices.insert(s->devices.end(), wasapi.begin(), wasapi.end());
    for (int n = int(wasapi.size()); n < kMinWasapiSlots; ++n)
        pad(Role::wasapi);
    const int wasapi_count = int(s->devices.size()) - s->asio_count;

    PaHostApiInfo& a = s->apis[kAsioHostApi];
    a.structVersion = 1;
    a.type = paASIO;
    a.name = "ASIO";
    a.deviceCount = s->asio_count;
    a.defaultInputDevice = paNoDevice;
    a.defaultOutputDevice = default_of(*s, 0, s->asio_count);

    PaHostApiInfo& w = s->apis[kWasapiHostApi];
    w.structVersion = 1;
    w.type = paWASAPI;
    w.name = "Windows WASAPI";
    w.deviceCount = wasapi_count;
    w.defaultInputDevice =
        wasapi_default_input >= 0 ? s->asio_count + wasapi_default_input : paNoDevice;
    w.defaultOutputDevice = default_of(*s, s->asio_count, wasapi_count);
    return s;
}

SnapshotCount::SnapshotCount() { alive.fetch_add(1); }
SnapshotCount::SnapshotCount(const SnapshotCount&) { alive.fetch_add(1); }
SnapshotCount::~SnapshotCount() { alive.fetch_sub(1); }

int64_t snapshots_alive() { return alive.load(); }

void publish(std::shared_ptr<Snapshot> snap) {
    std::shared_ptr<Snapshot> old;
    {
        cv::MutexLock lock(list_lock);
        old = std::exchange(current_snap, std::move(snap));
    }
    retire(std::move(old));
}

std::shared_ptr<const Snapshot> current() {
    cv::SharedLock lock(list_lock);
    return current_snap;
}

void clear_all() {
    std::shared_ptr<Snapshot> old;
    {
        cv::MutexLock lock(list_lock);
        old = std::move(current_snap);
    }
    retire(std::move(old));
}

std::shared_ptr<DeviceEntry> entry_at(PaDeviceIndex device) {
    cv::SharedLock lock(list_lock);
    if (!current_snap || device < 0 || device >= PaDeviceIndex(current_snap->devices.size()))
        return nullptr;
    return current_snap->devices[device];
}

} // namespace pahost::detail

namespace pahost {

DeviceReadScope::DeviceReadScope() {
    cv::MutexLock lock(detail::retired_m);
    began_ = detail::replaced;
    detail::readers.insert(began_);
}

DeviceReadScope::~DeviceReadScope() {
    std::vector<std::shared_ptr<detail::Snapshot>> freed;
    cv::MutexLock lock(detail::retired_m);
    detail::readers.erase(detail::readers.find(began_));
    detail::take_unread(freed);
}

} // namespace pahost
