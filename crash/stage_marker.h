// What the calling thread is doing right now, for the crash log. Thread-local, plain stores.
#pragma once
#include <cstdint>

namespace cv {

struct StageMarker {
    const char* label = nullptr; // kind of engine thread; null means not an engine thread
    int32_t output = -1;
    const char* stage = nullptr;
    int32_t voice = -1;
};

// Any thread, its own marker only. Lock-free, no allocation; safe in an audio round.
StageMarker marker_save();
void marker_set(const char* label, int32_t output, const char* stage, int32_t voice);
void marker_set_stage(const char* stage);
void marker_set_voice(int32_t voice);
void marker_restore(const StageMarker& saved);

// Signal handler on the faulting thread: a copy of that thread's marker.
StageMarker marker_current();

// Sets a marker for one piece of work and puts the previous one back when it ends.
class StageScope {
  public:
    StageScope(const char* label, int32_t output, const char* stage, int32_t voice)
        : saved_(marker_save()) {
        marker_set(label, output, stage, voice);
    }
    ~StageScope() { marker_restore(saved_); }
    StageScope(const StageScope&) = delete;
    StageScope& operator=(const StageScope&) = delete;

  private:
    StageMarker saved_;
};

} // namespace cv
