// Device numbering of the door: ASIO role first, WASAPI role padded to 32 slots, the WASAPI
// list re-read in place; ASIO details; refusal of bad indices and nonsense knobs.
#include <cmath>
#include <map>

#include "pahost_support.h"

using namespace pahost_test;

namespace {

// Snapshots the ASIO role as a map from device name to index in the whole list, so one equality
// check shows a driver added, gone, renamed or renumbered. Two drivers with one name would
// collapse into a single entry, so tests give them different names. The info pointers are used
// unchecked, so Pa_Initialize must have succeeded first.
std::map<std::string, PaDeviceIndex> asio_indices() {
    std::map<std::string, PaDeviceIndex> out;
    const PaHostApiInfo* api =
        pahost::Pa_GetHostApiInfo(pahost::Pa_HostApiTypeIdToHostApiIndex(paASIO));
    for (int i = 0; i < api->deviceCount; ++i) {
        // The literal 0 is the ASIO role, which the first test pins to host API 0. The slot i
        // counts within the role; the result counts across both roles.
        const PaDeviceIndex d = pahost::Pa_HostApiDeviceIndexToDeviceIndex(0, i);
        out[pahost::Pa_GetDeviceInfo(d)->name] = d;
    }
    return out;
}

// Looks the role up afresh on each call, so a check made after a re-read sees the current record.
// Callers dereference the result at once, so the layer must be initialised.
const PaHostApiInfo* wasapi_api() {
    return pahost::Pa_GetHostApiInfo(pahost::Pa_HostApiTypeIdToHostApiIndex(paWASAPI));
}

} // namespace

TEST_F(HostLayer, AsioRoleComesFirstAndWasapiHasAtLeast32Slots) {
    // The endpoint is added before the ASIO driver, so a numbering by order of adding would fail
    // the checks below.
    add(virt::Role::wasapi, "Speakers", 2, true);
    add(virt::Role::asio, "Studio", 8);
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);

    ASSERT_EQ(pahost::Pa_GetHostApiCount(), 2);
    EXPECT_EQ(pahost::Pa_HostApiTypeIdToHostApiIndex(paASIO), 0);
    EXPECT_EQ(pahost::Pa_HostApiTypeIdToHostApiIndex(paWASAPI), 1);
    const PaHostApiInfo* asio = pahost::Pa_GetHostApiInfo(0);
    const PaHostApiInfo* wasapi = pahost::Pa_GetHostApiInfo(1);
    EXPECT_EQ(asio->type, paASIO);
    EXPECT_EQ(wasapi->type, paWASAPI);
    // The two roles together account for the whole index range. With ASIO first, its slots are 0
    // to asio->deviceCount - 1 and the WASAPI slots follow directly.
    EXPECT_EQ(pahost::Pa_GetDeviceCount(), asio->deviceCount + wasapi->deviceCount);
    EXPECT_GE(wasapi->deviceCount, 32);

    const PaDeviceIndex studio = index_of("Studio", paASIO);
    const PaDeviceIndex speakers = index_of("Speakers", paWASAPI);
    // index_of gives -1 for a name it does not find, and Pa_GetDeviceInfo turns that into null.
    // Stopping here keeps the lines below from dereferencing it.
    ASSERT_GE(studio, 0);
    ASSERT_GE(speakers, 0);
    EXPECT_LT(studio, asio->deviceCount);
    EXPECT_EQ(pahost::Pa_GetDeviceInfo(studio)->maxOutputChannels, 8);
    EXPECT_EQ(pahost::Pa_GetDeviceInfo(studio)->hostApi, 0);
    EXPECT_EQ(pahost::Pa_GetDeviceInfo(speakers)->hostApi, 1);
    // The default is an index into the whole list, not a slot within the role, so it compares
    // directly with what index_of returns.
    EXPECT_EQ(wasapi->defaultOutputDevice, speakers);

    // The slots past the endpoints are padding the engine skips.
    const PaDeviceInfo* last = pahost::Pa_GetDeviceInfo(pahost::Pa_GetDeviceCount() - 1);
    // An empty name together with no channels in either direction is what tells an unused slot
    // from a real endpoint.
    EXPECT_STREQ(last->name, "");
    EXPECT_EQ(last->maxOutputChannels, 0);
    EXPECT_EQ(last->maxInputChannels, 0);
}

