// Running out of memory on demand: operator new on the calling thread fails from some point on.
#pragma once

namespace cvtest {

// While alive: on this thread, the first `succeed` allocations go through and the next `fail`
// throw std::bad_alloc. Other threads are never affected.
class AllocationFailure {
  public:
    AllocationFailure(int succeed, int fail);
    ~AllocationFailure();
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;
    int failed() const; // allocations refused so far
};

} // namespace cvtest
