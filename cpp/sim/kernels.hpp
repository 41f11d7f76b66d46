// State-vector kernels.  Every kernel visits only the amplitudes its controls allow: the
// indices are generated from the free bits (bit deposit), never filtered per amplitude.
// `ctrl` is the mask of control qubits (all must be 1); `threads` caps the team (parallel.hpp).
//
// Every kernel gives the same bits whatever the thread count and whichever instruction set runs
// it: each amplitude is computed by one fixed sequence of roundings (kernels_impl.hpp), and
// sums are taken over pieces fixed by the size of the state alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "types.hpp"

namespace tamarin::sim::kernels {

// A gate program run on tiles of the state: for every setting of the qubits outside `mask`, the
// 2^k amplitudes of the k qubits of `mask` (a tile, small enough for the core's cache) go
// through every step in turn before the next tile is touched, so that one pass over the state
// applies many gates.  Steps act on the tile's local qubits: local qubit j is the j-th lowest
// qubit of `mask`, and `ctrl` masks are local too.
struct TileStep {
    enum Kind : std::uint8_t {
        Rotate,    // real 2x2 matrix on q (row-major, 4 numbers), where every ctrl bit is 1
        Switched,  // real 2x2 matrix on q: the first 4 numbers where bit q2 is 0, the next 4 where 1
        Matrix,    // complex 2x2 matrix on q (4 real parts, then 4 imaginary parts), where ctrl
        Diagonal,  // amplitude i times table[extract(i, ctrl)] (2^popcount(ctrl) complex numbers)
        Flip,      // Pauli X on q where every ctrl bit is 1
        Exchange,  // exchange of qubits q and q2 where every ctrl bit is 1
    };
    Kind kind = Rotate;
    std::uint8_t q = 0, q2 = 0;
    std::uint32_t at = 0;  // offset of the step's numbers in the program's data (doubles)
    index_t ctrl = 0;
    bool operator==(const TileStep&) const = default;
};
struct TileProgram {
    index_t mask = 0;
    const TileStep* steps = nullptr;
    std::size_t count = 0;
    const double* data = nullptr;
};
// Qubits of a tile at most.
inline constexpr int kMaxTileQubits = 16;

// General 2x2 matrix on target t (row-major m).
void dense1(cplx* s, int n, unsigned t, const cplx* m, index_t ctrl, int threads);
// diag(d0, d1) on target t.
void diag1(cplx* s, int n, unsigned t, cplx d0, cplx d1, index_t ctrl, int threads);
// Multiplies by `phase` every amplitude whose bits in `mask` are all 1.
void phase(cplx* s, int n, index_t mask, cplx phase, int threads);
// Pauli X on target t (a swap of amplitude pairs).
void pauli_x(cplx* s, int n, unsigned t, index_t ctrl, int threads);
// Exchange of qubits a and b.
void swap(cplx* s, int n, unsigned a, unsigned b, index_t ctrl, int threads);
// General 4x4 matrix on (t0, t1); local index bit 0 is t0, bit 1 is t1; row-major m[16].
void dense2(cplx* s, int n, unsigned t0, unsigned t1, const cplx* m, index_t ctrl, int threads);
// General 2^k x 2^k matrix on the k qubits of `mask` (1 <= k <= 8), ascending local order.
void dense_k(cplx* s, int n, index_t mask, const cplx* m, index_t ctrl, int threads);
// Diagonal given by a table over the qubits of `mask`: amplitude i (with every `ctrl` bit 1)
// is multiplied by table[extract(i, mask)] (ascending qubit order).
void diag_table(cplx* s, int n, index_t mask, const cplx* table, index_t ctrl, int threads);
// Runs a tile program (1 <= popcount(p.mask) <= kMaxTileQubits, p.mask below 2^n).
void tile(cplx* s, int n, const TileProgram& p, int threads);
// phase * (I - 2 u u^dagger) on the qubits of `mask`; u is indexed in ascending qubit order
// (u empty: the bare phase).
void reflection(cplx* s, int n, index_t mask, std::span<const cplx> u, cplx phase, index_t ctrl, int threads);

// I + (phase - 1) |u><u| on the qubits of `mask`, u the product state of the unit 2-vectors
// u[2i], u[2i+1] (qubit i of the mask, ascending): multiplies by `phase` the component of the
// state along u.  Qubits whose u is a basis state cost nothing beyond fixing that bit.
void product_phase(cplx* s, int n, index_t mask, const cplx* u, cplx phase, int threads);

// Probability that qubit q reads 1.
double prob_one(const cplx* s, int n, unsigned q, int threads);
// Projects qubit q onto `outcome` and renormalises by 1/sqrt(prob).
void collapse(cplx* s, int n, unsigned q, int outcome, double prob, int threads);
// Total probability.
double norm2(const cplx* s, int n, int threads);
// Marginal distribution of the qubits of `mask`, in ascending qubit order (2^popcount entries).
std::vector<double> marginal(const cplx* s, int n, index_t mask, int threads);
// Probability of each block of `block` consecutive amplitudes.
std::vector<double> block_sums(const cplx* s, int n, index_t block, int threads);

// The instruction sets the kernels are built for.  The widest one the CPU offers is chosen when
// the library loads; select() switches (for tests and measurements) and returns false, changing
// nothing, when the CPU or the build lacks that set.  Not to be called while kernels run.
enum class Isa { Portable, Avx2, Avx512 };
const char* isa_name(Isa isa);
Isa active_isa();
bool select(Isa isa);

}  // namespace tamarin::sim::kernels
