// The stream contract on a virtual device, whose stop waits for a held callback, and on an ALSA
// null PCM of the test's own configuration, whose stop says so within its grace. JACK's is in
// device/.
#include <memory>
#include <string>

#include "tests/cpp/stream_contract.h"

namespace {

namespace virt = pahost::virt;

struct ContractCase {
    bool alsa;
    const char* name;
};

class StreamContract : public pahost_test::HostLayer,
                       public ::testing::WithParamInterface<ContractCase> {
  protected:
    void SetUp() override {
        home_ = std::make_unique<pahost_test::AlsaHome>("pcm.nulldev { type null }\n");
        ASSERT_TRUE(home_->ok());
        virtual_ = pahost_test::add(virt::Role::wasapi, "Contract speakers");
        ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    }
    void TearDown() override {
        HostLayer::TearDown();
        home_.reset();
    }
    PaDeviceIndex device() const {
        return GetParam().alsa ? pahost_test::index_of("nulldev", paWASAPI)
                               : virt::device_index(virtual_);
    }

    std::unique_ptr<pahost_test::AlsaHome> home_;
    int virtual_ = -1;
};

TEST_P(StreamContract, NoCallbackRunsOnceAStopOrACloseHasReturned) {
    stream_contract::no_callback_once_a_stop_or_a_close_has_returned(device());
}

TEST_P(StreamContract, AStopMeetingAHeldCallbackWaitsForItOrSaysSo) {
    stream_contract::a_stop_meeting_a_held_callback_waits_for_it_or_says_so(device(),
                                                                            !GetParam().alsa);
}

INSTANTIATE_TEST_SUITE_P(Backends, StreamContract,
                         ::testing::Values(ContractCase{false, "virtual"},
                                           ContractCase{true, "alsa"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
