#include "state.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "parallel.hpp"

#include <algorithm>

namespace tamarin::sim {

void check_memory(long double bytes, const std::string& what) {
    auto gib = [](long double b) {
        std::string s = std::to_string(static_cast<double>(b / (1024.0L * 1024 * 1024)));
        return s.substr(0, s.find('.') + 2) + " GiB";
    };
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) {
        const long double have = static_cast<long double>(pages) * static_cast<long double>(page);
        if (bytes > have * 0.9L)
            throw StateTooLarge(what + " needs " + gib(bytes) + ", more than this machine's memory (" +
                                gib(have) + ")");
    }
}

void check_state_size(std::uint64_t num_qubits) {
    if (num_qubits > static_cast<std::uint64_t>(kMaxStateQubits))
        throw StateTooLarge("a state of " + std::to_string(num_qubits) +
                            " qubits is too large to simulate (at most " + std::to_string(kMaxStateQubits) +
                            " qubits)");
    check_memory(sizeof(cplx) * entries(num_qubits), "a state of " + std::to_string(num_qubits) + " qubits");
}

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

StateVector::StateVector(int num_qubits, int threads) : buf_(allocate(num_qubits)), n_(num_qubits) {
    reset(threads);
}

void StateVector::reset(int threads) {
    cplx* s = buf_.get();
    parallel_ranges(size(), threads, [s](index_t b, index_t e) {
        std::memset(static_cast<void*>(s + b), 0, (e - b) * sizeof(cplx));
    });
    s[0] = 1.0;
}

StateVector StateVector::copy(int threads) const {
    StateVector out;
    out.buf_ = allocate(n_);
    out.n_ = n_;
    out.copy_from(*this, threads);
    return out;
}

void StateVector::copy_from(const StateVector& other, int threads) {
    cplx* d = buf_.get();
    const cplx* s = other.buf_.get();
    parallel_ranges(size(), threads, [d, s](index_t b, index_t e) {
        std::memcpy(static_cast<void*>(d + b), s + b, (e - b) * sizeof(cplx));
    });
}

}  // namespace tamarin::sim
