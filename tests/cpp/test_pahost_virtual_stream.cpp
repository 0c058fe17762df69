// Virtual streams: a clocked thread calls back at the pace of real time, the "card" keeps
// exactly what the callback wrote, and stream parameters are checked like PortAudio does.
#include <cmath>
#include <vector>

#include "crash/alt_stack.h"
#include "pahost_support.h"

using namespace pahost_test;

namespace {

// The error and the stream travel together because a test must assert the error first: the stream
// is usable only after paNoError.
struct Opened {
    PaStream* stream = nullptr;
    PaError error = paNoError;
};

// Opens an output-only stream. Zero frames leaves the buffer size to the host, and `extra` carries
// the host-specific stream info or null. The counter is handed over as a raw pointer, so it must
// outlive the stream.
Opened open_stream(PaDeviceIndex dev, Counter* c, double rate = 48000.0, unsigned long frames = 0,
                   void* extra = nullptr, int channels = 2) {
    PaStreamParameters p = output_params(dev, channels, 0.01, extra);
    Opened o;
    o.error = pahost::Pa_OpenStream(&o.stream, nullptr, &p, rate, frames, 0, count_callback, c);
    return o;
}

} // namespace

TEST_F(HostLayer, VirtualStreamKeepsRealTimePaceAndCapturesExactlyWhatWasWritten) {
    const int id = add(virt::Role::wasapi, "Card");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    Counter c;
    pahost::PaWasapiStreamInfo w = wasapi_info(false);
    Opened o = open_stream(virt::device_index(id), &c, 48000.0, 0, &w);
    ASSERT_EQ(o.error, paNoError);
    // `in` starts at 1 so that the expected 0 proves the query wrote it; an output-only stream has
    // no input buffer.
    unsigned in = 1, frames = 0;
    ASSERT_EQ(pahost::PaWasapi_GetFramesPerHostBuffer(o.stream, &in, &frames), paNoError);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(frames, 480u); // the host's choice when the caller leaves it open

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(pahost::Pa_StartStream(o.stream), paNoError);
    EXPECT_EQ(pahost::Pa_IsStreamActive(o.stream), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Stopping comes before the counters are read, so the callback's totals and the card's
    // statistics no longer move while they are compared.
    ASSERT_EQ(pahost::Pa_StopStream(o.stream), paNoError);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(pahost::Pa_IsStreamActive(o.stream), 0);
    EXPECT_EQ(pahost::Pa_IsStreamStopped(o.stream), 1);

    // The counter counts single samples, so two per stereo frame: 48000 samples are 24000 frames,
    // or 0.5 s of sound.
    const double played = double(c.samples.load()) / 2 / 48000.0;
    // The bounds are wide because a loaded machine may delay the clock thread. For 0.5 s elapsed,
    // anything between 0.25 s and 1 s passes, yet a stream that runs without pacing fails.
    EXPECT_GT(played, 0.5 * elapsed);
    EXPECT_LT(played, 2.0 * elapsed);
    EXPECT_EQ(c.last_frames.load(), 480u);
    EXPECT_TRUE(c.dac_after_now.load());

    virt::Stats st;
    ASSERT_TRUE(virt::stats(id, &st));
    EXPECT_EQ(st.frames_delivered * 2, c.samples.load());
    EXPECT_EQ(st.callbacks, c.calls.load());
    EXPECT_EQ(st.wasapi_flags, pahost::paWinWasapiThreadPriority | pahost::paWinWasapiAutoConvert);
    EXPECT_EQ(st.thread_priority, pahost::eThreadPriorityProAudio);

    // The capture is the tail of what was written, sample for sample.
    const std::vector<float> tail = virt::captured(id, 4800);
    // 4800 stereo frames make 9600 samples. The 500 ms run is long enough to fill that: even at
    // half pace it writes about 12000 frames.
    ASSERT_EQ(tail.size(), 9600u);
    // Index of the tail's first sample among all samples written. With 48000 written, it is 48000
    // - 9600 = 38400, so tail[0] must hold 38400. Values wrap at 1000003, which keeps them well
    // below 2^24, where a float still holds every integer exactly.
    const long first = c.samples.load() - long(tail.size());
    for (size_t i = 0; i < tail.size(); ++i)
        ASSERT_EQ(tail[i], float((first + long(i)) % 1000003)) << i;
    ASSERT_EQ(pahost::Pa_CloseStream(o.stream), paNoError);
}

TEST_F(HostLayer, VirtualStreamReportsUnderflowAndFinishesOnComplete) {
    const int id = add(virt::Role::asio, "Card");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    Counter c;
    c.sleep_on_call = 3; // overrun by three 5 ms buffers
    c.sleep_ms = 15;
    // The eighth callback returns paComplete, so the stream ends by itself with no call from the
    // test.
    c.stop_after = 8;
    c.result = paComplete;
    Opened o = open_stream(virt::device_index(id), &c, 48000.0, 240);
    ASSERT_EQ(o.error, paNoError);
    ASSERT_EQ(pahost::Pa_StartStream(o.stream), paNoError);
    // The end comes on the clock thread at a time the test can't know, so it is polled for instead
    // of slept for.
    ASSERT_TRUE(eventually([&] { return pahost::Pa_IsStreamActive(o.stream) == 0; }));
    EXPECT_EQ(pahost::Pa_IsStreamStopped(o.stream), 0); // finished, not yet stopped
    // A stream that finished by itself still counts as started. It needs a Pa_StopStream before it
    // can start again.
    EXPECT_EQ(pahost::Pa_StartStream(o.stream), paStreamIsNotStopped);
    EXPECT_EQ(c.calls.load(), 8);
    // How many buffers are missed depends on scheduling, so only a minimum is fixed here. The
    // exact check is below, where the card's count must equal the number the callback was told of.
    EXPECT_GE(c.underflows.load(), 1);
    virt::Stats st;
    ASSERT_TRUE(virt::stats(id, &st));
    EXPECT_EQ(st.frames_delivered, 8 * 240); // the last buffer plays out
    EXPECT_EQ(st.underflows, c.underflows.load());
    EXPECT_EQ(pahost::Pa_StopStream(o.stream), paNoError);
    EXPECT_EQ(pahost::Pa_StopStream(o.stream), paStreamIsStopped);

    // An ASIO stream has no WASAPI host buffer query.
    unsigned in, out;
    // `in` and `out` stay unset because only the return code is looked at.
    EXPECT_EQ(pahost::PaWasapi_GetFramesPerHostBuffer(o.stream, &in, &out),
              paIncompatibleStreamHostApi);
    EXPECT_EQ(pahost::Pa_CloseStream(o.stream), paNoError);
}

// A driver stuck in itself after the engine's callback came back: nothing more is called or
// delivered, and stopping waits for the driver.
TEST_F(HostLayer, DriverStallHoldsTheStreamUntilLetGo) {
    const int id = add(virt::Role::wasapi, "Card");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    Counter c;
    Opened o = open_stream(virt::device_index(id), &c, 48000.0, 96);
    ASSERT_EQ(o.error, paNoError);
    ASSERT_EQ(pahost::Pa_StartStream(o.stream), paNoError);
    ASSERT_TRUE(virt::stall_driver(id, true));
    virt::Stats st;
    // The stall request only takes effect once the clock thread reaches it. The counts are taken
    // after the card reports the stall, since before that another callback could still raise them.
    // The successful poll also leaves `st` filled for the lines below.
    ASSERT_TRUE(eventually([&] { return virt::stats(id, &st) && st.driver_stalled == 1; }));
    const long calls = c.calls.load();
    const int64_t delivered = st.frames_delivered;
    std::atomic<bool> stopped{false};
    // Pa_StopStream blocks until the driver is let go, and this thread is the one that lets it go,
    // so the stop needs a thread of its own.
    std::thread stopper([&] {
        EXPECT_EQ(pahost::Pa_StopStream(o.stream), paNoError);
        stopped = true;
    });
    // A 96-frame buffer lasts 2 ms, so 50 ms would hold about 25 callbacks if the stall did not
    // hold the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped.load());
    EXPECT_EQ(c.calls.load(), calls);
    ASSERT_TRUE(virt::stats(id, &st));
    EXPECT_EQ(st.frames_delivered, delivered);
    EXPECT_EQ(pahost::Pa_IsStreamActive(o.stream), 1);
    // Must come before the join: the stopper can't return while the driver is stalled, so joining
    // first would hang the test.
    ASSERT_TRUE(virt::stall_driver(id, false));
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(pahost::Pa_CloseStream(o.stream), paNoError);
}

TEST_F(HostLayer, WrongStreamParametersGetPortAudioCodes) {
    virt::DeviceConfig config;
    config.name = "Picky";
    config.rates = {44100.0, 48000.0};
    const int id = virt::add_device(config);
    const int asio = add(virt::Role::asio, "Studio");
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const PaDeviceIndex dev = virt::device_index(id);
    const PaDeviceIndex asio_dev = virt::device_index(asio);
    // The last index is inside the list, so the padding slot passes the device check and is
    // refused for its channel count instead of with paInvalidDevice.
    const PaDeviceIndex padding = pahost::Pa_GetDeviceCount() - 1;
    Counter c;
    pahost::PaWasapiStreamInfo good = wasapi_info(true);
    // Each copy differs from the accepted info in one field, so a refusal can only come from that
    // field.
    pahost::PaWasapiStreamInfo wrong_size = good, wrong_type = good, wrong_version = good;
    wrong_size.size = 40;
    wrong_type.hostApiType = paDirectSound;
    wrong_version.version = 2;

    // One call of Pa_OpenStream and the code it must return. `what` names the row in a failure
    // message.
    struct Case {
        const char* what;
        PaStreamParameters out;
        double rate;
        unsigned long frames;
        PaStreamFlags flags;
        bool with_input;
        bool with_callback;
        PaError expected;
    };
    auto out = [](PaDeviceIndex d, int ch = 2, void* extra = nullptr) {
        return output_params(d, ch, 0.01, extra);
    };
    PaStreamParameters int16 = out(dev);
    int16.sampleFormat = paInt16;
    PaStreamParameters planar = out(dev);
    planar.sampleFormat = paFloat32 | paNonInterleaved;
    // The refused rows depart from a valid call in one respect, which ties each code to its cause.
    // Rows that expect paNoError must use 44100 Hz and 256 frames, because the loop below checks
    // those two values.
    const std::vector<Case> cases = {
        {"no device", out(paNoDevice), 48000, 0, 0, false, true, paInvalidDevice},
        {"past the end", out(pahost::Pa_GetDeviceCount()), 48000, 0, 0, false, true,
         paInvalidDevice},
        {"host specific device", out(paUseHostApiSpecificDeviceSpecification), 48000, 0, 0, false,
         true, paInvalidDevice},
        {"no channels", out(dev, 0), 48000, 0, 0, false, true, paInvalidChannelCount},
        {"too many channels", out(dev, 3), 48000, 0, 0, false, true, paInvalidChannelCount},
        {"padding slot", out(padding), 48000, 0, 0, false, true, paInvalidChannelCount},
        {"int16", int16, 48000, 0, 0, false, true, paSampleFormatNotSupported},
        {"non-interleaved", planar, 48000, 0, 0, false, true, paSampleFormatNotSupported},
        {"zero rate", out(dev), 0, 0, 0, false, true, paInvalidSampleRate},
        {"nan rate", out(dev), std::nan(""), 0, 0, false, true, paInvalidSampleRate},
        {"rate the device lacks", out(dev), 96000, 0, 0, false, true, paInvalidSampleRate},
        {"huge buffer", out(dev), 48000, 1u << 20, 0, false, true, paBufferTooBig},
        {"platform flags", out(dev), 48000, 0, 0x00010000, false, true, paInvalidFlag},
        {"unknown flag", out(dev), 48000, 0, 0x00000010, false, true, paInvalidFlag},
        {"highest flag", out(dev), 48000, 0, 0x80000000, false, true, paInvalidFlag},
        {"never drop input, output only", out(dev), 48000, 0, paNeverDropInput, false, true,
         paInvalidFlag},
        {"allowed flags", out(dev, 2, &good), 44100, 256,
         paClipOff | paDitherOff | paPrimeOutputBuffersUsingStreamCallback, false, true, paNoError},
        {"input", out(dev), 48000, 0, 0, true, true, paBadIODeviceCombination},
        {"no callback", out(dev), 48000, 0, 0, false, false, paNullCallback},
        {"stream info size", out(dev, 2, &wrong_size), 48000, 0, 0, false, true,
         paIncompatibleHostApiSpecificStreamInfo},
        {"stream info type", out(dev, 2, &wrong_type), 48000, 0, 0, false, true,
         paIncompatibleHostApiSpecificStreamInfo},
        {"stream info version", out(dev, 2, &wrong_version), 48000, 0, 0, false, true,
         paIncompatibleHostApiSpecificStreamInfo},
        {"WASAPI info on ASIO", out(asio_dev, 2, &good), 48000, 0, 0, false, true,
         paIncompatibleHostApiSpecificStreamInfo},
        {"fine", out(dev, 2, &good), 44100, 256, 0, false, true, paNoError},
    };
    for (const Case& k : cases) {
        // A non-null junk pointer, never followed: a refused open must overwrite it with null,
        // which a pointer that started as null could not show.
        PaStream* s = reinterpret_cast<PaStream*>(&c);
        PaStreamParameters input = out(dev);
        const PaError e =
            pahost::Pa_OpenStream(&s, k.with_input ? &input : nullptr, &k.out, k.rate, k.frames,
                                  k.flags, k.with_callback ? count_callback : nullptr, &c);
        EXPECT_EQ(e, k.expected) << k.what;
        if (e == paNoError) {
            unsigned in, frames = 0;
            EXPECT_EQ(pahost::PaWasapi_GetFramesPerHostBuffer(s, &in, &frames), paNoError);
            EXPECT_EQ(frames, 256u);
            EXPECT_EQ(pahost::Pa_GetStreamInfo(s)->sampleRate, 44100.0);
            EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);
        } else {
            EXPECT_EQ(s, nullptr) << k.what;
        }
    }
    PaStreamParameters p = out(dev);
    // The missing stream pointer is reported first: the next call also lacks any device and still
    // gets paBadStreamPtr. Only with a valid pointer does the lack of both directions show, as
    // paInvalidDevice.
    EXPECT_EQ(pahost::Pa_OpenStream(nullptr, nullptr, &p, 48000, 0, 0, count_callback, &c),
              paBadStreamPtr);
    EXPECT_EQ(pahost::Pa_OpenStream(nullptr, nullptr, nullptr, 48000, 0, 0, count_callback, &c),
              paBadStreamPtr);
    PaStream* s = nullptr;
    EXPECT_EQ(pahost::Pa_OpenStream(&s, nullptr, nullptr, 48000, 0, 0, count_callback, &c),
              paInvalidDevice);

    // A device removed since the list was read is gone from under the opener.
    ASSERT_TRUE(virt::remove_device(id));
    // `p` still holds the index read before the removal. That index stays within the list, so the
    // answer is paDeviceUnavailable and not paInvalidDevice.
    EXPECT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000, 0, 0, count_callback, &c),
              paDeviceUnavailable);
}

