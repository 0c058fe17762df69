// The Engine class, its methods registered in the order Python lists them.
#include <pybind11/numpy.h>

#include <algorithm>
#include <memory>

#include "buffers/buffer.h"

#include "engine/engine.h"
#include "module/bindings.h"

namespace cvpy {

namespace {

// Returns a new array of shape (frames, channels): 512 frames of a stereo output give (512, 2).
// The interpreter lock is held for the whole render, so a large `frames` keeps other Python
// threads waiting.
py::array_t<float> render(cv::Engine& e, int32_t output, uint32_t frames) {
    const int32_t channels =
        e.core().offline_channels(output); // refused before anything is allocated
    // The array is in C order, which makes its memory interleaved: with 2 channels, frame 3 of
    // channel 1 is the float at index 3 * 2 + 1 = 7. NumPy does not clear this memory, so its
    // contents are whatever render_into writes.
    py::array_t<float> block({py::ssize_t(frames), py::ssize_t(channels)});
    e.core().render_into(output, block.mutable_data(), frames);
    return block;
}

// All three arrays come from one call to the core, so they belong to the same reading; the order
// is peak, rms, hold.
py::tuple output_levels(const cv::Engine& e, int32_t output) {
    const cv::OutputLevels lv = e.core().output_levels(output);
    auto array = [](const std::vector<float>& v) {
        // Each array owns its memory. A view into `lv` would dangle, because `lv` dies when
        // output_levels returns.
        py::array_t<float> a(py::ssize_t(v.size()));
        std::copy(v.begin(), v.end(), a.mutable_data());
        return a;
    };
    return py::make_tuple(array(lv.peak), array(lv.rms), array(lv.hold));
}

// Closing goes to the engine itself, whether the output was opened through cards() or through
// core().
void close_output(cv::Engine& e, int32_t output) {
    GilUnlock unlock;
    e.close_output(output, &unlock);
}

// Turns one snapshot into a dictionary, so all the figures come from a single query. Times are
// kept in whole nanoseconds and scaled here: by 1e-6 for keys ending in _ms, so a max_callback of
// 2500000 becomes 2.5, and by 1e-9 to seconds for the clip times, so a last_clip of 1500000000
// becomes 1.5.
py::dict stats_dict(const cv::Engine& e, int32_t output) {
    const cv::StatsSnapshot s = e.core().output_stats(output);
    py::list pair_clip;
    for (int64_t t : s.pair_last_clip)
        pair_clip.append(double(t) * 1e-9);
    py::list hist;
    // These numbers are passed on unscaled, although the key they end up under, interval_hist_ms,
    // ends in _ms like the converted times.
    for (int64_t n : s.interval_hist)
        hist.append(n);
    py::dict d;
    d["callbacks"] = s.callbacks;
    d["underflows"] = s.underflows;
    d["max_callback_ms"] = double(s.max_callback) * 1e-6;
    d["slow_callbacks"] = s.slow_callbacks;
    d["max_interval_ms"] = double(s.max_interval) * 1e-6;
    d["last_frames"] = s.last_frames;
    d["clipped_buffers"] = s.clipped_buffers;
    d["last_clip"] = double(s.last_clip) * 1e-9;
    d["active_voices"] = s.active_voices;
    d["late_callbacks"] = s.late_callbacks;
    d["callback_total_ms"] = double(s.callback_total) * 1e-6;
    d["late_threshold_ms"] = double(s.late_threshold) * 1e-6;
    d["events_lost"] = s.events_lost;
    d["starved_frames"] = s.starved_frames;
    d["queue_full"] = s.queue_full;
    d["sample_rate"] = s.sample_rate;
    d["channels"] = s.channels;
    d["pair_last_clip"] = pair_clip;
    // The cast gives Python a plain integer whatever type the field has in C++.
    d["kind"] = int32_t(s.kind);
    d["name"] = driver_text(s.name);
    d["output_latency"] = s.output_latency;
    d["interval_hist_ms"] = hist;
    return d;
}

// The two items have different units: the start is in seconds and the interval in milliseconds. A
// record with start_ns 3000000000 and interval_ns 12000000 comes out as (3.0, 12.0).
py::list late_events(cv::Engine& e, int32_t output) {
    py::list out;
    for (const cv::LateRecord& r : e.core().late_events(output))
        out.append(py::make_tuple(double(r.start_ns) * 1e-9, double(r.interval_ns) * 1e-6));
    return out;
}

py::list latency_records(cv::Engine& e, int32_t output, bool frames) {
    py::list out;
    for (const cv::LatencyRecord& r : e.core().latency_records(output)) {
        // The three times are scaled from nanoseconds to seconds, while output_delay is passed on
        // as it stands. A sent_ns of 0 comes out as 0.0, not as None.
        py::tuple t = py::make_tuple(double(r.queued_ns) * 1e-9, double(r.round_start_ns) * 1e-9,
                                     r.output_delay, r.voice, r.origin, double(r.sent_ns) * 1e-9);
        // With `frames` set, the tuple grows from six items to eight. The extra two go at the end,
        // so positions 0 to 5 mean the same in both forms.
        out.append(frames ? py::tuple(t + py::make_tuple(r.at_frame, r.frame)) : t);
    }
    return out;
}

// Flattens each event and its output into one tuple of six: output, voice, kind, value, seq,
// generation. Callers unpack by position, so reordering or inserting a field here breaks them.
py::list poll_events(cv::Engine& e) {
    py::list out;
    for (const auto& p : e.core().poll_events())
        out.append(py::make_tuple(p.output, p.event.voice, p.event.kind, p.event.value, p.event.seq,
                                  p.event.generation));
    return out;
}

} // namespace

// Runs when the Python object's holder gives up the engine. The engine is closed first, and its
// memory is freed only if close() returns true; otherwise this deleter leaves the object
// allocated.
void EngineDeleter::operator()(cv::Engine* e) const {
    GilUnlock unlock(nullptr); // no call of this engine can be under way any more
    if (e->close(&unlock))
        delete e;
}

// The bind_ helpers are called between the chains of c.def because the order of registration is
// the order of the listing; moving a call moves its whole group. part_method makes a method of one
// of the engine's parts callable on the Engine itself.
void bind_engine(py::module_& m) {
    using E = cv::Engine;
    EngineClass c(m, "Engine");
    // A factory replaces the plain constructor binding so that the interpreter lock can be
    // released while the Engine is built. The pointer lives outside the inner block: the scope has
    // ended, and the lock is held again, before pybind11 receives it. If the constructor throws,
    // `engine` is still empty and its deleter does not run.
    c.def(py::init([] {
              std::unique_ptr<E, EngineDeleter> engine;
              {
                  // PortAudio's start may wait on drivers, up to the time limit. Released as
                  // every call of the module releases it: a daemon thread still here when the
                  // interpreter ends must not abort the process.
                  GilUnlock unlock(nullptr);
                  // Must come after `unlock`: locals are destroyed in reverse order, so the scope
                  // ends while the object it points to still exists.
                  cv::UnlockScope released(&unlock);
                  engine.reset(new E());
              }
              return engine;
          }),
          doc::engine_init)
        .def("rounds_stuck", part_method(&cv::CardOutputs::rounds_stuck), doc::engine_rounds_stuck)
        .def("kept_voices", part_method(&cv::CardOutputs::kept_voices), doc::engine_kept_voices);
    bind_device_list(c);
    bind_opening(c);
    bind_spare_threads(c);
    c.def("open_silent_output", part_method(&cv::Core::open_silent_output),
          py::arg("sample_rate") = 48000.0, doc::engine_open_silent_output)
        .def("open_offline_output", part_method(&cv::Core::open_offline_output),
             py::arg("sample_rate") = 48000.0, py::arg("channels") = 2,
             doc::engine_open_offline_output)
        .def("close_output", &close_output, doc::engine_close_output);
    bind_reopening(c);
    bind_portaudio_state(c);
    // Entries without py::arg, such as hold_until, accept positional arguments only. For those
    // with names, the names and defaults are part of the Python interface, so renaming one breaks
    // callers that use keywords.
    c.def("output_ticks", part_method(&cv::Core::output_ticks), doc::engine_output_ticks)
        .def("output_frame", part_method(&cv::Core::output_frame), doc::engine_output_frame)
        .def("render", &render, py::arg("output"), py::arg("frames"), doc::engine_render)
        .def("output_stats", &stats_dict, doc::engine_output_stats)
        .def("reset_output_stats", part_method(&cv::Core::reset_output_stats),
             doc::engine_reset_output_stats)
        .def("late_events", &late_events, doc::engine_late_events)
        .def("latency_records", &latency_records, py::arg("output"), py::pos_only(),
             py::arg("frames") = false, doc::engine_latency_records)
        .def("set_master_gain", part_method(&cv::Core::set_master_gain),
             doc::engine_set_master_gain)
        .def("master_gain", part_method(&cv::Core::master_gain), doc::engine_master_gain)
        .def("set_output_gain", part_method(&cv::Core::set_output_gain), py::arg("output"),
             py::arg("gain"), py::arg("ramp") = 0, doc::engine_set_output_gain)
        .def("output_gain", part_method(&cv::Core::output_gain), doc::engine_output_gain)
        .def("output_levels", &output_levels, doc::engine_output_levels)
        .def("new_voice", part_method(&cv::Core::new_voice), py::arg("output"), py::arg("pair") = 0,
             doc::engine_new_voice)
        .def("free_voice", part_method(&cv::Core::free_voice), doc::engine_free_voice)
        .def("set_buffer", part_method(&cv::Core::set_buffer), py::arg("voice"), py::arg("buffer"),
             py::arg("keep") = false, doc::engine_set_buffer)
        .def("set_loop", part_method(&cv::Core::set_loop), py::arg("voice"), py::arg("enabled"),
             py::arg("start") = 0, py::arg("end") = -1, doc::engine_set_loop)
        .def("set_position", part_method(&cv::Core::set_position), doc::engine_set_position)
        .def("hold_until", part_method(&cv::Core::hold_until), doc::engine_hold_until)
        .def("set_fades", part_method(&cv::Core::set_fades), py::arg("voice"),
             py::arg("start_frames"), py::arg("stop_frames"), doc::engine_set_fades)
        .def("play", part_method(&cv::Core::play), py::arg("voice"), py::arg("seq") = 0,
             py::arg("goto_rem") = -1, py::arg("goto_total") = 0, py::arg("stop_all_total") = -1,
             py::arg("at_frame") = -1, doc::engine_play)
        .def("stop_all_total", part_method(&cv::Core::stop_all_total), doc::engine_stop_all_total)
        .def(
            "voice_fade",
            [](const E& e, int32_t v) {
                // One query supplies all three values, so the remaining and total counts describe
                // the same moment as the reason.
                const auto f = e.core().voice_fade(v);
                return py::make_tuple(f.remaining, f.total, f.reason);
            },
            doc::engine_voice_fade)
        .def("stop", part_method(&cv::Core::stop), py::arg("voice"), py::arg("fade") = -1,
             py::arg("urgent") = false, py::arg("at_frame") = -1, doc::engine_stop)
        .def("pause", part_method(&cv::Core::pause), py::arg("voice"), py::arg("fade") = -1,
             doc::engine_pause)
        .def("cancel_fade", part_method(&cv::Core::cancel_fade), doc::engine_cancel_fade)
        .def("set_gain", part_method(&cv::Core::set_gain), py::arg("voice"), py::arg("gain"),
             py::arg("ramp") = 0, doc::engine_set_gain)
        .def("set_mono", part_method(&cv::Core::set_mono), doc::engine_set_mono)
        .def("set_go_to", part_method(&cv::Core::set_go_to), py::arg("voice"), py::arg("armed"),
             py::arg("marker") = -1, py::arg("target") = -1, py::arg("fade") = 0,
             py::arg("target_gen") = 0, doc::engine_set_go_to)
        .def("stop_all", part_method(&cv::Core::stop_all), py::arg("output") = -1,
             py::arg("fade") = -1, doc::engine_stop_all)
        .def(
            "stop_all_state",
            [](const E& e, int32_t output) {
                // Both numbers come from one call; asking for them separately could let a request
                // or its completion slip in between.
                const auto s = e.core().stop_all_state(output);
                return py::make_tuple(s.requested, s.done);
            },
            doc::engine_stop_all_state)
        .def(
            "voice_state",
            [](const E& e, int32_t v) {
                // Position, level and flags are read together for the same reason; the level is
                // widened to a double for Python.
                const auto s = e.core().voice_state(v);
                return py::make_tuple(s.position, double(s.level), s.flags);
            },
            doc::engine_voice_state)
        .def("poll_events", &poll_events, doc::engine_poll_events)
        .def("pending_reclaims", &E::pending_reclaims, doc::engine_pending_reclaims)
        .def("collect", &E::collect, doc::engine_collect)
        .def(
            "start_fast_lane",
            [](E& e, int32_t port) {
                GilUnlock unlock; // released only while a running lane is joined
                // The lane uses only the low 16 bits of the port: 75536 is 65536 + 10000 and so
                // asks for port 10000. A std::runtime_error from a failed start reaches Python as
                // RuntimeError.
                e.start_fast_lane(port, &unlock);
            },
            doc::engine_start_fast_lane)
        .def(
            "stop_fast_lane",
            [](E& e) {
                // Stopping waits for the receive thread, up to about its 100 ms time-out; other
                // Python threads can run during that wait.
                GilUnlock unlock;
                e.stop_fast_lane(&unlock);
            },
            doc::engine_stop_fast_lane)
        .def(
            "fast_lane_received", [](const E& e) { return e.fast_lane_received(); },
            doc::engine_fast_lane_received)
        .def("voices_in_use", part_method(&cv::Core::voices_in_use), doc::engine_voices_in_use)
        .def("voice_generation", part_method(&cv::Core::voice_generation),
             doc::engine_voice_generation)
        .def("_set_voice_limit", part_method(&cv::Core::set_voice_limit),
             doc::engine_set_voice_limit)
        .def_static("now", &E::now, doc::engine_now);
    // These two are registered last only to keep the listing order, not because earlier entries
    // depend on them.
    bind_device_list_error(c);
    bind_engine_close(c);
}

} // namespace cvpy
