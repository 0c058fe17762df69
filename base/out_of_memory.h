// Memory exhaustion that says what could not be allocated. It is a std::bad_alloc, so Python
// sees a MemoryError, with this text instead of "std::bad_alloc".
#pragma once
#include <new>
#include <stdexcept>
#include <string>

namespace cv {

class OutOfMemory : public std::bad_alloc {
  public:
    explicit OutOfMemory(const std::string& what) : text_(what) {}
    const char* what() const noexcept override { return text_.what(); }

  private:
    std::runtime_error text_; // a text whose copies never throw
};

} // namespace cv
