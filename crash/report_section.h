// The part of the crash report that a layer above writes (the state of the engine's outputs).
// The writer thread calls it after the call stack, while the other threads run on: it reads
// without locks, allocates nothing and writes with report_line.
#pragma once

namespace cv {

using ReportSection = void (*)(int fd);

// Any thread; the last one registered is written.
void set_report_section(ReportSection section);

// One formatted line, one write; longer lines are cut at 511 characters.
__attribute__((format(printf, 2, 3))) void report_line(int fd, const char* format, ...);

} // namespace cv
