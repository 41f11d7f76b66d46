// The state vector: 2^n complex128 amplitudes, index bit q = value of qubit q.
#pragma once

#include <cstdlib>
#include <memory>

#include "types.hpp"

namespace tamarin::sim {

class StateVector {
  public:
    StateVector() = default;
    // |0...0> on num_qubits qubits; refuses (StateTooLarge) before allocating when too large.
    explicit StateVector(int num_qubits, int threads = 1);

    int num_qubits() const { return n_; }
    index_t size() const { return index_t{1} << n_; }
    cplx* data() { return buf_.get(); }
    const cplx* data() const { return buf_.get(); }
    bool empty() const { return !buf_; }

    StateVector copy(int threads = 1) const;
    void copy_from(const StateVector& other, int threads = 1);  // same size
    void reset(int threads = 1);                                // back to |0...0>

  private:
    struct Free {
        void operator()(cplx* p) const { std::free(p); }
    };
    static std::unique_ptr<cplx[], Free> allocate(int num_qubits);
    std::unique_ptr<cplx[], Free> buf_;
    int n_ = 0;
};

}  // namespace tamarin::sim
