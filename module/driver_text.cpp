/*
 * Makes a Python str from the bytes of a C++ string.
 */
#include "base/utf8.h"
#include "module/bindings.h"

namespace cvpy {

py::str driver_text(const std::string& s) {
    const std::string text = cv::valid_utf8(s);
    PyObject* o = PyUnicode_DecodeUTF8(text.data(), py::ssize_t(text.size()), nullptr);
    if (!o)
        throw py::error_already_set();
    // The decoder returned a new reference; borrowing it here would leak it.
    return py::reinterpret_steal<py::str>(o);
}

} // namespace cvpy
