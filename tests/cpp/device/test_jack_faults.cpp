// A JACK server that stops answering or dies, and a callback that overruns: each blocks or
// ends only the stream that talks to that server, never another device's opening or closing.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "pahost/registry.h"
#include "tests/cpp/device/jack_server.h"

using jack_test::freeze;
using jack_test::JackServer;
using pahost_test::count_callback;
using pahost_test::Counter;
using pahost_test::eventually;
using pahost_test::output_params;
namespace virt = pahost::virt;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A call on a thread of its own that the test can wait for with a limit. A call that never
// returns is left behind (its state is shared), so a failing test still ends.
struct Pending {
    struct State {
        std::atomic<bool> done{false};
        PaError result = paInternalError;
        double took = 0.0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    template <class F> explicit Pending(F call) {
        std::thread([st = state, call] {
            const auto t0 = Clock::now();
            st->result = call();
            st->took = seconds_since(t0);
            st->done.store(true);
        }).detach();
    }
    bool done() const { return state->done.load(); }
    bool wait(int ms) const {
        return eventually([&] { return done(); }, ms);
    }
};

PaStream* open_stream(PaDeviceIndex dev, Counter* c) {
    const PaStreamParameters p = output_params(dev);
    PaStream* s = nullptr;
    EXPECT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 0, 0, count_callback, c), paNoError);
    return s;
}

// Opens, starts, stops and closes a stream of `dev`; the seconds it took, or -1 on a failure.
double cycle(PaDeviceIndex dev) {
    Counter c;
    const auto t0 = Clock::now();
    PaStream* s = open_stream(dev, &c);
    if (!s)
        return -1;
    const bool ok = pahost::Pa_StartStream(s) == paNoError &&
                    pahost::Pa_StopStream(s) == paNoError && pahost::Pa_CloseStream(s) == paNoError;
    return ok ? seconds_since(t0) : -1;
}

enum class Frozen { open, stop, close };

struct FrozenCase {
    Frozen during;
    const char* name;
};

// ALSA's devices come from a HOME of the test's own: a null PCM.
class WithOtherDevices : public JackServer {
  protected:
    void SetUp() override {
        home_ = std::make_unique<pahost_test::AlsaHome>("pcm.nulldev { type null }\n");
        ASSERT_TRUE(home_->ok());
        virtual_ = pahost_test::add(virt::Role::asio, "Virtual ASIO");
        JackServer::SetUp();
    }
    void TearDown() override {
        JackServer::TearDown();
        home_.reset();
    }

    std::unique_ptr<pahost_test::AlsaHome> home_;
    int virtual_ = -1;
};

class FrozenServer : public WithOtherDevices, public ::testing::WithParamInterface<FrozenCase> {};

} // namespace

