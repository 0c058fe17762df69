// Buffer layout: slot counts, block placement, growth that never moves a block.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "buffers/buffer.h"
#include "buffers/reclaim.h"

using namespace cv;

namespace {

// Frame p holds (p, -p - 0.5): exact in float32 for the sizes used here.
std::vector<float> frames_from(uint64_t start, uint64_t n) {
    std::vector<float> v(2 * n);
    for (uint64_t i = 0; i < n; ++i) {
        v[2 * i] = float(start + i);
        v[2 * i + 1] = -float(start + i) - 0.5f;
    }
    return v;
}

// The append goes after the frames already held, so start must equal the buffer's frame count or
// holds_own_index fails later. The count passed is in frames, while the vector holds two floats
// for each.
void append_range(Buffer& b, uint64_t start, uint64_t n) {
    const auto v = frames_from(start, n);
    b.append(v.data(), n);
}

// Exact comparison works while p stays below 2^23, where float32 still holds halves. The second
// sample differs from the first in sign and by a half, so swapped channels or a shift by one
// sample shows up, even at frame 0.
bool holds_own_index(const Buffer::View& v, int64_t p) {
    const float* f = v.frame(p);
    return f[0] == float(p) && f[1] == -float(p) - 0.5f;
}

struct SlotCase {
    uint64_t expected_frames;
    uint64_t slots;
};

class InitialSlots : public ::testing::TestWithParam<SlotCase> {};

} // namespace

TEST_P(InitialSlots, AreAtLeast16AndFourSpareBlocks) {
    Buffer b(GetParam().expected_frames);
    EXPECT_EQ(b.slots(), GetParam().slots);
    EXPECT_EQ(b.initial_slots(), GetParam().slots);
    EXPECT_EQ(b.frames(), 0u);
    for (uint64_t i = 0; i < b.slots(); ++i)
        EXPECT_EQ(b.read().table->blocks[i], nullptr); // blocks come on first write
}

// The expected slots are the blocks needed, rounded up, plus 4, but at least 16: 12 full blocks
// give 16, one frame more needs 13 and gives 17.
INSTANTIATE_TEST_SUITE_P(
    ExpectedFrames, InitialSlots,
    ::testing::Values(SlotCase{0, 16}, SlotCase{1, 16}, SlotCase{12 * 32768, 16},
                      SlotCase{12 * 32768 + 1, 17}, SlotCase{20 * 32768, 24},
                      // The rounding up wraps for the largest values, as computed unsigned.
                      SlotCase{UINT64_MAX, 16}));

TEST(BufferLayout, FrameLandsInBlockPOver32768AtOffsetPMod32768) {
    Buffer b;
    append_range(b, 0, BLOCK_FRAMES - 1);
    // Two frames across the boundary: the first fills block 0, the second has to start block 1.
    append_range(b, BLOCK_FRAMES - 1, 2);
    const Buffer::View v = b.read();
    ASSERT_EQ(v.frames, BLOCK_FRAMES + 1);
    EXPECT_EQ(v.frame(BLOCK_FRAMES), v.table->blocks[1]);
    EXPECT_EQ(v.frame(BLOCK_FRAMES - 1), v.table->blocks[0] + 2 * (BLOCK_FRAMES - 1));
    EXPECT_TRUE(holds_own_index(v, BLOCK_FRAMES - 1));
    EXPECT_TRUE(holds_own_index(v, BLOCK_FRAMES));
    EXPECT_EQ(v.table->blocks[2], nullptr);
}

TEST(BufferLayout, GrowthDoublesTheTableAndNeverMovesABlock) {
    // Emptying the queue first keeps tables retired by earlier tests from changing the counts
    // compared below.
    collect_queue();
    const int64_t pending0 = pending_reclaims();
    Buffer b;
    append_range(b, 0, 16 * BLOCK_FRAMES);
    const BlockTable* before = b.read().table;
    EXPECT_EQ(b.slots(), 16u); // exactly full, no growth yet
    EXPECT_EQ(pending_reclaims(), pending0);
    std::vector<float*> blocks(before->blocks, before->blocks + 16);

    // One frame past 16 full blocks forces a 17th, so the table doubles to 32.
    append_range(b, 16 * BLOCK_FRAMES, 1);
    const Buffer::View v = b.read();
    EXPECT_NE(v.table, before);
    EXPECT_EQ(v.table->slots, 32u);
    EXPECT_TRUE(v.table->owns_blocks);
    EXPECT_FALSE(before->owns_blocks); // the retired table must not free the blocks
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(v.table->blocks[i], blocks[i]) << i;
    for (int64_t p : {int64_t(0), BLOCK_FRAMES, 16 * BLOCK_FRAMES - 1, 16 * BLOCK_FRAMES})
        EXPECT_TRUE(holds_own_index(v, p)) << p;
    // The old table still reads the frames it published, until it is collected.
    EXPECT_EQ(before->frames.load(), uint64_t(16 * BLOCK_FRAMES));
    EXPECT_EQ(pending_reclaims(), pending0 + 1);
    // The pointer before dangles from here on, so every check through it has to come earlier.
    collect_queue(); // no output open: freed now, blocks kept
    EXPECT_EQ(pending_reclaims(), pending0);
    EXPECT_TRUE(holds_own_index(b.read(), 3));
}

