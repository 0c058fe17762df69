#include "engine/fork_watch.h"

#include <pthread.h>

#include <atomic>

namespace cv {

namespace {

std::atomic<uint64_t> g_generation{0};
std::atomic<int64_t> g_live_engines{0};
std::atomic<bool> g_forked_with_engines{false};

// Runs in the child, on its only thread, before fork returns there.
void in_child() {
    g_generation.fetch_add(1, std::memory_order_relaxed);
    if (g_live_engines.load(std::memory_order_relaxed) > 0)
        g_forked_with_engines.store(true, std::memory_order_relaxed);
    g_live_engines.store(0, std::memory_order_relaxed); // the parent's, not this process's
}

// Registered when the library is loaded, so that no fork can come before it.
[[maybe_unused]] const int g_registered = pthread_atfork(nullptr, nullptr, in_child);

} // namespace

uint64_t fork_generation() { return g_generation.load(std::memory_order_relaxed); }

bool forked_with_engines() { return g_forked_with_engines.load(std::memory_order_relaxed); }

void engine_born() { g_live_engines.fetch_add(1, std::memory_order_relaxed); }

void engine_closed() { g_live_engines.fetch_sub(1, std::memory_order_relaxed); }

} // namespace cv
