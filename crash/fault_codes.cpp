/*
 * Turns a fatal signal into a report code and a code into its text, using only constant tables and
 * its arguments, so it can run inside a signal handler. The signal number picks the branch in
 * fault_code; SIGFPE is refined by si_code, and SIGABRT by matching the start of the C library's
 * message. The stack overflow verdict comes from the caller, which obtains it through
 * near_stack_pointer.
 */
#include "crash/fault_codes.h"

#include <csignal>
#include <cstring>

namespace cv {

namespace {

struct Described {
    uint32_t code;
    const char* text;
};

// A row here does more than supply text: the fault handler counts a fault as the engine's only if
// its code has a description. A plain abort has none, so it is reported only when every crash is
// wanted.
constexpr Described DESCRIPTIONS[] = {
    {CODE_ACCESS_VIOLATION, "invalid memory access"},
    {CODE_IN_PAGE_ERROR, "memory page read failed"},
    {CODE_ILLEGAL_INSTRUCTION, "illegal instruction"},
    {CODE_ARRAY_BOUNDS_EXCEEDED, "index out of bounds"},
    {CODE_INTEGER_DIVIDE_BY_ZERO, "integer division by zero"},
    {CODE_PRIVILEGED_INSTRUCTION, "privileged instruction"},
    {CODE_STACK_OVERFLOW, "stack overflow"},
    {CODE_HEAP_CORRUPTION, "corrupted heap memory"},
    {CODE_STACK_BUFFER_OVERRUN, "security check failed (buffer overrun)"},
};

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The C library's heap checks name the allocator call that found the damage, or the damage.
bool heap_check_message(const char* m) {
    // Matched at the start of the message only, so "free(): invalid pointer" counts as heap damage
    // while an assertion text that mentions free( further on does not.
    static const char* const PREFIXES[] = {
        "free(",
        "malloc(",
        "realloc(",
        "calloc(",
        "memalign(",
        "munmap_chunk",
        "mremap_chunk",
        "malloc_consolidate(",
        "tcache_thread_shutdown(",
        "double free",
        "corrupted ",
        "_int_",
    };
    for (const char* p : PREFIXES)
        if (starts_with(m, p))
            return true;
    return false;
}

bool stack_protector_message(const char* m) {
    return starts_with(m, "*** stack smashing detected ***") ||
           starts_with(m, "*** buffer overflow detected ***");
}

// Despite the signal's name, integer traps arrive as SIGFPE too. Unlisted codes, including that of
// a SIGFPE sent by a process, become an invalid operation.
uint32_t float_code(int si_code) {
    switch (si_code) {
    case FPE_INTDIV:
        return CODE_INTEGER_DIVIDE_BY_ZERO;
    case FPE_INTOVF:
        return CODE_INTEGER_OVERFLOW;
    case FPE_FLTDIV:
        return CODE_FLOAT_DIVIDE_BY_ZERO;
    case FPE_FLTOVF:
        return CODE_FLOAT_OVERFLOW;
    case FPE_FLTUND:
        return CODE_FLOAT_UNDERFLOW;
    case FPE_FLTRES:
        return CODE_FLOAT_INEXACT_RESULT;
    case FPE_FLTSUB:
        return CODE_ARRAY_BOUNDS_EXCEEDED;
    default:
        return CODE_FLOAT_INVALID_OPERATION;
    }
}

} // namespace

uint32_t fault_code(int signo, int si_code, bool stack_overflow, const char* abort_message) {
    switch (signo) {
    case SIGSEGV:
        return stack_overflow ? CODE_STACK_OVERFLOW : CODE_ACCESS_VIOLATION;
    case SIGBUS:
        return CODE_IN_PAGE_ERROR;
    case SIGILL:
        return (si_code == ILL_PRVOPC || si_code == ILL_PRVREG) ? CODE_PRIVILEGED_INSTRUCTION
                                                                : CODE_ILLEGAL_INSTRUCTION;
    case SIGFPE:
        return float_code(si_code);
    case SIGABRT:
        if (abort_message && heap_check_message(abort_message))
            return CODE_HEAP_CORRUPTION;
        if (abort_message && stack_protector_message(abort_message))
            return CODE_STACK_BUFFER_OVERRUN;
        return CODE_FATAL_APP_EXIT;
    default:
        return CODE_FATAL_APP_EXIT;
    }
}

const char* fault_description(uint32_t code) {
    for (const Described& d : DESCRIPTIONS)
        if (d.code == code)
            return d.text;
    return nullptr;
}

bool near_stack_pointer(uintptr_t address, uintptr_t stack_pointer) {
    // A frame too big for the guard can land the first touch this far from the pointer.
    constexpr uintptr_t REACH = 64 * 1024;
    // Clamped at zero, since the unsigned subtraction would wrap for a small stack pointer.
    const uintptr_t low = stack_pointer > REACH ? stack_pointer - REACH : 0;
    // Covers 64 KiB on either side: for a pointer of 0x200000, 0x1F0000 through 0x210000 pass.
    // Testing the lower bound first keeps address - low from wrapping.
    return address >= low && address - low <= 2 * REACH;
}

} // namespace cv