// Changes the devices while the layer is running and checks twice: first that the list has not
// moved, then that PaWasapi_UpdateDeviceList changes the WASAPI half and leaves the ASIO half as
// it was.
TEST_F(HostLayer, WasapiListIsReadAgainInPlace) {
    add(virt::Role::asio, "Studio");
    add(virt::Role::wasapi, "Speakers", 2, true);
    const int doomed = add(virt::Role::wasapi, "Monitor");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const auto asio_before = asio_indices();
    // Kept to compare by address later: the re-read must leave the ASIO entry where it is, since a
    // host may still hold this pointer.
    const PaDeviceInfo* studio_info = pahost::Pa_GetDeviceInfo(index_of("Studio", paASIO));
    const int slots_before = wasapi_api()->deviceCount;

    // New ASIO drivers show only after a restart; new endpoints after a re-read.
    add(virt::Role::asio, "Late ASIO");
    const int phones = add(virt::Role::wasapi, "Headphones");
    // Both changes take effect in the virtual layer at once, yet until the re-read the list must
    // go on naming Speakers as the default and must not show Headphones.
    ASSERT_TRUE(virt::make_default(phones));
    ASSERT_TRUE(virt::remove_device(doomed));
    EXPECT_EQ(index_of("Headphones", paWASAPI), -1);
    EXPECT_EQ(wasapi_api()->defaultOutputDevice, index_of("Speakers", paWASAPI));

    ASSERT_EQ(pahost::PaWasapi_UpdateDeviceList(), paNoError);
    EXPECT_EQ(asio_indices(), asio_before);
    EXPECT_EQ(pahost::Pa_GetDeviceInfo(index_of("Studio", paASIO)), studio_info);
    // The re-read covers endpoints alone, so a driver added after Pa_Initialize stays out of the
    // list even now.
    EXPECT_EQ(index_of("Late ASIO", paASIO), -1);
    const PaDeviceIndex headphones = index_of("Headphones", paWASAPI);
    ASSERT_GE(headphones, 0);
    EXPECT_EQ(wasapi_api()->defaultOutputDevice, headphones);
    EXPECT_EQ(index_of("Monitor", paWASAPI), -1);
    // One endpoint came and one went, so the role keeps its number of slots, and the total device
    // count with it.
    EXPECT_EQ(wasapi_api()->deviceCount, slots_before);
    // Looking the device up by virtual id and by name must lead to the same index after the
    // re-read, or tests that use virt::device_index would address another device.
    EXPECT_EQ(virt::device_index(phones), headphones);

    // The old info pointer stays readable after the re-read.
    EXPECT_STREQ(studio_info->name, "Studio");
}

// Forty endpoints do not fit the 32 padded slots, so the role has to grow. It can do so without
// renumbering ASIO devices because it sits last in the list.
TEST_F(HostLayer, MoreThan32EndpointsGrowTheRoleAtItsEnd) {
    add(virt::Role::asio, "Studio");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const auto asio_before = asio_indices();
    for (int i = 0; i < 40; ++i)
        add(virt::Role::wasapi, "Endpoint " + std::to_string(i));
    ASSERT_EQ(pahost::PaWasapi_UpdateDeviceList(), paNoError);
    // At least 40 rather than exactly 40, because ALSA's own devices can share this role.
    EXPECT_GE(wasapi_api()->deviceCount, 40);
    EXPECT_EQ(asio_indices(), asio_before);
    // The names run from 0 to 39, so finding the last one shows that the list was not cut off at
    // slot 32.
    EXPECT_GE(index_of("Endpoint 39", paWASAPI), 0);
}

