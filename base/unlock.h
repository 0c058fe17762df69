// Lets the core release the interpreter lock around a wait without knowing about Python.
#pragma once

namespace cv {

class Unlock {
  public:
    virtual ~Unlock() = default;
    virtual void release() = 0;
    // Never throws, so it may run in a destructor. It may never return: a thread that the
    // interpreter ends at exit stays where it asked for the lock.
    virtual void reacquire() = 0;
};

// Releases for the life of the scope; a null Unlock keeps the lock.
class UnlockScope {
  public:
    explicit UnlockScope(Unlock* u) : u_(u) {
        if (u_)
            u_->release();
    }
    ~UnlockScope() {
        if (u_)
            u_->reacquire();
    }
    UnlockScope(const UnlockScope&) = delete;
    UnlockScope& operator=(const UnlockScope&) = delete;

  private:
    Unlock* u_;
};

} // namespace cv
