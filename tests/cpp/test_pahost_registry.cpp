// The open-stream registry: openings and closings from several threads, terminate closing
// what is left, and no driver call made under the registry lock.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "pahost/registry.h"
#include "pahost_support.h"

using namespace pahost_test;

namespace {

// A failed open is reported here and null is returned, so a caller can carry on or skip it. The
// counter must outlive the stream, whose callback receives it.
PaStream* open_on(PaDeviceIndex dev, Counter* c, unsigned long frames = 64) {
    PaStreamParameters p = output_params(dev);
    PaStream* s = nullptr;
    EXPECT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, frames, 0, count_callback, c),
              paNoError);
    return s;
}

// Adds up one statistic, chosen by a pointer to member, over several devices. The threads pick
// devices at random, so just the total over both can be compared with their own lists.
int64_t sum(int64_t virt::Stats::*field, std::initializer_list<int> ids) {
    int64_t total = 0;
    for (int id : ids) {
        virt::Stats st;
        EXPECT_TRUE(virt::stats(id, &st));
        total += st.*field;
    }
    return total;
}

} // namespace

// Two threads open and close streams at random on one WASAPI and one ASIO device, both through the
// same registry. Pa_Terminate must then close what they left, no more and no less.
TEST_F(HostLayer, TwoThreadsOpenAndCloseThenTerminateClosesExactlyTheRest) {
    const int a = add(virt::Role::wasapi, "Loop A");
    const int b = add(virt::Role::asio, "Loop B");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const PaDeviceIndex devs[2] = {virt::device_index(a), virt::device_index(b)};
    ASSERT_GE(devs[0], 0);
    ASSERT_GE(devs[1], 0);

    Counter counter;
    // Each thread touches only its own list, and the main thread reads both after the joins, so
    // the lists need no lock.
    std::vector<PaStream*> left[2];
    auto worker = [&](int t) {
        // Fixed seeds, 1234 and 1235, give each thread the same series of random numbers on each
        // run, although the interleaving of the two still varies.
        std::mt19937 rng(1234 + t);
        std::vector<PaStream*>& mine = left[t];
        for (int i = 0; i < 300; ++i) {
            // Keeps each thread between 0 and 8 open streams: an empty list forces an open, a full
            // one forces a close, and otherwise chance decides. The other branch therefore never
            // divides by a size of zero.
            if (mine.size() < 8 && (mine.empty() || rng() % 2)) {
                PaStream* s = open_on(devs[rng() % 2], &counter);
                if (!s)
                    continue;
                // Some run, so closing also has to stop a clock thread.
                if (rng() % 4 == 0) {
                    EXPECT_EQ(pahost::Pa_StartStream(s), paNoError);
                }
                mine.push_back(s);
            } else {
                const size_t k = rng() % mine.size();
                EXPECT_EQ(pahost::Pa_CloseStream(mine[k]), paNoError);
                mine.erase(mine.begin() + long(k));
            }
        }
    };
    std::thread t0(worker, 0), t1(worker, 1);
    t0.join();
    t1.join();

    // Three separate counts must agree: the threads' lists, the registry and the drivers. With 5
    // streams left in one list and 3 in the other, each of them has to say 8.
    const size_t still_open = left[0].size() + left[1].size();
    EXPECT_EQ(pahost::detail::registry_size(), still_open);
    EXPECT_EQ(sum(&virt::Stats::streams_open, {a, b}), int64_t(still_open));
    for (auto& mine : left)
        for (PaStream* s : mine)
            EXPECT_GE(pahost::Pa_IsStreamStopped(s), 0); // still known to the registry

    ASSERT_EQ(pahost::Pa_Terminate(), paNoError);
    EXPECT_EQ(pahost::detail::registry_size(), 0u);
    // Every stream closed exactly once: by its thread or by terminate.
    EXPECT_EQ(sum(&virt::Stats::closes, {a, b}), sum(&virt::Stats::opens, {a, b}));
    EXPECT_EQ(sum(&virt::Stats::streams_open, {a, b}), 0);
    for (auto& mine : left)
        for (PaStream* s : mine)
            EXPECT_EQ(pahost::Pa_CloseStream(s), paBadStreamPtr);
}

TEST_F(HostLayer, TerminateClosesOnlyAtTheLastReference) {
    const int a = add(virt::Role::wasapi, "Shared");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    // The second call raises the reference count to 2. The first Pa_Terminate takes it to 1 and
    // must leave the stream playing; the next takes it to 0 and closes the stream, although nobody
    // stopped it.
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    Counter c;
    PaStream* s = open_on(virt::device_index(a), &c);
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    EXPECT_EQ(pahost::Pa_Terminate(), paNoError);
    EXPECT_EQ(pahost::Pa_IsStreamActive(s), 1);
    EXPECT_EQ(pahost::Pa_Terminate(), paNoError);
    virt::Stats st;
    ASSERT_TRUE(virt::stats(a, &st));
    EXPECT_EQ(st.closes, 1);
    EXPECT_EQ(st.active, 0);
    // The count may not drop below zero: one Pa_Terminate too many is refused.
    EXPECT_EQ(pahost::Pa_Terminate(), paNotInitialized);
}

