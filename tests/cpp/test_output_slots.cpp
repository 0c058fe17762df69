// The process-wide table of 64 output slots shared by every engine.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "buffers/reclaim.h"
#include "core/output.h"
#include "engine/engine.h"

using namespace cv;

namespace {

// Every test here has to end with this, because the table outlives the test: a slot left taken
// would shift the indices the next one expects. The vector is emptied so that no pointer to a
// released output stays behind, and the queue is collected once, after all the releases.
void close_all(std::vector<Output*>& outs) {
    for (Output* o : outs)
        release_slot(o);
    outs.clear();
    collect_queue();
}

} // namespace

TEST(OutputSlots, RecordIsZeroFilledAlignedAndInitialised) {
    Output* o = allocate_output(nullptr, OutputKind::offline, 44100.0, "no card");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % 64, 0u);
    // Holds only while no other output is open in the process, since the lowest free slot is
    // taken.
    EXPECT_EQ(o->index, 0);
    EXPECT_EQ(o->kind, OutputKind::offline);
    EXPECT_EQ(o->sample_rate, 44100.0);
    EXPECT_EQ(o->channels, 2);
    EXPECT_STREQ(o->name, "no card");
    EXPECT_NE(o->id, 0u);
    EXPECT_EQ(o->rounds.load(), 0);
    EXPECT_EQ(o->stop_all_fade.load(), -1);
    EXPECT_EQ(o->last_command_kind.load(), -1);
    // Each slot of the ring starts with its own index as its sequence number, so slot 5 holds 5,
    // not the zero of the fill.
    EXPECT_EQ(o->ring.slots[5].seq.load(), 5u);
    EXPECT_EQ(o->ring.slots[5].cmd.voice, -1);
    EXPECT_EQ(output_at(0), o);
    std::vector<Output*> outs{o};
    close_all(outs);
    // Only the table is asked here; the record itself must not be read after its release.
    EXPECT_EQ(output_at(0), nullptr);
}

// The crash report reads the name in place, so a long name is cut there, never mid-character.
TEST(OutputSlots, LongNameIsCutAtACharacterBoundary) {
    // One byte is left before the terminating zero, and the accented letter needs two. Its first
    // byte would fit alone, but the letter has to go whole, leaving only the a's.
    const std::string name = std::string(OUTPUT_NAME_BYTES - 2, 'a') + "\xC3\xA9tude";
    std::vector<Output*> outs{allocate_output(nullptr, OutputKind::card, 48000.0, name)};
    EXPECT_EQ(std::string(outs[0]->name), std::string(OUTPUT_NAME_BYTES - 2, 'a'));
    close_all(outs);
}

TEST(OutputSlots, SixtyFifthOpeningIsRefusedAndLowestSlotIsReused) {
    std::vector<Output*> outs;
    uint64_t last_id = 0;
    for (int k = 0; k < MAX_OUTPUTS; ++k) {
        outs.push_back(allocate_output(nullptr, OutputKind::offline, 48000.0, "no card"));
        EXPECT_EQ(outs.back()->index, k);
        EXPECT_GT(outs.back()->id, last_id);
        last_id = outs.back()->id;
    }
    try {
        // All 64 slots are taken, so this must throw; reaching the next line is the failure.
        allocate_output(nullptr, OutputKind::offline, 48000.0, "no card");
        FAIL() << "a 65th output was opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "too many open outputs");
    }
    // Give back slot 3; the next opening takes exactly it, with a larger identifier.
    const uint64_t old_id = outs[3]->id;
    // No collect_queue() comes between release and reopening: the slot is free as soon as it is
    // released.
    release_slot(outs[3]);
    outs[3] = allocate_output(nullptr, OutputKind::mute, 48000.0, "no output");
    EXPECT_EQ(outs[3]->index, 3);
    EXPECT_GT(outs[3]->id, old_id);
    // Identifiers rise across the whole table, not per slot, so the reused slot's is above that of
    // slot 63.
    EXPECT_GT(outs[3]->id, last_id);
    close_all(outs);
}

TEST(OutputSlots, RetiredSlotIsNeverHandedOutAgain) {
    // The flag is set by hand while slot 0 is empty, so only the flag can keep it from being
    // handed out.
    g_slot_retired[0].store(true);
    std::vector<Output*> outs;
    for (int k = 0; k < MAX_OUTPUTS - 1; ++k)
        outs.push_back(allocate_output(nullptr, OutputKind::offline, 48000.0, "no card"));
    EXPECT_EQ(outs.front()->index, 1);
    // Refused with 63 outputs open: a retired slot counts against the 64.
    EXPECT_THROW(allocate_output(nullptr, OutputKind::offline, 48000.0, "no card"),
                 std::runtime_error);
    close_all(outs);
    // The flag belongs to the whole process; left set, it would take slot 0 from later tests.
    g_slot_retired[0].store(false);
}
