// The card-output calls by output index: the checks here, the work in card_outputs.cpp.
#include <stdexcept>

#include "core/core.h"
#include "devices/card_outputs.h"

namespace cv {

// The gate for calls that act on a stream: any other kind of output throws with the caller's
// `refusal` text, so the work functions receive only card outputs. The query calls below skip it
// and give an empty answer instead.
Output& CardOutputs::card_output(int32_t index, const char* refusal) const {
    Output* out = core_.lookup_output(index);
    if (out->kind != OutputKind::card)
        throw std::runtime_error(refusal);
    return *out;
}

bool CardOutputs::suspend_output(int32_t index, Unlock* unlock) {
    return suspend(card_output(index, "only for a card output"), unlock);
}

CardOutputs::Opened CardOutputs::reopen_output(int32_t index, int32_t device, bool exclusive,
                                               double suggested_latency, uint32_t frames_per_buffer,
                                               const std::string& name, Unlock* unlock) {
    return reopen(card_output(index, "reopening: only for a card output"), device, exclusive,
                  suggested_latency, frames_per_buffer, name, unlock);
}

// Takes no Unlock, unlike reopen_output; the returned bool is not the outcome of the opening,
// which is fetched through reopen_result.
bool CardOutputs::reopen_output_async(int32_t index, int32_t device, bool exclusive,
                                      double suggested_latency, uint32_t frames_per_buffer,
                                      const std::string& name, bool reread, bool unique) {
    return reopen_async(card_output(index, "reopening: only for a card output"), device, exclusive,
                        suggested_latency, frames_per_buffer, name, reread, unique);
}

// Another kind of output gives nullopt rather than an exception, so a caller can poll an index
// without checking its kind first.
std::optional<CardOutputs::OpenOutcome> CardOutputs::reopen_result(int32_t index) {
    Output* out = core_.lookup_output(index);
    if (out->kind != OutputKind::card)
        return std::nullopt;
    return reopen_outcome(*out);
}

bool CardOutputs::opening(int32_t index) {
    Output* out = core_.lookup_output(index);
    // The kind is tested first, so is_opening is not called for an output without a card side.
    return out->kind == OutputKind::card && is_opening(*out);
}

bool CardOutputs::opening_queued(int32_t index) {
    Output* out = core_.lookup_output(index);
    return out->kind == OutputKind::card && is_opening_queued(*out);
}

} // namespace cv
