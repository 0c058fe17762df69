// The native crash log: when the process faults, a plain-text report of what went wrong, where,
// which engine thread was doing what, its call stack and the state of every output is appended
// to a file the application chose.
#pragma once
#include <string>

namespace cv {

// Python thread, interpreter lock held; may block briefly on the file system.
// An empty path turns the log off. Otherwise opens `path` (file-system bytes) for appending,
// creating it when missing, and makes it the log, so that the next fault writes one report;
// throws std::runtime_error "crash log cannot be opened" and leaves the current log as it was
// when the file cannot be opened. The first opening installs the fault handlers, which stay.
// `every_crash`: also report faults that do not belong to the engine; once asked for, it stays.
void set_crash_log(const std::string& path, bool every_crash);

// Tests only, any thread: the writer of the next report faults partway through it.
void fault_in_crash_writer_for_tests();

} // namespace cv
