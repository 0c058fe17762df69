// The shared role on ALSA: the PCMs of a test HOME's configuration, read again at a refresh in
// their places; streams that play, stop and close on their own; and an opening that hangs, which
// holds up no other PCM.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/pahost_support.h"

using pahost_test::add;
using pahost_test::AlsaHome;
using pahost_test::count_callback;
using pahost_test::Counter;
using pahost_test::eventually;
using pahost_test::index_of;
using pahost_test::output_params;
namespace virt = pahost::virt;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The test's PCMs as the WASAPI role lists them now: (name, index), in index order.
std::vector<std::pair<std::string, PaDeviceIndex>> test_pcms() {
    std::vector<std::pair<std::string, PaDeviceIndex>> out;
    const PaHostApiIndex api = pahost::Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
    for (int i = 0; i < pahost::Pa_GetHostApiInfo(api)->deviceCount; ++i) {
        const PaDeviceIndex d = pahost::Pa_HostApiDeviceIndexToDeviceIndex(api, i);
        const PaDeviceInfo* info = pahost::Pa_GetDeviceInfo(d);
        if (info->maxOutputChannels > 0 && std::string(info->name).rfind("cvtest_", 0) == 0)
            out.emplace_back(info->name, d);
    }
    return out;
}

std::string pcms(const std::vector<std::string>& names) {
    std::string config;
    for (const std::string& n : names)
        config += "pcm." + n + " { type null }\n";
    return config;
}

class AlsaPcms : public pahost_test::HostLayer {};

} // namespace

TEST_F(AlsaPcms, ListsTheConfigurationsPcmsWithWhatTheyOffer) {
    AlsaHome home(R"(
pcm.cvtest_plain { type null }
pcm.cvtest_hinted { type null hint { show on description "a test card" } }
pcm.cvtest_plug { type plug slave.pcm "cvtest_plain" }
)");
    ASSERT_TRUE(home.ok());
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const auto listed = test_pcms();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].first, "cvtest_plain");
    EXPECT_EQ(listed[1].first, "cvtest_hinted");
    EXPECT_EQ(listed[2].first, "cvtest_plug");
    // The null PCM every installation defines is no card.
    EXPECT_EQ(index_of("null", paWASAPI), -1);
    for (const auto& [name, index] : listed) {
        const PaDeviceInfo* info = pahost::Pa_GetDeviceInfo(index);
        EXPECT_EQ(info->maxOutputChannels, 128) << name; // a plug-in's channels, capped
        EXPECT_EQ(info->defaultSampleRate, 44100.0) << name;
        EXPECT_GT(info->defaultLowOutputLatency, 0.0) << name;
        EXPECT_GT(info->defaultHighOutputLatency, info->defaultLowOutputLatency) << name;
    }
}

