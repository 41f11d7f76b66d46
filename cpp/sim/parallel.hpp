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

// Threads to use when the caller did not choose: the OpenMP maximum, less the CPUs that other
// runnable threads of the machine occupy right now.  Kernels synchronise at every pass, so a
// team larger than the free CPUs stalls each pass on a descheduled thread.
int default_threads();

namespace detail {

// Pieces handed out dynamically: a thread that is descheduled holds up only its own piece.
inline index_t piece_count(index_t total, int nt) {
  return std::min<index_t>(total, static_cast<index_t>(nt) * 8);
}

inline index_t piece_begin(index_t total, index_t pieces, index_t i) {
  return total / pieces * i + std::min(i, total % pieces);
}

}  // namespace detail

// Calls body(begin, end) over disjoint pieces of [0, total).
template <class Body>
void parallel_ranges(index_t total, int threads, Body&& body, index_t threshold = kParallelThreshold) {
#ifdef _OPENMP
  if (threads > 1 && total >= threshold) {
    const int nt = static_cast<int>(std::min<index_t>(static_cast<index_t>(threads), total));
    const index_t pieces = detail::piece_count(total, nt);
    const std::int64_t np = static_cast<std::int64_t>(pieces);
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
    for (std::int64_t i = 0; i < np; ++i) {
      const index_t b = detail::piece_begin(total, pieces, static_cast<index_t>(i));
      const index_t e = detail::piece_begin(total, pieces, static_cast<index_t>(i) + 1);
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

// Sum of body(begin, end) over pieces of [0, total), added in piece order (reproducible for a
// given thread count).
template <class T, class Body>
T parallel_sum(index_t total, int threads, Body&& body, index_t threshold = kParallelThreshold) {
#ifdef _OPENMP
  if (threads > 1 && total >= threshold) {
    const int nt = static_cast<int>(std::min<index_t>(static_cast<index_t>(threads), total));
    const index_t pieces = detail::piece_count(total, nt);
    const std::int64_t np = static_cast<std::int64_t>(pieces);
    std::vector<T> part(static_cast<std::size_t>(pieces), T{});
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
    for (std::int64_t i = 0; i < np; ++i) {
      const index_t b = detail::piece_begin(total, pieces, static_cast<index_t>(i));
      const index_t e = detail::piece_begin(total, pieces, static_cast<index_t>(i) + 1);
      if (b < e) part[static_cast<std::size_t>(i)] = body(b, e);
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
