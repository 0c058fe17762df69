#include "pahost/registry.h"

#include <pthread.h>

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

#include "base/thread_safety.h"

namespace pahost::detail {

namespace {

// The list and its lock. Never destroyed: no exit handler may close a driver's stream (a frozen
// JACK server would hold the process's exit up); a stream still open at exit is left to the
// process's end.
struct Registry {
    cv::SharedMutex lock;
    std::list<std::shared_ptr<Stream>> list CV_GUARDED_BY(lock); // head first
};
std::atomic<Registry*> current{new Registry};

// A forked child starts with a registry of its own and never touches its copy of the parent's:
// closing one of those streams would close the parent's client or join a thread the child does
// not have, and another thread may have held the copy's lock at the fork.
void forget_in_child() { current.store(new Registry); }

// Registered when the library is loaded, so that no fork can come before it.
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, forget_in_child);

Registry& registry() { return *current.load(); }

} // namespace

void registry_add(std::shared_ptr<Stream> stream) {
    Registry& r = registry();
    cv::MutexLock lock(r.lock);
    r.list.push_front(std::move(stream));
}

std::shared_ptr<Stream> registry_find(const void* stream) {
    Registry& r = registry();
    cv::SharedLock lock(r.lock);
    for (const auto& s : r.list)
        if (s.get() == stream)
            return s;
    return nullptr;
}

namespace {
// Never under the shared lock: a reader waiting for the exclusive lock would wait for itself.
std::shared_ptr<Stream> unlink_if(Registry& r, const void* stream, uint64_t max_life)
    CV_EXCLUDES(r.lock) {
    cv::MutexLock lock(r.lock);
    for (auto it = r.list.begin(); it != r.list.end(); ++it)
        if (it->get() == stream && (*it)->life <= max_life) {
            auto s = std::move(*it);
            r.list.erase(it);
            return s;
        }
    return nullptr;
}
} // namespace

std::shared_ptr<Stream> registry_unlink(const void* stream) {
    return unlink_if(registry(), stream, UINT64_MAX);
}

std::shared_ptr<Stream> registry_unlink_head(uint64_t life) {
    Registry& r = registry();
    for (;;) {
        const void* head = nullptr;
        {
            cv::SharedLock lock(r.lock);
            for (const auto& s : r.list)
                if (s->life <= life) {
                    head = s.get();
                    break;
                }
            if (!head)
                return nullptr;
        }
        // Another thread may have closed it in between (and a newer stream taken its
        // address); then look again.
        if (auto s = unlink_if(r, head, life))
            return s;
    }
}

void registry_keep(std::shared_ptr<Stream> stream) {
    static cv::Mutex m;
    static auto& kept CV_GUARDED_BY(m) = *new std::vector<std::shared_ptr<Stream>>;
    cv::MutexLock lock(m);
    kept.push_back(std::move(stream));
}

std::size_t registry_size() {
    Registry& r = registry();
    cv::SharedLock lock(r.lock);
    return r.list.size();
}

bool registry_has_role(Role role) {
    Registry& r = registry();
    cv::SharedLock lock(r.lock);
    for (const auto& s : r.list)
        if (s->role == role)
            return true;
    return false;
}

} // namespace pahost::detail
