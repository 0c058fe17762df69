// The devices the door numbers: ASIO role first, padded to at least 32 places so that a JACK
// device that appears later takes an empty one, then the WASAPI role padded to at least
// 32 slots. A snapshot is replaced whole when the WASAPI role is read again; a replaced one is
// freed once no DeviceReadScope opened before the replacement is still open, so pointers handed
// out inside a scope stay valid and a long run of re-reads does not pile snapshots up.
#pragma once
#include "pahost/portaudio_types.h"

#include <memory>
#include <string>
#include <vector>

#include "pahost/stream.h"

namespace pahost::virt {
class Device;
}

namespace pahost::detail {

inline constexpr int kAsioHostApi = 0;
inline constexpr int kWasapiHostApi = 1;
inline constexpr int kMinWasapiSlots = 32;
inline constexpr int kMinAsioSlots = 32;

enum class Backend { alsa, jack, virtual_driver, padding };

struct DeviceEntry {
    PaDeviceInfo info{}; // hostApi is the role's index; name points into `name`
    std::string name;    // alsa back-end: also the PCM's name, as ALSA opens it
    Role role = Role::wasapi;
    Backend backend = Backend::padding;
    bool is_default = false;            // preferred default output of its role
    std::shared_ptr<virt::Device> vdev; // virtual back-end
    // jack back-end: what the server said when the devices were read. The channel names are
    // the ports a stream connects to, in order (physical playback, or a remote machine's).
    long buffer_min = 0, buffer_max = 0, buffer_preferred = 0, buffer_granularity = 0;
    std::vector<std::string> channel_names;
    std::string jack_server; // the server's name; empty for the default server
};
using EntryList = std::vector<std::shared_ptr<DeviceEntry>>;

// Counts the snapshots alive, so tests can see old ones go.
struct SnapshotCount {
    SnapshotCount();
    SnapshotCount(const SnapshotCount&);
    ~SnapshotCount();
};

struct Snapshot {
    SnapshotCount counted;
    std::vector<std::shared_ptr<DeviceEntry>> devices; // global index order
    int asio_count = 0;
    PaHostApiInfo apis[2]{};
};

// Any thread, before the entry is shared: points info.name at `name`, sets info.hostApi.
void seal(DeviceEntry& e);

// Control threads. Builds a snapshot from the sealed role lists, padding the ASIO role to
// `asio_slots` places (or as many as it has) and the WASAPI role to kMinWasapiSlots.
// wasapi_default_input is a position in `wasapi`, or paNoDevice.
std::shared_ptr<Snapshot> assemble(const EntryList& asio, int asio_slots, const EntryList& wasapi,
                                   PaDeviceIndex wasapi_default_input);

// Any thread. Device-list lock taken briefly; the replaced snapshot is retired.
void publish(std::shared_ptr<Snapshot> snap);
std::shared_ptr<const Snapshot> current(); // null when not initialised
void clear_all();                          // retires the current snapshot
// Any thread. Snapshots alive now: the current one and those retired but still readable.
int64_t snapshots_alive();

// Any thread. The entry of a global index in the current snapshot, or null.
std::shared_ptr<DeviceEntry> entry_at(PaDeviceIndex device);

} // namespace pahost::detail
