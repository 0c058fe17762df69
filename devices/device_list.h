// The engine's own snapshot of the output devices of both host APIs, with a serial that grows
// at every reading, so Python can list devices without touching PortAudio and can tell (and
// wait for) a newer list.
#pragma once
#include "pahost/portaudio_types.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_safety.h"

namespace cv {

class PaGate;
class Unlock;

struct DeviceInfo {
    int32_t index = -1; // PortAudio device index, valid for this snapshot's numbering only
    std::string name;   // bytes as PortAudio reports them
    bool is_asio = false;
    int32_t channels = 0;
    double sample_rate = 0.0;
    double low_latency = 0.0;
    double high_latency = 0.0;
    bool is_default = false;
    // ASIO only.
    long buffer_min = 0, buffer_max = 0, buffer_preferred = 0, buffer_granularity = 0;
    std::vector<std::string> channel_names;
};

// Shared by an engine, its driver tasks and its restart thread. Every member takes the list
// lock briefly; PortAudio is never called under it.
class DeviceList {
  public:
    // Control threads. A new empty list (serial 0), known to every refresh in the process.
    static std::shared_ptr<DeviceList> create();

    // Any thread. Replaces the entries whole, advances the serial, wakes the waiters.
    void publish(std::vector<DeviceInfo> devices);
    std::vector<DeviceInfo> copy() const;
    int64_t serial() const;
    // Any thread; blocks up to `timeout` seconds (release the interpreter lock around it).
    // True once the serial exceeds `seen`.
    bool wait_newer(int64_t seen, double timeout) const;

    // Any thread. Copies of the entries of that host API, in order, named `name` byte for byte
    // or, for a name that is not UTF-8, as valid_utf8 shows it.
    std::vector<DeviceInfo> find_by_name(const std::string& name, bool is_asio) const;
    // Any thread. Copy of the ASIO entry with that device index.
    std::optional<DeviceInfo> find_asio_device(int32_t index) const;

    // Any thread. Sets the pending flag; true when it was already set.
    bool set_refresh_pending();
    void clear_refresh_pending();

  private:
    DeviceList() = default;
    mutable Mutex m_;
    mutable std::condition_variable changed_;
    std::vector<DeviceInfo> devices_ CV_GUARDED_BY(m_);
    int64_t serial_ CV_GUARDED_BY(m_) = 0;
    bool refresh_pending_ CV_GUARDED_BY(m_) = false;
};

// Any thread. "asio" or "jack" (the professional role) and "wasapi" or "alsa" (the shared role),
// exactly; any other text throws std::runtime_error "driver not available in this version: " +
// text.
PaHostApiTypeId host_api_type(const std::string& api);

// Any thread that may call the host layer (construction, restart thread, driver threads).
// Reads the output devices of both host APIs from PortAudio and publishes them to `list`.
void enumerate_devices(DeviceList& list);

// Driver threads; waits for the gate up to `limit` seconds. Re-reads the WASAPI device list
// (ALSA's configuration and PCMs before the gate, so an opening of either role never waits for
// them), then under the gate publishes the new numbering to every engine's list (the numbering
// is the process's). Returns the re-read's code; throws "device list not read again: an
// opening does not finish" when the gate cannot be taken in time.
int refresh_devices(DeviceList& list, PaGate& gate, double limit);

// Any thread; never calls a driver. Why the role's devices were not read at the last reading
// (the driver's own words); empty when they were. Throws as host_api_type.
std::string device_list_error(const std::string& api);

} // namespace cv
