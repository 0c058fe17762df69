// Sizes and constants shared by the engine and the binding.
#pragma once
#include <cstdint>

namespace cv {

inline constexpr int MAX_VOICES = 4096;
inline constexpr int MAX_OUTPUTS = 64;
inline constexpr int VOICE_BYTES = 270;

// Event kinds.
inline constexpr int32_t EV_ENDED = 1;
inline constexpr int32_t EV_FADE_DONE = 2;
inline constexpr int32_t EV_GOTO = 3;
inline constexpr int32_t EV_STARTED_BY_GOTO = 4;
// A card output stopped playing, or plays again: posted with voice -1.
inline constexpr int32_t EV_OUTPUT_LOST = 5;
inline constexpr int32_t EV_OUTPUT_RESTORED = 6;

// Why a card output is lost: the value of EV_OUTPUT_LOST.
inline constexpr int32_t LOST_STOPPED = 1;   // the driver ended the stream (server gone, error)
inline constexpr int32_t LOST_STALLED = 2;   // the stream claims to run but no round came
inline constexpr int32_t LOST_NO_STREAM = 3; // suspended, PortAudio restarted, or a reopening

// Fade-out reasons.
inline constexpr int32_t R_NONE = 0;
inline constexpr int32_t R_STOP = 1;
inline constexpr int32_t R_PAUSE = 2;
inline constexpr int32_t R_GOTO = 3;
inline constexpr int32_t R_END = 4;

// Published voice flags.
inline constexpr uint32_t VF_ACTIVE = 1;
inline constexpr uint32_t VF_FADING_OUT = 2;
inline constexpr uint32_t VF_STARVED = 4;
inline constexpr uint32_t VF_GOTO_FIRED = 8;
inline constexpr uint32_t VF_GOTO_FADING = 16;
inline constexpr uint32_t VF_HOLDING = 32;
inline constexpr uint32_t VF_LOOP_ON = 64;
inline constexpr uint32_t VF_PAUSED = 128;

// What drives an output's rounds: a sound card's callback, a thread of its own in real time
// (mute) or render() calls (offline). The values are what Python reads as "kind".
enum class OutputKind : int32_t { card = 0, mute = 1, offline = 2 };

} // namespace cv