// The server frozen (SIGSTOP) during an open, a stop or a close of a JACK stream: that call
// waits for the server as a hung driver would, while a virtual device and an ALSA PCM open and
// close freely on another thread; the server resumed, it completes.
TEST_P(FrozenServer, OnlyTheCallThatTalksToItWaits) {
    const PaDeviceIndex jack_dev = system_device();
    const PaDeviceIndex virtual_dev = virt::device_index(virtual_);
    const PaDeviceIndex alsa_dev = pahost_test::index_of("nulldev", paWASAPI);
    ASSERT_NE(jack_dev, paNoDevice);
    ASSERT_GE(virtual_dev, 0);
    ASSERT_GE(alsa_dev, 0) << "ALSA does not list the null device of the test's HOME";

    Counter c;
    PaStream* s = nullptr;
    if (GetParam().during != Frozen::open) {
        s = open_stream(jack_dev, &c);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    }

    ASSERT_TRUE(freeze(pid_));
    const auto frozen_at = Clock::now();
    auto opened = std::make_shared<PaStream*>(nullptr);
    Pending call([during = GetParam().during, s, opened, &c, jack_dev]() -> PaError {
        if (during == Frozen::open) {
            const PaStreamParameters p = output_params(jack_dev);
            return pahost::Pa_OpenStream(opened.get(), nullptr, &p, 48000.0, 0, 0, count_callback,
                                         &c);
        }
        return during == Frozen::stop ? pahost::Pa_StopStream(s) : pahost::Pa_CloseStream(s);
    });
    // The stream's state never waits for the server. A close may already have taken the
    // stream out of the registry before it reached the server.
    if (s) {
        const PaError active = pahost::Pa_IsStreamActive(s);
        if (GetParam().during == Frozen::close)
            EXPECT_TRUE(active == 1 || active == paBadStreamPtr) << active;
        else
            EXPECT_EQ(active, 1);
    }

    const double virtual_took = cycle(virtual_dev);
    const double alsa_took = cycle(alsa_dev);
    EXPECT_GE(virtual_took, 0);
    EXPECT_GE(alsa_took, 0);
    // Give the JACK call every chance to come back on its own; it must not.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(call.done()) << "the call returned while the server was frozen";

    const double frozen_for = seconds_since(frozen_at);
    ASSERT_EQ(kill(pid_, SIGCONT), 0);
    const auto resumed_at = Clock::now();
    ASSERT_TRUE(call.wait(10000)) << "the call does not complete after the server resumed";
    const double after_resume = seconds_since(resumed_at);
    EXPECT_EQ(call.state->result, paNoError);
    std::printf("[  timing  ] frozen during %s: other devices' open-start-stop-close "
                "virtual %.3f s, ALSA %.3f s; the JACK call returned %.3f s after the freeze "
                "(frozen %.3f s), %.3f s after the resume\n",
                GetParam().name, virtual_took, alsa_took, call.state->took, frozen_for,
                after_resume);

    // Everything completes: the stream opened during the freeze plays, the others are gone.
    if (GetParam().during == Frozen::open) {
        ASSERT_EQ(pahost::Pa_StartStream(*opened), paNoError);
        EXPECT_TRUE(eventually([&] { return c.calls.load() > 10; }));
        EXPECT_EQ(pahost::Pa_CloseStream(*opened), paNoError);
    } else if (GetParam().during == Frozen::stop) {
        EXPECT_EQ(pahost::Pa_IsStreamActive(s), 0);
        EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);
    } else {
        EXPECT_EQ(pahost::Pa_IsStreamActive(s), paBadStreamPtr);
    }
    EXPECT_GE(cycle(jack_dev), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, FrozenServer,
                         ::testing::Values(FrozenCase{Frozen::open, "an open"},
                                           FrozenCase{Frozen::stop, "a stop"},
                                           FrozenCase{Frozen::close, "a close"}),
                         [](const auto& info) {
                             return std::string(info.param.during == Frozen::open   ? "Open"
                                                : info.param.during == Frozen::stop ? "Stop"
                                                                                    : "Close");
                         });

// Initialising beside a frozen server returns at the limit without the server's device; the
// probe that was left waiting answers once the server resumes, and the next life lists it.
TEST_F(WithOtherDevices, InitialisingBesideAFrozenServerListsNoJackDeviceThisTime) {
    while (pahost::Pa_Terminate() == paNoError) {
    }
    ASSERT_TRUE(freeze(pid_));
    Pending life([] { return pahost::Pa_InitializeWithin(0.3); });
    ASSERT_TRUE(life.wait(10000)) << "the initialisation waits for the frozen server";
    EXPECT_EQ(life.state->result, paNoError);
    EXPECT_EQ(system_device(), paNoDevice);
    EXPECT_GE(virt::device_index(virtual_), 0); // every other device is there
    std::printf("[  timing  ] initialise beside the frozen server (limit 0.3 s): %.3f s\n",
                life.state->took);
    ASSERT_EQ(pahost::Pa_Terminate(), paNoError);
    ASSERT_EQ(kill(pid_, SIGCONT), 0);
    ASSERT_TRUE(eventually(
        [] {
            const bool listed = pahost::Pa_Initialize() == paNoError && system_device() >= 0;
            pahost::Pa_Terminate();
            return listed;
        },
        10000));
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError); // for the fixture's own terminate
}

