// The stream contract of pahost/stream.h as checks that every back-end's tests run on one of its
// devices: after a stop or a close has returned no callback runs; a callback held inside when a
// stop comes either makes the stop wait for it (the virtual driver) or makes it say
// paCallbackStillInside within its grace (alsa, jack), and no callback starts after that stop
// was called.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "pahost/pahost.h"
#include "tests/cpp/pahost_support.h"

namespace stream_contract {

// Counts callbacks; one may be held inside until released.
struct Held {
    std::atomic<long> calls{0};
    std::atomic<bool> hold{false};
    std::atomic<int> inside{0};
};

inline int held_callback(const void*, void* output, unsigned long frames,
                         const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* h = static_cast<Held*>(user);
    h->inside.fetch_add(1);
    std::fill_n(static_cast<float*>(output), frames * 2, 0.0f);
    h->calls.fetch_add(1);
    while (h->hold.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h->inside.fetch_sub(1);
    return paContinue;
}

inline PaStream* open(PaDeviceIndex device, Held& h) {
    const PaStreamParameters p = pahost_test::output_params(device);
    PaStream* s = nullptr;
    EXPECT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 256, 0, held_callback, &h),
              paNoError);
    return s;
}

// No callback in `ms` milliseconds.
inline bool quiet_for(const Held& h, int ms) {
    const long before = h.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return h.calls.load() == before;
}

inline void no_callback_once_a_stop_or_a_close_has_returned(PaDeviceIndex device) {
    using pahost_test::eventually;
    ASSERT_GE(device, 0) << "no device";
    Held h;
    PaStream* s = open(device, h);
    ASSERT_NE(s, nullptr);
    for (int round = 0; round < 2; ++round) {
        const long before = h.calls.load();
        ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
        ASSERT_TRUE(eventually([&] { return h.calls.load() > before + 3; }))
            << "no callbacks after the start";
        ASSERT_EQ(pahost::Pa_StopStream(s), paNoError);
        EXPECT_EQ(h.inside.load(), 0) << "a callback runs after the stop returned";
        EXPECT_EQ(pahost::Pa_IsStreamActive(s), 0);
        EXPECT_EQ(pahost::Pa_IsStreamStopped(s), 1);
        EXPECT_TRUE(quiet_for(h, 50)) << "a callback came after the stop";
    }
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    ASSERT_TRUE(eventually([&] { return h.calls.load() > 3; }));
    ASSERT_EQ(pahost::Pa_CloseStream(s), paNoError); // a running stream: the close stops it
    EXPECT_EQ(h.inside.load(), 0);
    EXPECT_TRUE(quiet_for(h, 50)) << "a callback came after the close";
    EXPECT_EQ(pahost::Pa_CloseStream(s), paBadStreamPtr);
    EXPECT_EQ(pahost::Pa_IsStreamActive(s), paBadStreamPtr);
}

inline void a_stop_meeting_a_held_callback_waits_for_it_or_says_so(PaDeviceIndex device,
                                                                   bool stop_waits) {
    using Clock = std::chrono::steady_clock;
    using pahost_test::eventually;
    ASSERT_GE(device, 0) << "no device";
    Held h;
    PaStream* s = open(device, h);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    h.hold.store(true);
    ASSERT_TRUE(eventually([&] { return h.inside.load() == 1; })) << "no callback was held";

    // The stop on a thread of its own; the callback is let go after 400 ms.
    std::atomic<PaError> stopped{1};
    std::atomic<double> took{0.0};
    const auto t0 = Clock::now();
    std::thread stopper([&] {
        stopped.store(pahost::Pa_StopStream(s));
        took.store(std::chrono::duration<double>(Clock::now() - t0).count());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const long calls_at_release = h.calls.load();
    h.hold.store(false);
    stopper.join();

    if (stop_waits) {
        EXPECT_EQ(stopped.load(), paNoError);
        EXPECT_GE(took.load(), 0.35) << "the stop returned while the callback was held";
    } else {
        EXPECT_EQ(stopped.load(), paCallbackStillInside);
        EXPECT_LT(took.load(), 0.35) << "the stop waited for the held callback";
    }
    EXPECT_EQ(h.calls.load(), calls_at_release) << "a callback started after the stop was called";
    ASSERT_TRUE(eventually([&] { return h.inside.load() == 0; }));
    EXPECT_TRUE(quiet_for(h, 50));
    const PaError closed = pahost::Pa_CloseStream(s);
    EXPECT_TRUE(closed == paNoError || closed == paCallbackStillInside) << closed;
    EXPECT_TRUE(quiet_for(h, 100)) << "a callback came after the close";
}

} // namespace stream_contract
