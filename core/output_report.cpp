// The engine's part of the crash report: one line per open output, read without locks.
#include <atomic>
#include <cstdio>

#include "core/command.h"
#include "core/core.h"
#include "core/output.h"
#include "crash/report_section.h"

namespace cv {

namespace {

const char* kind_text(OutputKind kind) {
    switch (kind) {
    case OutputKind::card:
        return "card";
    case OutputKind::mute:
        return "mute";
    case OutputKind::offline:
        break;
    }
    return "no card";
}

// Report writer thread, while the other threads run on: values may be mid-update.
void write_outputs(int fd) {
    report_line(fd, "Engine outputs:\n");
    for (int k = 0; k < MAX_OUTPUTS; ++k) {
        const Output* out = output_at(k);
        if (!out)
            continue;
        const int32_t kind = out->last_command_kind.load(std::memory_order_relaxed);
        const int32_t voice = out->last_command_voice.load(std::memory_order_relaxed);
        char on_voice[32] = "";
        if (kind >= 0 && voice >= 0)
            std::snprintf(on_voice, sizeof on_voice, " (voice %d)", voice);
        report_line(fd,
                    "  %d \"%.80s\" (%s): rounds %llu, active voices %d, gaps %lld, last command "
                    "%s%s\n",
                    out->index, out->name, kind_text(out->kind),
                    (unsigned long long)out->rounds.load(std::memory_order_relaxed),
                    int(out->stats.active_voices.load(std::memory_order_relaxed)),
                    (long long)out->stats.late_callbacks.load(std::memory_order_relaxed),
                    kind >= 0 && kind < COMMAND_KINDS ? COMMAND_NAMES[kind] : "none", on_voice);
    }
}

// Registered when the module loads, so that every report has the section, even one written
// before the first engine.
const bool registered = (set_report_section(write_outputs), true);

} // namespace

// Defined here so that every program with a core links this file, and with it the section.
Core::Core() = default;

} // namespace cv
