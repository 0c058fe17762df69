/*
 * Turns an opening request into a PortAudio index and a channel count. The name, if there is one,
 * is looked up in the engine's list, then the resulting index is checked against PortAudio's live
 * record. Each failed check returns its text at once, and the output is written only after the
 * last of them.
 */
#include "devices/device_resolution.h"

#include <algorithm>

#include "core/output.h"
#include "pahost/pahost.h"

namespace cv {

bool needs_refresh(const DeviceList& list, const OpenRequest& request, bool allow_reread) {
    // A request by index never asks for a refresh, which could renumber the devices under it.
    if (!allow_reread || request.name.empty())
        return false;
    return request.reread || list.find_by_name(request.name, request.is_asio).empty();
}

ResolvedDevice resolve_device(const DeviceList& list, const OpenRequest& request, Output& output) {
    ResolvedDevice r;
    r.index = request.device;
    if (!request.name.empty()) {
        const auto matches = list.find_by_name(request.name, request.is_asio);
        if (matches.empty()) {
            r.error = "device not found by the engine";
            return r;
        }
        if (request.unique && matches.size() != 1) {
            r.error = "two devices with this name";
            return r;
        }
        // Without `unique`, the first of several devices sharing a name wins, in list order.
        r.index = matches.front().index;
    }
    // Must outlive every use of `info` and `host` below, up to the copy of the name.
    pahost::DeviceReadScope reading;
    const PaDeviceInfo* info = pahost::Pa_GetDeviceInfo(r.index);
    if (!info) {
        r.error = "dispositivo inesistente";
        return r;
    }
    const PaHostApiInfo* host = pahost::Pa_GetHostApiInfo(info->hostApi);
    // A request by index has not passed the lookup's driver filter, so a mismatch can surface
    // here.
    if (!host || (host->type != paWASAPI) != request.is_asio) {
        r.error = std::string("the device does not belong to the driver ") +
                  (request.is_asio ? "asio" : "wasapi");
        return r;
    }
    if (!request.keep_channels) {
        int32_t channels = request.channels;
        if (channels == 0) {
            // Rounds down to an even count of at most 64: 7 outputs give 6, 128 give 64, and a
            // single output gives 0, raised to 2 below.
            channels = std::min(info->maxOutputChannels / 2 * 2, 64);
            if (channels < 3)
                channels = 2;
        }
        // Two channels are accepted even on a device reporting one; 6 on a device with 2 are
        // refused.
        if (channels > 2 && channels > info->maxOutputChannels) {
            r.error = "the device does not have that many channels";
            return r;
        }
        // Only a first opening that let the device choose changes it: an output that is open
        // to calls (an asynchronous opening's) has its voices checked against it meanwhile.
        if (output.channels != channels)
            output.channels = channels;
    }
    r.name = info->name ? info->name : "";
    return r;
}

} // namespace cv
