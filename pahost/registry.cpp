#include "pahost/registry.h"

#include <list>
#include <mutex>
#include <shared_mutex>

namespace pahost::detail {

namespace {
std::shared_mutex registry_lock;
std::list<std::shared_ptr<Stream>> registry_list; // head first
} // namespace

void registry_add(std::shared_ptr<Stream> stream) {
    std::unique_lock lock(registry_lock);
    registry_list.push_front(std::move(stream));
}

std::shared_ptr<Stream> registry_find(const void* stream) {
    std::shared_lock lock(registry_lock);
    for (const auto& s : registry_list)
        if (s.get() == stream)
            return s;
    return nullptr;
}

namespace {
std::shared_ptr<Stream> unlink_if(const void* stream, uint64_t max_life) {
    std::unique_lock lock(registry_lock);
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
            std::shared_lock lock(registry_lock);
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
    std::shared_lock lock(registry_lock);
    return registry_list.size();
}

bool registry_has_role(Role role) {
    std::shared_lock lock(registry_lock);
    for (const auto& s : registry_list)
        if (s->role == role)
            return true;
    return false;
}

} // namespace pahost::detail