// Runs in two phases: each call before Pa_Initialize, then bad arguments afterwards. Functions
// that return a number report the error code in its place, while those that return a pointer give
// null.
TEST_F(HostLayer, BadIndicesAndTypesGetPortAudioCodes) {
    // Before initialisation.
    EXPECT_EQ(pahost::Pa_GetDeviceCount(), paNotInitialized);
    EXPECT_EQ(pahost::Pa_HostApiTypeIdToHostApiIndex(paWASAPI), paNotInitialized);
    EXPECT_EQ(pahost::Pa_GetDeviceInfo(0), nullptr);
    EXPECT_EQ(pahost::Pa_GetHostApiInfo(0), nullptr);
    EXPECT_EQ(pahost::PaWasapi_UpdateDeviceList(), paNotInitialized);
    EXPECT_EQ(pahost::Pa_Terminate(), paNotInitialized);
    // One variable can stand for all four outputs because the call is refused and its value is
    // never read.
    long mn;
    EXPECT_EQ(pahost::PaAsio_GetAvailableBufferSizes(0, &mn, &mn, &mn, &mn), paNotInitialized);
    EXPECT_FALSE(pahost::AsioDrivers_ListExists());

    add(virt::Role::wasapi, "Speakers");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const PaDeviceIndex count = pahost::Pa_GetDeviceCount();
    // Valid indices run from 0 to count - 1, so count itself is the first one past the end.
    for (PaDeviceIndex d : {PaDeviceIndex(-1), paNoDevice, count, PaDeviceIndex(1 << 30)})
        EXPECT_EQ(pahost::Pa_GetDeviceInfo(d), nullptr) << d;
    // These are real PortAudio host API types that have no role here, so the answer is
    // paHostApiNotFound rather than an index.
    for (PaHostApiTypeId t :
         {paALSA, paJACK, paMME, paDirectSound, paInDevelopment, paAudioScienceHPI})
        EXPECT_EQ(pahost::Pa_HostApiTypeIdToHostApiIndex(t), paHostApiNotFound) << t;
    // With two roles the valid host API indices are 0 and 1, which makes 2 the first one past the
    // end.
    for (PaHostApiIndex h : {-1, 2, 1000})
        EXPECT_EQ(pahost::Pa_GetHostApiInfo(h), nullptr) << h;
    // Slot 0 is a good slot, so the refusal can come from the host API index alone. A good host
    // API with a bad slot gives paInvalidDevice instead, which tells a caller which argument was
    // wrong.
    EXPECT_EQ(pahost::Pa_HostApiDeviceIndexToDeviceIndex(2, 0), paInvalidHostApi);
    EXPECT_EQ(pahost::Pa_HostApiDeviceIndexToDeviceIndex(-1, 0), paInvalidHostApi);
    EXPECT_EQ(pahost::Pa_HostApiDeviceIndexToDeviceIndex(1, -1), paInvalidDevice);
    EXPECT_EQ(pahost::Pa_HostApiDeviceIndexToDeviceIndex(1, wasapi_api()->deviceCount),
              paInvalidDevice);
}