// Another initialisation that waits for the server with a long limit: a second one with a short
// limit brings that wait forward, and both return at the short limit, both initialised.
TEST_F(WithOtherDevices, AnInitialisationDoesNotWaitPastItsLimitForAnothers) {
    while (pahost::Pa_Terminate() == paNoError) {
    }
    ASSERT_TRUE(freeze(pid_));
    Pending patient([] { return pahost::Pa_InitializeWithin(30.0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // it waits for the server
    Pending hurried([] { return pahost::Pa_InitializeWithin(0.3); });
    ASSERT_TRUE(hurried.wait(10000));
    ASSERT_TRUE(patient.wait(10000));
    EXPECT_EQ(hurried.state->result, paNoError);
    EXPECT_EQ(patient.state->result, paNoError);
    EXPECT_LT(hurried.state->took, 5.0);
    std::printf("[  timing  ] beside another initialisation waiting on the frozen server: "
                "%.3f s (limit 0.3 s); the other returned after %.3f s (limit 30 s)\n",
                hurried.state->took, patient.state->took);
    ASSERT_EQ(kill(pid_, SIGCONT), 0);
    EXPECT_EQ(pahost::Pa_Terminate(), paNoError); // two references, both given back
    EXPECT_EQ(pahost::Pa_Terminate(), paNoError);
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError); // for the fixture's own terminate
}

// A stream still open when the last terminate comes, on a frozen server: its close is left to
// a thread of its own and the terminate returns at the limit; the close ends once the server
// resumes.
TEST_F(WithOtherDevices, TerminatingLeavesAFrozenServersStreamToItsOwnThread) {
    while (pahost::Pa_Terminate() == paNoError) {
    }
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError); // one reference: the next terminate is the last
    // Never freed: the close left behind may let a last callback in after the test has ended.
    Counter& c = *new Counter;
    PaStream* s = open_stream(system_device(), &c);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    ASSERT_TRUE(eventually([&] { return c.calls.load() > 10; }));
    ASSERT_TRUE(freeze(pid_));
    Pending end([] { return pahost::Pa_TerminateWithin(0.3); });
    ASSERT_TRUE(end.wait(10000)) << "the terminate waits for the frozen server";
    std::printf("[  timing  ] terminate with a stream open on the frozen server (limit 0.3 s): "
                "%.3f s\n",
                end.state->took);
    EXPECT_EQ(pahost::detail::registry_size(), 0u);
    EXPECT_EQ(pahost::Pa_IsStreamActive(s), paBadStreamPtr); // no longer the layer's
    ASSERT_EQ(kill(pid_, SIGCONT), 0);
    // The close left behind ends: the client leaves the server and no callback comes any more.
    ASSERT_TRUE(eventually([&] {
        const long seen = c.calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return c.calls.load() == seen;
    }));
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    EXPECT_GE(cycle(system_device()), 0);
}

// The watcher hears its server stop: a refresh then leaves the server's device an empty place
// (no index moves, the process lives on), and once a server of that name runs again a refresh
// watches it again and gives the device its place back, where a stream plays.
TEST_F(WithOtherDevices, AServerThatStopsLeavesItsPlaceEmptyUntilItRunsAgain) {
    const PaDeviceIndex system = system_device();
    ASSERT_GE(system, 0);
    const PaDeviceIndex others = virt::device_index(virtual_);
    const int count = pahost::Pa_GetDeviceCount();
    stop_server(SIGTERM);
    // The news reaches the watcher on libjack's thread, a moment after the server has gone.
    EXPECT_TRUE(eventually([&] {
        return pahost::PaWasapi_UpdateDeviceList() == paNoError &&
               pahost::Pa_GetDeviceInfo(system)->maxOutputChannels == 0;
    })) << "a refresh still lists the device of a server that stopped";
    EXPECT_EQ(pahost::Pa_GetDeviceCount(), count);
    EXPECT_EQ(virt::device_index(virtual_), others);
    EXPECT_EQ(pahost::PaWasapi_UpdateDeviceList(), paNoError);
    EXPECT_EQ(system_device(), paNoDevice);

    std::string why;
    pid_ = spawn_server(&why);
    ASSERT_GT(pid_, 0) << why;
    // Within half a second of a look that found no server, a refresh does not look again.
    EXPECT_TRUE(eventually([&] {
        return pahost::PaWasapi_UpdateDeviceList() == paNoError && system_device() >= 0;
    })) << "a refresh does not list the device of the server that runs again";
    EXPECT_EQ(system_device(), system) << "the device came back elsewhere";
    EXPECT_EQ(pahost::Pa_GetDeviceCount(), count);
    EXPECT_GE(cycle(system), 0);
}

// A refresh beside a frozen server, with news to read (a stream opened since the last reading):
// the watcher reads libjack's own copy of the graph, so the refresh returns at once and keeps
// the device, and the stream plays on once the server resumes.
TEST_F(JackServer, ARefreshBesideAFrozenServerReturnsAndKeepsItsDevice) {
    const PaDeviceIndex system = system_device();
    Counter c;
    PaStream* s = open_stream(system, &c);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    ASSERT_TRUE(eventually([&] { return c.calls.load() > 10; }));
    ASSERT_TRUE(freeze(pid_));
    Pending refresh([] { return pahost::PaWasapi_UpdateDeviceList(); });
    ASSERT_TRUE(refresh.wait(10000)) << "the refresh waits for the frozen server";
    EXPECT_EQ(refresh.state->result, paNoError);
    EXPECT_EQ(system_device(), system);
    std::printf("[  timing  ] refresh beside the frozen server: %.3f s\n", refresh.state->took);
    ASSERT_EQ(kill(pid_, SIGCONT), 0);
    const long calls = c.calls.load();
    EXPECT_TRUE(eventually([&] { return c.calls.load() > calls + 10; }));
    EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);
}

