// Every fault knob of the virtual drivers: a failure with its code, a hang that ends when
// released, a hang that ends after its time.
#include <functional>
#include <future>
#include <vector>

#include "pahost_support.h"

using namespace pahost_test;

namespace {

// One driver call of each kind on the device, returning the call's own result code (for the
// ASIO library's boolean load: 0 when loaded, -1 when not). Streams needed for the later
// calls are opened (and, for stop, started) beforehand, outside the fault.
struct Rig {
    // The virtual driver is known by two numbers: id for setting faults and reading statistics,
    // dev for the PortAudio calls. SetUp fills in both.
    int id = 0;
    PaDeviceIndex dev = paNoDevice;
    // Handed to the stream callback as user data, so it has to outlive each stream opened with it.
    Counter counter;
    // Holds one stream at a time. open() overwrites it, so tidy() has to run between two calls to
    // prepare().
    PaStream* stream = nullptr;

    PaError open() {
        PaStreamParameters p = output_params(dev);
        return pahost::Pa_OpenStream(&stream, nullptr, &p, 48000.0, 64, 0, count_callback,
                                     &counter);
    }
    // Splits each driver call in two: the preparation runs now, and the call itself is returned
    // for later. A test can thus set a fault in between without the preparation using it up.
    // Several of the returned functions capture this, so the Rig must stay alive and in place
    // until they have run.
    std::function<long()> prepare(virt::Op op) {
        switch (op) {
        case virt::Op::open:
            return [this] { return long(open()); };
        case virt::Op::start:
            EXPECT_EQ(open(), paNoError);
            return [this] { return long(pahost::Pa_StartStream(stream)); };
        case virt::Op::stop:
            EXPECT_EQ(open(), paNoError);
            EXPECT_EQ(pahost::Pa_StartStream(stream), paNoError);
            return [this] { return long(pahost::Pa_StopStream(stream)); };
        case virt::Op::close:
            EXPECT_EQ(open(), paNoError);
            return [this] { return long(pahost::Pa_CloseStream(stream)); };
        case virt::Op::panel:
            return [this] { return long(pahost::PaAsio_ShowControlPanel(dev, nullptr)); };
        case virt::Op::load:
            return [] { return pahost::AsioDrivers_LoadDriver("Faulty") ? 0L : -1L; };
        case virt::Op::init:
            // ASIOInit needs a loaded driver. Loading it here, ahead of the fault, leaves ASIOInit
            // as the one driver call in the returned function.
            EXPECT_TRUE(pahost::AsioDrivers_LoadDriver("Faulty"));
            return [] {
                pahost::AsioDriverInfo info;
                return long(pahost::ASIOInit(&info));
            };
        case virt::Op::rate: {
            EXPECT_TRUE(pahost::AsioDrivers_LoadDriver("Faulty"));
            pahost::AsioDriverInfo info;
            EXPECT_EQ(pahost::ASIOInit(&info), pahost::AsioError::ok);
            return [] {
                double rate = 0;
                return long(pahost::ASIOGetSampleRate(&rate));
            };
        }
        default:
            // 1 is neither success nor a negative PortAudio code, so an op without a case here
            // fails the checks against 0.
            return [] { return 1L; };
        }
    }
    // Brings the rig back to no stream and no started driver, ready for the next op. Results are
    // ignored on purpose: after the close op the stream may already be gone, and ASIOExit may find
    // nothing loaded.
    void tidy() {
        if (stream)
            pahost::Pa_CloseStream(stream);
        stream = nullptr;
        pahost::ASIOExit();
    }
};

const std::vector<virt::Op> kOps = {virt::Op::open,  virt::Op::start, virt::Op::stop,
                                    virt::Op::close, virt::Op::panel, virt::Op::load,
                                    virt::Op::init,  virt::Op::rate};

// The failure each op shows for a fault code: the ASIO library reports any driver failure
// in its own terms.
long seen_code(virt::Op op, int code) {
    // Loading returns just true or false, so the fault's code is lost and the rig's own -1 for
    // "not loaded" is what can be seen.
    if (op == virt::Op::load)
        return -1;
    if (op == virt::Op::init || op == virt::Op::rate)
        return long(pahost::AsioError::driver_failed);
    return code;
}

class Faults : public HostLayer {
  protected:
    // The order matters: ASIO drivers are listed at Pa_Initialize, so the device must be added
    // before it, and its index can be looked up only after it.
    void SetUp() override {
        rig.id = add(virt::Role::asio, "Faulty");
        ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
        rig.dev = virt::device_index(rig.id);
    }
    Rig rig;
};

} // namespace

