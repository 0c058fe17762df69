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

std::shared_ptr<Stream> registry_unlink(const void* stream) {
    std::unique_lock lock(registry_lock);
    for (auto it = registry_list.begin(); it != registry_list.end(); ++it)
        if (it->get() == stream) {
            auto s = std::move(*it);
            registry_list.erase(it);
            return s;
        }
    return nullptr;
}

std::shared_ptr<Stream> registry_unlink_head() {
    for (;;) {
        const void* head = nullptr;
        {
            std::shared_lock lock(registry_lock);
            if (registry_list.empty())
                return nullptr;
            head = registry_list.front().get();
        }
        // Another thread may have closed it in between; then look at the new head.
        if (auto s = registry_unlink(head))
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