// Follows one virtual driver through the PaAsio queries, the ASIO host functions and the control
// panel. Settings changed after Pa_Initialize must show in the next query, so answers may not come
// from a copy taken at start.
TEST_F(HostLayer, AsioDetailsComeFromTheDriverAsItIsNow) {
    virt::DeviceConfig s;
    s.role = virt::Role::asio;
    s.name = "Interface";
    s.output_channels = 4;
    s.sample_rate = 44100.0;
    s.buffer_min = 32;
    s.buffer_max = 1024;
    s.buffer_preferred = 128;
    // In ASIO a granularity of -1 means that sizes go in powers of two: from 32 to 1024 that
    // allows 32, 64, 128, 256, 512 and 1024.
    s.buffer_granularity = -1;
    // Two names for four output channels leave channels 2 and 3 present but unnamed, a case
    // checked below.
    s.channel_names = {"Main L", "Main R"};
    const int id = virt::add_device(s);
    const int speakers = add(virt::Role::wasapi, "Speakers");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const PaDeviceIndex dev = virt::device_index(id);
    const PaDeviceIndex wasapi_dev = virt::device_index(speakers);

    long mn = 0, mx = 0, pref = 0, gran = 0;
    ASSERT_EQ(pahost::PaAsio_GetAvailableBufferSizes(dev, &mn, &mx, &pref, &gran), paNoError);
    EXPECT_EQ(std::vector<long>({mn, mx, pref, gran}), std::vector<long>({32, 1024, 128, -1}));
    s.buffer_min = s.buffer_max = s.buffer_preferred = 256;
    s.buffer_granularity = 0;
    // The role is unchanged, so the new settings are accepted while the layer is running, and no
    // list re-read is needed before the next query.
    ASSERT_TRUE(virt::set_config(id, s));
    ASSERT_EQ(pahost::PaAsio_GetAvailableBufferSizes(dev, &mn, &mx, &pref, &gran), paNoError);
    EXPECT_EQ(std::vector<long>({mn, mx, pref, gran}), std::vector<long>({256, 256, 256, 0}));

    const char* name = nullptr;
    ASSERT_EQ(pahost::PaAsio_GetOutputChannelName(dev, 1, &name), paNoError);
    EXPECT_STREQ(name, "Main R");
    // Channels the driver gives no name, and channels it does not have.
    EXPECT_EQ(pahost::PaAsio_GetOutputChannelName(dev, 2, &name), paUnanticipatedHostError);
    EXPECT_EQ(pahost::Pa_GetLastHostErrorInfo()->hostApiType, paASIO);
    // Channels are numbered from 0, so with four outputs the valid range is 0 to 3. Channel 2
    // exists without a name and gives a host error; channel 4 does not exist and gives
    // paInvalidChannelCount.
    EXPECT_EQ(pahost::PaAsio_GetOutputChannelName(dev, 4, &name), paInvalidChannelCount);
    EXPECT_EQ(pahost::PaAsio_GetOutputChannelName(dev, -1, &name), paInvalidChannelCount);
    // The first index is a valid device in the wrong role, the other two lie outside the list. All
    // three must get the same code from the ASIO calls.
    for (PaDeviceIndex bad : {wasapi_dev, PaDeviceIndex(-1), pahost::Pa_GetDeviceCount()}) {
        EXPECT_EQ(pahost::PaAsio_GetOutputChannelName(bad, 0, &name), paInvalidDevice);
        EXPECT_EQ(pahost::PaAsio_GetAvailableBufferSizes(bad, &mn, &mx, &pref, &gran),
                  paInvalidDevice);
        EXPECT_EQ(pahost::PaAsio_ShowControlPanel(bad, nullptr), paInvalidDevice);
    }

    // The rate query through the ASIO host library.
    EXPECT_TRUE(pahost::AsioDrivers_ListExists());
    EXPECT_FALSE(pahost::AsioDrivers_LoadDriver("No such driver"));
    EXPECT_FALSE(pahost::AsioDrivers_LoadDriver("Speakers")); // a WASAPI endpoint
    using pahost::AsioError;
    double rate = 0;
    EXPECT_EQ(pahost::ASIOGetSampleRate(&rate), AsioError::not_loaded);
    pahost::AsioDriverInfo info;
    EXPECT_EQ(pahost::ASIOInit(&info), AsioError::not_loaded);
    // The order from here is load, ASIOInit, rate query, ASIOExit. A query made before ASIOInit
    // has succeeded, or after ASIOExit, answers not_loaded.
    ASSERT_TRUE(pahost::AsioDrivers_LoadDriver("Interface"));
    EXPECT_EQ(pahost::ASIOGetSampleRate(&rate), AsioError::not_loaded); // loaded, not started
    // The refused call must leave the driver loaded, since the next ASIOInit succeeds without
    // another load.
    EXPECT_EQ(pahost::ASIOInit(nullptr), AsioError::bad_argument);
    ASSERT_EQ(pahost::ASIOInit(&info), AsioError::ok);
    EXPECT_EQ(info.name, "Interface");
    EXPECT_EQ(info.message, "");
    EXPECT_EQ(pahost::ASIOGetSampleRate(nullptr), AsioError::bad_argument);
    ASSERT_EQ(pahost::ASIOGetSampleRate(&rate), AsioError::ok);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(pahost::ASIOExit(), AsioError::ok);
    EXPECT_EQ(pahost::ASIOGetSampleRate(&rate), AsioError::not_loaded);
    // ASIOExit also gives up the loaded driver, so a second one finds nothing to end.
    EXPECT_EQ(pahost::ASIOExit(), AsioError::not_loaded);

    // The control panel, refused while an ASIO stream is open.
    ASSERT_EQ(pahost::PaAsio_ShowControlPanel(dev, nullptr), paNoError);
    Counter c;
    PaStreamParameters p = output_params(dev);
    PaStream* stream = nullptr;
    ASSERT_EQ(pahost::Pa_OpenStream(&stream, nullptr, &p, 44100.0, 0, 0, count_callback, &c),
              paNoError);
    // The stream was opened but not started: being open is enough to block the panel.
    EXPECT_EQ(pahost::PaAsio_ShowControlPanel(dev, nullptr), paDeviceUnavailable);
    ASSERT_EQ(pahost::Pa_CloseStream(stream), paNoError);
    virt::Stats st;
    ASSERT_TRUE(virt::stats(id, &st));
    // One panel was shown. Neither the call refused because of the open stream nor the calls with
    // bad indices may add to the count.
    EXPECT_EQ(st.panels_shown, 1);
}