TEST_F(Faults, EachCallFailsWithItsCodeAsManyTimesAsAsked) {
    for (virt::Op op : kOps) {
        // Relies on the order of the Op enum: the values up to panel are PortAudio calls, whose
        // faults must carry a real PaError, while load, init and rate take any number.
        const bool pa_call = op <= virt::Op::panel;
        const int code = pa_call ? int(paDeviceUnavailable) : 7; // any code for the others
        virt::Fault f;
        f.code = code;
        f.times = 1;
        auto call = rig.prepare(op);
        // Set after prepare(), so a fault meant for one call cannot be used up during preparation.
        // For stop, the stream is by now open and running.
        ASSERT_TRUE(virt::set_fault(rig.id, op, f));
        EXPECT_EQ(call(), seen_code(op, code)) << int(op);
        // Fired once; the next call goes through (close: the stream is gone, as after a failed
        // close).
        if (op == virt::Op::stop || op == virt::Op::start || op == virt::Op::open ||
            op == virt::Op::panel || op == virt::Op::load) {
            EXPECT_EQ(call(), 0) << int(op);
        }
        // Cleared before tidy(), whose own driver calls must not run into a fault that is still
        // set.
        virt::clear_fault(rig.id, op);
        rig.tidy();
    }
}

// The returned PaError says just that the host failed. The driver's own number and text have to
// reach Pa_GetLastHostErrorInfo unchanged, while Pa_GetErrorText keeps its general wording.
TEST_F(Faults, PanelFailureCarriesTheDriversHostError) {
    virt::Fault f;
    f.code = paUnanticipatedHostError;
    f.host_error_code = 4711;
    f.host_error_text = "the panel crashed";
    ASSERT_TRUE(virt::set_fault(rig.id, virt::Op::panel, f));
    EXPECT_EQ(pahost::PaAsio_ShowControlPanel(rig.dev, nullptr), paUnanticipatedHostError);
    const PaHostErrorInfo* e = pahost::Pa_GetLastHostErrorInfo();
    EXPECT_EQ(e->hostApiType, paASIO);
    EXPECT_EQ(e->errorCode, 4711);
    EXPECT_STREQ(e->errorText, "the panel crashed");
    EXPECT_STREQ(pahost::Pa_GetErrorText(paUnanticipatedHostError), "Unanticipated host error");
}

TEST_F(Faults, EachCallHangsUntilReleased) {
    for (virt::Op op : kOps) {
        virt::Fault f;
        // -1 hangs the call with no time limit, until virt::release lets it go. With no code set,
        // the released call must then succeed.
        f.hang_ms = -1;
        f.times = 1;
        auto call = rig.prepare(op);
        ASSERT_TRUE(virt::set_fault(rig.id, op, f));
        std::atomic<bool> done{false};
        // Starts at 1 so that the final check against 0 passes only if the call wrote its result.
        // It needs no atomic, because it is read after the join.
        long result = 1;
        std::thread caller([&] {
            result = call();
            done = true;
        });
        // Waits up to 5000 ms until one call is inside the driver. Without this, done could be
        // false merely because the thread had not got that far.
        ASSERT_TRUE(virt::wait_hanging(rig.id, op, 1, 5000)) << int(op);
        EXPECT_FALSE(done.load()) << int(op);
        ASSERT_TRUE(virt::release(rig.id, op));
        caller.join();
        EXPECT_EQ(result, 0) << int(op);
        EXPECT_EQ(virt::hanging(rig.id, op), 0);
        // The released close succeeded, so the pointer is dead and tidy() must not use it again.
        if (op == virt::Op::close)
            rig.stream = nullptr;
        virt::clear_fault(rig.id, op);
        rig.tidy();
    }
}

TEST_F(Faults, TimedHangEndsByItselfWithItsCode) {
    virt::Fault f;
    f.hang_ms = 100;
    f.code = paTimedOut;
    ASSERT_TRUE(virt::set_fault(rig.id, virt::Op::open, f));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.open(), paTimedOut);
    // Asks for 90 of the 100 ms, leaving some room for clock and timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    // A failed open must not leave a handle behind, or a caller could take it for a stream to
    // close.
    EXPECT_EQ(rig.stream, nullptr);
}

// Two streams are open on one device and the fault fires once, so one of the two closes hangs and
// the other goes through. Pa_Terminate must return only when both are done.
TEST_F(Faults, TerminateWaitsForAHungCloseAndClosesTheRest) {
    auto call = rig.prepare(virt::Op::close);
    PaStream* other = nullptr;
    PaStreamParameters p = output_params(rig.dev);
    ASSERT_EQ(
        pahost::Pa_OpenStream(&other, nullptr, &p, 48000.0, 64, 0, count_callback, &rig.counter),
        paNoError);
    virt::Fault f;
    f.hang_ms = -1;
    f.times = 1;
    ASSERT_TRUE(virt::set_fault(rig.id, virt::Op::close, f));
    // Runs in its own thread because it blocks until the main thread releases the close.
    std::thread terminator([] { EXPECT_EQ(pahost::Pa_Terminate(), paNoError); });
    ASSERT_TRUE(virt::wait_hanging(rig.id, virt::Op::close, 1, 5000));
    virt::release(rig.id, virt::Op::close);
    terminator.join();
    virt::Stats st;
    ASSERT_TRUE(virt::stats(rig.id, &st));
    EXPECT_EQ(st.opens, 2);
    EXPECT_EQ(st.closes, 2);
    // Pa_Terminate has closed this stream, so its old pointer must be refused rather than closed a
    // second time.
    EXPECT_EQ(pahost::Pa_CloseStream(rig.stream), paBadStreamPtr);
    rig.stream = nullptr;
}

