// One binding function per area; module.cpp calls them in registration order.
#pragma once
#include <pybind11/pybind11.h>

#include "engine/unlock.h"

namespace cvpy {

namespace py = pybind11;

void bind_buffer(py::module_& m);
void bind_engine(py::module_& m);
void bind_constants(py::module_& m);
void bind_build_identity(py::module_& m);

// Releases the interpreter lock for the core while it waits; the caller holds it on entry.
// Every release of the lock in the module goes through here (see reacquire).
class GilUnlock final : public cv::Unlock {
  public:
    void release() override { state_ = PyEval_SaveThread(); }
    void reacquire() override;

  private:
    PyThreadState* state_ = nullptr;
};

} // namespace cvpy
