// Samples as bit patterns for bit-for-bit comparisons, every NaN made one: which NaN an
// addition of two NaNs yields (its sign, its payload) depends on the order of its operands,
// which a harmless rewrite of the mix may swap.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cvtest {

inline uint32_t sample_bits(float x) {
    if (std::isnan(x))
        return 0x7FC00000u;
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline std::vector<uint32_t> sample_bits(const float* x, size_t n) {
    std::vector<uint32_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = sample_bits(x[i]);
    return b;
}

} // namespace cvtest
