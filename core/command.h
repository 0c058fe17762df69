// The record that carries one voice change from any thread to an output's round.
#pragma once
#include <cstdint>
#include <type_traits>

namespace cv {

class Buffer;

enum class CommandKind : int32_t {
    set_buffer = 0,
    set_loop = 1,
    set_position = 2,
    hold_until = 3,
    set_fades = 4,
    play = 5,
    stop = 6,
    pause = 7,
    cancel_fade = 8,
    set_gain = 9,
    set_mono = 10,
    set_go_to = 11,
    free_voice = 12,
    stop_all = 13, // never produced; a stop-all travels as counters
    goto_start = 14,
    crash_test = 15, // never produced
};
inline constexpr int32_t COMMAND_KINDS = 16;

// Who produced a command; kept in latency records (the values are what Python reads).
enum class CommandOrigin : int32_t { python = 0, fast_lane = 1, goto_relay = 2 };

// Names by kind, as the crash report prints them.
extern const char* const COMMAND_NAMES[COMMAND_KINDS];

// What each kind carries; fields not listed stay 0 (buffer null).
//
// | kind          | flag            | a                | b                | c                  |
// |---------------|-----------------|------------------|------------------|--------------------|
// | set_buffer    | keep            |                  |                  |                    |
// | set_loop      | enabled         | loop start       | loop end (-1)    |                    |
// | set_position  |                 | frame            |                  |                    |
// | hold_until    |                 | frame            |                  |                    |
// | set_fades     |                 | fade-in frames   | fade-out frames  |                    |
// | play          | resumes a go-to | seq (0 keeps it) | go-to fade left  | go-to fade length  |
// | stop          | urgent          | fade (-1 voice's)|                  |                    |
// | pause         |                 | fade (-1 voice's)|                  |                    |
// | cancel_fade   |                 |                  |                  |                    |
// | set_gain      |                 | ramp frames      |                  |                    |
// | set_mono      | on              |                  |                  |                    |
// | set_go_to     | armed           | marker           | target voice     | fade of the source |
// | free_voice    |                 |                  |                  |                    |
// | Go to start   |                 | source voice     |                  |                    |
//
// set_buffer also carries `buffer`, set_gain `gain`, set_go_to `target_gen`; play and stop may
// carry `at_frame`. The push fills
// `queued_ns` (unless set) and `stamp`; the fast lane sets `origin` and `sent_ns`.
struct Command {
    CommandKind kind = CommandKind::set_buffer;
    int32_t voice = -1;
    int32_t flag = 0;
    int64_t a = 0;
    int64_t b = 0;
    int64_t c = 0;
    float gain = 0.0f;
    Buffer* buffer = nullptr;
    int64_t queued_ns = 0;
    CommandOrigin origin = CommandOrigin::python;
    int32_t target_gen = 0;
    int64_t sent_ns = 0;
    int64_t stamp = 0;
    // Play and stop only: the output frame at which it takes effect; -1 at the next round.
    int64_t at_frame = -1;

    // One constructor per kind, fields as in the table above. Any thread; no allocation.
    static Command set_buffer(int32_t voice, Buffer* buffer, bool keep);
    static Command set_loop(int32_t voice, bool enabled, int64_t start, int64_t end);
    static Command set_position(int32_t voice, int64_t frame);
    static Command hold_until(int32_t voice, int64_t frame);
    static Command set_fades(int32_t voice, int64_t start_frames, int64_t stop_frames);
    // goto_rem < 0: an ordinary play; otherwise one that resumes a go-to fade.
    static Command play(int32_t voice, int64_t seq, int64_t goto_rem, int64_t goto_total);
    static Command stop(int32_t voice, int64_t fade, bool urgent);
    static Command pause(int32_t voice, int64_t fade);
    static Command cancel_fade(int32_t voice);
    static Command set_gain(int32_t voice, float gain, int64_t ramp);
    static Command set_mono(int32_t voice, bool on);
    static Command set_go_to(int32_t voice, bool armed, int64_t marker, int32_t target,
                             int64_t fade, uint32_t target_gen);
    static Command free_voice(int32_t voice);
    static Command goto_start(int32_t target, int32_t source);
};
static_assert(std::is_trivially_copyable_v<Command>);

} // namespace cv
