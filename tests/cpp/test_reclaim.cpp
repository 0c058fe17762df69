// Deferred freeing: the clearance test, both queues, and collections on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buffers/buffer.h"
#include "buffers/reclaim.h"
#include "core/output.h"
#include "engine/engine.h"

using namespace cv;

namespace {

Output* open_record() { return allocate_output(nullptr, OutputKind::offline, 48000.0, "no card"); }

// Waits on real time with a generous bound: shared machines, sanitizer builds.
template <class Cond> bool eventually(Cond cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// Every test starts and ends with an empty queue and no open slot.
class Reclaim : public ::testing::Test {
  protected:
    void SetUp() override {
        collect_queue();
        ASSERT_EQ(pending_reclaims(), 0);
    }
    void TearDown() override {
        for (int k = 0; k < MAX_OUTPUTS; ++k) {
            g_retired_output_id[k].store(0);
            if (Output* o = output_at(k))
                release_slot(o);
        }
        collect_queue();
    }
};

// One slot stamped with an output and a round count, then changed before the test.
struct ClearanceCase {
    const char* name;
    int64_t rounds_since; // rounds the stamped output completed since the stamp
    bool close_slot;      // the output closed, leaving the slot empty
    bool reuse_slot;      // ... and another output took the slot
    bool retired_stamped; // the stamped output was given up inside a round
    bool retired_other;   // some other output of that slot was given up
    bool cleared;
};

class Clearance : public Reclaim, public ::testing::WithParamInterface<ClearanceCase> {};

} // namespace

TEST_P(Clearance, FollowsSlotIdentityRoundsAndGivenUpOutputs) {
    const ClearanceCase c = GetParam();
    Output* o = open_record();
    o->rounds.store(41);
    const RoundStamp s = take_stamp();
    ASSERT_EQ(s.output_ids[o->index], o->id);
    ASSERT_EQ(s.output_rounds[o->index], 41u);
    ASSERT_EQ(s.output_ids[o->index + 1], 0u);
    const int k = o->index;
    const uint64_t id = o->id;
    o->rounds.fetch_add(c.rounds_since);
    if (c.close_slot || c.reuse_slot)
        release_slot(o);
    if (c.reuse_slot) {
        ASSERT_EQ(open_record()->index, k);
    }
    if (c.retired_stamped)
        g_retired_output_id[k].store(id);
    if (c.retired_other)
        g_retired_output_id[k].store(id + 1000);
    EXPECT_EQ(stamp_cleared(s), c.cleared);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Clearance,
    ::testing::Values(ClearanceCase{"no_round", 0, false, false, false, false, false},
                      ClearanceCase{"one_round", 1, false, false, false, false, false},
                      ClearanceCase{"two_rounds", 2, false, false, false, false, true},
                      ClearanceCase{"many_rounds", 1000, false, false, false, false, true},
                      ClearanceCase{"slot_empty", 0, true, false, false, false, true},
                      ClearanceCase{"slot_reused", 0, false, true, false, false, true},
                      ClearanceCase{"given_up", 5, true, false, true, false, false},
                      ClearanceCase{"given_up_reused", 5, false, true, true, false, false},
                      ClearanceCase{"other_given_up", 0, true, false, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reclaim, StampOfAnEmptyTableClearsAtOnce) {
    const RoundStamp s = take_stamp();
    for (int k = 0; k < MAX_OUTPUTS; ++k)
        ASSERT_EQ(s.output_ids[k] | s.output_rounds[k], 0u);
    EXPECT_TRUE(stamp_cleared(s));
}

TEST_F(Reclaim, EveryStampedOutputMustAdvance) {
    Output* a = open_record();
    Output* b = open_record();
    const RoundStamp s = take_stamp();
    a->rounds.store(2);
    EXPECT_FALSE(stamp_cleared(s));
    b->rounds.store(1);
    EXPECT_FALSE(stamp_cleared(s));
    b->rounds.store(2);
    EXPECT_TRUE(stamp_cleared(s));
    // An output opened after the stamp does not hold it back.
    open_record();
    EXPECT_TRUE(stamp_cleared(s));
}

TEST_F(Reclaim, ActionsRunOnceClearedInTheOrderTaken) {
    Output* o = open_record();
    std::vector<int> ran;
    retire([&] { ran.push_back(1); });
    retire([&] { ran.push_back(2); });
    o->rounds.store(1);
    retire([&] { ran.push_back(3); }); // stamped one round later
    collect_queue();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(pending_reclaims(), 3);
    o->rounds.store(2);
    collect_queue();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(pending_reclaims(), 1);
    o->rounds.store(3);
    collect_queue();
    collect_queue();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(pending_reclaims(), 0);
}

TEST_F(Reclaim, SwapRemovalRetestsTheMovedItem) {
    // Round counts set by hand: [A clear, B held, C clear, D clear]. Removing A moves D to the
    // front, then C, then B; every cleared one must go in this one pass.
    Output* o = open_record();
    int ran = 0;
    retire([&] { ++ran; });
    o->rounds.store(5);
    retire([&] { ++ran; }); // needs round 7
    o->rounds.store(0);
    retire([&] { ++ran; });
    retire([&] { ++ran; });
    o->rounds.store(2);
    collect_queue();
    EXPECT_EQ(ran, 3);
    EXPECT_EQ(pending_reclaims(), 1);
    release_slot(o);
    collect_queue();
    EXPECT_EQ(ran, 4);
}

TEST_F(Reclaim, AnActionMayRetireAndCollectWithoutDeadlock) {
    int ran = 0;
    retire([&] {
        ++ran;
        retire([&] { ++ran; }); // no lock is held while actions run
        EXPECT_GE(pending_reclaims(), 1);
    });
    collect_queue();
    EXPECT_EQ(ran, 1);
    collect_queue();
    EXPECT_EQ(ran, 2);
}

TEST_F(Reclaim, ClosedRecordIsRetiredAndFreedOnlyWhenOthersAdvance) {
    Output* keep = open_record();
    Output* closed = open_record();
    release_slot(closed);
    EXPECT_EQ(output_at(1), nullptr);
    EXPECT_EQ(pending_reclaims(), 1);
    collect_queue();
    EXPECT_EQ(pending_reclaims(), 1);
    keep->rounds.store(2);
    collect_queue(); // destroys the record: ASan checks it is freed once and not leaked
    EXPECT_EQ(pending_reclaims(), 0);
}

// --- buffer references -------------------------------------------------------------------------

TEST_F(Reclaim, BufferReferenceIsReleasedOnlyAfterTwoRounds) {
    Output* o = open_record();
    BufferReleaseList list;
    std::shared_ptr<Buffer> empty;
    list.retire(empty);
    EXPECT_EQ(list.size(), 0u);

    auto ref = std::make_shared<Buffer>();
    std::weak_ptr<Buffer> watch = ref;
    list.retire(ref);
    EXPECT_EQ(ref, nullptr); // moved out of the voice's reference
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(pending_reclaims(), 0); // the engine's list is not the process-wide queue
    for (int r = 0; r < 2; ++r) {
        list.collect();
        EXPECT_FALSE(watch.expired()) << r;
        o->rounds.fetch_add(1);
    }
    list.collect();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(list.size(), 0u);
}

TEST_F(Reclaim, ReleasingTheLastReferenceFreesTheBufferAndItsTable) {
    BufferReleaseList list;
    auto ref = std::make_shared<Buffer>();
    std::vector<float> frames(2 * 40000, 1.0f);
    ref->append(frames.data(), 40000);
    std::weak_ptr<Buffer> watch = ref;
    list.retire(ref);
    list.collect(); // no output: cleared; ASan reports a leaked table or block
    EXPECT_TRUE(watch.expired());
}

// --- engines: voices' buffers, cleanup threads -------------------------------------------------

TEST_F(Reclaim, FreedVoicesBufferLivesUntilTwoRendersOfTheOutput) {
    auto e = std::make_unique<Engine>();
    const int32_t out = e->core().open_offline_output(48000.0, 2);
    const int32_t v = e->core().new_voice(out, 0);
    e->core().voices().buffer_refs[v] = std::make_shared<Buffer>();
    std::weak_ptr<Buffer> watch = e->core().voices().buffer_refs[v];
    e->core().free_voice(v);
    EXPECT_EQ(e->core().voices().buffer_refs[v], nullptr);
    std::vector<float> block(2 * 8);
    for (int r = 0; r < 2; ++r) {
        e->collect();
        EXPECT_FALSE(watch.expired()) << r;
        e->core().render_into(out, block.data(), 8);
    }
    e->collect();
    EXPECT_TRUE(watch.expired());
}

TEST_F(Reclaim, ClosingAnOutputReleasesItsVoicesBuffers) {
    auto e = std::make_unique<Engine>();
    const int32_t held = e->core().open_offline_output(48000.0, 2); // never rendered
    const int32_t out = e->core().open_offline_output(48000.0, 2);
    const int32_t v = e->core().new_voice(out, 0);
    e->core().voices().buffer_refs[v] = std::make_shared<Buffer>();
    std::weak_ptr<Buffer> watch = e->core().voices().buffer_refs[v];
    e->close_output(out, nullptr);
    e->collect();
    EXPECT_FALSE(watch.expired()); // `held` was open at the close and has not advanced
    std::vector<float> block(2);
    e->core().render_into(held, block.data(), 1);
    e->core().render_into(held, block.data(), 1);
    e->collect();
    EXPECT_TRUE(watch.expired());
}

TEST_F(Reclaim, CleanupThreadFreesWithoutAnyCollectCall) {
    auto e = std::make_unique<Engine>();
    Output* o = open_record();
    std::atomic<int> ran{0};
    retire([&] { ran.fetch_add(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(60)); // several cleanup passes
    EXPECT_EQ(ran.load(), 0);
    o->rounds.store(2);
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
}

TEST_F(Reclaim, AnotherEnginesCleanupThreadFreesWhatOneEngineRetired) {
    auto keeper = std::make_unique<Engine>();
    auto retiring = std::make_unique<Engine>();
    const int32_t held = keeper->core().open_offline_output(48000.0, 2);
    const int32_t closed = retiring->core().open_offline_output(48000.0, 2);
    retiring->close_output(closed, nullptr); // retires its record, stamped with `held`
    EXPECT_EQ(pending_reclaims(), 1);
    retiring.reset(); // its cleanup thread ends; its final collection is too early
    EXPECT_EQ(pending_reclaims(), 1);
    std::vector<float> block(2);
    keeper->core().render_into(held, block.data(), 1);
    keeper->core().render_into(held, block.data(), 1);
    EXPECT_TRUE(eventually([] { return pending_reclaims() == 0; }));
}

// Many threads retire while others collect and one output's rounds advance: every action runs
// exactly once, and never before the output completed two rounds after its retirement.
TEST_F(Reclaim, ConcurrentRetireAndCollectRunEachActionOnceAndNeverEarly) {
    constexpr int kRetirers = 3, kCollectors = 2, kPerRetirer = 2000;
    Output* o = open_record();
    std::vector<std::atomic<int>> runs(kRetirers * kPerRetirer);
    std::atomic<int> early{0};
    std::atomic<bool> stop{false};

    std::thread rounds([&] {
        while (!stop.load(std::memory_order_acquire)) {
            o->rounds.fetch_add(1, std::memory_order_release);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> collectors;
    for (int i = 0; i < kCollectors; ++i)
        collectors.emplace_back([&] {
            while (!stop.load(std::memory_order_acquire))
                collect_queue();
        });
    std::vector<std::thread> retirers;
    for (int t = 0; t < kRetirers; ++t)
        retirers.emplace_back([&, t] {
            for (int n = 0; n < kPerRetirer; ++n) {
                // Read before the stamp is taken, so at most the stamped count.
                const int64_t before = o->rounds.load(std::memory_order_acquire);
                const int id = t * kPerRetirer + n;
                retire([&, id, before] {
                    if (o->rounds.load(std::memory_order_acquire) < before + 2)
                        early.fetch_add(1);
                    runs[id].fetch_add(1);
                });
            }
        });
    for (auto& t : retirers)
        t.join();
    EXPECT_TRUE(eventually([] { return pending_reclaims() == 0; }));
    stop = true;
    rounds.join();
    for (auto& t : collectors)
        t.join();
    EXPECT_EQ(early.load(), 0);
    int wrong = 0;
    for (auto& r : runs)
        wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0);
}

// Stamps and clearance tests read records straight from the slot table on control threads,
// while other threads close outputs and collections free the closed records. A record must
// never be freed while such a reader still looks at it (ASan reports a use after free).
TEST_F(Reclaim, RecordsAreNotFreedUnderStampReaders) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] { // open and close outputs
            while (!stop.load(std::memory_order_acquire)) {
                Output* o = open_record();
                o->rounds.fetch_add(3);
                release_slot(o);
            }
        });
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] { // stamp and test, as retirements and buffer lists do
            BufferReleaseList list;
            while (!stop.load(std::memory_order_acquire)) {
                auto ref = std::make_shared<Buffer>();
                list.retire(ref);
                list.collect();
            }
        });
    threads.emplace_back([&] { // frees the closed records as soon as they clear
        while (!stop.load(std::memory_order_acquire))
            collect_queue();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& t : threads)
        t.join();
    collect_queue();
    EXPECT_EQ(pending_reclaims(), 0);
}
