// The state vector: 2^n complex128 amplitudes, index bit q = value of qubit q.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>

#include "memory.hpp"
#include "types.hpp"

namespace tamarin::sim {

class StateVector {
  public:
    StateVector() = default;
    // |0...0> on num_qubits qubits; refuses (StateTooLarge) before allocating when too large.
    // `poll`, when given, is called about every 100 ms while the state is cleared (gigabytes
    // take seconds the first time their pages are touched) and may throw to abandon it.
    explicit StateVector(int num_qubits, int threads = 1, const std::function<void()>* poll = nullptr);

    int num_qubits() const { return n_; }
    index_t size() const { return index_t{1} << n_; }
    cplx* data() { return buf_.get(); }
    const cplx* data() const { return buf_.get(); }
    bool empty() const { return !buf_; }

    // `poll` as for the constructor.
    StateVector copy(int threads = 1, const std::function<void()>* poll = nullptr) const;
    void copy_from(const StateVector& other, int threads = 1,
                   const std::function<void()>* poll = nullptr);               // same size
    void reset(int threads = 1, const std::function<void()>* poll = nullptr);  // back to |0...0>

  private:
    struct Free {
        void operator()(cplx* p) const { std::free(p); }
    };
    static std::unique_ptr<cplx[], Free> allocate(int num_qubits);
    std::unique_ptr<cplx[], Free> buf_;
    int n_ = 0;
};

}  // namespace tamarin::sim
