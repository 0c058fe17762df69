#include "pahost/registry.h"

#include <pthread.h>

#include <list>

#include "base/thread_safety.h"

namespace pahost::detail {

namespace {

using StreamList = std::list<std::shared_ptr<Stream>>;

cv::SharedMutex registry_lock;
// Head first. Never destroyed: no exit handler may close a driver's stream (a frozen JACK
// server would hold the process's exit up); a stream still open at exit is left to the
// process's end.
StreamList& registry_list CV_GUARDED_BY(registry_lock) = *new StreamList;
// A forked child's copies of its parent's streams, never touched: closing one would close the
// parent's client or join a thread the child does not have.
StreamList& forgotten_in_child = *new StreamList;

// The fork happens between these, so the child's copy of the list is whole and its lock free.
void lock_for_fork() CV_NO_THREAD_SAFETY_ANALYSIS { registry_lock.lock(); }
void unlock_in_parent() CV_NO_THREAD_SAFETY_ANALYSIS { registry_lock.unlock(); }
void forget_in_child() CV_NO_THREAD_SAFETY_ANALYSIS {
    forgotten_in_child.splice(forgotten_in_child.end(), registry_list); // no allocation
    registry_lock.unlock();
}

// Registered when the library is loaded, so that no fork can come before it.
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(lock_for_fork, unlock_in_parent, forget_in_child);

} // namespace

void registry_add(std::shared_ptr<Stream> stream) {
    cv::MutexLock lock(registry_lock);
    registry_list.push_front(std::move(stream));
}

std::shared_ptr<Stream> registry_find(const void* stream) {
    cv::SharedLock lock(registry_lock);
    for (const auto& s : registry_list)
        if (s.get() == stream)
            return s;
    return nullptr;
}

namespace {
// Never under the shared lock: a reader waiting for the exclusive lock would wait for itself.
std::shared_ptr<Stream> unlink_if(const void* stream, uint64_t max_life)
    CV_EXCLUDES(registry_lock) {
    cv::MutexLock lock(registry_lock);
    for (auto it = registry_list.begin(); it != registry_list.end(); ++it)
        if (it->get() == stream && (*it)->life <= max_life) {
            auto s = std::move(*it);
            registry_list.erase(it);
            return s;
        }
    return nullptr;
}
} // namespace

std::shared_ptr<Stream> registry_unlink(const void* stream) {
    return unlink_if(stream, UINT64_MAX);
}

std::shared_ptr<Stream> registry_unlink_head(uint64_t life) {
    for (;;) {
        const void* head = nullptr;
        {
            cv::SharedLock lock(registry_lock);
            for (const auto& s : registry_list)
                if (s->life <= life) {
                    head = s.get();
                    break;
                }
            if (!head)
                return nullptr;
        }
        // Another thread may have closed it in between (and a newer stream taken its
        // address); then look again.
        if (auto s = unlink_if(head, life))
            return s;
    }
}

std::size_t registry_size() {
    cv::SharedLock lock(registry_lock);
    return registry_list.size();
}

bool registry_has_role(Role role) {
    cv::SharedLock lock(registry_lock);
    for (const auto& s : registry_list)
        if (s->role == role)
            return true;
    return false;
}

} // namespace pahost::detail
