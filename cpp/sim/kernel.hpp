// Kernels as data: one struct per kind of kernel that compilation produces and a run applies,
// what the passes ask of a kernel (the qubits it touches, the bytes it holds), and applying one
// to a state.
#pragma once

#include <array>
#include <variant>
#include <vector>

#include "kernels.hpp"
#include "state.hpp"

namespace tamarin::sim {

// One struct per kind of kernel.  Masks are bit masks of qubits; matrices and tables are indexed
// in ascending qubit order (row-major) unless said otherwise.
namespace kernel {

using Mat2 = std::array<cplx, 4>;

struct Dense1 {  // 2x2 matrix on t
    unsigned t = 0;
    index_t ctrl = 0;
    Mat2 m{};
    bool operator==(const Dense1&) const = default;
};
struct Diag1 {  // diag(d0, d1) on t
    unsigned t = 0;
    index_t ctrl = 0;
    cplx d0{1.0}, d1{1.0};
    bool operator==(const Diag1&) const = default;
};
struct Phase {  // multiplies by `phase` every amplitude whose `mask` bits are all 1
    index_t mask = 0;
    cplx phase{1.0};
    bool operator==(const Phase&) const = default;
};
struct X {  // Pauli X on t
    unsigned t = 0;
    index_t ctrl = 0;
    bool operator==(const X&) const = default;
};
struct Swap {  // exchange of qubits a and b
    unsigned a = 0, b = 0;
    index_t ctrl = 0;
    bool operator==(const Swap&) const = default;
};
struct Dense2 {  // 4x4 matrix on (t0, t1): local bit 0 is t0, bit 1 is t1 (either may be higher)
    unsigned t0 = 0, t1 = 0;
    index_t ctrl = 0;
    std::array<cplx, 16> m{};
    bool operator==(const Dense2&) const = default;
};
struct DenseK {  // 2^k x 2^k matrix on the k qubits of mask
    index_t mask = 0, ctrl = 0;
    std::vector<cplx> m;
    bool operator==(const DenseK&) const = default;
};
struct DiagTable {  // amplitude x (every ctrl bit 1) times table[extract(x, mask)]
    index_t mask = 0, ctrl = 0;
    std::vector<cplx> table;
    bool operator==(const DiagTable&) const = default;
};
struct Reflect {  // phase * (I - 2 u u^dagger) on the qubits of mask (u empty: the bare phase)
    index_t mask = 0, ctrl = 0;
    std::vector<cplx> u;
    cplx phase{1.0};
    bool operator==(const Reflect&) const = default;
};
struct ProductPhase {  // I + (phase - 1) |u><u|, u a product state: a 2-vector per qubit of mask
    index_t mask = 0;
    std::vector<cplx> u;
    cplx phase{1.0};
    bool operator==(const ProductPhase&) const = default;
};
struct Tile {  // a gate program run tile by tile over the qubits of mask (kernels::tile)
    index_t mask = 0;
    std::vector<kernels::TileStep> steps;
    std::vector<double> data;
    bool operator==(const Tile&) const = default;
};
struct Measure {  // qubit measured into classical bit cbit
    unsigned qubit = 0, cbit = 0;
    bool operator==(const Measure&) const = default;
};

}  // namespace kernel

using Kernel = std::variant<kernel::Dense1, kernel::Diag1, kernel::Phase, kernel::X, kernel::Swap,
                            kernel::Dense2, kernel::DenseK, kernel::DiagTable, kernel::Reflect,
                            kernel::ProductPhase, kernel::Tile, kernel::Measure>;

index_t touched(const Kernel& k);  // every qubit the kernel reads or writes, as a mask
bool is_diagonal(const Kernel& k);

// Bytes a kernel holds: its slot and its tables.
long double kernel_bytes(const Kernel& k);

void apply(const Kernel& k, StateVector& state, int threads);
void apply_all(const std::vector<Kernel>& ks, StateVector& state, int threads);

}  // namespace tamarin::sim
