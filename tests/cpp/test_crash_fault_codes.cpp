// How fatal signals map onto the codes and texts of the crash report.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>

#include "crash/fault_codes.h"

using namespace cv;

namespace {

// One row of the table: signo, si_code, stack_overflow and abort_message go into fault_code, while
// code and text are what must come out. The what field becomes the name of the test.
struct SignalCase {
    const char* what;
    int signo;
    int si_code;
    // The first two rows share SIGSEGV and SEGV_MAPERR, so this flag alone turns 0xC0000005 into
    // 0xC00000FD.
    bool stack_overflow;
    const char* abort_message;
    uint32_t code;
    const char* text; // null: outside the table
};

// The SIGABRT rows have the same signal and si_code, so the message decides their code. The
// assertion row has "free_all" in its text and must still give 0x40000015, as an abort without a
// message does.
const SignalCase CASES[] = {
    {"null write", SIGSEGV, SEGV_MAPERR, false, nullptr, 0xC0000005, "invalid memory access"},
    {"guard page", SIGSEGV, SEGV_MAPERR, true, nullptr, 0xC00000FD, "stack overflow"},
    {"bus error", SIGBUS, BUS_ADRERR, false, nullptr, 0xC0000006, "memory page read failed"},
    {"ud2", SIGILL, ILL_ILLOPN, false, nullptr, 0xC000001D, "illegal instruction"},
    {"privileged", SIGILL, ILL_PRVOPC, false, nullptr, 0xC0000096, "privileged instruction"},
    {"divide", SIGFPE, FPE_INTDIV, false, nullptr, 0xC0000094, "integer division by zero"},
    {"subscript", SIGFPE, FPE_FLTSUB, false, nullptr, 0xC000008C, "index out of bounds"},
    {"float divide", SIGFPE, FPE_FLTDIV, false, nullptr, 0xC000008E, nullptr},
    {"double free", SIGABRT, SI_TKILL, false, "free(): double free detected in tcache 2\n",
     0xC0000374, "corrupted heap memory"},
    {"top chunk", SIGABRT, SI_TKILL, false, "corrupted top size\n", 0xC0000374,
     "corrupted heap memory"},
    {"unlink", SIGABRT, SI_TKILL, false, "malloc(): unaligned tcache chunk detected\n", 0xC0000374,
     "corrupted heap memory"},
    {"canary", SIGABRT, SI_TKILL, false, "*** stack smashing detected ***: terminated\n",
     0xC0000409, "security check failed (buffer overrun)"},
    {"fortify", SIGABRT, SI_TKILL, false, "*** buffer overflow detected ***: terminated\n",
     0xC0000409, "security check failed (buffer overrun)"},
    {"assertion", SIGABRT, SI_TKILL, false, "x.c:3: free_all: Assertion `n' failed.\n", 0x40000015,
     nullptr},
    {"plain abort", SIGABRT, SI_TKILL, false, nullptr, 0x40000015, nullptr},
};

class SignalCodes : public ::testing::TestWithParam<SignalCase> {};

} // namespace

TEST_P(SignalCodes, CodeAndText) {
    const SignalCase& c = GetParam();
    const uint32_t code = fault_code(c.signo, c.si_code, c.stack_overflow, c.abort_message);
    EXPECT_EQ(code, c.code);
    const char* text = fault_description(code);
    // A null text means fault_description must return null itself, so an unknown code is not given
    // a made-up description.
    if (c.text)
        EXPECT_STREQ(text, c.text);
    else
        EXPECT_EQ(text, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalCodes, ::testing::ValuesIn(CASES), [](const auto& info) {
    std::string name = info.param.what;
    // GoogleTest takes only letters, digits and underscores here: "null write" becomes
    // "null_write".
    for (char& ch : name)
        if (ch == ' ')
            ch = '_';
    return name;
});

TEST(SignalCodes, StackPointerReach) {
    const uintptr_t sp = 0x7fff00100000;
    EXPECT_TRUE(near_stack_pointer(sp - 8, sp));
    EXPECT_TRUE(near_stack_pointer(sp + 4096, sp));
    EXPECT_FALSE(near_stack_pointer(0, sp));
    EXPECT_FALSE(near_stack_pointer(sp - 16 * 1024 * 1024, sp));
    // Address 16 lies 1008 bytes below a stack pointer of 1024. A lower bound computed as sp minus
    // a larger margin would wrap round to a huge unsigned value and reject it.
    EXPECT_TRUE(near_stack_pointer(16, 1024)); // a pointer near the bottom of the space
}
