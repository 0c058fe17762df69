// What an ASIO device tells beyond the device list: its recorded buffer sizes and channel
// names, its driver's current rate, and the driver's own control panel. The two driver calls
// run on the main driver thread, where every ASIO call of the engine runs.
#include <functional>
#include <memory>

#include "base/unlock.h"
#include "devices/card_outputs.h"
#include "devices/engine_devices.h"
#include "pahost/pahost.h"

namespace cv {

namespace {

constexpr const char* NOT_ASIO_TEXT = "not an ASIO device";

// Runs `task` on the main driver thread, where every ASIO call of the engine runs, with the
// interpreter lock released; true when it finished within `limit`.
bool on_main_driver_thread(EngineDevices& devices, Unlock* unlock, std::function<void()> task,
                           double limit) {
    UnlockScope released(unlock);
    auto thread = devices.main_thread();
    return thread->call(std::move(task), nullptr, limit);
}

} // namespace

DeviceInfo CardOutputs::asio_details(int32_t device) const {
    auto entry = devices_.list()->find_asio_device(device);
    if (!entry)
        throw std::runtime_error(NOT_ASIO_TEXT);
    return *entry;
}

double CardOutputs::asio_current_rate(int32_t device, Unlock* unlock) {
    const auto entry = devices_.list()->find_asio_device(device);
    if (!entry)
        throw std::runtime_error(NOT_ASIO_TEXT);
    // Loading a driver for the query would unload the one an open ASIO stream plays through.
    if (asio_output_open())
        throw std::runtime_error("sample rate: an ASIO device is open");
    // Shared with the task, which may outlive this call.
    struct Result {
        double rate = 0.0;
        std::string error;
    };
    auto result = std::make_shared<Result>();
    const double limit = devices_.driver_time_limit();
    const bool finished = on_main_driver_thread(
        devices_, unlock,
        [result, name = entry->name] {
            if (!pahost::AsioDrivers_ListExists() ||
                !pahost::AsioDrivers_LoadDriver(name.c_str())) {
                result->error = "driver not loaded";
                return;
            }
            pahost::AsioDriverInfo info;
            info.version = 2;
            if (pahost::ASIOInit(&info) != pahost::AsioError::ok) {
                pahost::AsioDrivers_RemoveCurrentDriver();
                result->error = "the driver does not start";
                return;
            }
            double rate = 0.0;
            const pahost::AsioError code = pahost::ASIOGetSampleRate(&rate);
            pahost::ASIOExit();
            if (code != pahost::AsioError::ok)
                result->error = "the driver does not report its sample rate";
            else
                result->rate = rate;
        },
        limit);
    if (!finished)
        throw std::runtime_error("sample rate: " + stuck_text(limit));
    if (!result->error.empty())
        throw std::runtime_error("sample rate: " + result->error);
    return result->rate;
}

bool CardOutputs::show_asio_panel(int32_t device, uint64_t hwnd, Unlock* unlock) {
    struct Result {
        PaError code = 0;
        long host_code = 0;
        std::string host_text;
    };
    auto result = std::make_shared<Result>();
    const double limit = devices_.driver_time_limit();
    const bool finished = on_main_driver_thread(
        devices_, unlock,
        [result, device, hwnd] {
            result->code =
                pahost::PaAsio_ShowControlPanel(device, reinterpret_cast<void*>(uintptr_t(hwnd)));
            if (result->code == paUnanticipatedHostError) {
                const PaHostErrorInfo* info = pahost::Pa_GetLastHostErrorInfo();
                result->host_code = info ? info->errorCode : 0;
                result->host_text = info && info->errorText ? info->errorText : "";
            }
        },
        limit);
    if (!finished)
        return false;
    if (result->code == paNoError)
        return true;
    std::string text = std::string("control panel: ") + pahost::Pa_GetErrorText(result->code);
    if (result->code == paUnanticipatedHostError)
        text +=
            " (driver: " + result->host_text + ", code " + std::to_string(result->host_code) + ")";
    throw std::runtime_error(text);
}

} // namespace cv
