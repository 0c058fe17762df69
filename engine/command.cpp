/*
 * Gives each CommandKind its printable text, in enum order because the kind is the index: 5 gives
 * "play".
 */
#include "engine/command.h"

namespace cv {

const char* const COMMAND_NAMES[CMD_KIND_COUNT] = {
    "set_buffer", "set_loop",  "set_position", "hold_until", "set_fades",  "play",
    "stop",       "pause",     "cancel_fade",  "set_gain",   "set_mono",   "set_go_to",
    "free_voice", "stop_all",  "Go to start",  "crash test",
};

} // namespace cv
