// The engine's card-output calls: the index checks here, everything else in its card outputs.
#include "engine/engine.h"

namespace cv {

// Shared gate for calls that make sense only on a card: the slot is looked up first, then any
// other kind is refused with the caller's own text. The record is dereferenced without a null
// test, so lookup_output must never return null.
Output* Engine::card_output(int32_t index, const char* refusal) const {
    Output* out = lookup_output(index);
    if (out->kind != KIND_CARD)
        throw std::runtime_error(refusal);
    return out;
}

// Takes a device number, not an output index, so there is no slot to look up or kind to check
// before handing over.
Engine::Opened Engine::open_output(int32_t device, bool exclusive, double suggested_latency,
                                   uint32_t frames_per_buffer, double sample_rate,
                                   const std::string& api, int32_t channels,
                                   const std::string& name, Unlock* unlock) {
    return cards_.open_output(device, exclusive, suggested_latency, frames_per_buffer, sample_rate,
                              api, channels, name, unlock);
}

int32_t Engine::open_output_async(const std::string& name, bool exclusive, double suggested_latency,
                                  uint32_t frames_per_buffer, double sample_rate) {
    return cards_.open_output_async(name, exclusive, suggested_latency, frames_per_buffer,
                                    sample_rate);
}

// The kind check runs before cards_ is entered, so a refused call throws without having touched
// the card side.
bool Engine::suspend_output(int32_t index, Unlock* unlock) {
    return cards_.suspend_output(*card_output(index, "only for a card output"), unlock);
}

// Outputs without a card count as alive without asking cards_, which sees only card records.
bool Engine::output_alive(int32_t index) {
    Output* out = lookup_output(index);
    return out->kind != KIND_CARD || cards_.output_alive(*out);
}

Engine::Opened Engine::reopen_output(int32_t index, int32_t device, bool exclusive,
                                     double suggested_latency, uint32_t frames_per_buffer,
                                     const std::string& name, Unlock* unlock) {
    return cards_.reopen_output(*card_output(index, "reopening: only for a card output"), device,
                                exclusive, suggested_latency, frames_per_buffer, name, unlock);
}

// A wrong kind throws here, in the calling thread, with the same text as the synchronous form; it
// is not reported later through reopen_result.
bool Engine::reopen_output_async(int32_t index, int32_t device, bool exclusive,
                                 double suggested_latency, uint32_t frames_per_buffer,
                                 const std::string& name, bool reread, bool unique) {
    return cards_.reopen_output_async(*card_output(index, "reopening: only for a card output"),
                                      device, exclusive, suggested_latency, frames_per_buffer, name,
                                      reread, unique);
}

// A query, so another kind yields an empty result where the reopening calls throw.
std::optional<Engine::OpenOutcome> Engine::reopen_result(int32_t index) {
    Output* out = lookup_output(index);
    if (out->kind != KIND_CARD)
        return std::nullopt;
    return cards_.reopen_result(*out);
}

// The && keeps records of other kinds away from cards_; for them the answer is simply false.
bool Engine::opening(int32_t index) {
    Output* out = lookup_output(index);
    return out->kind == KIND_CARD && cards_.opening(*out);
}

bool Engine::opening_queued(int32_t index) {
    Output* out = lookup_output(index);
    return out->kind == KIND_CARD && cards_.opening_queued(*out);
}

int32_t Engine::requeued_opens() const { return cards_.requeued_opens(); }

// Concerns the whole engine rather than one output, so it takes no index.
bool Engine::restart_portaudio_async(Unlock* unlock) {
    return cards_.restart_portaudio_async(unlock);
}

} // namespace cv
