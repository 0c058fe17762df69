/*
 * Gives Python the sample buffer: float samples go in as arrays and come out as raw bytes, 8 per
 * stereo frame. The calls that change it pass a GilUnlock down, which lets the buffer release the
 * interpreter lock while it works. Slicing first holds off writers, then measures and copies, so
 * the bytes returned belong to one state of the buffer. Length and slice offsets count bytes, not
 * frames.
 */
#include <pybind11/numpy.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "buffers/buffer.h"
#include "module/bindings.h"

namespace cvpy {

namespace {

using SampleArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The argument type has already made the input contiguous float32, so shape is all that is left to
// check. Six values in one dimension and a (3, 2) array both give 3 frames; a single scalar is
// refused as an odd count.
void append(cv::Buffer& buf, const SampleArray& samples) {
    const py::ssize_t ndim = samples.ndim();
    if (ndim == 2 && samples.shape(1) != 2)
        throw std::runtime_error("an array (frames, 2) is required");
    if (ndim > 2 || samples.size() % 2 != 0)
        throw std::runtime_error("interleaved stereo samples: even number");
    GilUnlock unlock(nullptr);
    buf.append(samples.data(), uint64_t(samples.size()) / 2, &unlock);
}

void mark_complete(cv::Buffer& buf) {
    GilUnlock unlock(nullptr);
    buf.mark_complete(&unlock);
}

void discard(cv::Buffer& buf) {
    GilUnlock unlock(nullptr);
    buf.discard(&unlock);
}

py::bytes slice_bytes(const cv::Buffer& buf, const py::slice& key) {
    // The bounds are read first: reading them may run Python code (__index__), which must not
    // run while this thread holds the buffer against writers.
    py::ssize_t start, stop, step;
    const bool sliced =
        PySlice_Check(key.ptr()) && PySlice_Unpack(key.ptr(), &start, &stop, &step) == 0;
    if (!sliced)
        PyErr_Clear();
    if (!sliced || step != 1)
        throw std::runtime_error("contiguous slices only (step 1)");
    GilUnlock unlock(nullptr);
    const std::unique_lock<std::mutex> reading = buf.hold_writers(&unlock);
    // Measured while writers are held off: an append between here and the copy would change what a
    // negative or open bound means.
    const uint64_t length = buf.frames() * 8;
    // With 3 frames the length is 24, so [20:100] becomes start 20 and count 4, and [-8:] becomes
    // start 16 and count 8.
    const py::ssize_t count = PySlice_AdjustIndices(py::ssize_t(length), &start, &stop, step);
    uint64_t n = count > 0 ? uint64_t(count) : 0;
    if (uint64_t(start) >= length)
        n = 0;
    else
        n = std::min<uint64_t>(n, length - uint64_t(start));
    // The new object's contents are uninitialised, so it must be filled before Python sees it.
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, py::ssize_t(n));
    if (!bytes) {
        PyErr_Clear(); // reported as the runtime error below, not as a pending MemoryError
        throw std::runtime_error("Could not allocate bytes object!");
    }
    if (n)
        buf.copy_bytes(uint64_t(start), n, PyBytes_AS_STRING(bytes));
    return py::reinterpret_steal<py::bytes>(bytes);
}

std::string repr(const cv::Buffer& buf) {
    return "<cvengine.Buffer frames=" + std::to_string(buf.frames()) +
           (buf.complete() ? " complete" : " loading") +
           " nbytes=" + std::to_string(buf.frames() * 8) + ">";
}

} // namespace

void bind_buffer(py::module_& m) {
    // The shared_ptr holder lets C++ code keep a buffer alive after Python has dropped its last
    // reference.
    py::class_<cv::Buffer, std::shared_ptr<cv::Buffer>>(m, "Buffer")
        .def(py::init<uint64_t>(), py::arg("expected_frames") = 0, doc::buffer_init)
        // None would become a one-value array of NaN and be refused for its count: say what
        // is wrong instead.
        .def("append", &append, py::arg("samples").none(false), py::pos_only(), doc::buffer_append)
        .def("mark_complete", &mark_complete, doc::buffer_mark_complete)
        .def("discard", &discard, doc::buffer_discard)
        .def_property_readonly("frames", &cv::Buffer::frames, doc::buffer_frames)
        .def_property_readonly("complete", &cv::Buffer::complete, doc::buffer_complete)
        .def_property_readonly(
            "nbytes", [](const cv::Buffer& b) { return b.frames() * 8; }, doc::buffer_nbytes)
        .def(
            "__len__", [](const cv::Buffer& b) { return b.frames() * 8; }, doc::buffer_len)
        .def("__getitem__", &slice_bytes, doc::buffer_getitem)
        .def("__repr__", &repr, doc::buffer_repr);
}

} // namespace cvpy
