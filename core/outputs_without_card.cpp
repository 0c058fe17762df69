// Mute outputs (rounds in real time on their own thread) and offline outputs (rounds on demand).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/out_of_memory.h"
#include "base/unlock.h"
#include "core/core.h"
#include "core/round.h"
#include "crash/alt_stack.h"

namespace cv {

namespace {

[[noreturn]] void refuse_sample_rate() { throw std::runtime_error("invalid sample rate"); }

// Runs about every 10 ms as many frames as real time demands, at most 0.2 s at once.
void mute_loop(Core* e, Output* out) {
    AltSignalStack alt_stack;
    int64_t produced_until = now_ns();
    while (!out->stop_flag.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int64_t now = now_ns();
        const double rate = out->sample_rate;
        const int64_t cap = int64_t(rate * 0.2);
        const int64_t due = int64_t(double(now - produced_until) * rate * 1e-9);
        const int64_t n = std::min(cap, due);
        if (n > 0) {
            produced_until += int64_t(double(n) * 1e9 / rate);
            run_round(*e, *out, out->scratch.data(), uint32_t(n), nullptr, 0);
        }
    }
}

} // namespace

int32_t Core::open_silent_output(double sample_rate) {
    // A rate of 0, a negative or a non-finite one would give an output that never runs.
    if (!(std::isfinite(sample_rate) && sample_rate > 0))
        refuse_sample_rate();
    Output* out = allocate_output(this, OutputKind::mute, sample_rate, "no output");
    try {
        // Sized before the thread starts: its rounds never allocate.
        const double frames = std::trunc(sample_rate * 0.2);
        try {
            if (frames > 1e12)
                throw std::bad_alloc(); // a block no memory can hold
            out->scratch.assign(size_t(frames) * 2 + 2, 0.0f);
        } catch (const std::bad_alloc&) {
            char rate[32];
            std::snprintf(rate, sizeof rate, "%g", sample_rate);
            throw OutOfMemory(std::string("out of memory for a mute output's 0.2 s block at ") +
                              rate + " Hz");
        }
        out->mute_thread = std::thread(mute_loop, this, out);
    } catch (...) {
        release_slot(out);
        throw;
    }
    return out->index;
}

int32_t Core::open_offline_output(double sample_rate, int32_t channels) {
    // As for a mute output: an infinite rate has no frames per second to render.
    if (!(std::isfinite(sample_rate) && sample_rate > 0))
        refuse_sample_rate();
    if (channels < 2 || channels > 64 || channels % 2 != 0)
        throw std::runtime_error("output channels: an even number from 2 to 64");
    Output* out = allocate_output(this, OutputKind::offline, sample_rate, "no card");
    out->channels = channels;
    return out->index;
}

void stop_mute_rounds(Output& out, Unlock* unlock) {
    out.stop_flag.store(true, std::memory_order_release);
    if (out.mute_thread.joinable()) {
        UnlockScope released(unlock);
        out.mute_thread.join();
    }
}

namespace {

Output* offline_output(const Core& e, int32_t index) {
    Output* out = e.lookup_output(index);
    if (out->kind != OutputKind::offline)
        throw std::runtime_error("render: only for an output without a card");
    return out;
}

} // namespace

int32_t Core::offline_channels(int32_t index) const {
    return offline_output(*this, index)->channels;
}

void Core::render_into(int32_t index, float* block, uint32_t frames) {
    Output* out = offline_output(*this, index);
    out->reset_interval.store(true, std::memory_order_release);
    run_round(*this, *out, block, frames, nullptr, 0);
}

} // namespace cv
