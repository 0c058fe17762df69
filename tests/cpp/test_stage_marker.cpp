// Each thread's marker of what it is doing, saved and restored around nested work.
#include <gtest/gtest.h>

#include <thread>

#include "core/core.h"
#include "crash/stage_marker.h"

using namespace cv;

TEST(StageMarker, FreshThreadIsNotAnEngineThread) {
    // A new thread is needed because earlier tests may have left a marker on the test runner's own
    // thread.
    std::thread([] {
        const StageMarker m = marker_current();
        EXPECT_EQ(m.label, nullptr);
        EXPECT_EQ(m.output, -1);
        EXPECT_EQ(m.stage, nullptr);
        EXPECT_EQ(m.voice, -1);
    }).join();
}

TEST(StageMarker, NestedWorkRestoresTheOuterMarker) {
    std::thread([] {
        marker_set("memory cleanup", -1, "freeing data no longer used", -1);
        {
            // The scope saves the outer marker and puts it back at the closing brace, so the
            // second read must stand outside the block. The two setters after it change one field
            // each and leave label and output 7 alone.
            StageScope inner("audio round without a card (render)", 7, "start of the round", -1);
            marker_set_stage("voice mix");
            marker_set_voice(42);
            const StageMarker m = marker_current();
            EXPECT_STREQ(m.label, "audio round without a card (render)");
            EXPECT_EQ(m.output, 7);
            EXPECT_STREQ(m.stage, "voice mix");
            EXPECT_EQ(m.voice, 42);
        }
        const StageMarker m = marker_current();
        EXPECT_STREQ(m.label, "memory cleanup");
        EXPECT_EQ(m.output, -1);
        EXPECT_STREQ(m.stage, "freeing data no longer used");
        EXPECT_EQ(m.voice, -1);
    }).join();
}

TEST(StageMarker, ThreadsDoNotSeeEachOthersMarkers) {
    marker_set("fast lane (UDP)", -1, "command received", -1);
    std::thread([] { EXPECT_EQ(marker_current().label, nullptr); }).join();
    EXPECT_STREQ(marker_current().label, "fast lane (UDP)");
    // Later tests may run on this same thread, so its marker is put back to the default.
    marker_restore(StageMarker{});
}

TEST(StageMarker, RenderRestoresTheCallersMarker) {
    Core engine;
    const int32_t out = engine.open_offline_output(48000.0, 2);
    float block[64 * 2];
    std::thread([&] {
        // Output 3 and voice 9 differ from the default -1, so a render that merely cleared the
        // marker, instead of restoring it, would fail.
        marker_set("memory cleanup", 3, "freeing data no longer used", 9);
        engine.render_into(out, block, 64);
        const StageMarker m = marker_current();
        EXPECT_STREQ(m.label, "memory cleanup");
        EXPECT_EQ(m.output, 3);
        EXPECT_STREQ(m.stage, "freeing data no longer used");
        EXPECT_EQ(m.voice, 9);
    }).join();
}
