/*
 * Fills in command records for Core::push to route. Each factory starts from `of`, which sets kind
 * and voice on a default record, then writes only the fields its kind uses. Apart from one clamp
 * in play, values pass through unchecked, and nothing is queued here.
 */
#include "core/command.h"

#include <algorithm>

namespace cv {

// Indexed by the numeric value of CommandKind, so the order must follow the enum. A missing last
// entry would still compile and leave a null pointer.
const char* const COMMAND_NAMES[COMMAND_KINDS] = {
    "set_buffer", "set_loop", "set_position", "hold_until", "set_fades", "play",
    "stop",       "pause",    "cancel_fade",  "set_gain",   "set_mono",  "set_go_to",
    "free_voice", "stop_all", "Go to start",  "crash test",
};

namespace {

Command of(CommandKind kind, int32_t voice) {
    Command cmd;
    cmd.kind = kind;
    cmd.voice = voice;
    return cmd;
}

} // namespace

// The bare pointer keeps the command trivially copyable but owns nothing: the buffer must be kept
// alive elsewhere while the command can be read.
Command Command::set_buffer(int32_t voice, Buffer* buffer, bool keep) {
    Command cmd = of(CommandKind::set_buffer, voice);
    cmd.flag = keep;
    cmd.buffer = buffer;
    return cmd;
}

Command Command::set_loop(int32_t voice, bool enabled, int64_t start, int64_t end) {
    Command cmd = of(CommandKind::set_loop, voice);
    cmd.flag = enabled;
    cmd.a = start;
    cmd.b = end;
    return cmd;
}

Command Command::set_position(int32_t voice, int64_t frame) {
    Command cmd = of(CommandKind::set_position, voice);
    cmd.a = frame;
    return cmd;
}

Command Command::hold_until(int32_t voice, int64_t frame) {
    Command cmd = of(CommandKind::hold_until, voice);
    cmd.a = frame;
    return cmd;
}

Command Command::set_fades(int32_t voice, int64_t start_frames, int64_t stop_frames) {
    Command cmd = of(CommandKind::set_fades, voice);
    cmd.a = start_frames;
    cmd.b = stop_frames;
    return cmd;
}

Command Command::play(int32_t voice, int64_t seq, int64_t goto_rem, int64_t goto_total) {
    Command cmd = of(CommandKind::play, voice);
    cmd.a = seq;
    // Zero frames left still counts as a resume, so only the flag tells the cases apart: goto_rem
    // 0 gives flag 1 and b 0, while -1 leaves both at 0.
    if (goto_rem >= 0) {
        cmd.flag = 1;
        cmd.b = goto_rem;
        cmd.c = std::max<int64_t>(goto_total, 0);
    }
    return cmd;
}

Command Command::stop(int32_t voice, int64_t fade, bool urgent) {
    Command cmd = of(CommandKind::stop, voice);
    cmd.flag = urgent;
    cmd.a = fade;
    return cmd;
}

Command Command::pause(int32_t voice, int64_t fade) {
    Command cmd = of(CommandKind::pause, voice);
    cmd.a = fade;
    return cmd;
}

Command Command::cancel_fade(int32_t voice) { return of(CommandKind::cancel_fade, voice); }

Command Command::set_gain(int32_t voice, float gain, int64_t ramp) {
    Command cmd = of(CommandKind::set_gain, voice);
    cmd.gain = gain;
    cmd.a = ramp;
    return cmd;
}

Command Command::set_mono(int32_t voice, bool on) {
    Command cmd = of(CommandKind::set_mono, voice);
    cmd.flag = on;
    return cmd;
}

Command Command::set_go_to(int32_t voice, bool armed, int64_t marker, int32_t target, int64_t fade,
                           uint32_t target_gen) {
    Command cmd = of(CommandKind::set_go_to, voice);
    cmd.flag = armed;
    cmd.a = marker;
    cmd.b = target;
    cmd.c = fade;
    // Values above 2147483647 turn negative (4294967295 becomes -1); converting back to uint32_t
    // restores them.
    cmd.target_gen = int32_t(target_gen);
    return cmd;
}

Command Command::free_voice(int32_t voice) { return of(CommandKind::free_voice, voice); }

// Addressed to the target, because push picks the ring by `voice`.
Command Command::goto_start(int32_t target, int32_t source) {
    Command cmd = of(CommandKind::goto_start, target);
    cmd.a = source;
    cmd.origin = CommandOrigin::goto_relay;
    return cmd;
}

} // namespace cv
