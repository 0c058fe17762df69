// Single-writer single-reader ring that keeps one slot empty: at most N-1 records wait.
#pragma once
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace cv {

template <typename T, uint32_t N> struct SpscRing {
    static_assert((N & (N - 1)) == 0, "ring size must be a power of two");
    static_assert(std::is_trivially_copyable_v<T>);

    alignas(64) std::atomic<uint32_t> write{0};
    alignas(64) std::atomic<uint32_t> read{0};
    T items[N];

    // Writer thread only. Lock-free, no allocation. False when full (the record is dropped).
    bool put(const T& item) {
        const uint32_t w = write.load(std::memory_order_relaxed);
        const uint32_t next = (w + 1) & (N - 1);
        if (next == read.load(std::memory_order_acquire))
            return false;
        items[w] = item;
        write.store(next, std::memory_order_release);
        return true;
    }

    // Reader thread only. False when empty.
    bool take(T& item) {
        const uint32_t r = read.load(std::memory_order_relaxed);
        if (r == write.load(std::memory_order_acquire))
            return false;
        item = items[r];
        read.store((r + 1) & (N - 1), std::memory_order_release);
        return true;
    }

    // Reader thread only, never the audio side (it allocates): everything waiting, oldest first.
    std::vector<T> take_all() {
        std::vector<T> all;
        T item;
        while (take(item))
            all.push_back(item);
        return all;
    }

    // Reader thread only: forget everything waiting.
    void clear() { read.store(write.load(std::memory_order_acquire), std::memory_order_release); }
};

} // namespace cv
