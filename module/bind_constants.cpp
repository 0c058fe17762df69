/*
 * Publishes the engine's numeric constants and the identity of the build as attributes of the
 * Python module. The numbers are taken straight from the cv headers, so Python code can use the
 * names and stay in step with the C++ side after a rebuild. Each value is converted once, when its
 * function runs on the module; assigning to the attribute from Python later changes nothing in the
 * engine.
 */
#include "base/limits.h"
#include "buffers/buffer.h"
#include "build_info.h"
#include "engine/engine.h"
#include "module/bindings.h"
#include "pahost/pahost.h"

namespace cvpy {

void bind_constants(py::module_& m) {
    m.attr("MAX_VOICES") = cv::MAX_VOICES;
    m.attr("VOICE_BYTES") = cv::VOICE_BYTES;
    // Counts the Engine object alone; sizeof does not see memory that its members allocate on the
    // heap.
    m.attr("ENGINE_BYTES") = int64_t(sizeof(cv::Engine));
    m.attr("MAX_OUTPUTS") = cv::MAX_OUTPUTS;
    m.attr("EV_ENDED") = cv::EV_ENDED;
    m.attr("EV_FADE_DONE") = cv::EV_FADE_DONE;
    m.attr("EV_GOTO") = cv::EV_GOTO;
    m.attr("EV_STARTED_BY_GOTO") = cv::EV_STARTED_BY_GOTO;
    m.attr("EV_OUTPUT_LOST") = cv::EV_OUTPUT_LOST;
    m.attr("EV_OUTPUT_RESTORED") = cv::EV_OUTPUT_RESTORED;
    m.attr("LOST_STOPPED") = cv::LOST_STOPPED;
    m.attr("LOST_STALLED") = cv::LOST_STALLED;
    m.attr("LOST_NO_STREAM") = cv::LOST_NO_STREAM;
    m.attr("R_NONE") = cv::R_NONE;
    m.attr("R_STOP") = cv::R_STOP;
    m.attr("R_PAUSE") = cv::R_PAUSE;
    m.attr("R_GOTO") = cv::R_GOTO;
    m.attr("R_END") = cv::R_END;
    m.attr("VF_ACTIVE") = cv::VF_ACTIVE;
    m.attr("VF_FADING_OUT") = cv::VF_FADING_OUT;
    m.attr("VF_STARVED") = cv::VF_STARVED;
    m.attr("VF_GOTO_FIRED") = cv::VF_GOTO_FIRED;
    m.attr("VF_GOTO_FADING") = cv::VF_GOTO_FADING;
    m.attr("VF_HOLDING") = cv::VF_HOLDING;
    m.attr("VF_LOOP_ON") = cv::VF_LOOP_ON;
    m.attr("VF_PAUSED") = cv::VF_PAUSED;
    m.attr("BLOCK_FRAMES") = cv::BLOCK_FRAMES;
    // A fixed answer, not a probe: it does not tell whether an ASIO driver is installed on the
    // machine.
    m.attr("HAS_ASIO") = true;
}

// The marker literal is referenced whole, so it sits in the file's read-only data as one string.
void bind_build_identity(py::module_& m) {
    static const char marker[] = CV_BUILD_INFO;
    m.attr("BUILD_INFO") = py::str(marker);
    m.attr("BUILD_COMMIT") = py::str(CV_BUILD_COMMIT);
    // The macro is text, so it is compared as text: exactly "1" gives True, and anything else,
    // "true" included, gives False.
    m.attr("BUILD_DIRTY") = py::bool_(std::string(CV_BUILD_DIRTY) == "1");
    m.attr("BUILD_TIME") = py::str(CV_BUILD_TIME);
    m.attr("PORTAUDIO_PATCHED") = py::bool_(pahost::PaUtil_PortAudioPatched() == 1);
    m.attr("WASAPI_DEFAULT_PATCHED") = py::bool_(pahost::PaUtil_WasapiDefaultPatched() == 1);
}

} // namespace cvpy
