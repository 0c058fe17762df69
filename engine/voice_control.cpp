// The methods Python drives voices with: check, build one command, push. Never wait for audio.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "buffers/buffer.h"
#include "engine/engine.h"

namespace cv {

void Engine::push_or_refuse(const Command& cmd) {
    if (!push(cmd, -1))
        throw std::runtime_error("coda piena");
}

void VoiceControl::set_buffer(int32_t voice, std::shared_ptr<Buffer> buffer, bool keep) {
    Engine& e = engine();
    e.check_voice(voice);
    std::shared_ptr<Buffer>& ref = e.voices.buffer_refs[voice];
    // Whatever can run out of memory comes before the push: once the command is queued, the
    // new buffer must be owned here and the old one retired, or a round could read freed data.
    if (ref)
        e.buffer_release.make_room();
    e.push_or_refuse(Command::set_buffer(voice, buffer.get(), keep));
    // The old buffer may still be read by a round until the command lands: retire, don't drop.
    std::shared_ptr<Buffer> old = std::exchange(ref, std::move(buffer));
    e.buffer_release.retire(old);
}

bool VoiceControl::set_loop(int32_t voice, bool enabled, int64_t start, int64_t end) {
    engine().check_voice(voice);
    return engine().push(Command::set_loop(voice, enabled, start, end), -1);
}

bool VoiceControl::set_position(int32_t voice, int64_t frame) {
    engine().check_voice(voice);
    return engine().push(Command::set_position(voice, frame), -1);
}

bool VoiceControl::hold_until(int32_t voice, int64_t frame) {
    engine().check_voice(voice);
    return engine().push(Command::hold_until(voice, frame), -1);
}

bool VoiceControl::set_fades(int32_t voice, int64_t start_frames, int64_t stop_frames) {
    engine().check_voice(voice);
    return engine().push(Command::set_fades(voice, start_frames, stop_frames), -1);
}

bool VoiceControl::play(int32_t voice, int64_t seq, int64_t goto_rem, int64_t goto_total,
                        int64_t basis) {
    engine().check_voice(voice);
    return engine().push(Command::play(voice, seq, goto_rem, goto_total), basis);
}

bool VoiceControl::stop(int32_t voice, int64_t fade, bool urgent) {
    engine().check_voice(voice);
    return engine().push(Command::stop(voice, fade, urgent), -1);
}

bool VoiceControl::pause(int32_t voice, int64_t fade) {
    engine().check_voice(voice);
    return engine().push(Command::pause(voice, fade), -1);
}

bool VoiceControl::cancel_fade(int32_t voice) {
    engine().check_voice(voice);
    return engine().push(Command::cancel_fade(voice), -1);
}

bool VoiceControl::set_gain(int32_t voice, float gain, int64_t ramp) {
    engine().check_voice(voice);
    return engine().push(Command::set_gain(voice, gain, ramp), -1);
}

bool VoiceControl::set_mono(int32_t voice, bool on) {
    engine().check_voice(voice);
    return engine().push(Command::set_mono(voice, on), -1);
}

bool VoiceControl::set_go_to(int32_t voice, bool armed, int64_t marker, int32_t target,
                             int64_t fade, uint32_t target_gen) {
    engine().check_voice(voice);
    if (target >= MAX_VOICES)
        throw std::out_of_range("target voice out of range");
    return engine().push(Command::set_go_to(voice, armed, marker, target, fade, target_gen), -1);
}

namespace {

// The record in slot k when it is one of this engine's outputs, else null.
Output* own_output(const Engine& e, int32_t k) {
    Output* out = output_at(k);
    return out && out->engine == &e ? out : nullptr;
}

} // namespace

bool VoiceControl::stop_all(int32_t output, int64_t fade) {
    Engine& e = engine();
    // Fades are stored before the counters move, so a round that sees the count sees the fade.
    if (output < 0) {
        for (int32_t k = 0; k < MAX_OUTPUTS; ++k)
            if (Output* out = own_output(e, k))
                out->stop_all_fade.store(fade, std::memory_order_release);
        e.stop_all_total.fetch_add(1, std::memory_order_acq_rel);
        return true;
    }
    if (output < MAX_OUTPUTS)
        if (Output* out = own_output(e, output)) {
            out->stop_all_fade.store(fade, std::memory_order_release);
            out->stop_all_count.fetch_add(1, std::memory_order_acq_rel);
        }
    return true;
}

StopAllState VoiceControl::stop_all_state(int32_t output) const {
    const Engine& e = engine();
    const Output* out = output >= 0 && output < MAX_OUTPUTS ? own_output(e, output) : nullptr;
    if (!out)
        return {0, 0};
    return {out->stop_all_count.load(std::memory_order_acquire) + stop_all_total_count(),
            out->stop_all_done.load(std::memory_order_acquire)};
}

int64_t VoiceControl::stop_all_total_count() const {
    return engine().stop_all_total.load(std::memory_order_acquire);
}

void VoiceControl::set_master_gain(float gain) {
    const float g = std::isnan(gain) ? 1.0f : std::clamp(gain, 0.0f, 1.0f);
    engine().master_gain.store(g, std::memory_order_relaxed);
}

float VoiceControl::get_master_gain() const {
    return engine().master_gain.load(std::memory_order_relaxed);
}

std::vector<PolledEvent> VoiceControl::poll_events() {
    std::vector<PolledEvent> events;
    for (int32_t k = 0; k < MAX_OUTPUTS; ++k) {
        Output* out = own_output(engine(), k);
        if (!out)
            continue;
        Event ev;
        while (out->events.take(ev))
            events.push_back({k, ev});
    }
    return events;
}

Engine& VoiceControl::engine() { return static_cast<Engine&>(*this); }
const Engine& VoiceControl::engine() const { return static_cast<const Engine&>(*this); }

} // namespace cv
