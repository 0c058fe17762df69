// The JACK server as the ASIO-role driver, through the host layer's own JACK back-end: a
// dummy-backend server (a real-time device without a card) started and stopped by the fixture.
#include "pahost/portaudio_types.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "crash/alt_stack.h"
#include "tests/cpp/device/jack_server.h"

using jack_test::JackServer;
using jack_test::kServer;

namespace {

std::atomic<long> frames_called{0};

int silence(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
            PaStreamCallbackFlags, void*) {
    std::fill_n(static_cast<float*>(output), frames * 2, 0.0f);
    frames_called.fetch_add(long(frames));
    return paContinue;
}

} // namespace

TEST_F(JackServer, ServerAppearsAsAsioDeviceWithItsPortsAsChannelNames) {
    const PaDeviceIndex dev = system_device();
    ASSERT_NE(dev, paNoDevice);
    const PaDeviceInfo* info = pahost::Pa_GetDeviceInfo(dev);
    EXPECT_EQ(info->hostApi, pahost::Pa_HostApiTypeIdToHostApiIndex(paASIO));
    EXPECT_EQ(info->maxOutputChannels, 2);
    EXPECT_EQ(info->defaultSampleRate, 48000.0);
    // ASIO devices come before every WASAPI slot.
    EXPECT_LT(dev, pahost::Pa_HostApiDeviceIndexToDeviceIndex(
                       pahost::Pa_HostApiTypeIdToHostApiIndex(paWASAPI), 0));

    const char* name = nullptr;
    ASSERT_EQ(pahost::PaAsio_GetOutputChannelName(dev, 0, &name), paNoError);
    EXPECT_STREQ(name, "system:playback_1");
    ASSERT_EQ(pahost::PaAsio_GetOutputChannelName(dev, 1, &name), paNoError);
    EXPECT_STREQ(name, "system:playback_2");
    long mn = 0, mx = 0, pref = 0, gran = -5;
    ASSERT_EQ(pahost::PaAsio_GetAvailableBufferSizes(dev, &mn, &mx, &pref, &gran), paNoError);
    EXPECT_EQ(mn, 256);
    EXPECT_EQ(mx, 256);
    EXPECT_EQ(pref, 256);
    EXPECT_EQ(gran, 0);

    // The current rate through the ASIO host library.
    ASSERT_TRUE(pahost::AsioDrivers_LoadDriver("system"));
    pahost::AsioDriverInfo drv;
    ASSERT_EQ(pahost::ASIOInit(&drv), pahost::AsioError::ok);
    EXPECT_EQ(drv.name, "system");
    double rate = 0;
    EXPECT_EQ(pahost::ASIOGetSampleRate(&rate), pahost::AsioError::ok);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(pahost::ASIOExit(), pahost::AsioError::ok);

    // No control panel: a host error that says so.
    EXPECT_EQ(pahost::PaAsio_ShowControlPanel(dev, nullptr), paUnanticipatedHostError);
    EXPECT_STREQ(pahost::Pa_GetLastHostErrorInfo()->errorText, "JACK has no control panel");
}

// Only the server JACK_DEFAULT_SERVER names is the driver.
TEST_F(JackServer, OnlyTheNamedServerIsTheDriver) {
    ASSERT_NE(system_device(), paNoDevice);

    // Our server still runs, under a name that is no longer the one asked for.
    while (pahost::Pa_Terminate() == paNoError) {
    }
    setenv("JACK_DEFAULT_SERVER", "cvengine_jack_test", 1);
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    EXPECT_EQ(system_device(), paNoDevice);
    // The role keeps its empty places, and only those.
    const PaHostApiIndex asio = pahost::Pa_HostApiTypeIdToHostApiIndex(paASIO);
    for (int i = 0; i < pahost::Pa_GetHostApiInfo(asio)->deviceCount; ++i)
        EXPECT_EQ(pahost::Pa_GetDeviceInfo(pahost::Pa_HostApiDeviceIndexToDeviceIndex(asio, i))
                      ->maxOutputChannels,
                  0);
    setenv("JACK_DEFAULT_SERVER", kServer, 1);
}

