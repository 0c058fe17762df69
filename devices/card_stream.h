// The stream side of a card output: opening and starting a stream whose callback runs the
// output's rounds, stopping and closing it, and the opening that a driver thread runs.
//
// Every close of a card's stream ends in close_stream (stop, then close, through the host
// layer's stream contract); the ways to it differ only in who waits and for how long:
//
// way                                  runs on              the caller waits
// close_on_driver (ASIO direct, WASAPI  a driver thread      -
//   under the gate, close_stream_gated)
// CardOutputs::close_stream_in_time    a driver thread      up to the time limit (suspend, close)
// CardOutputs::close_given_up          a driver thread      up to a limit, or not at all (0)
// the restart's close                  the main thread      up to the time limit
// close_on_own_thread                  a thread of its own  never (engine close, orphans)
//   (Pa_CloseStreamDetached)
//
// and give_up, which is not a close: it silences the output, waits up to 200 ms for its
// callbacks to leave, and leaves the stream to one of the ways above.
#pragma once
#include "pahost/portaudio_types.h"

#include <cstdint>
#include <string>

#include "devices/device_resolution.h"

namespace cv {

class DeviceList;
class PaGate;
struct CardOutput;
struct RoundTime;

// The stream callback's body: a round of the output while its card plays, silence once it was
// given up. The audio thread of the stream; no lock, no allocation, no system call.
int card_callback(CardOutput& card, float* block, uint32_t frames, const RoundTime* time,
                  unsigned long status_flags);

// Driver threads. Opens the output's stream on device `index` with its channel count and
// starts it; publishes it only once it runs. PortAudio's code (0 on success).
PaError open_stream(CardOutput& card, PaDeviceIndex index, bool exclusive, double suggested_latency,
                    int32_t frames_per_buffer, double sample_rate);

// Driver threads; blocks as long as the driver does. Takes the stream away from the output,
// then stops and closes it; nothing without a stream. False when a callback did not leave in
// the stream's grace: the stream starts no callback any more and closes itself once the one
// inside has left, but that one may still run the output's round.
bool close_stream(CardOutput& card);

// Whether the output has a stream now. Takes the card lock briefly.
bool has_stream(const CardOutput& card);

// Driver threads. close_stream holding the gate as an opening; false when the gate cannot be
// taken within `limit` seconds (the stream is then left as it is) or close_stream says false.
bool close_stream_gated(CardOutput& card, PaGate& gate, double limit);

// Driver threads. Closes the stream as its driver wants it: an ASIO one directly, a WASAPI one
// under the gate (false when the gate was not obtained within `limit` seconds, or close_stream
// says false).
bool close_on_driver(CardOutput& card, PaGate& gate, double limit);

// Driver threads. Refreshes the list when the request asks for it, then under the gate finds
// the device and opens the stream on it (closing the previous stream first for a reopening).
// Gives up on the gate a little before `limit`, so that an opening held up only by a device
// list being read says so instead of passing for a stuck driver. The error text, empty on
// success with `device_name` set.
std::string resolve_and_open(CardOutput& card, const OpenRequest& request, bool allow_reread,
                             DeviceList& list, PaGate& gate, double limit,
                             std::string& device_name);

// Any thread: how long a driver task waits for the gate within a call limited to `limit`.
double gate_limit(double limit);

} // namespace cv
