// The voice state machine that a round runs on the voices of its output.
#pragma once
#include <cstdint>

#include "core/command.h"
#include "core/run_queue.h"

namespace cv {

class Core;
struct Output;

// One round's view: which output, its round number and start time, the output delay.
struct RoundContext {
    Core& core;
    Output& out;
    int64_t round; // number of the round being run
    int64_t t0;    // its start, monotonic ns
    double delay;  // output delay in seconds, -1 when unknown
    int64_t frame; // the output frame at which the commands being applied take effect
    // Voices of this output that a go-to started during the mix: each needs another pass.
    int32_t started_in_mix = 0;
    RunQueue runs{}; // kernel runs waiting to be mixed together
};

// All below: the output's audio thread only. No lock, no allocation.
void post_event(Core& e, Output& out, int32_t voice, int32_t kind, int64_t value);
void apply_command(RoundContext& ctx, const Command& cmd);
void supersede_command(RoundContext& ctx, const Command& cmd);
// Stop-all of one output with its stop-all fade.
void stop_all_output(RoundContext& ctx);
// Shared steps of the mix: a voice's go-to firing at block frame `frame`, and its end there.
void fire_goto(RoundContext& ctx, int32_t voice, int64_t frame, bool with_fade);
void end_voice(RoundContext& ctx, int32_t voice, int64_t frame);
// One pass of the mix over the round's list of this output's voices (`order`, `count` of
// them): the first mixes every active voice, a later one those that a go-to started meanwhile.
void mix_pass(RoundContext& ctx, const int32_t* order, int32_t count, int pass, float* block,
              uint32_t frames, int32_t channels);
// Adds one active voice into the block (frames x channels floats).
void mix_voice(RoundContext& ctx, int32_t voice, float* block, int64_t frames, int32_t channels);

} // namespace cv
