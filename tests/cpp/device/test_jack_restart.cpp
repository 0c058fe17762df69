// A JACK server killed under playing streams and started again under the same name. Once a client
// of the process has been told that its server shut down, libjack's next opening closes and frees
// every client still open in the process, and a later close of one of them crashes it; so each
// scenario runs in a process of its own and the test reads how it ended.
//  - Each stream is replaced in turn, its old client closed after another stream's new client
//    was opened.
//  - A client held for queries (the ASIO role's started driver) across the restart, while a
//    stream opens on the new server.
#include <unistd.h>

#include <array>
#include <string>

#include "pahost/backend_jack.h"
#include "tests/cpp/device/jack_server.h"

using jack_test::JackServer;
using pahost_test::count_callback;
using pahost_test::Counter;
using pahost_test::eventually;
using pahost_test::output_params;

namespace {

PaStream* open_and_start(PaDeviceIndex dev, Counter* c) {
    const PaStreamParameters p = output_params(dev);
    PaStream* s = nullptr;
    if (pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 0, 0, count_callback, c) != paNoError)
        return nullptr;
    if (pahost::Pa_StartStream(s) != paNoError) {
        pahost::Pa_CloseStream(s);
        return nullptr;
    }
    return s;
}

std::string own_program() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

} // namespace

// Run only by the test below, in a process of its own. The order is an engine's reopening of
// one output after another: stop and close the old stream, then open and start a new one.
TEST_F(JackServer, DISABLED_EachStreamIsReplacedInTurnAfterARestart) {
    const PaDeviceIndex dev = system_device();
    ASSERT_NE(dev, paNoDevice);
    std::array<Counter, 3> before, after;
    std::array<PaStream*, 3> streams{};
    for (size_t k = 0; k < streams.size(); ++k) {
        streams[k] = open_and_start(dev, &before[k]);
        ASSERT_NE(streams[k], nullptr) << "stream " << k << " does not play";
    }
    for (const Counter& c : before)
        ASSERT_TRUE(eventually([&] { return c.calls.load() > 10; }));

    stop_server(SIGKILL);
    for (PaStream* s : streams)
        ASSERT_TRUE(eventually([&] { return pahost::Pa_IsStreamActive(s) == 0; }, 10000))
            << "a stream of the killed server still counts as active";
    std::string why;
    pid_ = spawn_server(&why);
    ASSERT_GT(pid_, 0) << why;

    for (size_t k = 0; k < streams.size(); ++k) {
        pahost::Pa_StopStream(streams[k]);
        EXPECT_EQ(pahost::Pa_CloseStream(streams[k]), paNoError) << "old stream " << k;
        streams[k] = open_and_start(dev, &after[k]);
        ASSERT_NE(streams[k], nullptr) << "stream " << k << " does not play again";
    }
    for (size_t k = 0; k < streams.size(); ++k) {
        EXPECT_TRUE(eventually([&] { return after[k].calls.load() > 10; }))
            << "stream " << k << " is not called back on the new server";
        EXPECT_EQ(pahost::Pa_CloseStream(streams[k]), paNoError);
    }
}

// Run only by the test below, in a process of its own.
TEST_F(JackServer, DISABLED_AClientHeldForQueriesGoesWithItsServer) {
    const PaDeviceIndex dev = system_device();
    ASSERT_NE(dev, paNoDevice);
    void* held = pahost::detail::jack_connect();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(pahost::detail::jack_rate(held), 48000.0);
    Counter before, after;
    PaStream* old = open_and_start(dev, &before);
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(eventually([&] { return before.calls.load() > 10; }));

    stop_server(SIGKILL);
    ASSERT_TRUE(eventually([&] { return pahost::Pa_IsStreamActive(old) == 0; }, 10000))
        << "the stream of the killed server still counts as active";
    std::string why;
    pid_ = spawn_server(&why);
    ASSERT_GT(pid_, 0) << why;

    PaStream* again = open_and_start(dev, &after);
    ASSERT_NE(again, nullptr) << "no stream plays on the new server";
    EXPECT_TRUE(eventually([&] { return after.calls.load() > 10; }))
        << "the new stream is not called back";
    EXPECT_EQ(pahost::detail::jack_rate(held), 0.0)
        << "the client held on the killed server still answers";
    pahost::detail::jack_disconnect(held);
    pahost::Pa_StopStream(old);
    EXPECT_EQ(pahost::Pa_CloseStream(old), paNoError);
    EXPECT_EQ(pahost::Pa_CloseStream(again), paNoError);
}

TEST(JackServerRestart, EachScenarioEndsWellInAProcessOfItsOwn) {
    const std::string self = own_program();
    ASSERT_FALSE(self.empty());
    for (const char* child : {"JackServer.DISABLED_EachStreamIsReplacedInTurnAfterARestart",
                              "JackServer.DISABLED_AClientHeldForQueriesGoesWithItsServer"}) {
        std::string out;
        const int status = jack_test::run_program(
            {self, "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + child},
            std::chrono::seconds(120), &out);
        EXPECT_EQ(status, 0) << child
                             << ": the process that restarted the server died of a signal or did "
                                "not end in time (-1), or its test failed; it printed:\n"
                             << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << child << "\n" << out;
    }
}
