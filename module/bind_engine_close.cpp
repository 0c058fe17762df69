// Closing an engine before Python releases it: close(), the with block, and a repr that shows
// whether it is closed.
#include <pybind11/pybind11.h>

#include <string>

#include "core/output.h"
#include "engine/engine.h"
#include "module/bindings.h"

namespace cvpy {

namespace {

void close(AnyEngine self) {
    cv::Engine& e = *self.engine;
    if (e.closed())
        return;
    // The close would pull outputs and driver threads from under a call that is waiting
    // without the interpreter lock on another thread.
    if (calls_under_way(e))
        throw std::runtime_error("engine in use: another thread is inside one of its calls");
    GilUnlock unlock(nullptr); // this call does not count against its own close
    e.close(&unlock);
}

std::string repr(AnyEngine self) {
    cv::Engine& e = *self.engine;
    if (e.closed())
        return "<cvengine.Engine closed>";
    int outputs = 0;
    for (int32_t k = 0; k < cv::MAX_OUTPUTS; ++k) {
        if (e.core().own_output(k))
            ++outputs;
    }
    return "<cvengine.Engine outputs=" + std::to_string(outputs) +
           " voices=" + std::to_string(e.core().voices_in_use()) +
           " portaudio=" + e.devices().portaudio_state() + ">";
}

} // namespace

void bind_engine_close(EngineClass& c) {
    c.def("close", &close, doc::engine_close)
        .def(
            "__enter__", [](cv::Engine& e) -> cv::Engine& { return e; },
            py::return_value_policy::reference, doc::engine_enter)
        .def(
            "__exit__",
            [](AnyEngine self, const py::object&, const py::object&, const py::object&) {
                close(self);
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"), doc::engine_exit)
        .def("__repr__", &repr, doc::engine_repr);
}

} // namespace cvpy
