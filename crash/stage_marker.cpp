#include "crash/stage_marker.h"

namespace cv {

namespace {
// initial-exec keeps the access a plain offset from the thread pointer: no allocation on first use.
thread_local StageMarker t_marker __attribute__((tls_model("initial-exec")));
} // namespace

StageMarker marker_save() { return t_marker; }

void marker_set(const char* label, int32_t output, const char* stage, int32_t voice) {
    t_marker.label = label;
    t_marker.output = output;
    t_marker.stage = stage;
    t_marker.voice = voice;
}

void marker_set_stage(const char* stage) { t_marker.stage = stage; }
void marker_set_voice(int32_t voice) { t_marker.voice = voice; }
void marker_restore(const StageMarker& saved) { t_marker = saved; }
StageMarker marker_current() { return t_marker; }

} // namespace cv
