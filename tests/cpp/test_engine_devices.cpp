// The device side of engines on the virtual drivers: thread choice for openings, refreshes
// under the gate, what several engines share, device resolution, old snapshots freed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/output.h"
#include "devices/deadline.h"
#include "devices/device_list.h"
#include "devices/device_resolution.h"
#include "devices/engine_devices.h"
#include "pahost/device_table.h"
#include "tests/cpp/pahost_support.h"

namespace {

using namespace pahost_test;
using cv::EngineDevices;

// Adds nothing to HostLayer: the name only groups the tests. They add virtual devices first, start
// an EngineDevices on them, and close it before it goes out of scope.
class EngineDevicesTest : public HostLayer {};

// Gives the text of a std::runtime_error thrown by `f`, or an empty string when `f` returns
// normally. An exception of another type passes through and fails the test.
std::string error_of(auto f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Searches the list that `d` itself holds, while index_of asks the host layer, so comparing the
// two shows whether an engine has caught up with a renumbering. Among devices with equal names the
// first wins, and -1 means the name is absent.
int32_t index_in(const EngineDevices& d, const std::string& name, const char* api = "wasapi") {
    for (const auto& e : d.devices(api))
        if (e.name == name)
            return e.index;
    return -1;
}

// Each turn takes a thread and blocks it, so the next turn has to find another one. The main
// thread serves k = 0, and the spares serve k = 1 to 3, with spare_driver_threads() equal to k
// after each turn.
TEST_F(EngineDevicesTest, HungWasapiOpeningsUseTheMainThreadThenThreeSpares) {
    EngineDevices d;
    d.start();
    // All the blocked jobs wait on this one promise, so a single set_value frees them together.
    // Each lambda holds its own copy of the shared future, because the job goes on after the timed
    // call has given up on it.
    auto hang = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = hang->get_future().share();
    for (int k = 0; k < 4; ++k) {
        auto [thread, is_main] = d.wasapi_thread();
        EXPECT_EQ(is_main, k == 0) << k;
        // The call gives up after 0.02 s and returns false, but the job stays on the thread and
        // keeps it occupied. The 0.02 s belongs to this call alone: the messages expected below
        // still quote the 3.0 s limit.
        EXPECT_FALSE(thread->call([released] { released.wait(); }, nullptr, 0.02)) << k;
        EXPECT_EQ(d.spare_driver_threads(), k);
    }
    EXPECT_TRUE(d.driver_stuck());
    EXPECT_EQ(error_of([&] { d.wasapi_thread(); }),
              "all the driver threads are stuck (not responding for over 3.0 s)");
    // The refused fifth request must not have added a spare.
    EXPECT_EQ(d.spare_driver_threads(), 3);
    // ASIO work and refreshes never move to a spare: the main thread refuses them.
    EXPECT_EQ(error_of([&] { d.update_devices(nullptr); }),
              "audio driver stuck (not responding for over 3.0 s): device list not read again");

    // Frees the four threads at once. With three idle spares at hand, the next request must still
    // go back to the main thread.
    hang->set_value();
    ASSERT_TRUE(eventually([&] { return !d.driver_stuck(); }));
    auto [again, is_main] = d.wasapi_thread();
    EXPECT_TRUE(is_main);
    d.close(nullptr);
}

// A thread is judged against the limit in force when the question is asked. The same blocked job
// therefore counts as stuck under 0.05 s and no longer does under 60 s, though it has not moved.
TEST_F(EngineDevicesTest, TimeLimitIsClampedAndReachesEveryThread) {
    EngineDevices d;
    d.start();
    // A negative limit becomes 0 and is not refused.
    d.set_driver_time_limit(-1.0);
    EXPECT_EQ(d.driver_time_limit(), 0.0);
    d.set_driver_time_limit(0.05);
    auto main = d.main_thread();
    auto hang = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = hang->get_future().share();
    main->post([released] { released.wait(); }, nullptr);
    // Posted work nobody waits for counts as stuck once it outlives the limit.
    EXPECT_TRUE(eventually([&] { return d.driver_stuck(); }));
    d.set_driver_time_limit(60.0);
    EXPECT_FALSE(d.driver_stuck());
    // The job is still waiting here even though driver_stuck() is false, so it has to be released
    // before the close.
    hang->set_value();
    d.close(nullptr);
}

// Engines share the host layer's numbering: a refresh by one must wait for another's opening,
// and must renumber every engine's list, not only its own.
TEST_F(EngineDevicesTest, OneEnginesRefreshWaitsForAnothersOpeningAndRenumbersBoth) {
    // Added ahead of Victim so that its removal shifts Victim's index down by exactly one.
    const int first = add(virt::Role::wasapi, "First");
    add(virt::Role::wasapi, "Victim");
    EngineDevices a, b;
    a.start();
    b.start();
    // Both engines must hold the very same gate object. With a gate each, b's opening could not
    // hold back a's refresh.
    ASSERT_EQ(a.gate(), b.gate());
    const int32_t before = index_in(b, "Victim");
    ASSERT_GE(before, 0);
    const int64_t b_serial = b.device_list_serial();

    ASSERT_TRUE(virt::remove_device(first)); // the next re-read moves Victim down
    // A deadline of zero leaves no time to wait, so this succeeds only if the gate is free at this
    // moment.
    ASSERT_TRUE(b.gate()->enter_opening(cv::deadline_after(0)));
    // Bounds how long a's refresh waits at the gate, so the refusal expected below comes quickly.
    a.set_driver_time_limit(0.2);
    EXPECT_EQ(error_of([&] { a.update_devices(nullptr); }),
              "device list not read again: an opening does not finish");
    EXPECT_EQ(index_of("Victim", paWASAPI), before); // nothing renumbered under b's opening
    EXPECT_EQ(b.device_list_serial(), b_serial);

    // The refresh below can succeed only after this. The device was removed earlier, but its
    // removal shows in the numbering only with that re-read.
    b.gate()->leave_opening();
    EXPECT_EQ(a.update_devices(nullptr), paNoError);
    const int32_t after = index_of("Victim", paWASAPI);
    EXPECT_EQ(after, before - 1);
    EXPECT_EQ(index_in(a, "Victim"), after);
    EXPECT_EQ(index_in(b, "Victim"), after);
    // One refresh asked for by `a` moves b's serial by exactly one, which is how a holder of b's
    // list can tell that it was replaced.
    EXPECT_EQ(b.device_list_serial(), b_serial + 1);
    b.close(nullptr);
    a.close(nullptr);
}

TEST_F(EngineDevicesTest, ARefreshDoesNotDisturbAPlayingStream) {
    const int player = add(virt::Role::wasapi, "Player");
    EngineDevices d;
    d.start();
    // The index taken before the refreshes is what the stream is opened on, and it is compared
    // again at the end: newcomers must not move Player.
    const PaDeviceIndex index = index_of("Player", paWASAPI);
    Counter counter;
    const PaStreamParameters p = output_params(index);
    PaStream* s = nullptr;
    ASSERT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 256, 0, count_callback, &counter),
              paNoError);
    ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
    // Waits until the callback is really running, so that the refreshes below fall on live
    // playback and not on a stream still starting.
    ASSERT_TRUE(eventually([&] { return counter.calls.load() > 5; }));
    for (int k = 0; k < 20; ++k) {
        // A new device in each turn makes every refresh read a list that has changed. The pause
        // lets some audio play between one refresh and the next.
        add(virt::Role::wasapi, "Newcomer " + std::to_string(k));
        ASSERT_EQ(d.update_devices(nullptr), paNoError);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The count is taken after the last refresh, so the further calls awaited next prove that the
    // stream still runs.
    const long calls = counter.calls.load();
    ASSERT_TRUE(eventually([&] { return counter.calls.load() > calls + 5; }));
    EXPECT_EQ(pahost::Pa_IsStreamActive(s), 1);
    EXPECT_EQ(virt::device_index(player), index);
    EXPECT_EQ(index_in(d, "Player"), index);
    EXPECT_EQ(index_in(d, "Newcomer 19") >= 0, true);

    // The card got every sample in order: no gap, no repeat across the refreshes.
    const std::vector<float> got = virt::captured(player);
    ASSERT_GT(got.size(), 2u * 48000 / 10); // well over the span of the refreshes
    // The captured samples must form a counter that returns to 0 after 1000002. Whole numbers of
    // that size are exact in a float, so exact comparison holds, and a dropped or repeated block
    // shows up as a wrong step.
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(got[i], float((long(got[i - 1]) + 1) % 1000003)) << "at sample " << i;
    ASSERT_EQ(pahost::Pa_CloseStream(s), paNoError);
    d.close(nullptr);
}

// A refresh reads ALSA's configuration before it takes the gate: while that reading blocks (the
// .asoundrc a FIFO that nobody has written yet), an opening of either role enters the gate at
// once. The refresh lists what it read once the file comes.
TEST_F(EngineDevicesTest, ARefreshReadingAlsasConfigurationHoldsNoOpeningUp) {
    AlsaHome home("");
    ASSERT_TRUE(home.ok());
    EngineDevices d;
    d.start();
    const std::string rc = home.dir() + "/.asoundrc";
    // The regular file has to go first, because mkfifo fails on a path that exists.
    ASSERT_EQ(unlink(rc.c_str()), 0);
    ASSERT_EQ(mkfifo(rc.c_str(), 0600), 0);
    // Runs on a thread of its own because it will block on the FIFO. The future is declared after
    // `home` and `d`, so it is destroyed before them, and its destructor waits for the refresh to
    // end.
    auto refresh = std::async(std::launch::async,
                              [&] { return cv::refresh_devices(*d.list(), *d.gate(), 10.0); });
    // The reading has begun once the FIFO has a reader.
    int writer = -1;
    // A non-blocking open for writing fails while a FIFO has no reader. The first success
    // therefore proves that the refresh is inside its read, and from then on the open writer keeps
    // that read from seeing the end of the file.
    ASSERT_TRUE(eventually([&] {
        writer = open(rc.c_str(), O_WRONLY | O_NONBLOCK);
        return writer >= 0;
    })) << "the refresh never opened the configuration";
    const bool entered = d.gate()->enter_opening(cv::deadline_after(0.5));
    EXPECT_TRUE(entered) << "an opening waited for ALSA's configuration to be read";
    if (entered)
        d.gate()->leave_opening();
    // The refresh must still be blocked here. Otherwise the opening might have entered only
    // because the reading was already over.
    EXPECT_EQ(refresh.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // The file comes: first in place of the FIFO (ALSA looks at it again once read), then
    // through the FIFO to the reading under way.
    const std::string config = "pcm.cvtest_late { type null }\n";
    const std::string written = home.dir() + "/written";
    { std::ofstream(written) << config; }
    // The rename changes what the path leads to, while the reader and `writer` stay connected
    // through the old FIFO. The order matters: once the text is written, ALSA may look at the path
    // again, and it must find a regular file there.
    ASSERT_EQ(rename(written.c_str(), rc.c_str()), 0);
    ASSERT_EQ(write(writer, config.data(), config.size()), ssize_t(config.size()));
    // Closing the only writer gives the reader its end of file. Without it the read would go on
    // waiting for more.
    close(writer);
    ASSERT_EQ(refresh.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the refresh did not end once its configuration was written";
    EXPECT_EQ(refresh.get(), paNoError);
    EXPECT_GE(index_in(d, "cvtest_late"), 0);
    d.close(nullptr);
}

TEST_F(EngineDevicesTest, ManyRefreshesKeepNoOldSnapshots) {
    add(virt::Role::asio, "Studio");
    add(virt::Role::wasapi, "Speakers");
    EngineDevices d;
    d.start();
    // The baseline is taken after start(), so it includes the snapshot the engine's own start left
    // in place.
    const int64_t alive = pahost::detail::snapshots_alive();
    // Each re-read parses ALSA's configuration afresh, a few milliseconds (far more under
    // ThreadSanitizer); a thousand show a pile-up as well as more would.
    for (int k = 0; k < 1000; ++k)
        ASSERT_EQ(pahost::PaWasapi_UpdateDeviceList(), paNoError);
    EXPECT_LE(pahost::detail::snapshots_alive(), alive);

    // A reader that began before a re-read keeps the records it was given.
    pahost::DeviceReadScope reading;
    const PaDeviceInfo* speakers = pahost::Pa_GetDeviceInfo(index_of("Speakers", paWASAPI));
    ASSERT_EQ(pahost::PaWasapi_UpdateDeviceList(), paNoError);
    ASSERT_EQ(pahost::PaWasapi_UpdateDeviceList(), paNoError);
    EXPECT_STREQ(speakers->name, "Speakers");
    // Each of the two re-reads adds a snapshot, and nothing is freed while the read scope is open,
    // not even the one between them that was replaced at once. Hence the baseline plus two.
    EXPECT_EQ(pahost::detail::snapshots_alive(), alive + 2);
    d.close(nullptr);
}

// Runs a table of requests through resolve_device, then checks when a request calls for a new
// reading of the list. The two Twins differ in channel count, so the result shows which one was
// chosen.
TEST_F(EngineDevicesTest, ResolvesByNameOrIndexAndChecksTheDevice) {
    add(virt::Role::asio, "Studio", 8);
    add(virt::Role::wasapi, "Twin", 7);
    add(virt::Role::wasapi, "Twin", 1);
    add(virt::Role::wasapi, "Mono", 1);
    EngineDevices d;
    d.start();
    const PaDeviceIndex studio = index_of("Studio", paASIO);
    const PaDeviceIndex mono = index_of("Mono", paWASAPI);
    const auto twins = d.list()->find_by_name("Twin", false);
    ASSERT_EQ(twins.size(), 2u);

    // An empty `error` means the request must succeed, and only then are `index` and `channels`
    // compared. The -1 and 0 in the failing rows are fillers.
    struct Case {
        const char* what;
        cv::OpenRequest request;
        std::string error;
        PaDeviceIndex index;
        int32_t channels;
    };
    auto req = [](int32_t device, std::string name, bool asio, int32_t channels, bool unique) {
        cv::OpenRequest r;
        r.device = device;
        r.name = std::move(name);
        r.is_asio = asio;
        r.channels = channels;
        r.unique = unique;
        return r;
    };
    // Asking for 0 channels takes what the device has, in whole pairs: 7 give 6, 8 stay 8, and a
    // mono device opens with 2. The "unknown name" row also carries a valid index, which must not
    // rescue a name that is not found.
    const Case cases[] = {
        {"first of two by name", req(-1, "Twin", false, 0, false), "", twins[0].index, 6},
        {"unique name", req(-1, "Twin", false, 2, true), "two devices with this name", -1, 0},
        {"unknown name", req(studio, "Nobody", false, 2, false), "device not found by the engine",
         -1, 0},
        {"name of the other API", req(-1, "Studio", false, 2, false),
         "device not found by the engine", -1, 0},
        {"bad index", req(9999, "", false, 2, false), "dispositivo inesistente", -1, 0},
        {"index of the other API", req(studio, "", false, 2, false),
         "the device does not belong to the driver wasapi", -1, 0},
        {"wasapi index as asio", req(mono, "", true, 2, false),
         "the device does not belong to the driver asio", -1, 0},
        {"one channel opens as stereo", req(mono, "", false, 0, false), "", mono, 2},
        {"stereo on a mono device", req(mono, "", false, 2, false), "", mono, 2},
        {"too many channels", req(studio, "", true, 10, false),
         "the device does not have that many channels", -1, 0},
        {"all channels of the ASIO device", req(studio, "", true, 0, false), "", studio, 8},
    };
    for (const Case& c : cases) {
        auto out = std::make_unique<cv::Output>();
        // A value no resolution would produce. A failed request must leave the output untouched,
        // so it has to be still there afterwards.
        out->channels = -7;
        const cv::ResolvedDevice r = cv::resolve_device(*d.list(), c.request, *out);
        EXPECT_EQ(r.error, c.error) << c.what;
        if (c.error.empty()) {
            EXPECT_EQ(r.index, c.index) << c.what;
            EXPECT_EQ(out->channels, c.channels) << c.what;
        } else {
            EXPECT_EQ(out->channels, -7) << c.what;
        }
    }

    // A name missing from the list asks for a refresh only when the last argument is true. A known
    // name does not, unless the request sets `reread`.
    cv::OpenRequest missing = req(-1, "Later", false, 2, false);
    EXPECT_TRUE(cv::needs_refresh(*d.list(), missing, true));
    EXPECT_FALSE(cv::needs_refresh(*d.list(), missing, false));
    cv::OpenRequest known = req(-1, "Mono", false, 2, false);
    EXPECT_FALSE(cv::needs_refresh(*d.list(), known, true));
    known.reread = true;
    EXPECT_TRUE(cv::needs_refresh(*d.list(), known, true));
    d.close(nullptr);
}

TEST_F(EngineDevicesTest, AsioEntriesCarryBufferSizesAndChannelNames) {
    const int named = add(virt::Role::asio, "Named", 3);
    add(virt::Role::asio, "Anonymous", 2);
    virt::DeviceConfig c;
    // The configuration is read, changed and written back, so the fields not named here keep their
    // values. This comes before start(), so the engine's first list already carries it.
    ASSERT_TRUE(virt::get_config(named, &c));
    c.channel_names = {"Left", "Right"};
    c.buffer_min = 32, c.buffer_max = 1024, c.buffer_preferred = 128, c.buffer_granularity = 32;
    ASSERT_TRUE(virt::set_config(named, c));
    EngineDevices d;
    d.start();
    const auto n = d.list()->find_asio_device(index_of("Named", paASIO));
    const auto a = d.list()->find_asio_device(index_of("Anonymous", paASIO));
    ASSERT_TRUE(n && a);
    // Only two names were given for three channels, so the third gets the numbered default,
    // counted from 1.
    EXPECT_EQ(n->channel_names, (std::vector<std::string>{"Left", "Right", "Out 3"}));
    EXPECT_EQ(a->channel_names, (std::vector<std::string>{"Out 1", "Out 2"}));
    EXPECT_EQ(n->buffer_min, 32);
    EXPECT_EQ(n->buffer_preferred, 128);
    // An index that belongs to no device gives an empty result, not an exception.
    EXPECT_FALSE(d.list()->find_asio_device(index_of("Anonymous", paASIO) + 1000));
    d.close(nullptr);
}

} // namespace
