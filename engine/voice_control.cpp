// The methods Python drives voices with: check, build one command, push. Never wait for audio.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "buffers/buffer.h"
#include "engine/engine.h"

namespace cv {

namespace {

Command command(int32_t kind, int32_t voice) {
    Command cmd;
    cmd.kind = kind;
    cmd.voice = voice;
    return cmd;
}

} // namespace

void Engine::set_buffer(int32_t voice, std::shared_ptr<Buffer> buffer, bool keep) {
    check_voice(voice);
    Command cmd = command(CMD_SET_BUFFER, voice);
    cmd.flag = keep;
    cmd.buffer = buffer.get();
    if (!push(cmd, -1))
        throw std::runtime_error("coda piena");
    // The old buffer may still be read by a round until the command lands: retire, don't drop.
    buffer_release.retire(buffer_refs[voice]);
    buffer_refs[voice] = std::move(buffer);
}

bool Engine::set_loop(int32_t voice, bool enabled, int64_t start, int64_t end) {
    check_voice(voice);
    Command cmd = command(CMD_SET_LOOP, voice);
    cmd.flag = enabled;
    cmd.a = start;
    cmd.b = end;
    return push(cmd, -1);
}

bool Engine::set_position(int32_t voice, int64_t frame) {
    check_voice(voice);
    Command cmd = command(CMD_SET_POSITION, voice);
    cmd.a = frame;
    return push(cmd, -1);
}

bool Engine::hold_until(int32_t voice, int64_t frame) {
    check_voice(voice);
    Command cmd = command(CMD_HOLD_UNTIL, voice);
    cmd.a = frame;
    return push(cmd, -1);
}

bool Engine::set_fades(int32_t voice, int64_t start_frames, int64_t stop_frames) {
    check_voice(voice);
    Command cmd = command(CMD_SET_FADES, voice);
    cmd.a = start_frames;
    cmd.b = stop_frames;
    return push(cmd, -1);
}

bool Engine::play(int32_t voice, int64_t seq, int64_t goto_rem, int64_t goto_total,
                  int64_t stop_all_basis) {
    check_voice(voice);
    Command cmd = command(CMD_PLAY, voice);
    cmd.a = seq;
    if (goto_rem >= 0) {
        cmd.flag = 1;
        cmd.b = goto_rem;
        cmd.c = std::max<int64_t>(goto_total, 0);
    }
    return push(cmd, stop_all_basis);
}

bool Engine::stop(int32_t voice, int64_t fade, bool urgent) {
    check_voice(voice);
    Command cmd = command(CMD_STOP, voice);
    cmd.flag = urgent;
    cmd.a = fade;
    return push(cmd, -1);
}

bool Engine::pause(int32_t voice, int64_t fade) {
    check_voice(voice);
    Command cmd = command(CMD_PAUSE, voice);
    cmd.a = fade;
    return push(cmd, -1);
}

bool Engine::cancel_fade(int32_t voice) {
    check_voice(voice);
    return push(command(CMD_CANCEL_FADE, voice), -1);
}

bool Engine::set_gain(int32_t voice, float gain, int64_t ramp) {
    check_voice(voice);
    Command cmd = command(CMD_SET_GAIN, voice);
    cmd.gain = gain;
    cmd.a = ramp;
    return push(cmd, -1);
}

bool Engine::set_mono(int32_t voice, bool on) {
    check_voice(voice);
    Command cmd = command(CMD_SET_MONO, voice);
    cmd.flag = on;
    return push(cmd, -1);
}

bool Engine::set_go_to(int32_t voice, bool armed, int64_t marker, int32_t target, int64_t fade,
                       uint32_t target_gen) {
    check_voice(voice);
    if (target >= MAX_VOICES)
        throw std::out_of_range("target voice out of range");
    Command cmd = command(CMD_SET_GO_TO, voice);
    cmd.flag = armed;
    cmd.a = marker;
    cmd.b = target;
    cmd.c = fade;
    cmd.target_gen = int32_t(target_gen);
    return push(cmd, -1);
}

bool Engine::stop_all(int32_t output, int64_t fade) {
    // Fades are stored before the counters move, so a round that sees the count sees the fade.
    if (output < 0) {
        for (int k = 0; k < MAX_OUTPUTS; ++k) {
            Output* out = output_at(k);
            if (out && out->engine == this)
                out->stop_all_fade.store(fade, std::memory_order_release);
        }
        stop_all_total.fetch_add(1, std::memory_order_acq_rel);
        return true;
    }
    if (output < MAX_OUTPUTS) {
        Output* out = output_at(output);
        if (out && out->engine == this) {
            out->stop_all_fade.store(fade, std::memory_order_release);
            out->stop_all_count.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    return true;
}

Engine::StopAllState Engine::stop_all_state(int32_t output) const {
    if (output < 0 || output >= MAX_OUTPUTS)
        return {0, 0};
    Output* out = output_at(output);
    if (!out || out->engine != this)
        return {0, 0};
    return {out->stop_all_count.load(std::memory_order_acquire) +
                stop_all_total.load(std::memory_order_acquire),
            out->stop_all_done.load(std::memory_order_acquire)};
}

void Engine::set_master_gain(float gain) {
    const float g = std::isnan(gain) ? 1.0f : std::clamp(gain, 0.0f, 1.0f);
    master_gain.store(g, std::memory_order_relaxed);
}

std::vector<Engine::PolledEvent> Engine::poll_events() {
    std::vector<PolledEvent> events;
    for (int k = 0; k < MAX_OUTPUTS; ++k) {
        Output* out = output_at(k);
        if (!out || out->engine != this)
            continue;
        Event ev;
        while (out->events.take(ev))
            events.push_back({k, ev});
    }
    return events;
}

} // namespace cv
