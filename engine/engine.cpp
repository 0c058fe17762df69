#include "engine/engine.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/unlock.h"
#include "crash/alt_stack.h"
#include "crash/stage_marker.h"
#include "engine/fork_watch.h"

namespace cv {

Engine::Engine() : fork_generation_(fork_generation()) {
    // The parent's drivers and locks may have been in use at the instant of the fork.
    if (forked_with_engines())
        throw std::runtime_error(FORKED_ENGINE_TEXT);
    devices_.start();

    try {
        cleanup_thread_ = std::thread([this] { cleanup_loop(); });
    } catch (const std::system_error&) {
        devices_.close(nullptr);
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
    fast_lane_.stop(unlock);

    // Each close may wait for a driver, so the lock is released as every other call does;
    // no other call of this engine starts meanwhile (it is closing).
    for (int k = 0; k < MAX_OUTPUTS; ++k) {
        Output* out = core_.own_output(k);
        if (!out || !out->open_to_calls.load(std::memory_order_acquire))
            continue;
        try {
            close_output(k, unlock);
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
        core_.drop_buffer_refs();
    collect_queue();

    devices_.close(
        unlock, [this] { cards_.hand_off_streams(); }, stuck);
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
        core_.collect_buffers();
        cards_.tend();
        cards_.watch();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Engine::close_output(int32_t index, Unlock* unlock) {
    Output* out = core_.lookup_output(index);
    // Claimed before the interpreter lock may be let go below: a second closer is refused.
    if (!out->open_to_calls.exchange(false, std::memory_order_acq_rel))
        throw std::runtime_error(OUTPUT_NOT_OPEN);
    if (out->kind == OutputKind::card)
        cards_.close(*out, unlock);
    else
        core_.close_output_without_card(*out, unlock);
}

bool Engine::output_alive(int32_t index) {
    Output* out = core_.lookup_output(index);
    return out->kind != OutputKind::card || cards_.output_alive(*out);
}

void Engine::collect() {
    collect_queue();
    core_.collect_buffers();
}

int64_t Engine::pending_reclaims() const { return cv::pending_reclaims(); }

} // namespace cv
