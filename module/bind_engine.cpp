// The Engine class, its methods registered in the order Python lists them.
#include <pybind11/numpy.h>

#include <memory>

#include "engine/engine.h"
#include "module/bindings.h"

namespace cvpy {

namespace {

// Releasing the Python object runs close; the record is freed only when no round is stuck.
struct EngineDeleter {
    void operator()(cv::Engine* e) const {
        GilUnlock unlock;
        if (e->close(&unlock))
            delete e;
    }
};

using EngineHolder = std::unique_ptr<cv::Engine, EngineDeleter>;

py::array_t<float> render(cv::Engine& e, int32_t output, uint32_t frames) {
    const int32_t channels = e.output_channels(output);
    py::array_t<float> block({py::ssize_t(frames), py::ssize_t(channels)});
    e.render_into(output, block.mutable_data(), frames);
    return block;
}

void close_output(cv::Engine& e, int32_t output) {
    GilUnlock unlock;
    e.close_output(output, &unlock);
}

} // namespace

void bind_engine(py::module_& m) {
    using E = cv::Engine;
    py::class_<E, EngineHolder>(m, "Engine")
        .def(py::init<>())
        .def("rounds_stuck", &E::rounds_stuck)
        .def("kept_voices", &E::kept_voices)
        .def("open_silent_output", &E::open_silent_output, py::arg("sample_rate") = 48000.0)
        .def("open_offline_output", &E::open_offline_output, py::arg("sample_rate") = 48000.0,
             py::arg("channels") = 2)
        .def("close_output", &close_output)
        .def_property_readonly("init_seconds", &E::init_seconds)
        .def_property_readonly("driver_time_limit", &E::driver_time_limit)
        .def("output_ticks", &E::output_ticks)
        .def("render", &render, py::arg("output"), py::arg("frames"))
        .def("new_voice", &E::new_voice, py::arg("output"), py::arg("pair") = 0)
        .def("free_voice", &E::free_voice)
        .def("voice_fade",
             [](const E& e, int32_t v) {
                 const auto f = e.voice_fade(v);
                 return py::make_tuple(f.remaining, f.total, f.reason);
             })
        .def("voice_state",
             [](const E& e, int32_t v) {
                 const auto s = e.voice_state(v);
                 return py::make_tuple(s.position, double(s.level), s.flags);
             })
        .def("pending_reclaims", &E::pending_reclaims)
        .def("collect", &E::collect)
        .def("voices_in_use", &E::voices_in_use)
        .def("voice_generation", &E::voice_generation)
        .def("_set_voice_limit", &E::set_voice_limit)
        .def_static("now", &E::now);
}

} // namespace cvpy
