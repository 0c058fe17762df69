#include "buffers/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <sys/mman.h>

#include "base/out_of_memory.h"
#include "base/unlock.h"
#include "buffers/reclaim.h"

namespace cv {

namespace {
constexpr size_t BLOCK_BYTES = size_t(BLOCK_FRAMES) * 2 * sizeof(float);
constexpr size_t CHUNK_BYTES = CHUNK_BLOCKS * BLOCK_BYTES;
static_assert(CHUNK_BYTES == size_t(2) << 20, "a chunk is one 2 MB page");

[[noreturn]] void no_memory_for_table(uint64_t slots) {
    throw OutOfMemory("out of memory for a buffer table of " + std::to_string(slots) + " blocks");
}

// A 2 MB chunk on a 2 MB boundary, marked for huge pages; null when none can be had (the
// caller then takes its blocks one by one).
float* map_chunk() {
    void* p =
        mmap(nullptr, 2 * CHUNK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + CHUNK_BYTES - 1) & ~uintptr_t(CHUNK_BYTES - 1);
    if (aligned > start)
        munmap(p, aligned - start);
    if (const uintptr_t tail = start + 2 * CHUNK_BYTES - (aligned + CHUNK_BYTES))
        munmap(reinterpret_cast<void*>(aligned + CHUNK_BYTES), tail);
    void* chunk = reinterpret_cast<void*>(aligned);
    // Only a hint: where transparent huge pages are off, the chunk keeps ordinary pages.
    madvise(chunk, CHUNK_BYTES, MADV_HUGEPAGE);
    return static_cast<float*>(chunk);
}

void free_block(const BlockTable* t, uint64_t i) {
    if (!t->in_chunk || !t->in_chunk[i])
        std::free(t->blocks[i]);
    else if (i % CHUNK_BLOCKS == 0)
        munmap(t->blocks[i], CHUNK_BYTES);
}
} // namespace

// The zeroed array matters: a null entry is how append_locked knows that a block has yet to be
// allocated.
BlockTable* BlockTable::create(uint64_t slots) {
    float** blocks = static_cast<float**>(std::calloc(slots, sizeof(float*)));
    if (!blocks)
        no_memory_for_table(slots);
    BlockTable* t = new (std::nothrow) BlockTable;
    if (!t) {
        std::free(blocks);
        no_memory_for_table(slots);
    }
    t->slots = slots;
    t->blocks = blocks;
    return t;
}

void BlockTable::destroy(BlockTable* t) {
    if (!t)
        return;
    if (t->owns_blocks)
        for (uint64_t i = 0; i < t->slots; ++i)
            free_block(t, i);
    std::free(t->blocks);
    std::free(t->in_chunk);
    delete t;
}

Buffer::Buffer(uint64_t expected_frames) {
    initial_slots_ = std::max<uint64_t>(16, ((expected_frames + 32767) >> BLOCK_SHIFT) + 4);
    announced_blocks_ = uint32_t(std::min<uint64_t>(expected_frames >> BLOCK_SHIFT, UINT32_MAX));
    table_.store(BlockTable::create(initial_slots_), std::memory_order_release);
}

// Frees at once instead of retiring, so the last reference may go only when no round can still
// read the table; BufferReleaseList defers it for that reason.
Buffer::~Buffer() { BlockTable::destroy(table_.load(std::memory_order_acquire)); }

void Buffer::append(const float* samples, uint64_t n, Unlock* unlock) {
    UnlockScope released(unlock);
    // Taken after the interpreter lock is let go and given back before it is taken again.
    const std::lock_guard<std::mutex> writing(writer_);
    append_locked(samples, n);
}

void Buffer::append_locked(const float* samples, uint64_t n) {
    if (n == 0)
        return;
    BlockTable* t = table_.load(std::memory_order_acquire);
    const uint64_t f0 = t->frames.load(std::memory_order_relaxed);
    const uint64_t need = (f0 + n + BLOCK_FRAMES - 1) >> BLOCK_SHIFT;
    if (need > t->slots) {
        BlockTable* grown = BlockTable::create(std::max(need, 2 * t->slots));
        if (t->in_chunk) {
            grown->in_chunk = static_cast<bool*>(std::calloc(grown->slots, sizeof(bool)));
            if (!grown->in_chunk) {
                const uint64_t slots = grown->slots;
                BlockTable::destroy(grown); // holds no block yet
                no_memory_for_table(slots);
            }
            std::memcpy(grown->in_chunk, t->in_chunk, t->slots * sizeof(bool));
        }
        std::memcpy(grown->blocks, t->blocks, t->slots * sizeof(float*));
        grown->frames.store(f0, std::memory_order_relaxed);
        t->owns_blocks = false;
        table_.store(grown, std::memory_order_release);
        // Retired only once replaced; should queueing fail, the old table is simply never freed.
        BlockTable* old = t;
        retire([old] {
            std::free(old->blocks);
            std::free(old->in_chunk);
            delete old;
        });
        t = grown;
    }
    uint64_t frame = f0;
    uint64_t left = n;
    const float* src = samples;
    while (left > 0) {
        const uint64_t b = frame >> BLOCK_SHIFT;
        const uint64_t off = frame & (BLOCK_FRAMES - 1);
        if (!t->blocks[b] && takes_chunk(t, b, f0 + n)) {
            // The marks come with the table's first chunk: a short buffer's storage is laid
            // out as it always was.
            if (!t->in_chunk)
                t->in_chunk = static_cast<bool*>(std::calloc(t->slots, sizeof(bool)));
            if (float* chunk = t->in_chunk ? map_chunk() : nullptr) {
                for (uint64_t k = 0; k < CHUNK_BLOCKS; ++k) {
                    t->blocks[b + k] = chunk + k * (BLOCK_BYTES / sizeof(float));
                    t->in_chunk[b + k] = true;
                }
            }
        }
        if (!t->blocks[b]) {
            float* block = static_cast<float*>(std::malloc(BLOCK_BYTES));
            if (!block) // frames is not advanced: nothing half-copied is readable
                throw OutOfMemory("out of memory appending " + std::to_string(n) +
                                  " frames to a buffer of " + std::to_string(f0) + " frames");
            t->blocks[b] = block;
        }
        const uint64_t run = std::min<uint64_t>(BLOCK_FRAMES - off, left);
        std::memcpy(t->blocks[b] + 2 * off, src, run * 2 * sizeof(float));
        src += 2 * run;
        frame += run;
        left -= run;
    }
    t->frames.store(f0 + n, std::memory_order_release);
    frames_.store(f0 + n, std::memory_order_release);
}

bool Buffer::takes_chunk(const BlockTable* t, uint64_t b, uint64_t end) const {
    // A whole group of blocks, not yet begun, in a buffer that is long: one that holds a
    // chunk's frames already, or will once this append is in, or was announced that long. A
    // short buffer keeps blocks of its own size.
    if (b % CHUNK_BLOCKS != 0 || b + CHUNK_BLOCKS > t->slots)
        return false;
    for (uint64_t k = 0; k < CHUNK_BLOCKS; ++k)
        if (t->blocks[b + k])
            return false;
    const uint64_t group_end = (b + CHUNK_BLOCKS) << BLOCK_SHIFT;
    return b >= CHUNK_BLOCKS || end >= group_end || announced_blocks_ >= b + CHUNK_BLOCKS;
}

std::unique_lock<std::mutex> Buffer::hold_writers(Unlock* unlock) const {
    std::unique_lock<std::mutex> lock(writer_, std::try_to_lock);
    if (!unlock && !lock.owns_lock())
        lock.lock();
    // Loops because another writer may take the mutex between the wait and the retry.
    while (!lock.owns_lock()) {
        {
            // An append is copying with the interpreter lock released; waiting for it while
            // holding the interpreter lock would stop every other Python thread meanwhile.
            UnlockScope released(unlock);
            const std::lock_guard<std::mutex> wait(writer_);
        }
        lock.try_lock();
    }
    return lock;
}

void Buffer::mark_complete(Unlock* unlock) {
    const std::unique_lock<std::mutex> writing = hold_writers(unlock);
    complete_.store(true, std::memory_order_release);
}

void Buffer::discard(Unlock* unlock) {
    const std::unique_lock<std::mutex> writing = hold_writers(unlock);
    BlockTable* old = table_.load(std::memory_order_acquire);
    // Allocated before anything changes, so a failure leaves the samples and the complete flag as
    // they were.
    BlockTable* fresh = BlockTable::create(initial_slots_);
    complete_.store(false, std::memory_order_release);
    table_.store(fresh, std::memory_order_release);
    frames_.store(0, std::memory_order_release);
    retire([old] { BlockTable::destroy(old); });
}

bool Buffer::complete() const { return complete_.load(std::memory_order_acquire); }

uint64_t Buffer::slots() const { return table_.load(std::memory_order_acquire)->slots; }

void Buffer::copy_bytes(uint64_t start, uint64_t n, char* dst) const {
    const BlockTable* t = table_.load(std::memory_order_acquire);
    while (n > 0) {
        const uint64_t b = start / BLOCK_BYTES;
        const uint64_t off = start % BLOCK_BYTES;
        // Stops at the block's end, since blocks are not contiguous: 8 bytes from byte 262140 are
        // copied as 4 and 4.
        const uint64_t run = std::min<uint64_t>(BLOCK_BYTES - off, n);
        std::memcpy(dst, reinterpret_cast<const char*>(t->blocks[b]) + off, run);
        dst += run;
        start += run;
        n -= run;
    }
}

} // namespace cv
