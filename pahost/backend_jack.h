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
#include <string>

#include "pahost/bounded_call.h"
#include "pahost/device_table.h"
#include "pahost/jack_library.h"
#include "pahost/stream.h"

namespace pahost::detail {

// Control threads; blocks while the server does not answer. The devices of the server that
// JACK_DEFAULT_SERVER names (else the default server), sealed, read through the watcher
// (jack_watch.h, opened first when there is none): first the client that owns the first
// physical playback port (the default), then every other client with physical playback ports
// (a sound server's other sinks, another interface), then each remote machine netjack2's
// manager serves (a client with input ports "to_slave_N"), each group by name. Empty when no
// server answers. Another server, under another name, is not looked for.
EntryList jack_devices();
// Control threads. jack_devices() read on a thread of its own (null when none could be
// started), then waited for until `deadline`, which another thread may bring forward (then
// calling jack_probe_hurry): a server that does not answer in time means no JACK device this
// time (`read`, when given, says whether it answered). The reading goes on alone; a probe
// started meanwhile waits for that same reading rather than start another.
struct JackProbe;
// How long a refresh waits for the JACK side to be read again (a reconnection to a server that
// does not answer): it then keeps the JACK devices listed as they were.
inline constexpr double kJackReadLimit = 0.5;
std::shared_ptr<JackProbe> jack_probe_start();
EntryList jack_probe_wait(const std::shared_ptr<JackProbe>& probe,
                          const std::atomic<Deadline>& deadline, bool* read = nullptr);
void jack_probe_hurry(const std::shared_ptr<JackProbe>& probe);

// Any thread; blocks while the server does not answer. A client of the layer, opened and
// closed one at a time with every other (the close once the news of the layer's last change
// has had time to reach it; at once when `server_gone`).
jack_client_t* jack_open_client(const char* name, const std::string& server);
// `server_gone_ns`: when libjack said the client's server shut down (0: it did not).
int jack_close_client(jack_client_t* client, int64_t server_gone_ns);
// libjack's notice that a client's server shut down, on its thread: only atomics. Once it came,
// every client of the layer closes before the next one opens. Gives the time it took note.
int64_t jack_note_shutdown();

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
