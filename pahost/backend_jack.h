// Back-end `jack`: the JACK server as the ASIO-role driver, spoken to with libjack. The devices
// are the server's physical playback client ("system") and the remote machines of its network
// transport; a stream is a JACK client of its own ("cvengine") with one output port per channel
// ("out_1", ...), connected in order to the device's ports.
//
// No lock of the layer is ever held across a libjack call: each stream's client is
// independent, so a server that stops answering blocks only the calls that talk to it, each
// on the thread that made it.
#pragma once
#include "pahost/portaudio_types.h"

#include <atomic>
#include <memory>

#include "pahost/bounded_call.h"
#include "pahost/device_table.h"
#include "pahost/stream.h"

namespace pahost::detail {

// Control threads; blocks while the server does not answer. The devices of the server that
// JACK_DEFAULT_SERVER names (else the default server), sealed: first the client that owns the
// physical playback ports (the default), then each remote machine netjack2's manager serves (a
// client with input ports "to_slave_N"), by name. Empty when no server answers. Another
// server, under another name, is not looked for.
EntryList jack_devices();
// Control threads. jack_devices() read on a thread of its own (null when none could be
// started), then waited for until `deadline`, which another thread may bring forward (then
// calling jack_probe_hurry): a server that does not answer in time means no JACK device this
// time. The reading goes on alone; a probe started meanwhile waits for that same reading
// rather than start another.
struct JackProbe;
std::shared_ptr<JackProbe> jack_probe_start();
EntryList jack_probe_wait(const std::shared_ptr<JackProbe>& probe,
                          const std::atomic<Deadline>& deadline);
void jack_probe_hurry(const std::shared_ptr<JackProbe>& probe);

// Any thread, no lock held; blocks while the server does not answer. Opens a client with its
// ports, not yet activated (parameters already checked against the entry by the door). The
// callback runs with the server's period whatever `frames` asks for.
PaError jack_open(const DeviceEntry& entry, const PaStreamParameters& out, double rate,
                  PaStreamCallback* cb, void* user, std::shared_ptr<Stream>* stream);

// Any thread; blocks while the server does not answer. A JACK client of the server of `entry`
// (null entry: the server JACK_DEFAULT_SERVER names), for the driver queries of the ASIO role.
// Null when no server answers.
void* jack_connect(const DeviceEntry* entry = nullptr);
// 0 once the server has gone (the layer has closed the client then).
double jack_rate(void* client);
void jack_disconnect(void* client);
// Any thread. True when the server JACK_DEFAULT_SERVER names (or the default one) answers now.
bool jack_server_answers();

} // namespace pahost::detail
