// The exception codes the crash report prints, and how a fatal signal maps onto them.
#pragma once
#include <cstdint>

namespace cv {

inline constexpr uint32_t CODE_ACCESS_VIOLATION = 0xC0000005;
inline constexpr uint32_t CODE_IN_PAGE_ERROR = 0xC0000006;
inline constexpr uint32_t CODE_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr uint32_t CODE_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
inline constexpr uint32_t CODE_INTEGER_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr uint32_t CODE_PRIVILEGED_INSTRUCTION = 0xC0000096;
inline constexpr uint32_t CODE_STACK_OVERFLOW = 0xC00000FD;
inline constexpr uint32_t CODE_HEAP_CORRUPTION = 0xC0000374;
inline constexpr uint32_t CODE_STACK_BUFFER_OVERRUN = 0xC0000409;
// Outside the table: a plain abort, and the floating-point and overflow traps.
inline constexpr uint32_t CODE_FATAL_APP_EXIT = 0x40000015;
inline constexpr uint32_t CODE_FLOAT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr uint32_t CODE_FLOAT_INEXACT_RESULT = 0xC000008F;
inline constexpr uint32_t CODE_FLOAT_INVALID_OPERATION = 0xC0000090;
inline constexpr uint32_t CODE_FLOAT_OVERFLOW = 0xC0000091;
inline constexpr uint32_t CODE_FLOAT_UNDERFLOW = 0xC0000093;
inline constexpr uint32_t CODE_INTEGER_OVERFLOW = 0xC0000095;

// Any thread, signal handlers included: no allocation, no lock.
//
// The code of a fatal signal. `stack_overflow`: a SIGSEGV whose address lies at the thread's
// stack pointer. `abort_message`: for SIGABRT, the C library's last fatal message (null when
// there is none), which tells a heap check and a stack protector from a plain abort.
uint32_t fault_code(int signo, int si_code, bool stack_overflow, const char* abort_message);

// The report's text for a code of the table; null for any other code.
const char* fault_description(uint32_t code);

// True when `address` is close enough to the stack pointer to be the stack's own growth.
bool near_stack_pointer(uintptr_t address, uintptr_t stack_pointer);

} // namespace cv