// One configuration edited step by step between refreshes: each PCM keeps its index while it is
// there (and when it comes back), a new one goes after the others, a gone one leaves the list,
// and a configuration that does not read changes nothing but says why.
TEST_F(AlsaPcms, ARefreshReadsTheEditedConfigurationAndKeepsEachPcmInItsPlace) {
    AlsaHome home(pcms({"cvtest_a", "cvtest_b"}));
    ASSERT_TRUE(home.ok());
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const PaDeviceIndex a = index_of("cvtest_a", paWASAPI), b = index_of("cvtest_b", paWASAPI);
    ASSERT_GE(a, 0);
    ASSERT_EQ(b, a + 1);

    struct Step {
        std::vector<std::string> config;
        std::vector<std::pair<std::string, PaDeviceIndex>> listed;
    };
    const Step steps[] = {
        {{"cvtest_c", "cvtest_a", "cvtest_b"},
         {{"cvtest_a", a}, {"cvtest_b", b}, {"cvtest_c", b + 1}}},
        {{"cvtest_b", "cvtest_c"}, {{"cvtest_b", b}, {"cvtest_c", b + 1}}},
        {{"cvtest_c"}, {{"cvtest_c", b + 1}}},
        {{"cvtest_b", "cvtest_c", "cvtest_a"},
         {{"cvtest_a", a}, {"cvtest_b", b}, {"cvtest_c", b + 1}}},
        {{"cvtest_d", "cvtest_a"}, {{"cvtest_a", a}, {"cvtest_d", b + 2}}},
    };
    for (const Step& step : steps) {
        home.rewrite(pcms(step.config));
        ASSERT_EQ(pahost::PaWasapi_UpdateDeviceList(), paNoError);
        EXPECT_EQ(test_pcms(), step.listed) << pcms(step.config);
    }

    const auto before = test_pcms();
    home.rewrite("pcm.cvtest_broken {\n    type null\n");
    EXPECT_EQ(pahost::PaWasapi_UpdateDeviceList(), paUnanticipatedHostError);
    const PaHostErrorInfo* err = pahost::Pa_GetLastHostErrorInfo();
    EXPECT_EQ(err->hostApiType, paWASAPI);
    EXPECT_STREQ(err->errorText, "ALSA configuration: Invalid argument");
    EXPECT_EQ(test_pcms(), before);
    const std::string why = pahost::PaWasapi_GetDeviceListError();
    EXPECT_NE(why.find(home.dir() + "/.asoundrc"), std::string::npos) << why;

    home.rewrite(pcms({"cvtest_a", "cvtest_d"}));
    EXPECT_EQ(pahost::PaWasapi_UpdateDeviceList(), paNoError);
    EXPECT_EQ(test_pcms(), before);
    EXPECT_EQ(pahost::PaWasapi_GetDeviceListError(), "");
}

// A configuration that does not read when the layer starts lists no PCM and says why in ALSA's
// words, naming the file and the place; the other role is listed as ever. Mended, the PCMs come
// at the next refresh.
TEST_F(AlsaPcms, AConfigurationThatDoesNotReadAtTheStartListsNoPcmAndNamesItsFile) {
    AlsaHome home("pcm.cvtest_a { type null }\npcm.cvtest_broken {\n");
    ASSERT_TRUE(home.ok());
    add(virt::Role::asio, "Studio");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    EXPECT_EQ(test_pcms(), (std::vector<std::pair<std::string, PaDeviceIndex>>{}));
    EXPECT_GE(index_of("Studio", paASIO), 0);
    const std::string why = pahost::PaWasapi_GetDeviceListError();
    EXPECT_EQ(why.rfind("ALSA configuration: Invalid argument: ", 0), 0u) << why;
    EXPECT_NE(why.find(home.dir() + "/.asoundrc"), std::string::npos) << why;
    EXPECT_NE(why.find(":3:0:"), std::string::npos) << why; // the line it stopped at

    home.rewrite(pcms({"cvtest_a"}));
    EXPECT_EQ(pahost::PaWasapi_UpdateDeviceList(), paNoError);
    EXPECT_EQ(test_pcms().size(), 1u);
    EXPECT_EQ(pahost::PaWasapi_GetDeviceListError(), "");
    EXPECT_GE(index_of("Studio", paASIO), 0);
    ASSERT_EQ(pahost::Pa_Terminate(), paNoError);
    EXPECT_EQ(pahost::PaWasapi_GetDeviceListError(), "");
}

