// Threading policy of the kernels: a contiguous range of work cut into pieces that the calling
// thread and the workers of a small pool of our own claim one at a time, when the range is
// large enough to pay for the hand-out; run serially on the caller otherwise.
//
// Why not an OpenMP team: a team joins at a barrier that waits for every member, so on a busy
// machine each pass waits for its most descheduled thread (measured: passes hundreds of times
// slower).  Here the caller waits only for pieces that were actually claimed; a worker that
// the OS has not run yet finds nothing left when it wakes, and the others (the caller
// included) have done its share.  Idle workers spin briefly, then sleep on a futex.
#pragma once

#include <algorithm>
#include <vector>

#include "types.hpp"

namespace tamarin::sim {

// Work items (amplitudes or amplitude groups) below which a kernel runs on one thread.  At the
// threshold two threads share the work, and the team grows by one thread per further half
// threshold: a small pass gains little from a large team and pays for every member it wakes.
// Measured on the development machine, quiet and under load; see bench/README.md.
inline constexpr index_t kParallelThreshold = index_t{1} << 13;

// Threads the pool can put on one pass: the caller and its workers.  Larger requests are
// served by this many.
inline constexpr int kMaxThreads = 512;

// Threads a run may use at most: OMP_NUM_THREADS when set (the usual knob, honoured by the
// peers too), else the CPUs this process may run on.
int max_threads();

// Threads to use when the caller did not choose: max_threads(), less the CPUs that other
// processes' runnable threads occupy right now.  Threads of this process (our workers, a BLAS
// or OpenMP team still spinning after its call) are never counted as load: only other
// processes' are (runnable threads of the machine, /proc/loadavg, less those of this process).
int default_threads();

namespace detail {

// Pieces handed out dynamically: a thread that is descheduled holds up only its own piece.
inline index_t piece_count(index_t total, int nt) {
    return std::min<index_t>(total, static_cast<index_t>(nt) * 8);
}

// Pieces start at multiples of 8 items (when there are enough), so that kernels that take
// several items at a time start each piece on a whole group.
inline index_t piece_begin(index_t total, index_t pieces, index_t i) {
    if (i >= pieces) return total;
    const index_t b = total / pieces * i + std::min(i, total % pieces);
    return total >= pieces * 64 ? b & ~index_t{7} : b;
}

// Sums are taken over grains whose size depends on the total alone (never on the thread
// count), added in grain order: the same bits for any team.
inline index_t sum_grain(index_t total) {
    index_t g = index_t{1} << 12;
    while (g < total >> 12) g <<= 1;
    return g;
}

// Threads for `total` items when the caller allows `threads` (see kParallelThreshold).
inline int team_size(index_t total, int threads, index_t threshold) {
    if (threads <= 1 || total < threshold || total < 2) return 1;
    const index_t by_work = threshold > 1 ? total / (threshold / 2) : total;
    return static_cast<int>(std::min<index_t>({static_cast<index_t>(threads), by_work, total}));
}

using PieceFn = void (*)(void* ctx, index_t piece);

// Runs fn(ctx, i) for every i in [0, pieces) on the caller and at most threads - 1 workers;
// returns when all are done.  A call made while the pool is busy (another thread's run, or a
// nested call) runs serially on its caller.
void run_pieces(index_t pieces, int threads, PieceFn fn, void* ctx);

template <class Piece>
void call_piece(void* ctx, index_t i) {
    (*static_cast<Piece*>(ctx))(i);
}

}  // namespace detail

// Calls body(begin, end) over disjoint pieces of [0, total).
template <class Body>
void parallel_ranges(index_t total, int threads, Body&& body, index_t threshold = kParallelThreshold) {
    const int nt = detail::team_size(total, threads, threshold);
    if (nt > 1) {
        const index_t pieces = detail::piece_count(total, nt);
        auto piece = [&](index_t i) {
            const index_t b = detail::piece_begin(total, pieces, i);
            const index_t e = detail::piece_begin(total, pieces, i + 1);
            if (b < e) body(b, e);
        };
        detail::run_pieces(pieces, nt, &detail::call_piece<decltype(piece)>, &piece);
        return;
    }
    if (total) body(index_t{0}, total);
}

// Sum of body(begin, end) over grains of [0, total) (detail::sum_grain), added in grain order:
// the same bits for every thread count.  `grain` overrides the size (it must not depend on the
// thread count either).
template <class T, class Body>
T parallel_sum(index_t total, int threads, Body&& body, index_t threshold = kParallelThreshold,
               index_t grain = 0) {
    if (!grain) grain = detail::sum_grain(total);
    const index_t grains = (total + grain - 1) / grain;
    if (grains <= 1) return total ? body(index_t{0}, total) : T{};
    std::vector<T> part(static_cast<std::size_t>(grains), T{});
    const int nt = detail::team_size(total, threads, threshold);
    parallel_ranges(
        grains, nt,
        [&](index_t gb, index_t ge) {
            for (index_t g = gb; g < ge; ++g)
                part[static_cast<std::size_t>(g)] = body(g * grain, std::min(total, (g + 1) * grain));
        },
        1);
    T s = part[0];
    for (std::size_t g = 1; g < part.size(); ++g) s += part[g];
    return s;
}

}  // namespace tamarin::sim