// ALSA's "default" PCM comes before the virtual devices in the WASAPI role and is ALSA's own
// default; a virtual device made default must still be the role's default output.
TEST_F(HostLayer, VirtualDefaultWinsOverAlsasDefault) {
    // ALSA's null plugin needs no sound card, so a "default" device can exist on a machine without
    // one. The exclamation mark replaces an earlier definition instead of merging with it. The
    // configuration has to be in place before Pa_Initialize builds the list.
    AlsaHome home("pcm.!default { type null }\n");
    ASSERT_TRUE(home.ok());
    struct Case {
        const char* what;
        bool virtual_default;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"a virtual device made default", true, "Virtual Speakers"},
        {"no virtual default", false, "default"},
    };
    // Each row runs a full life of the layer, from adding devices to Pa_Terminate, because the
    // list and its default are built at initialisation.
    for (const Case& k : cases) {
        add(virt::Role::wasapi, "Virtual Speakers", 2, k.virtual_default);
        add(virt::Role::wasapi, "Virtual Phones");
        ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
        // Whether ALSA lists this name depends on the machine, so its absence skips the test
        // rather than failing it.
        const PaDeviceIndex alsa_default = index_of("default", paWASAPI);
        if (alsa_default < 0)
            GTEST_SKIP() << "ALSA lists no \"default\" device here";
        EXPECT_LT(alsa_default, index_of("Virtual Speakers", paWASAPI)) << k.what;
        const PaDeviceIndex chosen = wasapi_api()->defaultOutputDevice;
        ASSERT_GE(chosen, 0) << k.what;
        EXPECT_STREQ(pahost::Pa_GetDeviceInfo(chosen)->name, k.expected) << k.what;
        // Both rows add the same two names, so the first row's devices must be gone by then, or
        // its default would still win in the second.
        virt::reset();
        ASSERT_EQ(pahost::Pa_Terminate(), paNoError);
    }
}