// The server killed while a stream runs: the stream becomes inactive (the engine's "device
// lost"), and stopping and closing it return at once instead of waiting for a dead server.
TEST_F(JackServer, KilledServerLeavesAnInactiveStreamThatStopsAndCloses) {
    Counter c;
    PaStream* s = open_stream(system_device(), &c);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    ASSERT_TRUE(eventually([&] { return c.calls.load() > 10; }));
    EXPECT_EQ(pahost::Pa_IsStreamActive(s), 1);

    const auto killed_at = Clock::now();
    stop_server(SIGKILL);
    ASSERT_TRUE(eventually([&] { return pahost::Pa_IsStreamActive(s) == 0; }, 10000));
    const double noticed = seconds_since(killed_at);
    Pending stop([s] { return pahost::Pa_StopStream(s); });
    ASSERT_TRUE(stop.wait(10000)) << "stop waits for the dead server";
    Pending close([s] { return pahost::Pa_CloseStream(s); });
    ASSERT_TRUE(close.wait(10000)) << "close waits for the dead server";
    EXPECT_EQ(stop.state->result, paNoError);
    EXPECT_EQ(close.state->result, paNoError);
    std::printf("[  timing  ] server killed: stream inactive after %.3f s; stop took %.3f s, "
                "close %.3f s\n",
                noticed, stop.state->took, close.state->took);
}

// A callback that overruns several periods makes the server skip cycles; the next callback is
// told the card ran dry. (A loaded machine skips cycles of its own now and then, so only the
// callback after the slow one is checked.)
TEST_F(JackServer, SlowCallbackSetsUnderflowOnTheNextCallback) {
    struct Overrun {
        std::atomic<long> calls{0};
        std::atomic<bool> underflow[64] = {};
        long slow_call = 20;
    } o;
    auto callback = [](const void*, void* output, unsigned long frames,
                       const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags,
                       void* user) -> int {
        auto* o = static_cast<Overrun*>(user);
        std::fill_n(static_cast<float*>(output), frames * 2, 0.0f);
        const long n = o->calls.fetch_add(1) + 1;
        if (n < 64)
            o->underflow[n] = (flags & paOutputUnderflow) != 0;
        if (n == o->slow_call) // ten periods of 256 frames take 53 ms
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return paContinue;
    };
    const PaStreamParameters p = output_params(system_device());
    PaStream* s = nullptr;
    ASSERT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 0, 0, callback, &o), paNoError);
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    ASSERT_TRUE(eventually([&] { return o.calls.load() > o.slow_call + 20; }));
    EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);
    EXPECT_TRUE(o.underflow[o.slow_call + 1].load());
}
