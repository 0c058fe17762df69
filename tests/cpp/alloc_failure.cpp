// Replaces the global operator new of the test program so that a test can make it fail.
#include "tests/cpp/alloc_failure.h"

#include <cstdlib>
#include <new>

namespace {

struct Plan {
    bool armed = false;
    int succeed = 0;
    int fail = 0;
    int failed = 0;
};
thread_local Plan t_plan;

void* allocate(std::size_t n) {
    Plan& p = t_plan;
    if (p.armed) {
        if (p.succeed > 0) {
            --p.succeed;
        } else if (p.fail > 0) {
            --p.fail;
            ++p.failed;
            throw std::bad_alloc();
        }
    }
    if (void* mem = std::malloc(n ? n : 1))
        return mem;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// The nothrow forms too, so every new and delete of the program pair up (the sanitizers check).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace cvtest {

AllocationFailure::AllocationFailure(int succeed, int fail) { t_plan = {true, succeed, fail, 0}; }
AllocationFailure::~AllocationFailure() { t_plan = {}; }
int AllocationFailure::failed() const { return t_plan.failed; }

} // namespace cvtest
