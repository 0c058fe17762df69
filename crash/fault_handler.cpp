// The fault handler: runs on the faulting thread, on its alternate stack. It decides whether
// the fault is the engine's, hands the writer thread what it needs, waits for the report and
// passes the signal on to whoever handled it before (the interpreter's faulthandler, say).
// Nothing here allocates, formats, writes the log or walks the stack.
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "crash/crash_state.h"
#include "crash/fault_codes.h"

namespace cv {

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int64_t REPORT_WAIT_NS = 2000LL * 1000 * 1000;

struct Previous {
    struct sigaction action;
    // The handler that took our place and was put behind us again: it hands the signal back
    // to us when it is done, so after it only the default action may follow.
    bool chains_back;
};
Previous g_previous[NSIG];
bool g_installed[NSIG];

void on_fatal_signal(int signo, siginfo_t* info, void* context);

bool is_ours(const struct sigaction& a) {
    return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == on_fatal_signal;
}

bool is_handler(const struct sigaction& a) {
    if (a.sa_flags & SA_SIGINFO)
        return a.sa_sigaction != nullptr && !is_ours(a);
    return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

long this_thread_id() { return long(syscall(SYS_gettid)); }

int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Waits, at most the bound from now, while a report is being written.
void wait_for_report() {
    const int64_t deadline = monotonic_ns() + REPORT_WAIT_NS;
    const timespec step{0, 1000000};
    while (g_crash.phase.load(std::memory_order_acquire) == ReportPhase::writing &&
           monotonic_ns() < deadline)
        nanosleep(&step, nullptr);
}

void call_previous(int signo, siginfo_t* info, void* context) {
    const struct sigaction& prev = g_previous[signo].action;
    if (prev.sa_flags & SA_SIGINFO)
        prev.sa_sigaction(signo, info, context);
    else
        prev.sa_handler(signo);
}

// The signal's default action ends the process as soon as the handler returns: a fault comes
// back when the instruction runs again, a sent signal from the one raised here.
void end_with_default_action(int signo) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    raise(signo);
}

// For a fatal fault: the earlier handler runs, then the process ends. For anything else the
// earlier handler decides alone, as if this one were not there.
void pass_on(int signo, siginfo_t* info, void* context, bool fatal) {
    if (is_handler(g_previous[signo].action)) {
        call_previous(signo, info, context);
        if (!fatal && !g_previous[signo].chains_back)
            return;
    }
    end_with_default_action(signo);
}

const char* abort_message() {
    if (!g_crash.abort_message_slot)
        return nullptr;
    // glibc's record: the size of the mapping, then the text.
    const char* record = static_cast<const char*>(*g_crash.abort_message_slot);
    return record ? record + sizeof(unsigned int) : nullptr;
}

bool kernel_fault(const siginfo_t* info) { return info->si_code > 0 && info->si_code != SI_KERNEL; }

// Fills everything of the fault data but the in-engine flag and the description.
void read_fault(int signo, const siginfo_t* info, const ucontext_t* uc, FaultData& f) {
    uintptr_t pc = 0, sp = 0;
#if defined(__x86_64__)
    pc = uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
    sp = uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    pc = uintptr_t(uc->uc_mcontext.pc);
    sp = uintptr_t(uc->uc_mcontext.sp);
#endif
    f.location = pc;
    f.address = uintptr_t(info->si_addr);
    f.access = FaultAccess::unknown;
    const bool overflow = signo == SIGSEGV && kernel_fault(info) && f.address != 0 &&
                          near_stack_pointer(f.address, sp);
    f.code =
        fault_code(signo, info->si_code, overflow, signo == SIGABRT ? abort_message() : nullptr);
#if defined(__x86_64__)
    // The page-fault error code says whether the access wrote or fetched an instruction.
    constexpr greg_t PAGE_FAULT = 14, WRITE_BIT = 0x2, FETCH_BIT = 0x10;
    if (signo == SIGSEGV && kernel_fault(info) && uc->uc_mcontext.gregs[REG_TRAPNO] == PAGE_FAULT) {
        const greg_t err = uc->uc_mcontext.gregs[REG_ERR];
        f.access = (err & FETCH_BIT)   ? FaultAccess::execute
                   : (err & WRITE_BIT) ? FaultAccess::write
                                       : FaultAccess::read;
    }
#endif
    f.thread_id = this_thread_id();
    f.marker = marker_current();
    std::memcpy(&f.context, uc, sizeof f.context);
}

bool in_engine_module(uintptr_t pc) {
    return pc >= g_crash.module_begin && pc < g_crash.module_end;
}

// Starts the one report of this opening and waits for it; a later fault waits only for a
// report still being written.
void report_once(const FaultData& fault, bool in_engine, bool stacks_above,
                 const char* description) {
    if (g_crash.reported.exchange(true, std::memory_order_acq_rel) ||
        g_crash.phase.load(std::memory_order_acquire) == ReportPhase::writing) {
        wait_for_report();
        return;
    }
    if (g_crash.writer_thread_id.load(std::memory_order_acquire) == 0)
        return; // no writer in this process: no report
    std::memcpy(static_cast<void*>(&g_crash.fault), &fault, sizeof fault);
    g_crash.fault.in_engine = in_engine;
    g_crash.fault.stacks_above = stacks_above;
    g_crash.fault.description = description;
    g_crash.phase.store(ReportPhase::writing, std::memory_order_release);
    const char wake = 1;
    if (write(g_crash.wake_write, &wake, 1) != 1) {
        g_crash.phase.store(ReportPhase::done, std::memory_order_release);
        return;
    }
    wait_for_report();
}

void on_fatal_signal(int signo, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const bool writer =
        this_thread_id() == g_crash.writer_thread_id.load(std::memory_order_acquire);
    const bool log_on = g_crash.fd.load(std::memory_order_acquire) >= 0;
    if (writer || !log_on) {
        pass_on(signo, info, context, false);
        errno = saved_errno;
        return;
    }
    FaultData f; // on the alternate stack, which has room for it even after an overflow
    read_fault(signo, info, static_cast<const ucontext_t*>(context), f);
    const char* description = fault_description(f.code);
    // A handler installed after ours (faulthandler enabled after the log was opened) ran first
    // and raised the fault again: its output stands above the report.
    const bool raised_again =
        signo != SIGABRT && info->si_code == SI_TKILL && info->si_pid == getpid();
    if (description && (f.marker.label || in_engine_module(f.location))) {
        // The engine's fault: the report first, then the earlier handler (the interpreter's
        // Python stacks follow the report).
        report_once(f, true, raised_again, description);
        pass_on(signo, info, context, true);
    } else if (g_crash.every_crash.load(std::memory_order_acquire)) {
        // Any other fault: the earlier handler first. When it let the fault be fatal (it gave
        // the signal back to its default), the report follows its output.
        bool fatal = true;
        if (is_handler(g_previous[signo].action)) {
            call_previous(signo, info, context);
            struct sigaction now {};
            sigaction(signo, nullptr, &now);
            fatal = g_previous[signo].chains_back || !is_ours(now);
        }
        if (fatal) {
            report_once(f, false, true, description ? description : "unhandled exception");
            end_with_default_action(signo);
        }
    } else {
        pass_on(signo, info, context, false);
    }
    errno = saved_errno;
}

} // namespace

void install_fault_handlers() {
    for (int signo : FATAL_SIGNALS) {
        struct sigaction current {};
        if (sigaction(signo, nullptr, &current) != 0 || is_ours(current))
            continue;
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int other : FATAL_SIGNALS)
            sigaddset(&action.sa_mask, other);
        // Recorded before the switch, so a fault in between already finds where to go on.
        g_previous[signo] = Previous{current, g_installed[signo]};
        if (sigaction(signo, &action, nullptr) == 0)
            g_installed[signo] = true;
    }
}

} // namespace cv
