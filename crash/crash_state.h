// What the fault handler, the report writer and set_crash_log share. Internal to crash/.
#pragma once
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstdint>

#include "crash/stage_marker.h"

namespace cv {

// Access kinds of an invalid memory access, as the report names them.
enum class FaultAccess : int32_t { unknown = -1, read = 0, write = 1, execute = 8 };

// Filled by the faulting thread before it wakes the writer; read only by the writer.
struct FaultData {
    uint32_t code = 0;
    const char* description = nullptr;
    bool in_engine = false;
    // The interpreter's fault handler has already written its Python stacks.
    bool stacks_above = false;
    FaultAccess access = FaultAccess::unknown;
    uintptr_t address = 0;  // the address that was accessed
    uintptr_t location = 0; // the faulting instruction
    long thread_id = 0;
    StageMarker marker;
    ucontext_t context;
};

// Where the report stands: the fault handler, the writer and set_crash_log move it on.
enum class ReportPhase : int32_t { idle = 0, writing = 1, done = 2 };

struct CrashLogState {
    std::atomic<int> fd{-1}; // -1: the log is off
    std::atomic<bool> reported{false};
    std::atomic<bool> every_crash{false};
    std::atomic<ReportPhase> phase{ReportPhase::idle};
    // Set while the writer holds the file: set_crash_log then leaves the old file open.
    std::atomic<int32_t> writer_busy{0};
    std::atomic<long> writer_thread_id{0}; // 0: no writer in this process
    int wake_read = -1;
    int wake_write = -1;
    // The engine's own file in memory, for telling the engine's faults from the others.
    uintptr_t module_begin = 0;
    uintptr_t module_end = 0;
    // Used when the loader gives no name for the main program.
    char program_name[256] = {};
    // The C library's last fatal message (glibc keeps it for core dumps); null if unknown.
    void* const* abort_message_slot = nullptr;
    std::atomic<bool> fault_in_writer{false};
    FaultData fault;
};

extern CrashLogState g_crash;

// Python thread, under set_crash_log's lock: puts the handlers in front of whatever handles
// the fatal signals now. Safe to call again; installs only where another took the place.
void install_fault_handlers();

// Writer thread: writes the report of g_crash.fault to the log.
void write_report();

} // namespace cv
