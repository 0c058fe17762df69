// Test interface of the module: faults provoked on purpose, so the tests can check the crash
// report in a child process. Plain C functions the Python tests reach with ctypes from the
// module's own file; nothing here is part of the Python API.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/core.h"
#include "core/output.h"
#include "core/voice_processing.h"
#include "crash/crash_log.h"

#define CVTEST extern "C" __attribute__((visibility("default")))

namespace {

// kind: 0 write at address 0, 1 stack overflow, 2 a heap check that aborts (double free),
// 3 integer division by zero, 4 illegal instruction, 5 plain abort.
enum FaultKind { WRITE_NULL = 0, STACK_OVERFLOW, HEAP_CHECK, DIVIDE_BY_ZERO, ILLEGAL, ABORT };

volatile int g_zero = 0;
volatile int g_one = 1;
volatile int g_sink = 0;

__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[1024];
    frame[0] = char(depth);
    // The zero keeps the compiler from seeing an endless recursion (or a loop).
    return g_zero == 0 ? recurse(depth + 1) + frame[0] : depth;
}

// Inlined, so that a fault of cvtest_fault lies inside that exported function.
__attribute__((always_inline)) inline void provoke(int kind) {
    switch (kind) {
    case WRITE_NULL: {
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
        break;
    }
    case STACK_OVERFLOW:
        g_sink = recurse(0);
        break;
    case HEAP_CHECK: {
        char* volatile block = static_cast<char*>(std::malloc(48));
        std::free(block);
        std::free(block);
        break;
    }
    case DIVIDE_BY_ZERO:
        g_sink = g_one / g_zero;
        break;
    case ILLEGAL:
        __builtin_trap();
    default:
        std::abort();
    }
}

std::atomic<int> g_mix_fault_voice{-1};
std::atomic<int> g_mix_fault_kind{0};

void faulting_mix(cv::RoundContext& ctx, int32_t voice, float* block, int64_t frames,
                  int32_t channels) {
    if (voice == g_mix_fault_voice.load(std::memory_order_relaxed))
        provoke(g_mix_fault_kind.load(std::memory_order_relaxed));
    cv::mix_voice(ctx, voice, block, frames, channels);
}

std::atomic<int> g_threads_ready{0};

void* fault_when_both_ready(void* kind) {
    g_threads_ready.fetch_add(1);
    while (g_threads_ready.load() < 2) {
    }
    provoke(int(reinterpret_cast<intptr_t>(kind)));
    return nullptr;
}

thread_local sigjmp_buf t_recover;
// Volatile: the stores around the fault must not be merged away.
volatile thread_local bool t_recovering = false;

void recover(int signo) {
    if (!t_recovering) {
        signal(signo, SIG_DFL);
        return;
    }
    t_recovering = false;
    siglongjmp(t_recover, 1);
}

} // namespace

// A fault of the given kind on the calling thread.
CVTEST void cvtest_fault(int kind) { provoke(kind); }

namespace {
// The core of the output in that slot, or null.
cv::Core* core_of(int output) {
    if (output < 0 || output >= cv::MAX_OUTPUTS)
        return nullptr;
    const cv::Output* out = cv::output_at(output);
    return out ? out->core : nullptr;
}
} // namespace

// The round of `output` faults with `kind` when it mixes `voice`. 1 done, 0 no such output.
CVTEST int cvtest_fault_in_mix(int output, int voice, int kind) {
    cv::Core* core = core_of(output);
    if (!core)
        return 0;
    g_mix_fault_kind.store(kind);
    g_mix_fault_voice.store(voice);
    core->set_mix_hook(&faulting_mix);
    return 1;
}

namespace {
std::atomic<int> g_held_output{-1};
std::atomic<int> g_callbacks_held{0};

// Mixes as the engine does, except that a round of the held output stays inside until released:
// a callback that never returns.
void holding_mix(cv::RoundContext& ctx, int32_t voice, float* block, int64_t frames,
                 int32_t channels) {
    if (ctx.out.index == g_held_output.load()) {
        g_callbacks_held.fetch_add(1);
        while (ctx.out.index == g_held_output.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_callbacks_held.fetch_sub(1);
    }
    cv::mix_voice(ctx, voice, block, frames, channels);
}
} // namespace

// The next round of `output` that mixes a voice does not return until released. 1 done, 0 no
// such output.
CVTEST int cvtest_hold_callback(int output) {
    cv::Core* core = core_of(output);
    if (!core)
        return 0;
    g_held_output.store(output);
    core->set_mix_hook(&holding_mix);
    return 1;
}

CVTEST void cvtest_release_callback() { g_held_output.store(-1); }

// Rounds held now.
CVTEST int cvtest_callbacks_held() { return g_callbacks_held.load(); }

// Two new threads fault with `kind` at the same moment; the caller waits for the end.
CVTEST void cvtest_fault_on_two_threads(int kind) {
    pthread_t threads[2];
    for (pthread_t& t : threads)
        pthread_create(&t, nullptr, fault_when_both_ready, reinterpret_cast<void*>(intptr_t(kind)));
    for (pthread_t& t : threads)
        pthread_join(t, nullptr);
}

// The writer of the next crash report faults partway through it.
CVTEST void cvtest_fault_in_crash_writer() { cv::fault_in_crash_writer_for_tests(); }

// Installs a SIGSEGV handler that recovers cvtest_fault_recovered; call it before the crash
// log, so that the log's handler passes the signal on to it.
CVTEST void cvtest_recover_faults() {
    struct sigaction action {};
    action.sa_handler = recover;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

// Writes at address 0 and survives it (see cvtest_recover_faults). 1 when it faulted.
CVTEST int cvtest_fault_recovered() {
    if (sigsetjmp(t_recover, 1))
        return 1;
    t_recovering = true;
    provoke(WRITE_NULL);
    t_recovering = false;
    return 0;
}
