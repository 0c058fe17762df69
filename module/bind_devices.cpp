// The Engine's device entries: the device list, driver threads and PortAudio's state.
#include <pybind11/stl.h>

#include "engine/engine.h"
#include "module/bindings.h"

namespace cvpy {

namespace {

using E = cv::Engine;

// Builds the list from a copy of the device information, with the interpreter lock held from start
// to finish. No matching device gives an empty list, not None.
py::list devices(const E& e, const std::string& api) {
    const std::vector<cv::DeviceInfo> all = e.devices().devices(api);
    py::list out;
    for (const cv::DeviceInfo& d : all) {
        py::dict entry;
        entry["index"] = d.index;
        entry["name"] = driver_text(d.name);
        entry["channels"] = d.channels;
        entry["sample_rate"] = d.sample_rate;
        entry["low_latency"] = d.low_latency;
        entry["high_latency"] = d.high_latency;
        entry["is_default"] = d.is_default;
        out.append(std::move(entry));
    }
    return out;
}

} // namespace

// update_devices_async pairs with the serial: read device_list_serial, start the update, then pass
// the number read to wait_device_list as the one already seen.
void bind_device_list(EngineClass& c) {
    c.def("devices", &devices, py::arg("api") = "wasapi", doc::engine_devices)
        .def(
            "update_devices",
            [](E& e) {
                // The blocking form can release the interpreter lock through this while it waits;
                // update_devices_async is given nothing of the kind and keeps the lock for its
                // whole, short call.
                GilUnlock unlock;
                return e.devices().update_devices(&unlock);
            },
            doc::engine_update_devices)
        .def(
            "update_devices_async", [](E& e) { return e.devices().update_devices_async(); },
            doc::engine_update_devices_async)
        .def(
            "device_list_serial", [](const E& e) { return e.devices().device_list_serial(); },
            doc::engine_device_list_serial)
        .def(
            "wait_device_list",
            [](E& e, uint64_t serial, double timeout) {
                GilUnlock unlock;
                // A serial beyond any the list can reach just waits out the timeout.
                const int64_t seen = serial > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(serial);
                // Without the clamp, a serial of 2^64 - 1 would turn into -1 and count as long
                // past instead of far ahead. Negative Python numbers do not get this far, since
                // pybind11 refuses them for a uint64_t.
                return e.devices().wait_device_list(seen, timeout, &unlock);
            },
            py::arg("serial"), py::arg("timeout"), doc::engine_wait_device_list);
}

// The engine argument is unused: the text comes from a free function, so it does not depend on
// which engine is asked. The entry has a function of its own so that bind_engine can register it
// near the end of the class.
void bind_device_list_error(EngineClass& c) {
    c.def(
        "device_list_error",
        [](const E&, const std::string& api) { return driver_text(cv::device_list_error(api)); },
        py::arg("api") = "wasapi", doc::engine_device_list_error);
}

// Separate from the other device entries only for its place in the listing, between opening and
// the silent and offline outputs.
void bind_spare_threads(EngineClass& c) {
    c.def(
        "spare_driver_threads", [](const E& e) { return e.devices().spare_driver_threads(); },
        doc::engine_spare_driver_threads);
}

// A restart is started through cards() but its outcome is read from devices(), so a change to the
// restart protocol has to keep both parts in step.
void bind_portaudio_state(EngineClass& c) {
    c.def(
         "driver_stuck", [](const E& e) { return e.devices().driver_stuck(); },
         doc::engine_driver_stuck)
        .def_property_readonly(
            "init_seconds", [](const E& e) { return e.devices().init_seconds(); },
            doc::engine_init_seconds)
        .def(
            "restart_portaudio_async",
            [](E& e) {
                // Although the restart is asynchronous, the call may release the lock before it
                // returns, so other Python threads can run in the middle of it.
                GilUnlock unlock;
                return e.cards().restart_portaudio_async(&unlock);
            },
            doc::engine_restart_portaudio_async)
        .def(
            "restart_result",
            [](E& e) -> py::object {
                // None means there is no result to give. Otherwise the tuple has three items on
                // success and failure alike, with the verdict first.
                const auto r = e.devices().restart_result();
                if (!r)
                    return py::none();
                return py::make_tuple(r->ok, r->message, r->seconds);
            },
            doc::engine_restart_result)
        .def(
            "portaudio_state", [](E& e) { return std::string(e.devices().portaudio_state()); },
            doc::engine_portaudio_state)
        .def(
            "portaudio_ready", [](E& e) { return e.devices().portaudio_ready(); },
            doc::engine_portaudio_ready)
        .def_property_readonly(
            "driver_time_limit", [](const E& e) { return e.devices().driver_time_limit(); },
            doc::engine_driver_time_limit)
        .def(
            "_set_driver_time_limit",
            [](E& e, double seconds) { e.devices().set_driver_time_limit(seconds); },
            doc::engine_set_driver_time_limit);
}

} // namespace cvpy