// A stream plays at the pace of the clock on a PCM that never makes it wait (a null PCM takes
// any amount at once), with the asked host buffer; it stops with no callback after, and starts
// again.
TEST_F(AlsaPcms, AStreamPlaysStopsAndStartsAgain) {
    AlsaHome home(pcms({"cvtest_a"}));
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const PaDeviceIndex a = index_of("cvtest_a", paWASAPI);
    Counter c;
    const PaStreamParameters p = output_params(a);
    PaStream* s = nullptr;
    ASSERT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 256, 0, count_callback, &c),
              paNoError);
    EXPECT_EQ(pahost::Pa_GetStreamInfo(s)->sampleRate, 48000.0);
    EXPECT_GT(pahost::Pa_GetStreamInfo(s)->outputLatency, 0.0);
    EXPECT_EQ(pahost::Pa_GetStreamHostFrames(s), 256u);
    EXPECT_EQ(pahost::Pa_IsStreamStopped(s), 1);

    for (int round = 0; round < 2; ++round) {
        const long calls_before = c.calls.load();
        const auto started = Clock::now();
        ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
        EXPECT_EQ(pahost::Pa_StartStream(s), paStreamIsNotStopped);
        EXPECT_TRUE(eventually([&] { return c.calls.load() > calls_before + 50; }));
        EXPECT_EQ(pahost::Pa_IsStreamActive(s), 1);
        ASSERT_EQ(pahost::Pa_StopStream(s), paNoError);
        const double played = seconds_since(started);
        const long calls = c.calls.load() - calls_before;
        // Paced like a card: no more than the time it ran, beside a few buffers ahead.
        EXPECT_LT(double(calls) * 256 / 48000.0, played * 2 + 0.5) << calls << " callbacks";
        EXPECT_EQ(c.last_frames.load(), 256u);
        EXPECT_TRUE(c.dac_after_now.load());
        EXPECT_EQ(pahost::Pa_IsStreamStopped(s), 1);
        EXPECT_EQ(pahost::Pa_IsStreamActive(s), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(c.calls.load() - calls_before, calls) << "a callback ran after the stop";
        EXPECT_EQ(pahost::Pa_StopStream(s), paStreamIsStopped);
    }
    EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);
}

// What a PCM refuses comes back as PortAudio's code for it, the PCM closed again: a PCM that
// takes only integer samples, a fractional rate, a buffer beyond any device; and, once a refresh
// found the configuration broken, every opening, with ALSA's reason.
TEST_F(AlsaPcms, RefusedOpeningsGiveTheirCodes) {
    const std::string config = pcms({"cvtest_a"}) + R"(
pcm.cvtest_s16 { type linear slave { pcm "cvtest_a" format S16_LE } }
)";
    AlsaHome home(config);
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const PaDeviceIndex a = index_of("cvtest_a", paWASAPI);
    const PaDeviceIndex s16 = index_of("cvtest_s16", paWASAPI);
    ASSERT_GE(s16, 0);

    struct Case {
        PaDeviceIndex device;
        double rate;
        unsigned long frames;
        PaError code;
    };
    const Case cases[] = {
        {s16, 48000.0, 256, paSampleFormatNotSupported},
        {a, 44100.5, 256, paInvalidSampleRate},
        {a, 48000.0, 1ul << 20, paBufferTooBig},
    };
    Counter c;
    auto open = [&](PaDeviceIndex device, double rate, unsigned long frames, PaStream** s) {
        const PaStreamParameters p = output_params(device);
        return pahost::Pa_OpenStream(s, nullptr, &p, rate, frames, 0, count_callback, &c);
    };
    for (const Case& k : cases) {
        PaStream* s = nullptr;
        EXPECT_EQ(open(k.device, k.rate, k.frames, &s), k.code);
        EXPECT_EQ(s, nullptr);
    }

    home.rewrite("pcm.cvtest_broken {\n");
    EXPECT_EQ(pahost::PaWasapi_UpdateDeviceList(), paUnanticipatedHostError);
    PaStream* s = nullptr;
    EXPECT_EQ(open(a, 48000.0, 256, &s), paUnanticipatedHostError);
    EXPECT_STREQ(pahost::Pa_GetLastHostErrorInfo()->errorText,
                 "ALSA did not open the PCM: Invalid argument");
    EXPECT_EQ(c.calls.load(), 0);

    // Nothing was left open: the configuration mended, the same PCM opens and plays.
    home.rewrite(config);
    EXPECT_EQ(pahost::PaWasapi_UpdateDeviceList(), paNoError);
    ASSERT_EQ(open(a, 48000.0, 256, &s), paNoError);
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    EXPECT_TRUE(eventually([&] { return c.calls.load() > 5; }));
    EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);
}

