// Bit tricks for enumerating amplitude indices.
#pragma once

#include <bit>

#include "types.hpp"

#if defined(__BMI2__)
#include <immintrin.h>
#endif

namespace tamarin::sim {

inline constexpr index_t bit(unsigned q) { return index_t{1} << q; }

// Spreads the low bits of x over the set bits of mask (parallel bit deposit).
inline index_t deposit(index_t x, index_t mask) {
#if defined(__BMI2__)
    return _pdep_u64(x, mask);
#else
    index_t r = 0;
    for (index_t m = mask; m; m &= m - 1) {
        if (x & 1) r |= m & (~m + 1);
        x >>= 1;
    }
    return r;
#endif
}

// Gathers the bits of x at the set bits of mask into the low bits (parallel bit extract).
inline index_t extract(index_t x, index_t mask) {
#if defined(__BMI2__)
    return _pext_u64(x, mask);
#else
    index_t r = 0;
    int k = 0;
    for (index_t m = mask; m; m &= m - 1, ++k)
        if (x & m & (~m + 1)) r |= index_t{1} << k;
    return r;
#endif
}

}  // namespace tamarin::sim
