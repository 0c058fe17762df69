// Control operations that run out of memory half-way leave nothing a round could trip over.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "buffers/buffer.h"
#include "buffers/reclaim.h"
#include "core/output.h"
#include "engine/engine.h"
#include "tests/cpp/alloc_failure.h"

using namespace cv;
using cvtest::AllocationFailure;

namespace {

std::shared_ptr<Buffer> filled_buffer(float value) {
    auto b = std::make_shared<Buffer>(0);
    std::vector<float> frames(2 * 64, value);
    b->append(frames.data(), 64);
    b->mark_complete();
    return b;
}

} // namespace

TEST(MemoryExhaustion, SetBufferThatCannotRetireTheOldBufferQueuesNothing) {
    Engine e;
    const int32_t out = e.core().open_offline_output(48000.0, 2);
    const int32_t v = e.core().new_voice(out, 0);
    auto first = filled_buffer(0.25f);
    e.core().set_buffer(v, first, false);
    std::vector<float> block(2 * 8);
    e.core().render_into(out, block.data(), 8);

    auto second = filled_buffer(0.5f);
    std::weak_ptr<Buffer> second_watch = second;
    bool refused = false;
    {
        AllocationFailure oom(0, 1000);
        try {
            e.core().set_buffer(v, second, false);
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        EXPECT_GT(oom.failed(), 0);
    }
    EXPECT_TRUE(refused);
    second.reset();
    EXPECT_TRUE(second_watch.expired()); // refused outright: the engine holds no reference...
    e.core().render_into(out, block.data(), 8);
    EXPECT_EQ(e.core().voices()[v].buffer, first.get()); // ...and the round was handed no pointer
    EXPECT_EQ(e.core().voices().buffer_refs[v], first);

    auto third = filled_buffer(0.75f);
    e.core().set_buffer(v, third, false); // with memory again, the voice takes a new buffer
    e.core().play(v, 0, -1, 0, -1);
    e.core().render_into(out, block.data(), 8);
    EXPECT_EQ(block[0], 0.75f);
}

TEST(MemoryExhaustion, CloseOutputThatCannotRetireItsVoicesBuffersStillEmptiesTheSlot) {
    Engine e;
    const int32_t held = e.core().open_offline_output(48000.0, 2);
    const int32_t out = e.core().open_offline_output(48000.0, 2);
    const int32_t v = e.core().new_voice(out, 0);
    auto buffer = filled_buffer(0.5f);
    e.core().set_buffer(v, buffer, false);

    {
        AllocationFailure oom(0, 1); // the retire of the voice's buffer reference
        EXPECT_NO_THROW(e.close_output(out, nullptr));
        EXPECT_EQ(oom.failed(), 1);
    }
    EXPECT_EQ(output_at(out), nullptr);
    EXPECT_THROW(e.core().output_ticks(out), std::runtime_error);
    EXPECT_EQ(e.core().voices_in_use(), 0);
    EXPECT_EQ(e.core().voices().buffer_refs[v], buffer); // kept, never dropped under a reader

    // Reclamation goes on for everyone: what is retired now clears once `held` advances.
    bool ran = false;
    retire([&] { ran = true; });
    std::vector<float> block(2);
    e.core().render_into(held, block.data(), 1);
    e.core().render_into(held, block.data(), 1);
    e.collect();
    EXPECT_TRUE(ran);
    EXPECT_EQ(e.core().new_voice(held, 0), v); // the slot is handed out again
}