TEST_F(HostLayer, NonsenseKnobsAreRefused) {
    // Builds a config named "Knob" with the other fields at their defaults, then applies one
    // change, so that a refusal points to that change.
    auto config = [](auto change) {
        virt::DeviceConfig s;
        s.name = "Knob";
        change(s);
        return s;
    };
    // Some entries are wrong only as a pair: a low latency of 0.5 above a high latency of 0.1, or
    // a minimum buffer of 512 above a preferred 256.
    const std::vector<virt::DeviceConfig> bad = {
        config([](auto& s) { s.name = ""; }),
        config([](auto& s) { s.name = std::string(300, 'x'); }),
        config([](auto& s) { s.output_channels = -1; }),
        config([](auto& s) { s.output_channels = 0; }),
        config([](auto& s) { s.output_channels = 100000; }),
        config([](auto& s) { s.sample_rate = 0; }),
        config([](auto& s) { s.sample_rate = std::nan(""); }),
        config([](auto& s) {
            // One bad rate spoils the list even though 48000 beside it is fine.
            s.rates = {48000.0, -1.0};
        }),
        config([](auto& s) { s.low_latency = -0.1; }),
        config([](auto& s) { s.low_latency = 0.5, s.high_latency = 0.1; }),
        config([](auto& s) { s.buffer_min = 512, s.buffer_preferred = 256; }),
        config([](auto& s) { s.buffer_granularity = -2; }),
        config([](auto& s) {
            // Three names with the channel count left at its default must be refused, whereas
            // fewer names than channels are accepted, as in the ASIO details test.
            s.channel_names = {"1", "2", "3"};
        }),
    };
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_EQ(virt::add_device(bad[i]), -1) << "case " << i;

    const int id = add(virt::Role::wasapi, "Knob");
    ASSERT_GT(id, 0);
    virt::DeviceConfig s;
    // Starting from the device's own accepted config means that the role is the one thing that
    // differs when set_config refuses it.
    ASSERT_TRUE(virt::get_config(id, &s));
    s.role = virt::Role::asio;
    EXPECT_FALSE(virt::set_config(id, s)); // the role is fixed
    // Entry 2 is the config with -1 output channels: what add_device refuses, set_config must
    // refuse as well.
    EXPECT_FALSE(virt::set_config(id, bad[2]));

    auto fault = [](int code, int hang_ms, int times) {
        virt::Fault f;
        f.code = code, f.hang_ms = hang_ms, f.times = times;
        return f;
    };
    EXPECT_FALSE(virt::set_fault(id, virt::Op::open, fault(5, 0, 0))); // not a PortAudio code
    EXPECT_FALSE(virt::set_fault(id, virt::Op::close, fault(-20000, 0, 0)));
    // A hang of -1 means until released, so -2 is the first negative value without a meaning.
    EXPECT_FALSE(virt::set_fault(id, virt::Op::start, fault(0, -2, 0)));
    EXPECT_FALSE(virt::set_fault(id, virt::Op::stop, fault(0, 0, -1)));
    EXPECT_FALSE(virt::set_fault(id, virt::Op::count_, fault(0, 0, 0)));
    EXPECT_FALSE(virt::set_fault(id + 100, virt::Op::open, fault(paInternalError, 0, 0)));
    EXPECT_TRUE(virt::set_fault(id, virt::Op::rate, fault(12345, 0, 0))); // any code fails it
    EXPECT_FALSE(virt::set_capture_seconds(id, 0.0));
    EXPECT_FALSE(virt::make_default(id + 100));
    EXPECT_FALSE(virt::remove_device(id + 100));
    // An unknown device gives -1, which keeps it apart from 0, the answer for a known device with
    // no call hanging.
    EXPECT_EQ(virt::hanging(id + 100, virt::Op::open), -1);
}