TEST_F(HostLayer, OpeningBeforeInitialisationIsRefused) {
    // A device exists, so the refusal can't be blamed on an empty list.
    add(virt::Role::wasapi, "Card");
    Counter c;
    PaStreamParameters p = output_params(0);
    PaStream* s = nullptr;
    EXPECT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000, 0, 0, count_callback, &c),
              paNotInitialized);
}

// A newer stream on the device takes the capture over at once. A narrower stream still running
// must not write into it: its frames have fewer samples than the capture's frames.
TEST_F(HostLayer, ANewerStreamTakesTheCaptureFromARunningOne) {
    const int id = add(virt::Role::wasapi, "Shared", 8);
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    const PaDeviceIndex dev = virt::device_index(id);
    Counter narrow, wide;
    // PortAudio does not tell a callback its channel count, so each counter has to carry the one
    // its stream is opened with.
    narrow.channels = 1;
    wide.channels = 8;
    PaStreamParameters one = output_params(dev, 1), eight = output_params(dev, 8);
    PaStream* running = nullptr;
    // 16 frames last a third of a millisecond, so callbacks come often enough to collide with the
    // openings below.
    ASSERT_EQ(
        pahost::Pa_OpenStream(&running, nullptr, &one, 48000.0, 16, 0, count_callback, &narrow),
        paNoError);
    ASSERT_EQ(pahost::Pa_StartStream(running), paNoError);
    PaStream* newer = nullptr;
    for (int i = 0; i < 300; ++i) { // each opening reshapes the capture under the running one
        ASSERT_EQ(
            pahost::Pa_OpenStream(&newer, nullptr, &eight, 48000.0, 16, 0, count_callback, &wide),
            paNoError);
        // The last of the 300 streams stays open, so the capture still belongs to it when it is
        // checked.
        if (i + 1 < 300) {
            ASSERT_EQ(pahost::Pa_CloseStream(newer), paNoError);
        }
    }
    // Waiting for 20 more callbacks proves the narrow stream survived the openings and gives it
    // time to write where it must not.
    const long calls = narrow.calls.load();
    ASSERT_TRUE(eventually([&] { return narrow.calls.load() >= calls + 20; }));
    int channels = 0;
    // INT64_MAX asks for everything captured, so a single frame from the narrow stream would show.
    EXPECT_TRUE(virt::captured(id, INT64_MAX, &channels).empty()); // the newer one never played
    EXPECT_EQ(channels, 8);
    EXPECT_EQ(pahost::Pa_CloseStream(running), paNoError);
    EXPECT_EQ(pahost::Pa_CloseStream(newer), paNoError);
}

