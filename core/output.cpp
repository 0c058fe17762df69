#include "core/output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

#include "base/out_of_memory.h"
#include "buffers/reclaim.h"
#include "core/core.h"

namespace cv {

namespace {
std::atomic<uint64_t> g_next_output_id{1};

size_t record_bytes() {
    static_assert(alignof(Output) <= 4096, "a record starts on a page");
    return sizeof(Output);
}

} // namespace

// Cuts at a character boundary, so the name stays valid UTF-8 for Python. The crash report may
// read the field meanwhile: it sees the old name, the new one or a mix, never past the end.
void set_output_name(Output& out, const std::string& name) {
    size_t n = std::min(name.size(), OUTPUT_NAME_BYTES - 1);
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;
    std::memcpy(out.name, name.data(), n);
    std::memset(out.name + n, 0, OUTPUT_NAME_BYTES - n);
}

Output* allocate_output(Core* core, OutputKind kind, double sample_rate, const std::string& name,
                        bool open_to_calls) {
    // Pages of its own, zeroed, and given back to the system when it is freed: a record is over
    // a megabyte, and from the heap a show that opens and closes outputs would keep every one
    // it ever had.
    void* mem =
        mmap(nullptr, record_bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        throw OutOfMemory("out of memory for an output record");
    Output* out;
    try {
        out = new (mem) Output();
    } catch (...) {
        munmap(mem, record_bytes());
        throw;
    }
    out->kind = kind;
    out->sample_rate = sample_rate;
    set_output_name(*out, name);
    out->core = core;
    out->id = g_next_output_id.fetch_add(1);
    out->open_to_calls.store(open_to_calls, std::memory_order_relaxed);
    for (int k = 0; k < MAX_OUTPUTS; ++k) {
        if (g_slot_retired[k].load(std::memory_order_acquire))
            continue;
        RoundCounter* expected = nullptr;
        out->index = k;
        if (g_output_slots[k].compare_exchange_strong(expected, out, std::memory_order_acq_rel)) {
            if (core) // the tests' bare records have none
                core->outputs_[k].store(out, std::memory_order_release);
            return out;
        }
    }
    destroy_output(out);
    throw std::runtime_error("too many open outputs");
}

void destroy_output(Output* out) {
    out->~Output();
    munmap(out, record_bytes());
}

void empty_slot(Output* out) {
    if (out->core)
        out->core->outputs_[out->index].store(nullptr, std::memory_order_seq_cst);
    g_output_slots[out->index].store(nullptr,
                                     std::memory_order_seq_cst); // see wait_for_slot_readers
}

void release_slot(Output* out) {
    empty_slot(out);
    retire_output(out);
}

void retire_output(Output* out) {
    try {
        retire([out] {
            wait_for_slot_readers();
            destroy_output(out);
        });
    } catch (const std::bad_alloc&) {
        // No memory to queue it: the record is kept for good rather than freed while a round
        // or a reader may still hold it. The slot is empty either way, so reclamation goes on.
    }
}

// --- what every kind of output shares ----------------------------------------------------------

Output* Core::lookup_output(int32_t index) const {
    if (index < 0 || index >= MAX_OUTPUTS)
        throw std::out_of_range("output out of range");
    Output* out = own_output(index);
    if (!out || !out->open_to_calls.load(std::memory_order_acquire))
        throw std::runtime_error(OUTPUT_NOT_OPEN);
    return out;
}

void Core::close_output_without_card(Output& out, Unlock* unlock) {
    if (out.kind == OutputKind::mute)
        stop_mute_rounds(out, unlock);
    // Neither step throws: a record left in its slot would point at a core that may be freed,
    // and its round counter, never moving again, would stop reclamation everywhere.
    release_output_voices(out);
    release_slot(&out);
}

Core::~Core() {
    for (int k = 0; k < MAX_OUTPUTS; ++k) {
        Output* out = own_output(k);
        if (out && out->kind != OutputKind::card &&
            out->open_to_calls.exchange(false, std::memory_order_acq_rel))
            close_output_without_card(*out, nullptr);
    }
}

int64_t Core::output_ticks(int32_t index) const {
    return lookup_output(index)->rounds.load(std::memory_order_acquire);
}

int64_t Core::output_frame(int32_t index) const {
    return lookup_output(index)->frame.load(std::memory_order_acquire);
}

} // namespace cv
