#include "state.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "memory.hpp"
#include "parallel.hpp"
#include "poll.hpp"

namespace tamarin::sim {

std::unique_ptr<cplx[], StateVector::Free> StateVector::allocate(int num_qubits) {
    check_state_size(static_cast<std::uint64_t>(num_qubits));
    const std::size_t bytes = sizeof(cplx) << num_qubits;
    // Large states on 2 MiB pages where the kernel allows them: 512x fewer page faults when the
    // state is first written, and far fewer TLB misses in the passes over it.
    constexpr std::size_t kHugePage = std::size_t{1} << 21;
    const bool huge = bytes >= 4 * kHugePage;
    void* p = std::aligned_alloc(huge ? kHugePage : 64, bytes < 64 ? 64 : bytes);
    if (!p) throw StateTooLarge("could not allocate a state of " + std::to_string(num_qubits) + " qubits");
#if defined(MADV_HUGEPAGE)
    if (huge) madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return std::unique_ptr<cplx[], Free>(static_cast<cplx*>(p));
}

StateVector::StateVector(int num_qubits, int threads, const std::function<void()>* poll)
    : buf_(allocate(num_qubits)), n_(num_qubits) {
    reset(threads, poll);
}

namespace {

// Calls fn(first, count) for pieces of 256 MiB of a state of `size` amplitudes, polling between
// them: clearing or copying gigabytes takes seconds the first time their pages are touched.
template <class Fn>
void by_pieces(index_t size, const std::function<void()>* poll, Fn fn) {
    constexpr index_t kPiece = index_t{1} << 24;
    Poller poller(poll);
    for (index_t first = 0; first < size; first += kPiece) {
        if (first) poller();
        fn(first, std::min(kPiece, size - first));
    }
}

}  // namespace

void StateVector::reset(int threads, const std::function<void()>* poll) {
    cplx* s = buf_.get();
    by_pieces(size(), poll, [&](index_t first, index_t n) {
        parallel_ranges(n, threads, [s = s + first](index_t b, index_t e) {
            std::memset(static_cast<void*>(s + b), 0, (e - b) * sizeof(cplx));
        });
    });
    s[0] = 1.0;
}

StateVector StateVector::copy(int threads, const std::function<void()>* poll) const {
    StateVector out;
    out.buf_ = allocate(n_);
    out.n_ = n_;
    out.copy_from(*this, threads, poll);
    return out;
}

void StateVector::copy_from(const StateVector& other, int threads, const std::function<void()>* poll) {
    by_pieces(size(), poll, [&](index_t first, index_t n) {
        parallel_ranges(n, threads,
                        [d = buf_.get() + first, s = other.buf_.get() + first](index_t b, index_t e) {
                            std::memcpy(static_cast<void*>(d + b), s + b, (e - b) * sizeof(cplx));
                        });
    });
}

}  // namespace tamarin::sim
