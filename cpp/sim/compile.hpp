// Compilation of an operation list into kernels: qubit lists become bit masks, gates become
// the cheapest kernel that implements them (phase passes for diagonal gates, swaps for X-type
// gates), and optional fusion merges kernels into fewer passes over the state.
#pragma once

#include <array>
#include <functional>
#include <variant>
#include <vector>

#include "circuit.hpp"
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

struct CompileOptions {
    bool fuse = true;
    int max_block_qubits = 5;  // widest dense block fusion builds
    // Which plan fusion builds: the cheaper of tile programs and dense blocks by the cost model,
    // or one of them (for tests and measurements).
    enum class Plan { Cheapest, Blocks, Tiles };
    Plan plan = Plan::Cheapest;
    // Measurements left out (a run that samples them from the final state).
    bool skip_measurements = false;
    // Called about every 100 ms of preparation; it may throw to abandon it (Ctrl-C).
    const std::function<void()>* poll = nullptr;
    // Bytes the caller holds while the kernels are prepared (the state), counted with what the
    // preparation holds by the memory guard.
    long double held_bytes = 0;
};

// Receives the kernels of a window, in the order they run; it may move from them.
using KernelSink = std::function<void(std::vector<Kernel>&)>;

// Compiles `ops` a window of kernels at a time, handing each window's kernels to `sink` before
// the next window is prepared: what preparation holds at once is one window and 14 bytes a
// kernel of the program, however long the program (a program of up to 16384 kernels is one
// window).  `ops` must only use qubits below num_qubits.  Barriers vanish; measurements become
// Measure kernels (in order).  Refuses (StateTooLarge) before allocating a preparation that
// would not fit in memory beside options.held_bytes.
void compile_stream(const OpList& ops, int num_qubits, const CompileOptions& options, const KernelSink& sink);

// Every window's kernels in one list (the memory guard counts the list as it grows).
std::vector<Kernel> compile(const OpList& ops, int num_qubits, const CompileOptions& options = {});

// Bytes a kernel holds: its slot and its tables.
long double kernel_bytes(const Kernel& k);

void apply(const Kernel& k, StateVector& state, int threads);
void apply_all(const std::vector<Kernel>& ks, StateVector& state, int threads);

}  // namespace tamarin::sim