// A `file` PCM whose file is a FIFO with no reader: its opening blocks until a reader comes. While
// it hangs on one thread, another PCM opens, plays, stops and closes on this one; the hung opening
// returns once a reader opens the FIFO, and its stream plays and closes like any other.
TEST_F(AlsaPcms, AnOpeningThatHangsHoldsUpNoOtherPcm) {
    AlsaHome home("");
    ASSERT_TRUE(home.ok());
    const std::string fifo = home.dir() + "/card.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    home.rewrite(pcms({"cvtest_a"}) + "pcm.cvtest_fifo { type file slave.pcm \"cvtest_a\" file \"" +
                 fifo + "\" format \"raw\" }\n");
    // The listing's own probe of the FIFO PCM hangs too; it is listed after the probe's limit.
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const PaDeviceIndex a = index_of("cvtest_a", paWASAPI);
    const PaDeviceIndex hung_dev = index_of("cvtest_fifo", paWASAPI);
    ASSERT_GE(a, 0);
    ASSERT_GE(hung_dev, 0);

    Counter hung_counter;
    const auto hung_began = Clock::now();
    auto hung = std::async(std::launch::async, [&] {
        const PaStreamParameters p = output_params(hung_dev);
        PaStream* s = nullptr;
        const PaError e =
            pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 256, 0, count_callback, &hung_counter);
        return std::make_pair(e, s);
    });
    ASSERT_EQ(hung.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    Counter c;
    const auto began = Clock::now();
    const PaStreamParameters p = output_params(a);
    PaStream* s = nullptr;
    ASSERT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 256, 0, count_callback, &c),
              paNoError);
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    EXPECT_TRUE(eventually([&] { return c.calls.load() > 3; }));
    EXPECT_EQ(pahost::Pa_StopStream(s), paNoError);
    EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);
    const double other_took = seconds_since(began);
    EXPECT_LT(other_took, pahost::kDefaultCallLimit / 2);
    EXPECT_EQ(hung.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the FIFO's opening returned with no reader";

    // A reader comes: the opening returns; the reader drains the FIFO so the stream can play.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto reader_at = Clock::now();
    ASSERT_EQ(hung.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const double returned_after = seconds_since(reader_at);
    const auto [code, late] = hung.get();
    std::printf("[  timing  ] another PCM's open-start-stop-close took %.3f s while the FIFO's "
                "opening hung; that opening returned %.3f s after a reader came (%.3f s after "
                "it began)\n",
                other_took, returned_after, seconds_since(hung_began));
    ASSERT_EQ(code, paNoError);
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        char buf[65536];
        while (draining.load())
            if (read(reader, buf, sizeof buf) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_EQ(pahost::Pa_StartStream(late), paNoError);
    EXPECT_TRUE(eventually([&] { return hung_counter.calls.load() > 3; }));
    EXPECT_EQ(pahost::Pa_CloseStream(late), paNoError);
    draining = false;
    drain.join();
    close(reader);
    unlink(fifo.c_str());
}

// The test home's PCM "cvtest_fifo": a `file` PCM writing into a FIFO whose reader (opened
// first, so neither the listing's probe nor an opening waits for one) reads while `draining`.
struct FifoCard {
    explicit FifoCard(AlsaHome& home) : fifo(home.dir() + "/card.fifo") {
        if (mkfifo(fifo.c_str(), 0600) != 0)
            return;
        home.rewrite(pcms({"cvtest_a"}) + "pcm.cvtest_fifo { type file slave.pcm \"cvtest_a\" " +
                     "file \"" + fifo + "\" format \"raw\" }\n");
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (reader < 0)
            return;
        drain = std::thread([this] {
            char buf[65536];
            while (!ending.load())
                if (!draining.load() || read(reader, buf, sizeof buf) <= 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    ~FifoCard() {
        ending = true;
        if (drain.joinable())
            drain.join();
        if (reader >= 0)
            close(reader);
        unlink(fifo.c_str());
    }
    bool ok() const { return reader >= 0; }

    const std::string fifo;
    int reader = -1;
    std::atomic<bool> draining{true}, ending{false};
    std::thread drain;
};

// A `file` PCM on a FIFO whose reader stops: the pipe fills, the device's write blocks and takes
// no frames. The stream stops counting as active within a second or so (a slow callback before
// that does not count as a stall), and counts as active again once the reader reads on.
TEST_F(AlsaPcms, AStalledPcmIsNotActiveWhileItTakesNoFrames) {
    AlsaHome home("");
    ASSERT_TRUE(home.ok());
    FifoCard card(home);
    ASSERT_TRUE(card.ok()) << "no FIFO card in the test home";
    std::atomic<bool>& draining = card.draining;
    struct Held {
        std::atomic<long> calls{0};
        std::atomic<bool> hold{false};
    } held;
    auto callback = [](const void*, void* output, unsigned long frames,
                       const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) -> int {
        auto* h = static_cast<Held*>(user);
        std::fill_n(static_cast<float*>(output), frames * 2, 0.0f);
        h->calls.fetch_add(1);
        while (h->hold.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return paContinue;
    };

    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const PaDeviceIndex dev = index_of("cvtest_fifo", paWASAPI);
    ASSERT_GE(dev, 0);
    const PaStreamParameters p = output_params(dev);
    PaStream* s = nullptr;
    ASSERT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 256, 0, callback, &held), paNoError);
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    EXPECT_TRUE(eventually([&] { return held.calls.load() > 20; })) << "the stream does not play";
    EXPECT_EQ(pahost::Pa_IsStreamActive(s), 1);

    // A callback that takes its time is the stream's own slowness, not the device's.
    held.hold = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(pahost::Pa_IsStreamActive(s), 1) << "a slow callback made the device count as gone";
    held.hold = false;

    draining = false;
    const auto stalled_at = Clock::now();
    ASSERT_TRUE(eventually([&] { return pahost::Pa_IsStreamActive(s) == 0; }, 10000))
        << "a device that takes no frames still counts as active";
    std::printf("[  timing  ] the stalled PCM stopped counting as active %.3f s after its reader "
                "stopped\n",
                seconds_since(stalled_at));

    draining = true;
    EXPECT_TRUE(eventually([&] { return pahost::Pa_IsStreamActive(s) == 1; }, 10000))
        << "the device takes frames again, yet the stream does not count as active";
    const long calls = held.calls.load();
    EXPECT_TRUE(eventually([&] { return held.calls.load() > calls + 20; }));
    EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);
}

// A `file` PCM on a FIFO whose reader stopped: the writer blocks inside the device's write. A stop
// and a close still return at once, and no callback runs after the stop; once the reader reads
// on, the writer ends by itself and closes the PCM.
TEST_F(AlsaPcms, AStopReturnsAtOnceWhileTheDevicesWriteBlocks) {
    AlsaHome home("");
    ASSERT_TRUE(home.ok());
    FifoCard card(home);
    ASSERT_TRUE(card.ok()) << "no FIFO card in the test home";
    std::atomic<bool>& draining = card.draining;
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const PaDeviceIndex dev = index_of("cvtest_fifo", paWASAPI);
    ASSERT_GE(dev, 0);
    Counter c;
    const PaStreamParameters p = output_params(dev);
    PaStream* s = nullptr;
    ASSERT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 256, 0, count_callback, &c),
              paNoError);
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    EXPECT_TRUE(eventually([&] { return c.calls.load() > 20; })) << "the stream does not play";

    draining = false;
    ASSERT_TRUE(eventually([&] { return pahost::Pa_IsStreamActive(s) == 0; }, 10000))
        << "the writer never blocked in the device";
    // Each call on a thread of its own, so that one which waits for the device fails the test
    // (the reader then reads on to let it return) instead of hanging it.
    auto in_time = [&](auto call, const char* what) {
        const auto began = Clock::now();
        auto done = std::async(std::launch::async, call);
        const bool returned = done.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
        if (!returned)
            draining = true;
        EXPECT_TRUE(returned) << "the " << what << " waited for the device";
        EXPECT_EQ(done.get(), paNoError) << what;
        return seconds_since(began);
    };
    const double stop_took = in_time([&] { return pahost::Pa_StopStream(s); }, "stop");
    EXPECT_EQ(pahost::Pa_IsStreamStopped(s), 1);
    const long calls = c.calls.load();
    const double close_took = in_time([&] { return pahost::Pa_CloseStream(s); }, "close");
    std::printf("[  timing  ] stop %.3f s, close %.3f s beside a write that blocks\n", stop_took,
                close_took);

    // The reader reads on: the blocked write returns and the writer ends with no callback.
    draining = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(c.calls.load(), calls) << "a callback ran after the stop";
}
