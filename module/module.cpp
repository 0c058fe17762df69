// The module's single entry: everything is registered here, in the order Python sees it.
#include "build_info.h"
#include "module/bindings.h"
#include "pahost/pahost.h"

#include <pybind11/stl.h>

#include <optional>
#include <string>

// Fills the module object when Python imports it; an exception from any step here fails the
// import. The two lambdas query the host layer when Python calls them, not at import.
PYBIND11_MODULE(cvengine, m) {
    m.doc() = "Corvane native audio engine (WASAPI)";
    cvpy::bind_buffer(m);
    cvpy::bind_engine(m);
    cvpy::bind_crash_log(m);
    cvpy::bind_constants(m);
    m.def(
        "portaudio_version", [] { return pybind11::str(pahost::Pa_GetVersionText()); },
        cvpy::doc::portaudio_version);
    m.def(
        "jack_library",
        []() -> std::optional<std::string> {
            // Building a std::string from a null pointer is undefined, so null takes the nullopt
            // path, which pybind11/stl.h turns into None.
            if (const char* file = pahost::jack_library_file())
                return file;
            return std::nullopt;
        },
        cvpy::doc::jack_library);
    cvpy::bind_build_identity(m);
    m.attr("__version__") = CV_VERSION;
}
