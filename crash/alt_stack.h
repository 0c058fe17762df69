// Alternate signal stacks: a thread that overflows its own stack can still run the fault
// handler, and so still leave a crash report.
#pragma once
#include <cstddef>

namespace cv {

// Engine threads, at their start (one per thread, on the thread's own stack). Gives the
// thread an alternate signal stack unless it already has one, and takes it away again when
// the object goes. Allocates; never used inside an audio round.
class AltSignalStack {
  public:
    AltSignalStack();
    ~AltSignalStack();
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

  private:
    char* mapping_ = nullptr;
    size_t mapping_bytes_ = 0;
};

// Any thread but the audio side: gives the calling thread an alternate signal stack unless
// it has one; it stays until the thread ends.
void ensure_alt_signal_stack();

} // namespace cv
