// Plays and stops named for an output frame still to come: held by the output's round until
// the block that holds their frame.
#pragma once
#include <cstdint>

#include "core/command.h"

namespace cv {

// The output's audio thread only. Fixed size, kept in arrival order, so that commands named
// for the same frame take effect in the order they were pushed.
struct TimedCommands {
    static constexpr int32_t CAPACITY = 1024;
    int32_t count = 0;
    Command items[CAPACITY];

    // False when full: the caller then applies the command at once.
    bool put(const Command& cmd) {
        if (count == CAPACITY)
            return false;
        items[count++] = cmd;
        return true;
    }
    // The earliest frame named, or INT64_MAX when none waits.
    int64_t earliest() const {
        int64_t f = INT64_MAX;
        for (int32_t i = 0; i < count; ++i)
            f = items[i].at_frame < f ? items[i].at_frame : f;
        return f;
    }
    // Takes out every command named for `frame`, oldest first, handing each to `apply`.
    template <class F> void take_due(int64_t frame, F&& apply) {
        int32_t kept = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (items[i].at_frame == frame)
                apply(items[i]);
            else
                items[kept++] = items[i];
        }
        count = kept;
    }
    // Takes out every command named for `frame` or before (frames a device skipped), oldest
    // first, as take_due does.
    template <class F> void take_until(int64_t frame, F&& apply) {
        int32_t kept = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (items[i].at_frame <= frame)
                apply(items[i]);
            else
                items[kept++] = items[i];
        }
        count = kept;
    }
    // A freed voice's commands go with it: they must never reach the slot's next life.
    void drop_voice(int32_t voice) {
        int32_t kept = 0;
        for (int32_t i = 0; i < count; ++i)
            if (items[i].voice != voice)
                items[kept++] = items[i];
        count = kept;
    }
};

} // namespace cv