TEST_F(HostLayer, AClockThreadHasItsSignalStackBeforeItsFirstCallback) {
    const int id = add(virt::Role::wasapi, "Card");
    // Set before any stream starts, so that a new clock thread finds it ahead of its first
    // callback.
    pahost::set_audio_thread_start(cv::ensure_alt_signal_stack);
    ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    StackProbe probe;
    PaStreamParameters p = output_params(virt::device_index(id), 2, 0.01, nullptr);
    pahost::PaWasapiStreamInfo w = wasapi_info(false);
    p.hostApiSpecificStreamInfo = &w;
    PaStream* s = nullptr;
    ASSERT_EQ(pahost::Pa_OpenStream(&s, nullptr, &p, 48000.0, 0, 0, stack_probe_callback, &probe),
              paNoError);
    // Each start runs a new clock thread.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(pahost::Pa_StartStream(s), paNoError);
        // The probe's count carries over from run to run, so the threshold rises with it: more
        // than 3 calls, then more than 6.
        ASSERT_TRUE(eventually([&] { return probe.calls.load() > 3 * (run + 1); }));
        ASSERT_EQ(pahost::Pa_StopStream(s), paNoError);
    }
    EXPECT_EQ(probe.without_stack.load(), 0);
    EXPECT_EQ(pahost::Pa_CloseStream(s), paNoError);
    // The hook is not tied to the stream, so it is cleared here to keep it out of later tests.
    pahost::set_audio_thread_start(nullptr);
}
