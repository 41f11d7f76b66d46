// Threading policy of the kernels: a contiguous range of work split evenly over OpenMP threads
// when it is large enough to pay for the fork, run serially otherwise (or without OpenMP).
#pragma once

#include <algorithm>
#include <vector>

#include "types.hpp"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tamarin::sim {

// Work items (amplitudes or amplitude groups) below which a kernel runs on one thread.
// Measured on the development machine; see bench/README.md.
inline constexpr index_t kParallelThreshold = index_t{1} << 15;

inline int max_threads() {
#ifdef _OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

// Calls body(begin, end) over disjoint pieces of [0, total).
template <class Body>
void parallel_ranges(index_t total, int threads, Body&& body, index_t threshold = kParallelThreshold) {
#ifdef _OPENMP
  if (threads > 1 && total >= threshold) {
    const int nt = static_cast<int>(std::min<index_t>(threads, total));
#pragma omp parallel num_threads(nt)
    {
      const index_t t = static_cast<index_t>(omp_get_thread_num());
      const index_t k = static_cast<index_t>(omp_get_num_threads());
      const index_t b = total / k * t + std::min(t, total % k);
      const index_t e = b + total / k + (t < total % k ? 1 : 0);
      if (b < e) body(b, e);
    }
    return;
  }
#else
  (void)threads;
  (void)threshold;
#endif
  if (total) body(index_t{0}, total);
}

// Sum of f(begin, end) over pieces of [0, total), reduced in a fixed order (reproducible).
template <class T, class Body>
T parallel_sum(index_t total, int threads, Body&& body, index_t threshold = kParallelThreshold) {
#ifdef _OPENMP
  if (threads > 1 && total >= threshold) {
    const int nt = static_cast<int>(std::min<index_t>(threads, total));
    std::vector<T> part(static_cast<std::size_t>(nt), T{});
#pragma omp parallel num_threads(nt)
    {
      const index_t t = static_cast<index_t>(omp_get_thread_num());
      const index_t k = static_cast<index_t>(omp_get_num_threads());
      const index_t b = total / k * t + std::min(t, total % k);
      const index_t e = b + total / k + (t < total % k ? 1 : 0);
      if (b < e) part[t] = body(b, e);
    }
    T s{};
    for (const T& x : part) s += x;
    return s;
  }
#else
  (void)threads;
  (void)threshold;
#endif
  return total ? body(index_t{0}, total) : T{};
}

}  // namespace tamarin::sim
