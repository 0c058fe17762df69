// The record that carries one voice change from any thread to an output's round.
#pragma once
#include <cstdint>
#include <type_traits>

namespace cv {

class Buffer;

enum CommandKind : int32_t {
    CMD_SET_BUFFER = 0,
    CMD_SET_LOOP = 1,
    CMD_SET_POSITION = 2,
    CMD_HOLD_UNTIL = 3,
    CMD_SET_FADES = 4,
    CMD_PLAY = 5,
    CMD_STOP = 6,
    CMD_PAUSE = 7,
    CMD_CANCEL_FADE = 8,
    CMD_SET_GAIN = 9,
    CMD_SET_MONO = 10,
    CMD_SET_GO_TO = 11,
    CMD_FREE_VOICE = 12,
    CMD_STOP_ALL = 13,  // never produced; a stop-all travels as counters
    CMD_GOTO_START = 14,
    CMD_CRASH_TEST = 15, // never produced
    CMD_KIND_COUNT = 16,
};

// Who produced a command; kept in latency records.
enum CommandOrigin : int32_t { ORIGIN_PYTHON = 0, ORIGIN_FAST_LANE = 1, ORIGIN_GOTO_RELAY = 2 };

// Names by kind, as the crash report prints them.
extern const char* const COMMAND_NAMES[CMD_KIND_COUNT];

struct Command {
    int32_t kind = 0;
    int32_t voice = -1;
    int32_t flag = 0;
    int64_t a = 0;
    int64_t b = 0;
    int64_t c = 0;
    float gain = 0.0f;
    Buffer* buffer = nullptr;
    int64_t queued_ns = 0;
    int32_t origin = ORIGIN_PYTHON;
    int32_t target_gen = 0;
    int64_t sent_ns = 0;
    int64_t stamp = 0;
};
static_assert(std::is_trivially_copyable_v<Command>);

} // namespace cv