TEST_F(Faults, AFailedStartSaysWhy) {
    virt::Fault f;
    f.code = 1;
    ASSERT_TRUE(virt::set_fault(rig.id, virt::Op::init, f));
    ASSERT_TRUE(pahost::AsioDrivers_LoadDriver("Faulty"));
    pahost::AsioDriverInfo info;
    EXPECT_EQ(pahost::ASIOInit(&info), pahost::AsioError::driver_failed);
    // The message is a fixed text: the fault's code of 1 does not appear in it. The name stays
    // empty because the driver never started.
    EXPECT_EQ(info.message, "the driver does not start");
    EXPECT_EQ(info.name, "");
    double rate = 0;
    EXPECT_EQ(pahost::ASIOGetSampleRate(&rate), pahost::AsioError::not_loaded); // not started
    // After the failed start the driver is dropped explicitly, so ASIOExit has nothing left to
    // end.
    pahost::AsioDrivers_RemoveCurrentDriver();
    EXPECT_EQ(pahost::ASIOExit(), pahost::AsioError::not_loaded);
}

// A terminate stuck closing a stream must not hold up the next initialisation, and when it
// finally goes on it must leave the new life alone: its streams, its device list, its loaded
// ASIO driver.
TEST_F(Faults, InitialiseWhileATerminateHangsStartsAFreshLife) {
    auto close_old = rig.prepare(virt::Op::close); // opens the stream of the old life
    (void)close_old;
    virt::Fault f;
    f.hang_ms = -1;
    f.times = 1;
    ASSERT_TRUE(virt::set_fault(rig.id, virt::Op::close, f));
    std::thread terminator([] { EXPECT_EQ(pahost::Pa_Terminate(), paNoError); });
    ASSERT_TRUE(virt::wait_hanging(rig.id, virt::Op::close, 1, 5000));
    // From here on the rig must not close this stream, or two closings would compete for it.
    rig.stream = nullptr; // the terminate owns it now

    // Run asynchronously so that an initialisation that blocks is noticed after 20 seconds instead
    // of freezing the test.
    auto init = std::async(std::launch::async, [] { return pahost::Pa_Initialize(); });
    if (init.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Both threads must end before FAIL returns: destroying a joinable std::thread ends the
        // process, and the future from std::async waits in its destructor.
        virt::release(rig.id, virt::Op::close); // let both threads finish before failing
        terminator.join();
        init.wait();
        FAIL() << "Pa_Initialize waited for the hung terminate";
    }
    ASSERT_EQ(init.get(), paNoError);
    // The new life has its own device list, so the index is looked up again. The virtual id stays
    // valid across lives.
    const PaDeviceIndex dev = virt::device_index(rig.id);
    ASSERT_GE(dev, 0);
    PaStream* fresh = nullptr;
    PaStreamParameters p = output_params(dev);
    ASSERT_EQ(
        pahost::Pa_OpenStream(&fresh, nullptr, &p, 48000.0, 64, 0, count_callback, &rig.counter),
        paNoError);
    ASSERT_TRUE(pahost::AsioDrivers_LoadDriver("Faulty"));

    // The old terminate goes on only now, when the new life has a stream and a loaded driver that
    // it could damage. The checks after the join look at each of them.
    ASSERT_TRUE(virt::release(rig.id, virt::Op::close));
    terminator.join();
    EXPECT_GT(pahost::Pa_GetDeviceCount(), 0);
    EXPECT_EQ(virt::device_index(rig.id), dev);
    EXPECT_NE(pahost::Pa_GetStreamInfo(fresh), nullptr);
    pahost::AsioDriverInfo info;
    EXPECT_EQ(pahost::ASIOInit(&info), pahost::AsioError::ok); // still the loaded driver
    pahost::ASIOExit();
    EXPECT_EQ(pahost::Pa_CloseStream(fresh), paNoError);
    virt::Stats st;
    ASSERT_TRUE(virt::stats(rig.id, &st));
    // One open and one close belong to each life, so 2 and 2 show that the old terminate closed
    // its own stream and not the fresh one.
    EXPECT_EQ(st.opens, 2);
    EXPECT_EQ(st.closes, 2);
}
