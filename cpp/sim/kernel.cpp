/*
 * Answers, by a visit over the kernel variant, what the passes ask of a kernel: the qubits it
 * touches or is conditioned on, whether it is diagonal, and the bytes it holds. It also applies a
 * kernel by handing its fields to the matching kernels:: function. apply and apply_all take a
 * StateVector and pass its array and qubit count to apply_raw, which works on any raw array of 2^n
 * amplitudes. localise renumbers a kernel's qubits into the positions of a support mask, so that
 * it can run on the smaller array those qubits span. A Measure is handled by touched and localise,
 * but apply_raw throws on it.
 */
#include "kernel.hpp"

#include <bit>
#include <stdexcept>

#include "bits.hpp"
#include "passes.hpp"

namespace tamarin::sim {

namespace kn = kernel;
using passes::overloaded;

// Union of targets and controls, e.g. Dense1 with t = 3 and ctrl = 0b1 gives 0b1001; Phase,
// ProductPhase and Tile have no ctrl field, so their mask alone is returned.
index_t touched(const Kernel& k) {
    return std::visit(overloaded{
                          [](const kn::Dense1& x) { return bit(x.t) | x.ctrl; },
                          [](const kn::Diag1& x) { return bit(x.t) | x.ctrl; },
                          [](const kn::X& x) { return bit(x.t) | x.ctrl; },
                          [](const kn::Phase& x) { return x.mask; },
                          [](const kn::Swap& x) { return bit(x.a) | bit(x.b) | x.ctrl; },
                          [](const kn::Dense2& x) { return bit(x.t0) | bit(x.t1) | x.ctrl; },
                          [](const kn::DenseK& x) { return x.mask | x.ctrl; },
                          [](const kn::DiagTable& x) { return x.mask | x.ctrl; },
                          [](const kn::Reflect& x) { return x.mask | x.ctrl; },
                          [](const kn::ProductPhase& x) { return x.mask; },
                          [](const kn::Tile& x) { return x.mask; },
                          [](const kn::Measure& x) { return bit(x.qubit); },
                      },
                      k);
}

// Only the kind decides: a Dense1, Reflect or Tile whose numbers happen to be diagonal still
// reports false.
bool is_diagonal(const Kernel& k) {
    return std::holds_alternative<kn::Phase>(k) || std::holds_alternative<kn::Diag1>(k) ||
           std::holds_alternative<kn::DiagTable>(k);
}

// Counts the capacity of each vector, not its size, so reserved but unused room is included; the
// fixed arrays of Dense1 and Dense2 live inside the variant and are covered by sizeof(Kernel).
long double kernel_bytes(const Kernel& k) {
    const long double heap = std::visit(
        overloaded{
            [](const kn::DenseK& x) { return x.m.capacity() * sizeof(cplx); },
            [](const kn::DiagTable& x) { return x.table.capacity() * sizeof(cplx); },
            [](const kn::Reflect& x) { return x.u.capacity() * sizeof(cplx); },
            [](const kn::ProductPhase& x) { return x.u.capacity() * sizeof(cplx); },
            [](const kn::Tile& x) {
                return x.steps.capacity() * sizeof(kernels::TileStep) + x.data.capacity() * sizeof(double);
            },
            [](const auto&) { return std::size_t{0}; },
        },
        k);
    return static_cast<long double>(sizeof(Kernel)) + heap;
}

void apply(const Kernel& k, StateVector& state, int threads) {
    passes::apply_raw(k, state.data(), state.num_qubits(), threads);
}

// Kernels run in list order, each over the whole state; a Measure in the list throws after the
// kernels before it have already changed the state.
void apply_all(const std::vector<Kernel>& ks, StateVector& state, int threads) {
    for (const Kernel& k : ks) apply(k, state, threads);
}

namespace passes {

// The bits a kernel is conditioned on rather than acts on: controls for most kinds, the whole mask
// for Phase (all its bits must be 1), none for ProductPhase, Tile and Measure. For X with t = 2
// and ctrl = 0b1, touched gives 0b101 and this gives 0b1.
index_t acting_bits(const Kernel& k) {
    return std::visit(overloaded{
                          [](const kn::Phase& p) { return p.mask; },
                          [](const kn::ProductPhase&) { return index_t{0}; },
                          [](const kn::Tile&) { return index_t{0}; },
                          [](const kn::Measure&) { return index_t{0}; },
                          [](const auto& x) { return x.ctrl; },
                      },
                      k);
}

// Vector fields go over as bare pointers, so each must hold as many entries as its kernel reads,
// e.g. 4^k for a DenseK on k qubits.
void apply_raw(const Kernel& k, cplx* s, int n, int threads) {
    std::visit(
        overloaded{
            [&](const kn::Dense1& x) { kernels::dense1(s, n, x.t, x.m.data(), x.ctrl, threads); },
            [&](const kn::Diag1& x) { kernels::diag1(s, n, x.t, x.d0, x.d1, x.ctrl, threads); },
            [&](const kn::Phase& x) { kernels::phase(s, n, x.mask, x.phase, threads); },
            [&](const kn::X& x) { kernels::pauli_x(s, n, x.t, x.ctrl, threads); },
            [&](const kn::Swap& x) { kernels::swap(s, n, x.a, x.b, x.ctrl, threads); },
            [&](const kn::Dense2& x) { kernels::dense2(s, n, x.t0, x.t1, x.m.data(), x.ctrl, threads); },
            [&](const kn::DenseK& x) { kernels::dense_k(s, n, x.mask, x.m.data(), x.ctrl, threads); },
            [&](const kn::DiagTable& x) {
                kernels::diag_table(s, n, x.mask, x.table.data(), x.ctrl, threads);
            },
            [&](const kn::Reflect& x) { kernels::reflection(s, n, x.mask, x.u, x.phase, x.ctrl, threads); },
            [&](const kn::ProductPhase& x) {
                kernels::product_phase(s, n, x.mask, x.u.data(), x.phase, threads);
            },
            [&](const kn::Tile& x) {
                // The TileProgram only points into steps and data, so it is valid only for this
                // call.
                kernels::tile(s, n, {x.mask, x.steps.data(), x.steps.size(), x.data.data()}, threads);
            },
            [&](const kn::Measure&) {
                // A measurement needs an outcome the kernel does not hold, so it has to be dealt
                // with before this point; here it throws instead of touching s.
                throw std::logic_error("apply: a measurement is not a unitary kernel");
            },
        },
        k);
}

// Each arm takes a copy and rewrites qubit numbers and masks into support's numbering, so every
// touched qubit must lie in support; matrices and tables need no change because both numberings
// keep ascending order.
Kernel localise(const Kernel& k, index_t support) {
    // Position of qubit x among support's set bits: with support 0b10110, qubit 4 becomes
    // popcount(0b00110) = 2.
    auto q = [&](unsigned x) { return static_cast<unsigned>(std::popcount(support & (bit(x) - 1))); };
    // Gathers a mask's bits at support's positions into low bits: ctrl 0b10000 with support
    // 0b10110 becomes 0b100.
    auto m = [&](index_t x) { return extract(x, support); };
    return std::visit(overloaded{
                          [&](kn::Dense1 x) -> Kernel {
                              x.t = q(x.t), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::Diag1 x) -> Kernel {
                              x.t = q(x.t), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::X x) -> Kernel {
                              x.t = q(x.t), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::Phase x) -> Kernel {
                              x.mask = m(x.mask);
                              return x;
                          },
                          [&](kn::Swap x) -> Kernel {
                              x.a = q(x.a), x.b = q(x.b), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::Dense2 x) -> Kernel {
                              x.t0 = q(x.t0), x.t1 = q(x.t1), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::DenseK x) -> Kernel {
                              x.mask = m(x.mask), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::DiagTable x) -> Kernel {
                              x.mask = m(x.mask), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::Reflect x) -> Kernel {
                              x.mask = m(x.mask), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::ProductPhase x) -> Kernel {
                              x.mask = m(x.mask);
                              return x;
                          },
                          [&](kn::Tile x) -> Kernel {
                              // Steps are already numbered locally to the tile's mask, and
                              // localising keeps that order, so only the mask moves.
                              x.mask = m(x.mask);
                              return x;
                          },
                          [&](kn::Measure x) -> Kernel {
                              // Only the qubit is renumbered; cbit indexes classical bits and
                              // stays as it is.
                              x.qubit = q(x.qubit);
                              return x;
                          },
                      },
                      k);
}

}  // namespace passes

}  // namespace tamarin::sim
