// The per-output command ring: many producers, no lost or duplicated command, per-producer order.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/command_ring.h"
#include "engine/engine.h"

using namespace cv;

namespace {

// The ring is 8192 slots inline: keep it off the stack.
std::unique_ptr<CommandRing> make_ring() { return std::make_unique<CommandRing>(); }

// The producer id travels in voice and the sequence number in a, so a consumer can tell from the
// command alone who pushed it and when. For example, numbered(3, 42) gives voice 3, a 42 and b
// -43.
Command numbered(int32_t producer, int64_t n) {
    Command c;
    c.kind = CommandKind::set_position;
    c.voice = producer;
    c.a = n;
    c.b = ~n; // a torn copy would break the pairing of a and b
    return c;
}

// One mix of thread counts. The product of producers and per_producer is the total pushed, such as
// 4 x 6000 = 24000 commands through 8192 slots. Order is checked only when consumers is 1.
struct RingCase {
    int producers;
    int consumers;
    int per_producer;
};

class RingStress : public ::testing::TestWithParam<RingCase> {};

} // namespace

TEST_P(RingStress, NoCommandIsLostOrDuplicatedAndEachProducerKeepsItsOrder) {
    const RingCase c = GetParam();
    auto ring = make_ring();
    // Widened before multiplying, so the product is computed in 64 bits.
    const int64_t total = int64_t(c.producers) * c.per_producer;

    // seen[p][n] counts how often producer p's command n came out.
    std::vector<std::vector<std::atomic<uint8_t>>> seen(c.producers);
    // Atomics can be neither copied nor moved, so each inner vector is built at full size, with
    // zeroed counters, and its buffer is moved in whole.
    for (auto& s : seen)
        s = std::vector<std::atomic<uint8_t>>(c.per_producer);
    std::atomic<int64_t> taken{0};
    std::atomic<bool> order_broken{false};
    std::atomic<bool> torn{false};

    std::vector<std::thread> threads;
    for (int q = 0; q < c.consumers; ++q)
        threads.emplace_back([&] {
            // Private to each consumer thread. Starting at -1 lets command 0 pass the strictly
            // increasing check.
            std::vector<int64_t> last(c.producers, -1);
            Command cmd;
            // The consumers share one count, so they all stop once the total has come out,
            // whichever of them took the commands.
            while (taken.load(std::memory_order_relaxed) < total) {
                if (!ring_take(*ring, cmd)) {
                    std::this_thread::yield();
                    continue;
                }
                // The range checks also guard the indexing below: a damaged voice or number must
                // not reach seen or last.
                if (cmd.b != ~cmd.a || cmd.voice < 0 || cmd.voice >= c.producers || cmd.a < 0 ||
                    cmd.a >= c.per_producer) {
                    torn = true;
                } else {
                    seen[cmd.voice][cmd.a].fetch_add(1, std::memory_order_relaxed);
                    // With one consumer the ring order is the take order.
                    if (c.consumers == 1 && cmd.a <= last[cmd.voice])
                        order_broken = true;
                    last[cmd.voice] = cmd.a;
                }
                // Damaged commands count as well; otherwise taken would stay below total and the
                // consumers would never leave the loop.
                taken.fetch_add(1, std::memory_order_relaxed);
            }
        });
    // p is captured by value because the loop variable changes while the threads run. Everything
    // else is captured by reference and outlives them, since they are joined below.
    for (int p = 0; p < c.producers; ++p)
        threads.emplace_back([&, p] {
            // The same n is retried until it is accepted, so a producer never skips ahead and its
            // commands enter the ring in ascending order.
            for (int64_t n = 0; n < c.per_producer; ++n)
                while (!raw_push(*ring, numbered(p, n)))
                    std::this_thread::yield(); // full: wait for the consumer
        });
    // Joining makes every thread's writes visible here, which is why the relaxed counter updates
    // are enough for the checks that follow.
    for (auto& t : threads)
        t.join();

    EXPECT_FALSE(torn);
    EXPECT_FALSE(order_broken);
    int64_t missing = 0, duplicated = 0;
    for (auto& s : seen)
        for (auto& n : s) {
            missing += n.load() == 0;
            duplicated += n.load() > 1;
        }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(duplicated, 0);
    EXPECT_EQ(taken.load(), total);
    Command left;
    EXPECT_FALSE(ring_take(*ring, left));
}

