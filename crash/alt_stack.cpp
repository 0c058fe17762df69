#include "crash/alt_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace cv {

namespace {

// The handler itself needs little; the interpreter's fault handler, called from it, prints
// every Python thread's stack from the same place.
constexpr size_t ALT_STACK_BYTES = 64 * 1024;

} // namespace

AltSignalStack::AltSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t usable = std::max(ALT_STACK_BYTES, size_t(sysconf(_SC_SIGSTKSZ)) * 4);
    const size_t bytes = page + (usable + page - 1) / page * page;
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED)
        return;
    // The lowest page stays inaccessible: a handler that overran its stack faults at once
    // instead of writing over whatever lies below.
    mprotect(mem, page, PROT_NONE);
    stack_t alt{};
    alt.ss_sp = static_cast<char*>(mem) + page;
    alt.ss_size = bytes - page;
    if (sigaltstack(&alt, nullptr) != 0) {
        munmap(mem, bytes);
        return;
    }
    mapping_ = static_cast<char*>(mem);
    mapping_bytes_ = bytes;
}

AltSignalStack::~AltSignalStack() {
    if (!mapping_)
        return;
    stack_t current{};
    // Someone may have put their own stack in place of ours: theirs stays.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == mapping_ + sysconf(_SC_PAGESIZE)) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) != 0)
            return; // still in use: leave the memory mapped
    }
    munmap(mapping_, mapping_bytes_);
}

void ensure_alt_signal_stack() {
    thread_local AltSignalStack stack;
    (void)stack;
}

} // namespace cv
