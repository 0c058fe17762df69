// The interpreter lock's release for the core, safe at interpreter exit, and the count of the
// calls that are under way in each engine with the lock released.
#include <unistd.h>
#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include <unordered_map>

#include "module/bindings.h"

namespace cvpy {

namespace {

// Both are touched only with the interpreter lock held.
thread_local const cv::Engine* current_engine = nullptr;
std::unordered_map<const cv::Engine*, int> released_calls;

// Never returns. The thread keeps what it holds; the process is on its way out.
[[noreturn]] void stay_here_for_good() {
    for (;;)
        pause();
}

} // namespace

const cv::Engine* calling_engine() { return current_engine; }
void remember_calling_engine(const cv::Engine* engine) { current_engine = engine; }
bool calls_under_way(const cv::Engine& engine) { return released_calls.count(&engine) != 0; }

void GilUnlock::release() {
    if (engine_)
        ++released_calls[engine_];
    state_ = PyEval_SaveThread();
}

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
    if (engine_ && --released_calls[engine_] == 0)
        released_calls.erase(engine_);
}

} // namespace cvpy