// More commands than slots in every case, so producers also meet a full ring.
INSTANTIATE_TEST_SUITE_P(ProducersByConsumers, RingStress,
                         ::testing::Values(RingCase{1, 1, 30000}, RingCase{2, 1, 15000},
                                           RingCase{4, 1, 6000}, RingCase{8, 1, 3000},
                                           RingCase{2, 2, 10000}, RingCase{4, 2, 5000}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // be unique within the suite; this yields names such as 4x2.
                             return std::to_string(info.param.producers) + "x" +
                                    std::to_string(info.param.consumers);
                         });

TEST(CommandRing, StartsEmptyWithSequenceNumbersOfTheirSlot) {
    auto ring = make_ring();
    EXPECT_EQ(ring->enqueue_pos.load(), 0u);
    EXPECT_EQ(ring->dequeue_pos.load(), 0u);
    EXPECT_EQ(ring->slots[0].seq.load(), 0u);
    EXPECT_EQ(ring->slots[RING_SLOTS - 1].seq.load(), uint64_t(RING_SLOTS - 1));
    EXPECT_EQ(ring->slots[7].cmd.kind, CommandKind::set_buffer);
    EXPECT_EQ(ring->slots[7].cmd.voice, -1);
    Command c;
    EXPECT_FALSE(ring_take(*ring, c));
}

// Positions at least 64 bytes apart cannot share a 64-byte line, so threads advancing one do not
// keep invalidating the other. The modulo check also covers the heap allocation honouring the
// type's alignment.
TEST(CommandRing, PositionsSitOnTheirOwnCacheLines) {
    auto r = make_ring();
    const auto enq = reinterpret_cast<uintptr_t>(&r->enqueue_pos);
    const auto deq = reinterpret_cast<uintptr_t>(&r->dequeue_pos);
    const auto slots = reinterpret_cast<uintptr_t>(&r->slots[0]);
    EXPECT_GE(deq - enq, 64u);
    EXPECT_GE(slots - deq, 64u);
    EXPECT_EQ(deq % 64, 0u);
}

TEST(CommandRing, FullAfter8192AndKeepsPushOrderAcrossTheWrap) {
    auto ring = make_ring();
    // Start part-way round, so the full ring straddles the end of the slot array.
    Command c;
    // Each push is taken at once, so the ring is empty again but both positions stand at 100.
    for (int n = 0; n < 100; ++n) {
        ASSERT_TRUE(raw_push(*ring, numbered(0, n)));
        ASSERT_TRUE(ring_take(*ring, c));
    }
    for (int n = 0; n < RING_SLOTS; ++n)
        ASSERT_TRUE(raw_push(*ring, numbered(1, n))) << n;
    EXPECT_FALSE(raw_push(*ring, numbered(1, RING_SLOTS)));
    // One taken frees exactly one slot.
    ASSERT_TRUE(ring_take(*ring, c));
    EXPECT_EQ(c.a, 0);
    EXPECT_TRUE(raw_push(*ring, numbered(1, RING_SLOTS)));
    EXPECT_FALSE(raw_push(*ring, numbered(1, RING_SLOTS + 1)));
    // Number 0 is already out and 8192 went in on its second try, so 1 to 8192 remain. A refused
    // push that left anything behind would show up as a gap or repeat here.
    for (int n = 1; n <= RING_SLOTS; ++n) {
        ASSERT_TRUE(ring_take(*ring, c));
        ASSERT_EQ(c.a, n);
        ASSERT_EQ(c.voice, 1);
    }
    EXPECT_FALSE(ring_take(*ring, c));
}

TEST(CommandRing, RawPushKeepsTheCommandUnchanged) {
    auto ring = make_ring();
    Command in = numbered(3, 42);
    in.kind = CommandKind::goto_start;
    in.origin = CommandOrigin::goto_relay;
    in.stamp = 77;
    // Zero must come out as zero: raw_push does not fill in the time, whereas the engine's push
    // does.
    in.queued_ns = 0;
    in.gain = 0.5f;
    ASSERT_TRUE(raw_push(*ring, in));
    Command out;
    ASSERT_TRUE(ring_take(*ring, out));
    EXPECT_EQ(out.kind, CommandKind::goto_start);
    EXPECT_EQ(out.origin, CommandOrigin::goto_relay);
    EXPECT_EQ(out.stamp, 77);
    EXPECT_EQ(out.queued_ns, 0);
    EXPECT_EQ(out.gain, 0.5f);
    EXPECT_EQ(out.a, 42);
}

// --- Engine::push: routing, timestamp, stamp, and the full ring's counter ---------------------

