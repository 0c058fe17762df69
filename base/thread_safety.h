// Lock contracts the compiler checks: which mutex guards a field, which functions need it held.
// Clang's thread-safety analysis reads these (scripts/check_thread_safety.sh); under any other
// compiler the macros are empty and the wrappers are plain std::mutex and std::shared_mutex.
#pragma once
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define CV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CV_THREAD_ANNOTATION(x)
#endif

#define CV_CAPABILITY(x) CV_THREAD_ANNOTATION(capability(x))
#define CV_SCOPED_CAPABILITY CV_THREAD_ANNOTATION(scoped_lockable)
#define CV_GUARDED_BY(x) CV_THREAD_ANNOTATION(guarded_by(x))
#define CV_PT_GUARDED_BY(x) CV_THREAD_ANNOTATION(pt_guarded_by(x))
#define CV_ACQUIRED_BEFORE(...) CV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define CV_ACQUIRED_AFTER(...) CV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define CV_REQUIRES(...) CV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CV_REQUIRES_SHARED(...) CV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define CV_EXCLUDES(...) CV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CV_ACQUIRE(...) CV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CV_ACQUIRE_SHARED(...) CV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define CV_RELEASE(...) CV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CV_RELEASE_SHARED(...) CV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define CV_TRY_ACQUIRE(...) CV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define CV_RETURN_CAPABILITY(x) CV_THREAD_ANNOTATION(lock_returned(x))
#define CV_NO_THREAD_SAFETY_ANALYSIS CV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace cv {

class CV_CAPABILITY("mutex") Mutex {
  public:
    void lock() CV_ACQUIRE() { m_.lock(); }
    void unlock() CV_RELEASE() { m_.unlock(); }
    bool try_lock() CV_TRY_ACQUIRE(true) { return m_.try_lock(); }
    // For UniqueLock alone: the analysis cannot follow locking through the std::mutex.
    std::mutex& native() CV_RETURN_CAPABILITY(this) { return m_; }

  private:
    std::mutex m_;
};

class CV_CAPABILITY("shared mutex") SharedMutex {
  public:
    void lock() CV_ACQUIRE() { m_.lock(); }
    void unlock() CV_RELEASE() { m_.unlock(); }
    void lock_shared() CV_ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() CV_RELEASE_SHARED() { m_.unlock_shared(); }

  private:
    std::shared_mutex m_;
};

// Held from construction to the end of the scope, like std::lock_guard (exclusive for both
// mutex kinds).
template <class M> class CV_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(M& m) CV_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() CV_RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    M& m_;
};

// A reader's hold on a SharedMutex to the end of the scope, like std::shared_lock.
class CV_SCOPED_CAPABILITY SharedLock {
  public:
    explicit SharedLock(SharedMutex& m) CV_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~SharedLock() CV_RELEASE() { m_.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

  private:
    SharedMutex& m_;
};

// A scoped lock that can be let go and taken again. Condition variable waits take native(), the
// std::unique_lock inside: no cost, where std::condition_variable_any would bring a mutex and an
// allocation of its own. The analysis sees neither a wait's unlocking nor that a wait's
// predicate runs locked, so such a predicate is marked CV_NO_THREAD_SAFETY_ANALYSIS.
class CV_SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& m) CV_ACQUIRE(m) : lock_(m.native()) {}
    ~UniqueLock() CV_RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() CV_ACQUIRE() { lock_.lock(); }
    void unlock() CV_RELEASE() { lock_.unlock(); }
    // For condition_variable waits (and helpers that take one); never unlock through it.
    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

} // namespace cv
