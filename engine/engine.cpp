#include "engine/engine.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include "crash/alt_stack.h"
#include "crash/stage_marker.h"
#include "engine/clock.h"
#include "engine/fork_watch.h"
#include "engine/unlock.h"

namespace cv {

Engine::Engine()
    : cards_(this, devices,
             CardOutputs::Voices{[this](const Output& out) { release_output_voices(out); },
                                 [this](const Output& out) {
                                     int32_t kept = 0;
                                     voices.visit_output(out.index, [&](int32_t v) {
                                         voices.keep_out(v);
                                         ++kept;
                                     });
                                     return kept;
                                 }}),
      fork_generation_(fork_generation()) {
    // The parent's drivers and locks may have been in use at the instant of the fork.
    if (forked_with_engines())
        throw std::runtime_error(FORKED_ENGINE_TEXT);
    devices.start();

    try {
        cleanup_thread_ = std::thread([this] { cleanup_loop(); });
    } catch (const std::system_error&) {
        devices.close(nullptr);
        throw;
    }
    engine_born();
}

Engine::~Engine() { close(); }

double Engine::now() { return double(now_ns()) * 1e-9; }

bool Engine::in_own_process() const { return fork_generation_ == fork_generation(); }

bool Engine::close(Unlock* unlock) {
    // A forked child must neither join nor signal the parent's threads; its copy of the
    // engine is simply never freed.
    if (!in_own_process())
        return false;
    if (closing_)
        return close_result_;
    closing_ = true;

    // No datagram may reach an output while the outputs are closed.
    fast_lane.stop(unlock);

    for (int k = 0; k < MAX_OUTPUTS; ++k) {
        Output* out = output_at(k);
        if (!out || out->engine != this || !out->open_to_calls.load(std::memory_order_acquire))
            continue;
        try {
            close_output(k, nullptr);
        } catch (const std::exception&) {
            // Another thread's close claimed it first; the close must still finish.
        }
    }

    // Streams of given-up outputs that no driver could close yet get one last chance.
    cards_.finish(unlock);

    cleanup_stop_.store(true, std::memory_order_release);
    if (cleanup_thread_.joinable())
        cleanup_thread_.join();

    const bool stuck = cards_.rounds_stuck();
    if (!stuck)
        for (auto& ref : voices.buffer_refs)
            ref.reset();
    collect_queue();

    devices.close(unlock, [this] { cards_.hand_off_streams(); });
    close_result_ = !stuck;
    if (close_result_)
        engine_closed(); // a stuck engine keeps its drivers in use
    return close_result_;
}

void Engine::cleanup_loop() {
    AltSignalStack alt_stack;
    while (!cleanup_stop_.load(std::memory_order_acquire)) {
        StageScope marker("memory cleanup", -1, "freeing data no longer used", -1);
        collect_queue();
        buffer_release.collect();
        cards_.tend();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Engine::collect() {
    collect_queue();
    buffer_release.collect();
}

int64_t Engine::pending_reclaims() const { return cv::pending_reclaims(); }

} // namespace cv