namespace {

// Builds an engine with one offline output and a voice bound to it; the output must exist first
// because new_voice takes its index. Tests take from out->ring directly to see what push stored.
class EnginePush : public ::testing::Test {
  protected:
    void SetUp() override {
        engine = std::make_unique<Engine>();
        index = engine->core().open_offline_output(48000.0, 2);
        out = output_at(index);
        voice = engine->core().new_voice(index, 0);
    }
    void TearDown() override { engine.reset(); }

    Command cmd(int64_t a = 0) const {
        Command c;
        c.kind = CommandKind::cancel_fade;
        c.voice = voice;
        c.a = a;
        return c;
    }

    std::unique_ptr<Engine> engine;
    int32_t index = -1;
    // Not owned: the output belongs to the engine and must not be used after the engine is reset.
    Output* out = nullptr;
    int32_t voice = -1;
};

// The expected stamp is output_count plus engine_total when basis is -1, otherwise output_count
// plus the smaller of engine_total and basis.
struct StampCase {
    int64_t output_count;
    int64_t engine_total;
    int64_t basis;
    int64_t stamp;
};

class PushStamp : public EnginePush, public ::testing::WithParamInterface<StampCase> {};

} // namespace

TEST_F(EnginePush, FullRingRefusesThe8193rdAndCountsItOnce) {
    for (int n = 0; n < RING_SLOTS; ++n)
        ASSERT_TRUE(engine->core().push(cmd(n), -1)) << n;
    EXPECT_EQ(engine->core().queue_full(), 0);
    EXPECT_FALSE(engine->core().push(cmd(RING_SLOTS), -1));
    EXPECT_EQ(engine->core().queue_full(), 1);
    // One round drains all of them, in push order.
    std::vector<float> block(2 * 16);
    // A single 16-frame block is enough to empty the whole ring: the take position moves from 0 to
    // 8192.
    engine->core().render_into(index, block.data(), 16);
    EXPECT_EQ(out->ring.dequeue_pos.load(), uint64_t(RING_SLOTS));
    EXPECT_EQ(out->last_command_kind.load(), int32_t(CommandKind::cancel_fade));
    EXPECT_TRUE(engine->core().push(cmd(), -1));
    // The counter is cumulative: neither draining the ring nor a later successful push resets it.
    EXPECT_EQ(engine->core().queue_full(), 1);
}

TEST_F(EnginePush, FillsQueuedTimeOnlyWhenUnset) {
    Command preset = cmd(1);
    preset.queued_ns = 123;
    ASSERT_TRUE(engine->core().push(preset, -1));
    ASSERT_TRUE(engine->core().push(cmd(2), -1));
    Command c;
    ASSERT_TRUE(ring_take(out->ring, c));
    EXPECT_EQ(c.queued_ns, 123);
    ASSERT_TRUE(ring_take(out->ring, c));
    EXPECT_GT(c.queued_ns, 0);
}

// Covers both ways a voice can lack an output: never created, or its output closed since. Neither
// refusal counts as a full queue.
TEST_F(EnginePush, VoiceWithoutOutputIsRefusedWithoutCounting) {
    Command c = cmd();
    c.voice = voice + 1; // never created: bound to no output
    EXPECT_FALSE(engine->core().push(c, -1));
    engine->close_output(index, nullptr);
    EXPECT_FALSE(engine->core().push(cmd(), -1));
    EXPECT_EQ(engine->core().queue_full(), 0);
}

TEST_P(PushStamp, StampIsOutputCountPlusTheEngineTotalOrTheSmallerBasis) {
    const StampCase c = GetParam();
    out->stop_all_count.store(c.output_count);
    for (int64_t k = 0; k < c.engine_total; ++k)
        engine->core().count_stop_all();
    ASSERT_TRUE(engine->core().push(cmd(), c.basis));
    Command taken;
    ASSERT_TRUE(ring_take(out->ring, taken));
    EXPECT_EQ(taken.stamp, c.stamp);
}

// With counts 1 and 3, basis 2 gives 1 + 2 = 3, while bases 3 and 9 both give 1 + 3 = 4. The last
// case shows that basis 0 is a real limit, unlike -1.
INSTANTIATE_TEST_SUITE_P(Bases, PushStamp,
                         ::testing::Values(StampCase{0, 0, -1, 0}, StampCase{1, 3, -1, 4},
                                           StampCase{0, 3, 2, 2}, StampCase{1, 3, 2, 3},
                                           StampCase{1, 3, 3, 4}, StampCase{1, 3, 9, 4},
                                           StampCase{2, 0, 0, 2}));
