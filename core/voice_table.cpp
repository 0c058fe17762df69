// Handing out, checking, inspecting and releasing voice slots.
#include "core/voice_table.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "core/core.h"

namespace cv {

namespace {

// Condenses a voice record into the bit word that other threads read. fire_goto relies on it for a
// target on another output: an active target is accepted only if, of the fading-out, go-to-fired
// and go-to-fading bits, just VF_GOTO_FIRED is set.
uint32_t voice_flags(const Voice& s) {
    uint32_t f = 0;
    if (s.active)
        f |= VF_ACTIVE;
    if (s.fade_out_left > 0)
        f |= VF_FADING_OUT;
    if (s.starved)
        f |= VF_STARVED;
    if (s.goto_fired)
        f |= VF_GOTO_FIRED;
    if (s.goto_fading)
        f |= VF_GOTO_FADING;
    // Frame 0 is a valid hold; -1 stands for none.
    if (s.hold_frame >= 0)
        f |= VF_HOLDING;
    if (s.loop_on)
        f |= VF_LOOP_ON;
    if (s.paused)
        f |= VF_PAUSED;
    return f;
}

} // namespace

VoiceTable::VoiceTable() {
    for (auto& word : created)
        word.store(0, std::memory_order_relaxed);
    for (int32_t v = 0; v < MAX_VOICES; ++v) {
        generation[v].store(0, std::memory_order_relaxed);
        pub_position[v].store(0, std::memory_order_relaxed);
        reset(v);
        output[v].store(-1, std::memory_order_relaxed);
        pair[v].store(0, std::memory_order_relaxed);
        reusable[v].store(1, std::memory_order_relaxed);
    }
    buffer_refs.resize(MAX_VOICES);
}

// Takes the lowest slot below the limit that is both not created and reusable, or returns -1. Both
// tests are needed: forget clears the created bit at once, while the slot may still be bound until
// release runs.
int32_t VoiceTable::bind(int32_t out, int32_t voice_pair) {
    const int32_t n = limit.load(std::memory_order_relaxed);
    for (int32_t v = 0; v < n; ++v) {
        if (is_created(v) || reusable[v].load(std::memory_order_acquire) != 1)
            continue;
        // 64 slots share a word: voice 70 is bit 6 of word 1.
        created[v >> 6].fetch_or(uint64_t(1) << (v & 63), std::memory_order_acq_rel);
        reusable[v].store(0, std::memory_order_relaxed);
        // A go-to armed with the slot's earlier generation no longer matches, so fire_goto reports
        // -1 instead of starting the new voice.
        generation[v].fetch_add(1, std::memory_order_acq_rel);
        pair[v].store(voice_pair, std::memory_order_relaxed);
        pub_position[v].exchange(0);
        pub_level[v].exchange(0.0f);
        pub_flags[v].exchange(0);
        pub_fade_remaining[v].store(0, std::memory_order_relaxed);
        pub_fade_total[v].store(0, std::memory_order_relaxed);
        pub_fade_reason[v].store(0, std::memory_order_relaxed);
        // Stored after the fields above, with release order, so a thread that acquires this output
        // index also sees the new generation and the cleared published state.
        output[v].store(out, std::memory_order_release);
        if (v >= span.load(std::memory_order_relaxed))
            span.store(v + 1, std::memory_order_release);
        return v;
    }
    return -1;
}

void VoiceTable::forget(int32_t v) {
    created[v >> 6].fetch_and(~(uint64_t(1) << (v & 63)), std::memory_order_acq_rel);
}

// Assigning a fresh Voice also wipes its pointers to the published fields, so they are set again.
// The published position and the generation are left as they are; bind renews both.
void VoiceTable::reset(int32_t v) {
    Voice& rec = record[v];
    rec = Voice{};
    rec.pub_position = &pub_position[v];
    rec.pub_level = &pub_level[v];
    rec.pub_flags = &pub_flags[v];
    pub_flags[v].exchange(0);
    pub_level[v].exchange(0.0f);
    pub_fade_remaining[v].store(0, std::memory_order_relaxed);
    pub_fade_total[v].store(0, std::memory_order_relaxed);
    pub_fade_reason[v].store(0, std::memory_order_relaxed);
}

// The order matters: reusable is set last, so a bind that acquires the 1 finds the record wiped
// and the slot unbound. Set earlier, the -1 could overwrite the output of a new voice.
void VoiceTable::release(int32_t v) {
    reset(v);
    output[v].store(-1, std::memory_order_release);
    reusable[v].store(1, std::memory_order_release);
}

// Unbinds the slot without resetting its record or marking it reusable, so bind passes over it
// until release is called.
void VoiceTable::keep_out(int32_t v) {
    forget(v);
    output[v].store(-1, std::memory_order_release);
}

// A voice not mixed in this round would otherwise keep showing its last level, so that is set to
// zero here.
void VoiceTable::publish(int32_t v, int64_t round) {
    const Voice& s = record[v];
    if (s.mixed_round != round)
        pub_level[v].store(0.0f, std::memory_order_relaxed);
    pub_position[v].store(s.position, std::memory_order_relaxed);
    const bool fading = s.fade_out_left > 0;
    pub_fade_remaining[v].store(fading ? s.fade_out_left : 0, std::memory_order_relaxed);
    pub_fade_total[v].store(fading ? s.fade_out_total : 0, std::memory_order_relaxed);
    pub_fade_reason[v].store(fading ? s.fade_reason : 0, std::memory_order_relaxed);
    // Flags go last with release order: a reader that acquires them also sees the position and
    // fade values stored above.
    pub_flags[v].store(voice_flags(s), std::memory_order_release);
}

// --- the core's voice calls ------------------------------------------------------------------

namespace {

void check_range(int32_t voice) {
    if (voice < 0 || voice >= MAX_VOICES)
        throw std::out_of_range("voice out of range");
}

} // namespace

void Core::check_voice(int32_t voice) const {
    check_range(voice);
    if (!voices_.is_created(voice))
        throw std::runtime_error("voice not created");
}

int32_t Core::new_voice(int32_t output, int32_t pair) {
    const Output* out = lookup_output(output);
    // Pair p covers channels 2p and 2p+1. With 4 channels, pair 1 needs channel 3 and passes, pair
    // 2 needs channel 5 and is refused. The 64-bit product keeps a huge pair from overflowing.
    if (pair < 0 || int64_t(2) * pair + 1 >= out->channels)
        throw std::out_of_range("channel pair the output does not have");
    const int32_t v = voices_.bind(output, pair);
    if (v < 0)
        throw std::runtime_error("too many voices");
    return v;
}

void Core::free_voice(int32_t voice) {
    check_voice(voice);
    push_or_refuse(Command::free_voice(voice));
    // The free is queued, so the voice is gone for Python whatever follows. Should retiring
    // the reference run out of memory, it stays in the slot and the next set_buffer retires it.
    voices_.forget(voice);
    buffer_release_.retire(voices_.buffer_refs[voice]);
}

// The three loads are separate and relaxed, so the values may stem from different rounds.
VoiceState Core::voice_state(int32_t voice) const {
    check_voice(voice);
    return {voices_.pub_position[voice].load(std::memory_order_relaxed),
            voices_.pub_level[voice].load(std::memory_order_relaxed),
            voices_.pub_flags[voice].load(std::memory_order_relaxed)};
}

VoiceFade Core::voice_fade(int32_t voice) const {
    check_voice(voice);
    return {voices_.pub_fade_remaining[voice].load(std::memory_order_relaxed),
            voices_.pub_fade_total[voice].load(std::memory_order_relaxed),
            voices_.pub_fade_reason[voice].load(std::memory_order_relaxed)};
}

uint32_t Core::voice_generation(int32_t voice) const {
    check_range(voice);
    return voices_.generation[voice].load(std::memory_order_acquire);
}

int32_t Core::voices_in_use() const {
    int32_t n = 0;
    // Counts created bits, so a freed voice drops out before its slot can be bound again.
    for (const auto& word : voices_.created)
        n += std::popcount(word.load(std::memory_order_relaxed));
    return n;
}

void Core::set_voice_limit(int32_t limit) {
    voices_.limit.store(std::clamp(limit, 1, MAX_VOICES), std::memory_order_relaxed);
}

void Core::release_output_voices(const Output& out) {
    voices_.visit_output(out.index, [&](int32_t v) {
        voices_.forget(v);
        voices_.release(v);
        // Caught per voice, so that one failed retire doesn't keep the remaining voices from being
        // released.
        try {
            buffer_release_.retire(voices_.buffer_refs[v]);
        } catch (const std::bad_alloc&) {
            // The reference stays in the slot: the slot's next set_buffer, or the engine's
            // close, lets go of it. Dropping it here could free a buffer still being read.
        }
    });
}

// Adds to `kept` without clearing it. The buffer references stay in their slots until
// release_kept_voices retires them.
int32_t Core::keep_out_output_voices(const Output& out, std::bitset<MAX_VOICES>& kept) {
    int32_t n = 0;
    voices_.visit_output(out.index, [&](int32_t v) {
        voices_.keep_out(v);
        kept.set(size_t(v));
        ++n;
    });
    return n;
}

void Core::release_kept_voices(const std::bitset<MAX_VOICES>& kept) {
    // Goes by the set, since keep_out has already erased the output index from these slots.
    for (int32_t v = 0; v < MAX_VOICES; ++v) {
        if (!kept.test(size_t(v)))
            continue;
        voices_.release(v);
        try {
            buffer_release_.retire(voices_.buffer_refs[v]);
        } catch (const std::bad_alloc&) {
            // The reference stays in the slot, as at an output's close.
        }
    }
}

// Resets the references directly instead of retiring them through buffer_release_, so no audio
// thread may still be reading these buffers.
void Core::drop_buffer_refs() {
    for (auto& ref : voices_.buffer_refs)
        ref.reset();
}

} // namespace cv
