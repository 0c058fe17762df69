// The JACK server as the ASIO-role driver, through the host layer: a dummy-backend server
// (a real-time device without a card) started and stopped by the fixture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "pahost/backend_portaudio.h"
#include "pahost/pahost.h"
#include "tests/cpp/pahost_support.h"

namespace {

// jackd frees a server name only when a server of that name starts again, so the name is fixed.
constexpr const char* kServer = "cvengine_pahost_test";

class JackServer : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("JACK_DEFAULT_SERVER", kServer, 1);
        // A server left over from a killed run would keep the name and answer in place of
        // ours; the new one would exit at once and the tests would run against the leftover.
        ASSERT_FALSE(pahost::detail::jack_server_answers())
            << "a jackd named " << kServer << " already runs (left over from an earlier run?)";
        pid_ = spawn_server();
        ASSERT_GT(pid_, 0) << "jackd could not be started";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pahost::detail::jack_server_answers()) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "jackd does not answer";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != 0) {
            pid_ = -1;
            FAIL() << "our jackd has exited, yet a server named " << kServer
                   << " answers: another one runs";
        }
        ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    }

    void TearDown() override {
        // Streams and PortAudio go before the server: a stream of a dead server never stops.
        while (pahost::Pa_Terminate() == paNoError) {
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    // jackd with its output silenced. It gets SIGTERM when this thread dies, so a test that is
    // killed never leaves a server behind to take the name. Only async-signal-safe calls
    // between fork and exec: the test process has other threads.
    static pid_t spawn_server() {
        const char* argv[] = {"jackd", "-n",    kServer, "--no-realtime", "-d",   "dummy",
                              "-r",    "48000", "-p",    "256",           nullptr};
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) // the parent died before the line above
            _exit(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp("jackd", const_cast<char**>(argv));
        _exit(127);
    }

    // The JACK device "system" in the ASIO role.
    PaDeviceIndex system_device() {
        const PaHostApiIndex asio = pahost::Pa_HostApiTypeIdToHostApiIndex(paASIO);
        const PaHostApiInfo* api = pahost::Pa_GetHostApiInfo(asio);
        for (int i = 0; api && i < api->deviceCount; ++i) {
            const PaDeviceIndex d = pahost::Pa_HostApiDeviceIndexToDeviceIndex(asio, i);
            if (std::string(pahost::Pa_GetDeviceInfo(d)->name) == "system")
                return d;
        }
        return paNoDevice;
    }

    pid_t pid_ = -1;
};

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

TEST_F(JackServer, StreamRunsTheCallbackAtRealTimePace) {
    const PaDeviceIndex dev = system_device();
    ASSERT_NE(dev, paNoDevice);
    PaStreamParameters p{};
    p.device = dev;
    p.channelCount = 2;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = 0.01;
    PaStream* s = nullptr;
    // The server runs at 48 kHz only; the installed library says so in its own words.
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

// The installed library's own list of open streams takes no lock; two threads opening and
// closing at once used to corrupt it, and the terminate then crashed walking it.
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
