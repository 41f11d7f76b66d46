// Compilation of an operation list into kernels: qubit lists become bit masks, gates become
// the cheapest kernel that implements them (phase passes for diagonal gates, swaps for X-type
// gates), and optional fusion merges neighbouring kernels.
#pragma once

#include <array>
#include <vector>

#include "circuit.hpp"
#include "state.hpp"

namespace tamarin::sim {

struct Kernel {
  enum class Type : std::uint8_t {
    Dense1, Diag1, Phase, X, Swap, Dense2, DenseK, DiagTable, Reflect, ProductPhase, Measure
  };
  Type type = Type::Phase;
  unsigned t0 = 0, t1 = 0;       // targets (Measure: qubit in t0, classical bit in t1)
  index_t ctrl = 0;              // control mask
  index_t mask = 0;              // Phase: bits that must be 1; DenseK/DiagTable/Reflect: qubits
  std::array<cplx, 4> m{};       // Dense1 matrix; Diag1 (m[0], m[3]); Phase m[0]
  std::vector<cplx> data;        // Dense2 4x4; DenseK 2^k x 2^k; DiagTable table; Reflect u;
                                 // ProductPhase: a 2-vector per qubit of mask
                                 // (all indexed in ascending qubit order, row-major)
  cplx phase{1.0, 0.0};          // Reflect, ProductPhase

  index_t touched() const;       // every qubit the kernel reads or writes, as a mask
  bool is_diagonal() const;
};

struct CompileOptions {
  bool fuse = true;
  int max_block_qubits = 5;  // largest dense block fusion builds
};

// `ops` must only use qubits below num_qubits.  Barriers vanish; measurements become
// Measure kernels (in order).
std::vector<Kernel> compile(const OpList& ops, int num_qubits, const CompileOptions& options = {});

void apply(const Kernel& k, StateVector& state, int threads);
void apply_all(const std::vector<Kernel>& ks, StateVector& state, int threads);

}  // namespace tamarin::sim
