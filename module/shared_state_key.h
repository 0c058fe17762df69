// Included before anything else in every binding file (the build forces it): our own product tag
// in pybind11's shared-state key keeps our registered types apart from any other module's.
#pragma once
#define PYBIND11_BUILD_ABI "_cxxabi" PYBIND11_TOSTRING(__GXX_ABI_VERSION) "_corvane"
