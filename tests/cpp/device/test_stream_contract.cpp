// The stream contract on JACK, whose library ends the process thread wherever it is: a stop
// that meets a held callback says so within its grace instead of waiting.
#include "tests/cpp/device/jack_server.h"
#include "tests/cpp/stream_contract.h"

namespace {

using jack_test::JackServer;

TEST_F(JackServer, TheStreamContractHoldsOnJack) {
    stream_contract::no_callback_once_a_stop_or_a_close_has_returned(system_device());
    stream_contract::a_stop_meeting_a_held_callback_waits_for_it_or_says_so(system_device(), false);
}

} // namespace
