#include "crash/crash_log.h"
#include "module/bindings.h"

namespace cvpy {

void bind_crash_log(py::module_& m) {
    m.def(
        "set_crash_log",
        [](const py::str& path, bool every_crash) {
            // The file system's own encoding, as the os module's functions use it.
            PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
            if (!encoded) {
                PyErr_Clear(); // a text no file name can hold
                throw std::runtime_error("crash log cannot be opened");
            }
            const std::string bytes = py::reinterpret_steal<py::bytes>(encoded);
            cv::set_crash_log(bytes, every_crash);
        },
        py::arg("path"), py::arg("every_crash") = true, doc::set_crash_log);
}

} // namespace cvpy
