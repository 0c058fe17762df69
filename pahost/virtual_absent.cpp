// What the host layer asks of the virtual drivers, in a build without them (a wheel): there is no
// virtual device and no fault to fire. The virtual drivers are test hooks; the module the tests
// load has them instead of this file.
#include "pahost/virtual_device.h"

namespace pahost::virt {

int fire_host_fault(HostOp) { return 0; }

// No device is ever made in such a build, so nothing reaches these: an entry's `vdev` is always
// null. They exist because the ASIO-role library names them on the virtual path.
DeviceConfig Device::config() const { return {}; }
double Device::current_rate() const { return 0.0; }
void Device::panel_shown() {}
bool Device::removed() const { return true; }
int Device::trigger(Op) { return paDeviceUnavailable; }

} // namespace pahost::virt

namespace pahost::detail {

EntryList virtual_entries(Role) { return {}; }

PaError virtual_open(const DeviceEntry&, const PaStreamParameters&, double, unsigned long,
                     PaStreamCallback*, void*, std::shared_ptr<Stream>*) {
    return paInvalidDevice;
}

} // namespace pahost::detail
