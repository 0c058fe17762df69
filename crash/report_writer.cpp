// The report: formatted and written by the writer thread, never by the faulting one.
#include <dlfcn.h>
#include <libunwind.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "crash/crash_state.h"
#include "crash/fault_codes.h"
#include "crash/report_section.h"

namespace cv {

namespace {

// Bounds the unwinding loop, so a very deep or looping stack still ends; frames print as 0 to 31.
constexpr int MAX_FRAMES = 32;
// Counts the terminating null, so a line holds 511 characters of text at most.
constexpr size_t LINE_BYTES = 512;
// A longer location is cut at 291 characters, which still leaves room in a report line for the
// frame number and the newline.
constexpr size_t LOCATION_BYTES = 292;

// Appends to a line being built; the line stays cut at its buffer.
__attribute__((format(printf, 3, 4))) void append(char* line, size_t& used, const char* format,
                                                  ...) {
    // `used` stops at 511, the place of the terminating null; from then on further pieces are
    // dropped whole.
    if (used >= LINE_BYTES - 1)
        return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line + used, LINE_BYTES - used, format, args);
    va_end(args);
    // vsnprintf returns the length the full text needed, not what fitted, so the sum is capped:
    // with 500 used and a 40-character piece, 540 becomes 511. A negative result leaves `used` as
    // it was.
    if (n > 0)
        used = used + size_t(n) < LINE_BYTES - 1 ? used + size_t(n) : LINE_BYTES - 1;
}

// "file+0xOFFSET" with the file name after its last slash, or "0x... (no module)".
void location(uintptr_t address, char (&text)[LOCATION_BYTES]) {
    Dl_info info{};
    if (address != 0 && dladdr(reinterpret_cast<void*>(address), &info) && info.dli_fbase) {
        const char* name = info.dli_fname ? info.dli_fname : "";
        if (const char* slash = std::strrchr(name, '/'))
            name = slash + 1;
        if (!*name)
            name = g_crash.program_name; // the main program
        // The offset from the load base stays the same wherever the module is loaded: address
        // 0x7A10 in a module at 0x7000 gives +0xA10.
        std::snprintf(text, sizeof text, "%s+0x%llX", name,
                      (unsigned long long)(address - reinterpret_cast<uintptr_t>(info.dli_fbase)));
        return;
    }
    std::snprintf(text, sizeof text, "0x%016llX (no module)", (unsigned long long)address);
}

const char* access_text(FaultAccess access) {
    if (access == FaultAccess::read)
        return "reading";
    if (access == FaultAccess::write)
        return "writing";
    return "running code";
}

void header(int fd, const FaultData& f) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    report_line(fd, "\n--- %s %02d/%02d/%04d %02d:%02d:%02d.%03d ---\n",
                f.in_engine ? "CRASH IN THE NATIVE AUDIO ENGINE (cvengine)"
                            : "NATIVE CRASH (outside the engine)",
                local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, int(now.tv_nsec / 1000000));
}

void thread_line(int fd, const FaultData& f) {
    char line[LINE_BYTES];
    size_t used = 0;
    const StageMarker& m = f.marker;
    append(line, used, "Thread: %s (id %lu)", m.label ? m.label : "not an engine thread",
           (unsigned long)f.thread_id);
    // Zero is a valid index and -1 means none, so the test is for negative, not for zero.
    if (m.output >= 0)
        append(line, used, ", output %d", m.output);
    if (m.stage)
        append(line, used, ", stage: %s", m.stage);
    if (m.voice >= 0)
        append(line, used, ", voice %d", m.voice);
    append(line, used, "\n");
    (void)!write(fd, line, used);
}

// Unwinds the faulting thread's stack from its copied context; that thread is parked in the
// handler, so its stack stays as it was.
void call_stack(int fd, FaultData& f) {
    report_line(fd, "Call stack (module+offset, the first is the crash point):\n");
    unw_cursor_t cursor;
    // The context comes from a signal, so its instruction pointer is the faulting instruction
    // itself, not a return address. Without this flag libunwind would look up the address before
    // it and could pick the wrong function.
    if (unw_init_local2(&cursor, &f.context, UNW_INIT_SIGNAL_FRAME) != 0)
        return;
    for (int i = 0; i < MAX_FRAMES; ++i) {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0)
            break;
        char where[LOCATION_BYTES];
        location(uintptr_t(ip), where);
        report_line(fd, "  %2d  %s\n", i, where);
        // Zero means the outermost frame was reached, a negative value that unwinding failed;
        // either way the frames already written stay in the report.
        if (unw_step(&cursor) <= 0)
            break;
    }
}

std::atomic<ReportSection> g_section{nullptr};

} // namespace

void set_report_section(ReportSection section) {
    // Release pairs with the acquire load in write_report, so whatever the registering thread
    // prepared beforehand is visible when the section runs. Null removes the section.
    g_section.store(section, std::memory_order_release);
}

void report_line(int fd, const char* format, ...) {
    char line[LINE_BYTES];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0)
        (void)!write(fd, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
}

void write_report() {
    // Raised before fd is loaded, both sequentially consistent: a thread that replaces fd and then
    // reads 0 here knows that a run starting later will see the new value.
    g_crash.writer_busy.store(1, std::memory_order_seq_cst);
    const int fd = g_crash.fd.load(std::memory_order_seq_cst);
    if (fd >= 0) {
        FaultData& f = g_crash.fault;
        header(fd, f);
        report_line(fd, "Error: %s (code 0x%08lX)\n", f.description, (unsigned long)f.code);
        if (f.code == CODE_ACCESS_VIOLATION && f.access != FaultAccess::unknown)
            report_line(fd, "  %s at address 0x%016llX\n", access_text(f.access),
                        (unsigned long long)f.address);
        char where[LOCATION_BYTES];
        location(f.location, where);
        report_line(fd, "Code location: %s\n", where);
        thread_line(fd, f);
        // With the flag set, the writer itself faults here. The lines above are already written,
        // each by its own write call, and the flag stays raised since the end of the function is
        // not reached.
        if (g_crash.fault_in_writer.load()) {
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        }
        call_stack(fd, f);
        if (const ReportSection section = g_section.load(std::memory_order_acquire))
            section(fd);
        report_line(
            fd,
            !f.stacks_above
                ? "--- end of the engine report; faulthandler follows (Python stacks) ---\n"
                : "--- end of the report (the Python stacks from faulthandler are above) ---\n");
        // Comes before writer_busy is cleared, so a thread that sees the flag drop finds the
        // report already flushed to the file.
        fsync(fd);
    }
    g_crash.writer_busy.store(0, std::memory_order_seq_cst);
}

} // namespace cv
