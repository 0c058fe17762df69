// Lets the core release the interpreter lock around a wait without knowing about Python.
#pragma once

namespace cv {

class Unlock {
  public:
    virtual ~Unlock() = default;
    virtual void release() = 0;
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
