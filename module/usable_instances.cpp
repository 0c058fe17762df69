// The checks every bound function makes on the instances it is handed.
#include <stdexcept>
#include <string>

#include "engine/fork_watch.h"
#include "module/bindings.h"

namespace cvpy {

void check_usable(py::handle src, const std::type_info& type, const char* name) {
    const py::detail::type_info* info = py::detail::get_type_info(type);
    if (!info || !PyObject_TypeCheck(src.ptr(), info->type))
        return; // not ours: the usual conversion refuses it
    auto* inst = reinterpret_cast<py::detail::instance*>(src.ptr());
    if (!inst->get_value_and_holder(info).holder_constructed())
        throw py::type_error(std::string("cvengine.") + name +
                             " instance not initialised: __init__ was never called");
}

void check_usable(const cv::Engine& engine) {
    if (!engine.in_own_process())
        throw std::runtime_error(cv::FORKED_ENGINE_TEXT);
}

void check_open(const cv::Engine& engine) {
    if (engine.closed())
        throw std::runtime_error("engine closed");
}

} // namespace cvpy
