// Progressively filled stereo float32 storage whose samples never move.
//
// Frames live in blocks of BLOCK_FRAMES; a block, once written, stays where it is until the
// whole table is discarded. Growth replaces the table of block pointers, never the blocks,
// and the replaced table is retired for deferred freeing, so an audio round that loaded the
// old table keeps reading valid memory.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace cv {

class Unlock;
// Frames per storage block: a power of two, so a frame's block and offset are a shift and a mask.
inline constexpr int64_t BLOCK_FRAMES = 32768;
inline constexpr int BLOCK_SHIFT = 15;
static_assert((BLOCK_FRAMES & (BLOCK_FRAMES - 1)) == 0, "BLOCK_FRAMES must be a power of two");
static_assert((int64_t(1) << BLOCK_SHIFT) == BLOCK_FRAMES);

// Blocks per 2 MB chunk: a long buffer takes its blocks eight at a time from one chunk that
// the kernel may back with a huge page, so that a round reading many long buffers walks fewer
// page tables.
inline constexpr uint64_t CHUNK_BLOCKS = 8;

struct BlockTable {
    std::atomic<uint64_t> frames{0};
    uint64_t slots = 0;
    float** blocks =
        nullptr; // `slots` entries, null until written; each block is 2*BLOCK_FRAMES floats
    // `slots` entries, or null while no block lies in a chunk: the block lies in a chunk,
    // which its group's first block frees.
    bool* in_chunk = nullptr;
    bool owns_blocks = true;

    static BlockTable* create(uint64_t slots); // throws std::bad_alloc
    static void destroy(BlockTable* t);        // frees the blocks too when it owns them
};

class Buffer {
  public:
    // What one audio round sees of a buffer: loaded once per voice per mix.
    struct View {
        bool complete;
        const BlockTable* table;
        int64_t frames;
        // Audio thread. Frame p < frames: its left sample; right follows.
        const float* frame(int64_t p) const {
            return table->blocks[p >> BLOCK_SHIFT] + 2 * (p & (BLOCK_FRAMES - 1));
        }
    };

    explicit Buffer(uint64_t expected_frames = 0);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Writer threads, any number: the buffer's writer lock lets one at a time append, discard
    // or mark complete; the audio side never takes it. Through `unlock` (may be null) a writer
    // lets the interpreter lock go while it waits for another, and append for its copy too.
    //
    // Copies `frames` interleaved stereo frames. Throws cv::OutOfMemory, leaving the published
    // frames unchanged.
    void append(const float* samples, uint64_t frames, Unlock* unlock = nullptr);
    void mark_complete(Unlock* unlock = nullptr);
    // Drops all samples; the old table is retired, not freed.
    void discard(Unlock* unlock = nullptr);

    // Control threads. Takes the writer lock for a reader of the storage outside the rounds
    // (copy_bytes), which a writer could otherwise retire under it. May block while a writer
    // works, with the interpreter lock released through `unlock` for the wait; it is taken
    // back before the writer lock, so no thread waits for it while holding a buffer.
    std::unique_lock<std::mutex> hold_writers(Unlock* unlock) const;

    // Any thread, lock-free.
    uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
    bool complete() const;
    // Tests, with no writer running.
    uint64_t slots() const;
    uint64_t initial_slots() const { return initial_slots_; }
    // Under hold_writers: copies `n` bytes from byte `start` of the frame data (the caller
    // keeps within nbytes).
    void copy_bytes(uint64_t start, uint64_t n, char* dst) const;

    // Audio thread. Lock-free: complete first, then the table, then its frame count, so a
    // reader that sees complete also sees every frame appended before it.
    View read() const {
        View v;
        v.complete = complete_.load(std::memory_order_acquire);
        v.table = table_.load(std::memory_order_acquire);
        v.frames = int64_t(v.table->frames.load(std::memory_order_acquire));
        return v;
    }

    // Audio thread. The table of a complete buffer, null while it is not complete: a table
    // seen complete keeps its frames for as long as it is the buffer's table.
    const BlockTable* complete_table() const {
        if (!complete_.load(std::memory_order_acquire))
            return nullptr;
        return table_.load(std::memory_order_acquire);
    }

    // Audio thread, prefetch hints only: the current table without any ordering.
    const BlockTable* peek_table() const { return table_.load(std::memory_order_relaxed); }
    // Audio thread: the current table, whose slot count and block array may be read.
    const BlockTable* current_table() const { return table_.load(std::memory_order_acquire); }

  private:
    void append_locked(const float* samples, uint64_t n);
    // Under the writer lock: whether block b's group comes from one 2 MB chunk; `end` is the
    // frame count once the append under way is in.
    bool takes_chunk(const BlockTable* t, uint64_t b, uint64_t end) const;

    std::atomic<BlockTable*> table_{nullptr};
    std::atomic<bool> complete_{false};
    // Whole blocks of the length announced at construction. Beside the flag, so that the
    // record keeps its size: the heap places the blocks of short buffers as it always did.
    uint32_t announced_blocks_ = 0;
    uint64_t initial_slots_ = 16;
    // The current table's frame count, kept beside it so that a count can be read without
    // touching a table that an append may be retiring.
    std::atomic<uint64_t> frames_{0};
    mutable std::mutex writer_;
};

} // namespace cv