// Holds one open and one close inside the driver at the same time, then uses another device. If a
// registry lock were held during a driver call, the calls on "Fine" would block here.
TEST_F(HostLayer, AHangingDriverCallHoldsUpNoOtherOpeningOrClosing) {
    const int stuck = add(virt::Role::wasapi, "Stuck");
    const int fine = add(virt::Role::wasapi, "Fine");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    Counter c;
    PaStream* to_close = open_on(virt::device_index(stuck), &c);

    virt::Fault hang;
    hang.hang_ms = -1;
    ASSERT_TRUE(virt::set_fault(stuck, virt::Op::open, hang));
    ASSERT_TRUE(virt::set_fault(stuck, virt::Op::close, hang));
    // Both start at 1, which is not paNoError, so the final checks pass only if the threads stored
    // a real success.
    PaError open_result = 1, close_result = 1;
    std::thread opener([&] {
        PaStreamParameters p = output_params(virt::device_index(stuck));
        PaStream* s = nullptr;
        open_result = pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 0, 0, count_callback, &c);
        if (open_result == paNoError)
            pahost::Pa_CloseStream(s);
    });
    std::thread closer([&] { close_result = pahost::Pa_CloseStream(to_close); });
    // Both calls must be inside the driver before the other device is tried, or the test would
    // pass without a hang to get past.
    ASSERT_TRUE(virt::wait_hanging(stuck, virt::Op::open, 1, 5000));
    ASSERT_TRUE(virt::wait_hanging(stuck, virt::Op::close, 1, 5000));

    // Both driver calls hang; the registry still serves everyone else.
    PaStream* s = open_on(virt::device_index(fine), &c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(pahost::Pa_StartStream(s), paNoError);
    EXPECT_EQ(pahost::Pa_IsStreamActive(s), 1);
    EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);

    // Must come before the open is released: the opener closes its new stream straight away, and
    // that close would hang too if the fault were still set.
    virt::clear_fault(stuck, virt::Op::close);
    virt::release(stuck, virt::Op::open);
    virt::release(stuck, virt::Op::close);
    opener.join();
    closer.join();
    EXPECT_EQ(open_result, paNoError);
    EXPECT_EQ(close_result, paNoError);
}

// Tries each stream call with a closed stream, the address of a plain int and null. A call that
// followed the pointer before looking it up would read memory that holds no stream.
TEST_F(HostLayer, UnknownStreamPointersAreRefusedUntouched) {
    const int a = add(virt::Role::wasapi, "Out");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    Counter c;
    PaStream* closed = open_on(virt::device_index(a), &c);
    ASSERT_EQ(pahost::Pa_CloseStream(closed), paNoError);
    int not_a_stream = 0;
    for (PaStream* s :
         {closed, static_cast<PaStream*>(&not_a_stream), static_cast<PaStream*>(nullptr)}) {
        EXPECT_EQ(pahost::Pa_StartStream(s), paBadStreamPtr);
        EXPECT_EQ(pahost::Pa_StopStream(s), paBadStreamPtr);
        EXPECT_EQ(pahost::Pa_AbortStream(s), paBadStreamPtr);
        EXPECT_EQ(pahost::Pa_CloseStream(s), paBadStreamPtr);
        EXPECT_EQ(pahost::Pa_IsStreamActive(s), paBadStreamPtr);
        EXPECT_EQ(pahost::Pa_IsStreamStopped(s), paBadStreamPtr);
        EXPECT_EQ(pahost::Pa_GetStreamInfo(s), nullptr);
        unsigned in = 9, out = 9;
        EXPECT_EQ(pahost::PaWasapi_GetFramesPerHostBuffer(s, &in, &out), paBadStreamPtr);
    }
}

// Two threads opening and closing an ALSA PCM at once (a null PCM stands in for a card), each
// stream with its own state; the terminate then closes the one left open.
TEST_F(HostLayer, TwoThreadsOpenAndCloseAnAlsaDeviceThenTerminate) {
    AlsaHome home("pcm.nulldev { type null }\n");
    ASSERT_TRUE(home.ok());
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const PaDeviceIndex dev = index_of("nulldev", paWASAPI);
    if (dev < 0)
        GTEST_SKIP() << "ALSA does not list the null device here";
    // Declared outside the threads' work because the callback uses it for as long as a stream is
    // open.
    Counter counter;
    PaStreamParameters p = output_params(dev);
    // A trial open separates a machine where ALSA cannot open the device, which skips the test,
    // from a failure that appears once two threads are at work.
    PaStream* probe = nullptr;
    if (pahost::Pa_OpenStream(&probe, nullptr, &p, 48000.0, 256, 0, count_callback, &counter) !=
        paNoError)
        GTEST_SKIP() << "ALSA cannot open the null device here";
    ASSERT_EQ(pahost::Pa_CloseStream(probe), paNoError);

    EXPECT_EQ(churn_open_close(p, count_callback, &counter, 3000), 0);
    // Left open on purpose, so that Pa_Terminate has an ALSA stream to close. The refusal at the
    // end shows that the registry has forgotten it.
    PaStream* left = nullptr;
    ASSERT_EQ(pahost::Pa_OpenStream(&left, nullptr, &p, 48000.0, 256, 0, count_callback, &counter),
              paNoError);
    EXPECT_EQ(pahost::Pa_Terminate(), paNoError);
    EXPECT_EQ(pahost::Pa_CloseStream(left), paBadStreamPtr);
}