TEST(BufferLayout, GrowthTakesWhatOneAppendNeedsWhenMoreThanDouble) {
    Buffer b;
    // This needs 41 blocks, more than the doubled 32, so the need decides and no spare slots are
    // added.
    append_range(b, 0, 40 * BLOCK_FRAMES + 1);
    EXPECT_EQ(b.slots(), 41u);
    collect_queue();
}

TEST(BufferLayout, DiscardStartsAgainWithTheInitialSlots) {
    Buffer b(20 * BLOCK_FRAMES);
    // The table starts with 20 + 4 = 24 slots; 30 blocks exceed that, and doubling gives 48.
    append_range(b, 0, 30 * BLOCK_FRAMES);
    b.mark_complete();
    ASSERT_EQ(b.slots(), 48u);
    b.discard();
    EXPECT_EQ(b.slots(), 24u);
    EXPECT_EQ(b.frames(), 0u);
    EXPECT_FALSE(b.complete());
    append_range(b, 0, 2);
    EXPECT_TRUE(holds_own_index(b.read(), 1));
    collect_queue();
}

TEST(BufferLayout, CopyBytesCrossesBlocksAndStartsInsideASample) {
    Buffer b;
    append_range(b, 0, BLOCK_FRAMES + 4);
    const auto want = frames_from(0, BLOCK_FRAMES + 4);
    const auto* src = reinterpret_cast<const char*>(want.data());
    // A frame is 8 bytes, so this starts one byte into the last frame of block 0: 7 bytes come
    // from there and 13 from block 1.
    const uint64_t start = BLOCK_FRAMES * 8 - 7;
    std::vector<char> got(20);
    b.copy_bytes(start, got.size(), got.data());
    EXPECT_EQ(std::vector<char>(src + start, src + start + 20), got);
}

// A long buffer takes its blocks eight at a time from one 2 MB chunk on a 2 MB boundary (huge
// pages where the kernel gives them); a short one keeps blocks of its own.
TEST(BufferLayout, LongBuffersTakeBlocksFromTwoMegabyteChunksShortOnesDoNot) {
    const uint64_t group = CHUNK_BLOCKS * BLOCK_FRAMES;
    auto chunked = [](const Buffer::View& v, uint64_t first) {
        const float* base = v.table->blocks[first];
        if (reinterpret_cast<uintptr_t>(base) % (uintptr_t(2) << 20) != 0)
            return false;
        for (uint64_t k = 0; k < CHUNK_BLOCKS; ++k)
            if (!v.table->in_chunk[first + k] ||
                v.table->blocks[first + k] != base + k * 2 * BLOCK_FRAMES)
                return false;
        return true;
    };
    Buffer one_block;
    append_range(one_block, 0, BLOCK_FRAMES);
    EXPECT_EQ(one_block.read().table->in_chunk, nullptr);

    Buffer at_once; // one append of more than a chunk's frames
    append_range(at_once, 0, group + 10);
    // Announced long, filled a little at a time.
    Buffer announced(group);
    for (uint64_t f = 0; f < group + 10; f += 5000)
        append_range(announced, f, std::min<uint64_t>(5000, group + 10 - f));
    for (const Buffer* b : {&at_once, &announced}) {
        const Buffer::View v = b->read();
        EXPECT_TRUE(chunked(v, 0));
        EXPECT_TRUE(chunked(v, CHUNK_BLOCKS)); // the group past the first, begun by 10 frames
        for (int64_t p : {int64_t(0), BLOCK_FRAMES - 1, BLOCK_FRAMES, int64_t(group) + 9})
            EXPECT_TRUE(holds_own_index(v, p)) << p;
    }

    // Growing block by block: short at first, so its first group keeps blocks of their own;
    // once it holds a chunk's frames, what it adds comes in chunks.
    Buffer streamed;
    for (uint64_t f = 0; f < group + 1; f += BLOCK_FRAMES)
        append_range(streamed, f, std::min<uint64_t>(BLOCK_FRAMES, group + 1 - f));
    const Buffer::View v = streamed.read();
    for (uint64_t k = 0; k < CHUNK_BLOCKS; ++k)
        EXPECT_FALSE(v.table->in_chunk[k]) << k;
    EXPECT_TRUE(chunked(v, CHUNK_BLOCKS));
    EXPECT_TRUE(holds_own_index(v, int64_t(group)));
    streamed.discard(); // the retired table frees chunks and blocks alike (the sanitizers see)
    collect_queue();
}
