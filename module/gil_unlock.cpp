// The interpreter lock's release for the core, safe at interpreter exit.
#include <unistd.h>
#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include "module/bindings.h"

namespace cvpy {

namespace {

// Never returns. The thread keeps what it holds; the process is on its way out.
[[noreturn]] void stay_here_for_good() {
    for (;;)
        pause();
}

} // namespace

void GilUnlock::reacquire() {
#ifdef __GLIBCXX__
    // When the interpreter shuts down, Python ends a daemon thread that asks for the lock back
    // by unwinding its stack as if by an exception. That unwinding would pass through
    // destructors that may not throw (the release scopes), and the process would abort. The
    // thread stops here instead, as a daemon thread is meant to.
    try {
        PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
        stay_here_for_good();
    }
#else
    PyEval_RestoreThread(state_);
#endif
}

} // namespace cvpy
