// Opening and closing the crash log, and the thread that writes the report.
#include "crash/crash_log.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "crash/alt_stack.h"
#include "crash/crash_state.h"

namespace cv {

CrashLogState g_crash;

namespace {

constexpr size_t WRITER_STACK_BYTES = 256 * 1024;

std::mutex g_set_lock; // two Python threads, or one without the interpreter lock

void* writer_main(void*) {
    AltSignalStack alt_stack;
    g_crash.writer_thread_id.store(long(syscall(SYS_gettid)), std::memory_order_release);
    for (;;) {
        char wake;
        const ssize_t n = read(g_crash.wake_read, &wake, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            break;
        if (g_crash.phase.load(std::memory_order_acquire) != ReportPhase::writing)
            continue;
        write_report();
        g_crash.phase.store(ReportPhase::done, std::memory_order_release);
    }
    g_crash.writer_thread_id.store(0, std::memory_order_release);
    return nullptr;
}

// The writer waits only for the wake-up: every other signal goes to the other threads.
void start_writer() {
    if (g_crash.writer_thread_id.load(std::memory_order_acquire) != 0)
        return;
    if (g_crash.wake_read < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        // The faulting thread must never block on the wake-up.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        g_crash.wake_read = fds[0];
        g_crash.wake_write = fds[1];
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, WRITER_STACK_BYTES);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all, saved;
    sigfillset(&all);
    for (int signo : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigdelset(&all, signo);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, writer_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    if (!started)
        return; // no writer, no report; the next opening tries again
    // The handler tells the writer's own faults apart by its id: wait until it is known.
    const timespec step{0, 100000};
    for (int i = 0; i < 10000 && g_crash.writer_thread_id.load(std::memory_order_acquire) == 0; ++i)
        nanosleep(&step, nullptr);
}

// A child of fork has no writer thread; the next opening in the child starts one, with a
// wake-up pipe of its own (the parent's writer reads the inherited one).
void forget_writer_in_child() {
    g_crash.writer_thread_id.store(0, std::memory_order_relaxed);
    if (g_crash.wake_read >= 0) {
        close(g_crash.wake_read);
        close(g_crash.wake_write);
        g_crash.wake_read = g_crash.wake_write = -1;
    }
}

int find_module_range(dl_phdr_info* info, size_t, void* data) {
    const auto anchor = reinterpret_cast<uintptr_t>(data);
    uintptr_t begin = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const uintptr_t b = info->dlpi_addr + ph.p_vaddr;
        begin = std::min(begin, b);
        end = std::max(end, uintptr_t(b + ph.p_memsz));
    }
    if (anchor < begin || anchor >= end)
        return 0;
    g_crash.module_begin = begin;
    g_crash.module_end = end;
    return 1;
}

// Everything the handler and the writer look up once, while nothing has gone wrong yet.
void prepare_once() {
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    dl_iterate_phdr(find_module_range, reinterpret_cast<void*>(&find_module_range));
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        const char* slash = std::strrchr(exe, '/');
        const char* base = slash ? slash + 1 : exe;
        const size_t len = std::min(std::strlen(base), sizeof g_crash.program_name - 1);
        std::memcpy(g_crash.program_name, base, len); // a longer name is cut
        g_crash.program_name[len] = '\0';
    }
    g_crash.abort_message_slot =
        static_cast<void* const*>(dlvsym(RTLD_DEFAULT, "__abort_msg", "GLIBC_PRIVATE"));
    tzset(); // the writer's local time then never reads the zone files
    pthread_atfork(nullptr, nullptr, forget_writer_in_child);
}

// Leaves the file open while the writer may still be writing to it.
void close_log_file(int fd) {
    if (fd >= 0 && g_crash.writer_busy.load(std::memory_order_seq_cst) == 0)
        close(fd);
}

const char* const CANNOT_OPEN = "crash log cannot be opened";

} // namespace

void set_crash_log(const std::string& path, bool every_crash) {
    std::lock_guard lock(g_set_lock);
    if (path.empty()) {
        close_log_file(g_crash.fd.exchange(-1, std::memory_order_seq_cst));
        return;
    }
    // A path cut at a zero byte would name another file.
    if (path.find('\0') != std::string::npos)
        throw std::runtime_error(CANNOT_OPEN);
    // Non-blocking, so a FIFO without a reader fails instead of hanging the caller.
    const int fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0)
        throw std::runtime_error(CANNOT_OPEN);
    fcntl(fd, F_SETFL, O_APPEND);
    prepare_once();
    start_writer();
    ensure_alt_signal_stack();
    g_crash.reported.store(false, std::memory_order_seq_cst);
    close_log_file(g_crash.fd.exchange(fd, std::memory_order_seq_cst));
    if (every_crash)
        g_crash.every_crash.store(true, std::memory_order_release);
    install_fault_handlers();
}

void fault_in_crash_writer_for_tests() { g_crash.fault_in_writer.store(true); }

} // namespace cv
