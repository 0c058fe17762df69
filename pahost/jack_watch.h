// The JACK watcher: one client of the server, kept open while the layer is initialised, that
// libjack tells when a client or a port comes or goes and when the server shuts down. It is
// activated with no process callback, so libjack gives it no audio thread and the server leaves
// it out of its cycle: it costs the show nothing. The device list is read through it, so a
// reading adds no client to the graph (no news reaches the streams' clients) and, with no news
// since the last reading, calls no libjack at all.
//
// And the JACK devices' places in the ASIO role: a device keeps the place it first took in this
// initialisation; one that left leaves an empty place, taken again when it comes back.
#pragma once
#include <cstdint>
#include <string>

#include "pahost/device_table.h"
#include "pahost/jack_library.h"

namespace pahost::detail {

// What the watcher has heard since the devices were last read through it.
enum class JackNews {
    none,      // nothing: the list read last is still the server's
    changed,   // a client or a port came or went
    unwatched, // no watcher, or its server shut down: a reading connects again
};

// Any thread; never blocks, never calls libjack. `none` too when there is no watcher and an
// opening found no server less than half a second ago: finding that no server runs takes libjack
// milliseconds, which a program that refreshes often would pay at every refresh.
JackNews jack_news();

// Control threads; blocks while a server does not answer. Runs `read` on the watcher of the
// server `named` (the one the first reading of this initialisation named: libjack serves a
// process one server only), opened first when there is none (or its server shut down, or it
// watches another server, or it belongs to an earlier initialisation). Empty when no server
// answers.
EntryList jack_watch_read(const std::string& named,
                          EntryList (*read)(jack_client_t* client, const std::string& server));

// Any thread, before a client of the layer opens: closes the watcher if its server shut it
// down (libjack crashes closing such a client once another one was opened), waiting at most
// `wait` for a reading in progress. False when that reading took longer: the watcher is still
// open then.
bool jack_watch_close_if_lost(int64_t wait_ns);

// Any thread, never blocks: the watcher's server has gone (from `notice_ns`), whether or not its
// own notice has come, so it closes before the layer's next client opens.
void jack_watch_lose(int64_t notice_ns);

// The last terminate, under its lock: the watcher belongs to the life that ends, and the places
// are forgotten (the next initialisation numbers the devices afresh). Never blocks.
void jack_watch_retire();
// Then, with no lock of the layer held (on a thread of its own: a frozen server holds it up):
// closes a retired watcher.
void jack_watch_close_retired();

// Control threads, the device-list lock held. The JACK devices found, in their places: first
// those known in this initialisation in their order (an empty place for each one that is not
// found), then the new ones in the order found. The first call of an initialisation gives every
// device found a place and sets the room: max(`room`, devices found); later calls give a new
// device a place only while there is room left (one beyond it is listed after a restart).
EntryList jack_in_places(const EntryList& found, int room);

} // namespace pahost::detail
