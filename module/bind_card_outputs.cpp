// The Engine's card-output entries: opening, reopening, suspending, and the ASIO details.
#include <pybind11/stl.h>

#include "engine/engine.h"
#include "module/bindings.h"

namespace cvpy {

namespace {

using E = cv::Engine;

// Shared by open_output, reopen_output and a successful reopen_result, so a key added or renamed
// here changes for all three. It creates Python objects and therefore needs the interpreter lock
// held, which is why the callers that pass a GilUnlock let it go out of scope first.
py::dict opened_dict(const cv::CardOutputs::Opened& r) {
    py::dict d;
    d["id"] = r.index;
    // There are only two answers: whatever is not ASIO is reported as "wasapi".
    d["driver"] = r.is_asio ? "asio" : "wasapi";
    d["output_latency"] = r.output_latency;
    d["sample_rate"] = r.sample_rate;
    d["host_frames"] = r.host_frames;
    d["channels"] = r.channels;
    d["exclusive"] = r.exclusive;
    // Text that comes from a driver goes through driver_text; pybind11's own conversion of a
    // std::string decodes strict UTF-8 and throws on any other bytes.
    d["device"] = driver_text(r.device);
    return d;
}

} // namespace

// open_output is a lambda because it has to supply a GilUnlock and turn the result into a
// dictionary. The other entries are forwarded by part_method, so each py::arg list has to follow
// the parameters of the CardOutputs method it names, in number and order.
void bind_opening(EngineClass& c) {
    c.def(
         "open_output",
         [](E& e, int32_t device, bool exclusive, double suggested_latency,
            uint32_t frames_per_buffer, double sample_rate, const std::string& api,
            int32_t channels, const std::string& name) {
             // Declared outside the inner block so that the result outlives the GilUnlock, which
             // must be gone before opened_dict makes Python objects.
             cv::CardOutputs::Opened r;
             {
                 GilUnlock unlock;
                 // Other Python threads may run while this call has the lock released. `api` and
                 // `name` stay valid meanwhile, because pybind11 converted them to C++ strings
                 // before the lambda was entered.
                 r = e.cards().open_output(device, exclusive, suggested_latency, frames_per_buffer,
                                           sample_rate, api, channels, name, &unlock);
             }
             return opened_dict(r); // the role's one word, whichever name `api` gave
         },
         py::arg("device"), py::arg("exclusive") = false, py::arg("suggested_latency") = 0.01,
         py::arg("frames_per_buffer") = 0, py::arg("sample_rate") = 48000.0,
         py::arg("api") = "wasapi", py::arg("channels") = 2, py::arg("name") = "",
         doc::engine_open_output)
        .def("open_output_async", part_method(&cv::CardOutputs::open_output_async), py::arg("name"),
             py::arg("exclusive") = false, py::arg("suggested_latency") = 0.01,
             py::arg("frames_per_buffer") = 0, py::arg("sample_rate") = 48000.0,
             doc::engine_open_output_async)
        .def("opening", part_method(&cv::CardOutputs::opening), doc::engine_opening)
        .def("opening_queued", part_method(&cv::CardOutputs::opening_queued),
             doc::engine_opening_queued)
        .def("requeued_opens", part_method(&cv::CardOutputs::requeued_opens),
             doc::engine_requeued_opens);
}

// A reopen names the existing output first and then the device to use; unlike open_output it takes
// no sample rate, API or channel count. The outcome of the asynchronous form is asked for
// separately, through reopen_result with the same output number.
void bind_reopening(EngineClass& c) {
    c.def(
         "reopen_output",
         [](E& e, int32_t output, int32_t device, bool exclusive, double suggested_latency,
            uint32_t frames_per_buffer, const std::string& name) {
             // Same shape as in open_output: filled inside the block, turned into a dictionary
             // after it.
             cv::CardOutputs::Opened r;
             {
                 GilUnlock unlock;
                 r = e.cards().reopen_output(output, device, exclusive, suggested_latency,
                                             frames_per_buffer, name, &unlock);
             }
             return opened_dict(r);
         },
         py::arg("output"), py::arg("device"), py::arg("exclusive") = false,
         py::arg("suggested_latency") = 0.01, py::arg("frames_per_buffer") = 0,
         py::arg("name") = "", doc::engine_reopen_output)
        .def("reopen_output_async", part_method(&cv::CardOutputs::reopen_output_async),
             py::arg("output"), py::arg("device"), py::arg("exclusive") = false,
             py::arg("suggested_latency") = 0.01, py::arg("frames_per_buffer") = 0,
             py::arg("name") = "", py::arg("reread") = false, py::arg("unique") = false,
             doc::engine_reopen_output_async)
        .def(
            "reopen_result",
            [](E& e, int32_t output) -> py::object {
                // Python sees three cases: None when there is no result to give, (False, message)
                // after a failure, and (True, dictionary) after a success. A caller has to test
                // for None before unpacking.
                const auto r = e.cards().reopen_result(output);
                if (!r)
                    return py::none();
                // A failure returns here, before `opened` is read, so a failed reopen never yields
                // a dictionary of meaningless fields.
                if (!r->ok)
                    return py::make_tuple(false, r->message);
                return py::make_tuple(true, opened_dict(r->opened));
            },
            doc::engine_reopen_result)
        .def(
            "suspend_output",
            [](E& e, int32_t output) {
                // pybind11 converts the returned value after the lambda has ended, when `unlock`
                // is already destroyed, so no Python object is made while the lock could be
                // released.
                GilUnlock unlock;
                return e.cards().suspend_output(output, &unlock);
            },
            doc::engine_suspend_output)
        .def("output_alive", &E::output_alive, doc::engine_output_alive)
        .def(
            "asio_details",
            [](const E& e, int32_t device) {
                // No GilUnlock is passed, so the interpreter lock is held throughout. `d` is a
                // copy of its own, and the loop below does not depend on the device list staying
                // unchanged.
                const cv::DeviceInfo d = e.cards().asio_details(device);
                py::list names;
                // The order is kept: position 0 of the Python list is the first entry of
                // `channel_names`.
                for (const std::string& n : d.channel_names)
                    names.append(driver_text(n));
                py::dict r;
                r["buffer_min"] = d.buffer_min;
                r["buffer_max"] = d.buffer_max;
                r["buffer_preferred"] = d.buffer_preferred;
                r["buffer_granularity"] = d.buffer_granularity;
                r["channel_names"] = names;
                return r;
            },
            doc::engine_asio_details)
        .def(
            "asio_current_rate",
            [](E& e, int32_t device) {
                GilUnlock unlock;
                return e.cards().asio_current_rate(device, &unlock);
            },
            doc::engine_asio_current_rate)
        .def(
            "show_asio_panel",
            [](E& e, int32_t device, uint64_t hwnd) {
                // The window handle travels as a plain unsigned 64-bit integer, and 0 is passed on
                // when the caller gives none.
                GilUnlock unlock;
                return e.cards().show_asio_panel(device, hwnd, &unlock);
            },
            py::arg("device"), py::arg("hwnd") = 0, doc::engine_show_asio_panel);
}

} // namespace cvpy
