// Shared by the stress tests of card outputs (virtual drivers and real back-ends): the watch on
// the rounds that finds two streams feeding one output and holds rounds on request, the lock the
// callers share as Python threads share the interpreter lock, the seeds a run picks, and what a
// sequence must leave behind.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "base/unlock.h"
#include "core/output.h"
#include "core/voice_processing.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace stress {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The record of an output that is given up is kept for good, on purpose (a driver may still call
// into it): the leak checker is told to pass over what an opening allocates.
class KeptRecords {
  public:
#if defined(__SANITIZE_ADDRESS__)
    KeptRecords() { __lsan_disable(); }
    ~KeptRecords() { __lsan_enable(); }
#else
    KeptRecords() {}
#endif
    KeptRecords(const KeptRecords&) = delete;
    KeptRecords& operator=(const KeptRecords&) = delete;
};

// --- What the rounds see -------------------------------------------------------------------

// Runs instead of the mixer for each active voice (every output gets one playing voice that never
// advances, so each round of an open output comes here). A slot may be asked to hold its next
// rounds until a deadline or until released; two threads inside the rounds of one output record
// at once mean two streams feed one output.
struct RoundWatch {
    static constexpr int64_t kForever = INT64_MAX;
    std::atomic<int64_t> hold_until_ns[cv::MAX_OUTPUTS] = {};
    std::atomic<bool> release_all{false};
    std::atomic<int> held{0};
    std::atomic<int64_t> rounds{0};
    std::atomic<int64_t> holds_met{0}; // rounds that were held

    std::mutex m;
    std::map<uint64_t, std::thread::id> inside; // output id -> thread running its round
    std::atomic<int> overlaps{0};
    std::string first_overlap;
    int32_t first_overlap_slot = -1;
    int64_t first_overlap_ns = 0;

    void reset() {
        for (auto& h : hold_until_ns)
            h.store(0);
        release_all.store(false);
        overlaps.store(0);
        rounds.store(0);
        holds_met.store(0);
        std::lock_guard lock(m);
        first_overlap.clear();
    }
    // Every hold ends now, and none starts until reset.
    void release() {
        release_all.store(true);
        for (auto& h : hold_until_ns)
            h.store(0);
    }
};

inline RoundWatch g_watch;

// The engine's mix hook (Core::set_mix_hook).
inline void watched_mix(cv::RoundContext& ctx, int32_t, float*, int64_t, int32_t) {
    g_watch.rounds.fetch_add(1, std::memory_order_relaxed);
    const uint64_t id = ctx.out.id;
    const int32_t slot = ctx.out.index;
    bool entered = true;
    {
        std::lock_guard lock(g_watch.m);
        auto [it, fresh] = g_watch.inside.emplace(id, std::this_thread::get_id());
        if (!fresh && it->second != std::this_thread::get_id()) {
            entered = false;
            if (g_watch.overlaps.fetch_add(1) == 0) {
                g_watch.first_overlap = "output " + std::to_string(slot) + " (record id " +
                                        std::to_string(id) + ") ran a round on two threads at once";
                g_watch.first_overlap_slot = slot;
                g_watch.first_overlap_ns = steady_ns();
            }
        }
    }
    if (slot >= 0 && slot < cv::MAX_OUTPUTS) {
        bool counted = false;
        while (!g_watch.release_all.load() && steady_ns() < g_watch.hold_until_ns[slot].load()) {
            if (!counted) {
                g_watch.held.fetch_add(1);
                g_watch.holds_met.fetch_add(1);
                counted = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (counted)
            g_watch.held.fetch_sub(1);
    }
    if (entered) {
        std::lock_guard lock(g_watch.m);
        g_watch.inside.erase(id);
    }
}

// --- The callers -----------------------------------------------------------------------------

// The caller lock as a call releases it; counts the calls under way so that an engine close is
// refused meanwhile, as the module refuses it.
class CallerLock final : public cv::Unlock {
  public:
    CallerLock(std::mutex& lock, int* released) : lock_(lock), released_(released) {}
    void release() override {
        if (released_)
            ++*released_;
        lock_.unlock();
    }
    void reacquire() override {
        lock_.lock();
        if (released_)
            --*released_;
    }

  private:
    std::mutex& lock_;
    int* released_;
};

// The seeds `variable` names: "1-200", "5,9" or a mix of both; `fallback` when it is unset.
inline std::vector<uint64_t> seeds_from(const char* variable, std::vector<uint64_t> fallback) {
    const char* text = std::getenv(variable);
    if (!text || !*text)
        return fallback;
    std::vector<uint64_t> seeds;
    const std::string s(text);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos)
            end = s.size();
        const std::string item = s.substr(pos, end - pos);
        const size_t dash = item.find('-');
        if (dash == std::string::npos) {
            seeds.push_back(std::stoull(item));
        } else {
            const uint64_t a = std::stoull(item.substr(0, dash)),
                           b = std::stoull(item.substr(dash + 1));
            for (uint64_t k = a; k <= b; ++k)
                seeds.push_back(k);
        }
        pos = end + 1;
    }
    return seeds;
}

// --- What a sequence leaves behind -------------------------------------------------------------

inline int slots_taken() {
    int n = 0;
    for (int k = 0; k < cv::MAX_OUTPUTS; ++k)
        n += cv::output_at(k) != nullptr ? 1 : 0;
    return n;
}

inline int slots_retired() {
    int n = 0;
    for (int k = 0; k < cv::MAX_OUTPUTS; ++k)
        n += cv::g_slot_retired[k].load() ? 1 : 0;
    return n;
}

} // namespace stress