// A second JACK client records the stream's ports: the "card" hears exactly what the callback
// wrote, every channel on its own port in order, with nothing lost or repeated. When the server
// skips a cycle (a loaded machine, no real-time priority) the recorder may be run without the
// stream and hear a block twice, so a recording must be whole in one of a few windows.
TEST_F(JackServer, RecorderHearsExactlyWhatTheCallbackWrote) {
    const PaDeviceIndex dev = system_device();
    ASSERT_NE(dev, paNoDevice);
    pahost_test::Counter c;
    const PaStreamParameters p = pahost_test::output_params(dev);
    PaStream* s = nullptr;
    ASSERT_EQ(
        pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 0, 0, pahost_test::count_callback, &c),
        paNoError);
    EXPECT_EQ(pahost::Pa_GetStreamInfo(s)->sampleRate, 48000.0);
    EXPECT_GT(pahost::Pa_GetStreamInfo(s)->outputLatency, 0.0);
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);

    // The counter writes k, k+1, ... interleaved: left k, right k+1, next left k+2.
    constexpr size_t kFrames = 24000;
    constexpr long kWrap = 1000003;
    auto next = [](float v, long step) { return float((long(v) + step) % kWrap); };
    long whole_windows = 0;
    for (int window = 0; window < 5 && whole_windows == 0; ++window) {
        jack_test::Recorder rec(2, kFrames);
        ASSERT_TRUE(rec.ok()) << rec.failure();
        ASSERT_TRUE(rec.connect_from("cvengine[^:]*"));
        ASSERT_TRUE(pahost_test::eventually([&] { return rec.frames() == kFrames; }, 10000));
        const auto& left = rec.channel(0);
        const auto& right = rec.channel(1);
        size_t first = 0; // frames before the connection took effect are silent
        while (first < kFrames && right[first] == 0.0f)
            ++first;
        ASSERT_LT(first, kFrames / 2);
        long crossed = 0, breaks = 0;
        for (size_t f = first; f < kFrames; ++f) {
            crossed += right[f] != next(left[f], 1);
            breaks += f > first && left[f] != next(left[f - 1], 2);
        }
        EXPECT_EQ(crossed, 0) << "a frame whose channels came from different frames";
        whole_windows += breaks == 0;
    }
    EXPECT_EQ(whole_windows, 1) << "every recording lost or repeated samples";
    ASSERT_EQ(pahost::Pa_StopStream(s), paNoError);
    EXPECT_EQ(pahost::Pa_IsStreamActive(s), 0);
    EXPECT_EQ(c.last_frames.load(), unsigned(jack_test::kPeriod)); // the server's period
    EXPECT_TRUE(c.dac_after_now.load());
    EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);
}

TEST_F(JackServer, StreamRunsTheCallbackAtRealTimePace) {
    const PaDeviceIndex dev = system_device();
    ASSERT_NE(dev, paNoDevice);
    PaStreamParameters p{};
    p.device = dev;
    p.channelCount = 2;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = 0.01;
    PaStream* s = nullptr;
    // The server runs at 48 kHz only.
    EXPECT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 44100.0, 256, 0, silence, nullptr),
              paInvalidSampleRate);

    ASSERT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 256, 0, silence, nullptr), paNoError);
    ASSERT_NE(pahost::Pa_GetStreamInfo(s), nullptr);
    EXPECT_EQ(pahost::Pa_GetStreamInfo(s)->sampleRate, 48000.0);
    frames_called = 0;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    EXPECT_EQ(pahost::Pa_IsStreamActive(s), 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(pahost::Pa_StopStream(s), paNoError);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double played = double(frames_called.load()) / 48000.0;
    EXPECT_GT(played, 0.5 * elapsed);
    EXPECT_LT(played, 2.0 * elapsed);
    EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);
}

// libjack starts a process thread for every client: it gets its signal stack before it calls
// back, so a stream start never sets one up inside a round.
TEST_F(JackServer, ProcessThreadHasItsSignalStackBeforeItsFirstCallback) {
    const PaDeviceIndex dev = system_device();
    ASSERT_NE(dev, paNoDevice);
    pahost::set_audio_thread_start(cv::ensure_alt_signal_stack);
    PaStreamParameters p{};
    p.device = dev;
    p.channelCount = 2;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = 0.01;
    pahost_test::StackProbe probe;
    for (int stream = 0; stream < 2; ++stream) {
        PaStream* s = nullptr;
        ASSERT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 256, 0,
                                        pahost_test::stack_probe_callback, &probe),
                  paNoError);
        const long before = probe.calls.load();
        ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (probe.calls.load() < before + 4 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(probe.calls.load(), before + 4);
        EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);
    }
    EXPECT_EQ(probe.without_stack.load(), 0);
    pahost::set_audio_thread_start(nullptr);
}

// Two threads opening and closing at once leave the layer's list of open streams whole, and
// the terminate closes what is left through it.
TEST_F(JackServer, TwoThreadsOpenAndCloseWhileTheLibraryStaysWhole) {
    const PaDeviceIndex dev = system_device();
    ASSERT_NE(dev, paNoDevice);
    PaStreamParameters p{};
    p.device = dev;
    p.channelCount = 2;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = 0.01;
    EXPECT_EQ(pahost_test::churn_open_close(p, silence, nullptr, 100), 0);
    // Open streams at the end are closed by the terminate, through the same list.
    PaStream* left[2] = {};
    for (PaStream*& s : left)
        ASSERT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 256, 0, silence, nullptr),
                  paNoError);
    EXPECT_EQ(pahost::Pa_Terminate(), paNoError);
    EXPECT_EQ(pahost::Pa_CloseStream(left[0]), paBadStreamPtr);
}

// A rate query keeps its JACK client while another thread unloads the driver (and with it,
// closes the client): the query must never use a client already closed.
TEST_F(JackServer, RateQueriesSurviveTheDriverBeingUnloadedUnderThem) {
    ASSERT_NE(system_device(), paNoDevice);
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::thread asker([&] {
        while (!stop) {
            double rate = 0;
            if (pahost::ASIOGetSampleRate(&rate) == pahost::AsioError::ok) {
                EXPECT_EQ(rate, 48000.0);
                ++answered;
            }
        }
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(pahost::AsioDrivers_LoadDriver("system"));
        pahost::AsioDriverInfo drv;
        ASSERT_EQ(pahost::ASIOInit(&drv), pahost::AsioError::ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pahost::AsioDrivers_RemoveCurrentDriver();
    }
    stop = true;
    asker.join();
    EXPECT_GT(answered.load(), 0);
}
