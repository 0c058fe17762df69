// The calls Python drives voices with: check, build one command, push. Never wait for audio.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "buffers/buffer.h"
#include "core/core.h"

namespace cv {

void Core::push_or_refuse(const Command& cmd) {
    if (!push(cmd, -1))
        throw std::runtime_error("coda piena");
}

void Core::set_buffer(int32_t voice, std::shared_ptr<Buffer> buffer, bool keep) {
    check_voice(voice);
    std::shared_ptr<Buffer>& ref = voices_.buffer_refs[voice];
    // Whatever can run out of memory comes before the push: once the command is queued, the
    // new buffer must be owned here and the old one retired, or a round could read freed data.
    if (ref)
        buffer_release_.make_room();
    push_or_refuse(Command::set_buffer(voice, buffer.get(), keep));
    // The old buffer may still be read by a round until the command lands: retire, don't drop.
    std::shared_ptr<Buffer> old = std::exchange(ref, std::move(buffer));
    buffer_release_.retire(old);
}

bool Core::set_loop(int32_t voice, bool enabled, int64_t start, int64_t end) {
    check_voice(voice);
    return push(Command::set_loop(voice, enabled, start, end), -1);
}

bool Core::set_position(int32_t voice, int64_t frame) {
    check_voice(voice);
    return push(Command::set_position(voice, frame), -1);
}

bool Core::hold_until(int32_t voice, int64_t frame) {
    check_voice(voice);
    return push(Command::hold_until(voice, frame), -1);
}

bool Core::set_fades(int32_t voice, int64_t start_frames, int64_t stop_frames) {
    check_voice(voice);
    return push(Command::set_fades(voice, start_frames, stop_frames), -1);
}

bool Core::play(int32_t voice, int64_t seq, int64_t goto_rem, int64_t goto_total, int64_t basis,
                int64_t at_frame) {
    check_voice(voice);
    Command cmd = Command::play(voice, seq, goto_rem, goto_total);
    cmd.at_frame = at_frame;
    return push(cmd, basis);
}

bool Core::stop(int32_t voice, int64_t fade, bool urgent, int64_t at_frame) {
    check_voice(voice);
    Command cmd = Command::stop(voice, fade, urgent);
    cmd.at_frame = at_frame;
    return push(cmd, -1);
}

bool Core::pause(int32_t voice, int64_t fade) {
    check_voice(voice);
    return push(Command::pause(voice, fade), -1);
}

bool Core::cancel_fade(int32_t voice) {
    check_voice(voice);
    return push(Command::cancel_fade(voice), -1);
}

bool Core::set_gain(int32_t voice, float gain, int64_t ramp) {
    check_voice(voice);
    return push(Command::set_gain(voice, gain, ramp), -1);
}

bool Core::set_mono(int32_t voice, bool on) {
    check_voice(voice);
    return push(Command::set_mono(voice, on), -1);
}

bool Core::set_go_to(int32_t voice, bool armed, int64_t marker, int32_t target, int64_t fade,
                     uint32_t target_gen) {
    check_voice(voice);
    if (target >= MAX_VOICES)
        throw std::out_of_range("target voice out of range");
    return push(Command::set_go_to(voice, armed, marker, target, fade, target_gen), -1);
}

bool Core::stop_all(int32_t output, int64_t fade) {
    // Fades are stored before the counters move, so a round that sees the count sees the fade.
    if (output < 0) {
        for (int32_t k = 0; k < MAX_OUTPUTS; ++k)
            if (Output* out = own_output(k))
                out->stop_all_fade.store(fade, std::memory_order_release);
        stop_all_total_.fetch_add(1, std::memory_order_acq_rel);
        return true;
    }
    if (output < MAX_OUTPUTS)
        if (Output* out = own_output(output)) {
            out->stop_all_fade.store(fade, std::memory_order_release);
            out->stop_all_count.fetch_add(1, std::memory_order_acq_rel);
        }
    return true;
}

StopAllState Core::stop_all_state(int32_t output) const {
    const Output* out = output >= 0 && output < MAX_OUTPUTS ? own_output(output) : nullptr;
    if (!out)
        return {0, 0};
    return {out->stop_all_count.load(std::memory_order_acquire) + stop_all_total(),
            out->stop_all_done.load(std::memory_order_acquire)};
}

void Core::count_stop_all() { stop_all_total_.fetch_add(1, std::memory_order_acq_rel); }

void Core::set_master_gain(float gain) {
    const float g = std::isnan(gain) ? 1.0f : std::clamp(gain, 0.0f, 1.0f);
    master_gain_.store(g, std::memory_order_relaxed);
}

std::vector<PolledEvent> Core::poll_events() {
    std::vector<PolledEvent> events;
    for (int32_t k = 0; k < MAX_OUTPUTS; ++k) {
        Output* out = own_output(k);
        if (!out)
            continue;
        Event ev;
        while (out->events.take(ev))
            events.push_back({k, ev});
        while (out->status_events.take(ev))
            events.push_back({k, ev});
    }
    return events;
}

} // namespace cv
