// The kernels of one instruction set, as a table of functions: the core holds the portable
// table and loads the wider ones from their own libraries when the CPU has them (kernels.cpp).
#pragma once

#include <span>
#include <vector>

#include "kernels.hpp"
#include "types.hpp"

namespace tamarin::sim::kernels {

struct Table {
    void (*dense1)(cplx* s, int n, unsigned t, const cplx* m, index_t ctrl, int threads);
    void (*diag1)(cplx* s, int n, unsigned t, cplx d0, cplx d1, index_t ctrl, int threads);
    void (*phase)(cplx* s, int n, index_t mask, cplx phase, int threads);
    void (*pauli_x)(cplx* s, int n, unsigned t, index_t ctrl, int threads);
    void (*swap)(cplx* s, int n, unsigned a, unsigned b, index_t ctrl, int threads);
    void (*dense2)(cplx* s, int n, unsigned t0, unsigned t1, const cplx* m, index_t ctrl, int threads);
    void (*dense_k)(cplx* s, int n, index_t mask, const cplx* m, index_t ctrl, int threads);
    void (*diag_table)(cplx* s, int n, index_t mask, const cplx* table, index_t ctrl, int threads);
    void (*reflection)(cplx* s, int n, index_t mask, std::span<const cplx> u, cplx phase, index_t ctrl,
                       int threads);
    void (*product_phase)(cplx* s, int n, index_t mask, const cplx* u, cplx phase, int threads);
    double (*prob_one)(const cplx* s, int n, unsigned q, int threads);
    void (*collapse)(cplx* s, int n, unsigned q, int outcome, double prob, int threads);
    double (*norm2)(const cplx* s, int n, int threads);
    std::vector<double> (*marginal)(const cplx* s, int n, index_t mask, int threads);
    std::vector<double> (*block_sums)(const cplx* s, int n, index_t block, int threads);
    void (*tile)(cplx* s, int n, const TileProgram& p, int threads);
};

// Layout version of Table: a library built from other sources refuses to load.
inline constexpr unsigned kTableVersion = 2;

namespace portable {
const Table& table();  // kernels_portable.cpp
}

// The table of an instruction set (its library loaded on first use), or null when the CPU or
// the build lacks it.  The tests compare the tables with one another.
const Table* table_of(Isa isa);

}  // namespace tamarin::sim::kernels

// Each instruction set's library exports `const Table* tamarin_sim_kernels_<isa>(unsigned
// version)`: its table, or null when `version` differs from kTableVersion.
