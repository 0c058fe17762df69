// Handing out, checking, inspecting and releasing voice slots.
#include <algorithm>
#include <bit>
#include <stdexcept>

#include "engine/engine.h"

namespace cv {

// Bit v & 63 of word v >> 6: voice 70 is bit 6 of word 1. There is no range check here, so callers
// must make it first.
bool Engine::is_created(int32_t v) const {
    return (created[v >> 6].load(std::memory_order_acquire) >> (v & 63)) & 1;
}

void Engine::check_voice(int32_t voice) const {
    if (voice < 0 || voice >= MAX_VOICES)
        throw std::out_of_range("voice out of range");
    if (!is_created(voice))
        throw std::runtime_error("voice not created");
}

// Takes the lowest free slot under the limit and binds it to the output. Everything about the
// voice is written before the binding, which is what makes it visible to the audio round.
int32_t Engine::new_voice(int32_t output, int32_t pair) {
    Output* out = lookup_output(output);
    // Pair 1 uses channels 2 and 3, so it needs an output of at least 4. The 64-bit product keeps
    // a huge pair from overflowing past the test.
    if (pair < 0 || int64_t(2) * pair + 1 >= out->channels)
        throw std::out_of_range("channel pair the output does not have");
    const int32_t limit = voice_limit.load(std::memory_order_relaxed);
    for (int32_t v = 0; v < limit; ++v) {
        // A freed slot loses its created bit at once but becomes reusable only when the audio side
        // has reset it; in between it is skipped. The acquire load makes that reset visible here.
        if (is_created(v) || reusable[v].load(std::memory_order_acquire) != 1)
            continue;
        created[v >> 6].fetch_or(uint64_t(1) << (v & 63), std::memory_order_acq_rel);
        reusable[v].store(0, std::memory_order_relaxed);
        generation[v].fetch_add(1, std::memory_order_acq_rel);
        voice_pair[v].store(pair, std::memory_order_relaxed);
        pub_position[v].exchange(0);
        pub_level[v].exchange(0.0f);
        pub_flags[v].exchange(0);
        pub_fade_remaining[v].store(0, std::memory_order_relaxed);
        pub_fade_total[v].store(0, std::memory_order_relaxed);
        pub_fade_reason[v].store(0, std::memory_order_relaxed);
        // The release store comes last, so a round that sees the binding also sees the pair, the
        // new generation and the cleared state.
        voice_output[v].store(output, std::memory_order_release);
        if (v >= voice_span.load(std::memory_order_relaxed))
            voice_span.store(v + 1, std::memory_order_release);
        return v;
    }
    throw std::runtime_error("too many voices");
}

// Only the Python half of the free: the slot comes back when the round runs CMD_FREE_VOICE. If the
// push fails, the voice stays created and the call can be repeated.
void Engine::free_voice(int32_t voice) {
    check_voice(voice);
    Command cmd;
    cmd.kind = CMD_FREE_VOICE;
    cmd.voice = voice;
    if (!push(cmd, -1))
        throw std::runtime_error("coda piena");
    // The free is queued, so the voice is gone for Python whatever follows. Should retiring
    // the reference run out of memory, it stays in the slot and the next set_buffer retires it.
    created[voice >> 6].fetch_and(~(uint64_t(1) << (voice & 63)), std::memory_order_acq_rel);
    buffer_release.retire(buffer_refs[voice]);
}

// The three values are loaded one by one, so they may stem from different rounds.
Engine::VoiceState Engine::voice_state(int32_t voice) const {
    check_voice(voice);
    return {pub_position[voice].load(std::memory_order_relaxed),
            pub_level[voice].load(std::memory_order_relaxed),
            pub_flags[voice].load(std::memory_order_relaxed)};
}

Engine::VoiceFade Engine::voice_fade(int32_t voice) const {
    check_voice(voice);
    return {pub_fade_remaining[voice].load(std::memory_order_relaxed),
            pub_fade_total[voice].load(std::memory_order_relaxed),
            pub_fade_reason[voice].load(std::memory_order_relaxed)};
}

// Checks the range only, so it also answers for a slot that is not created.
uint32_t Engine::voice_generation(int32_t voice) const {
    if (voice < 0 || voice >= MAX_VOICES)
        throw std::out_of_range("voice out of range");
    return generation[voice].load(std::memory_order_acquire);
}

// Counts created bits, so a voice freed by Python is left out even before its slot can be reused.
int32_t Engine::voices_in_use() const {
    int32_t n = 0;
    for (const auto& word : created)
        n += std::popcount(word.load(std::memory_order_relaxed));
    return n;
}

// Voices already above a lowered limit live on; new_voice merely stops looking there.
void Engine::set_voice_limit(int32_t limit) {
    voice_limit.store(std::clamp(limit, 1, MAX_VOICES), std::memory_order_relaxed);
}

// Back to the state of construction; the round's free, or an output close once its rounds stopped.
void Engine::reset_voice(int32_t v) {
    Voice& rec = voices[v];
    rec = Voice{};
    // The assignment above wiped the pointers to the published values, so they are attached again.
    rec.pub_position = &pub_position[v];
    rec.pub_level = &pub_level[v];
    rec.pub_flags = &pub_flags[v];
    pub_flags[v].exchange(0);
    pub_level[v].exchange(0.0f);
    pub_fade_remaining[v].store(0, std::memory_order_relaxed);
    pub_fade_total[v].store(0, std::memory_order_relaxed);
    pub_fade_reason[v].store(0, std::memory_order_relaxed);
}

// The order matters: once reusable is 1, new_voice may take the slot, so the reset and the
// unbinding must be done by then.
void Engine::release_voice_slot(int32_t v) {
    reset_voice(v);
    voice_output[v].store(-1, std::memory_order_release);
    reusable[v].store(1, std::memory_order_release);
}

// Does both halves of a free for each voice still bound to the output, since no round is left to
// run a queued one. Voices that Python had already freed are included.
void Engine::release_output_voices(Output* out) {
    const int32_t span = voice_span.load(std::memory_order_acquire);
    for (int32_t v = 0; v < span; ++v) {
        if (voice_output[v].load(std::memory_order_acquire) != out->index)
            continue;
        reset_voice(v);
        voice_output[v].store(-1, std::memory_order_release);
        reusable[v].store(1, std::memory_order_release);
        buffer_release.retire(buffer_refs[v]);
        // Cleared last: while the bit is set new_voice passes over the slot, so the old buffer
        // reference is retired before a new owner can appear.
        created[v >> 6].fetch_and(~(uint64_t(1) << (v & 63)), std::memory_order_acq_rel);
    }
}

} // namespace cv
