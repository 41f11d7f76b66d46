// What the files of compilation share, internal to the simulator core (compile.hpp holds the
// entry points).  A program is lowered an operation at a time (lower.cpp); with fusion, its
// repeated segments become dense blocks as it is lowered (fuse_repeats.cpp), and each window of
// kernels gets two plans, the cheaper one by the cost model kept (compile.cpp): small fusion
// (fuse_small.cpp) then dense blocks (fuse_blocks.cpp, with the cost model), or tile programs
// (fuse_tiles.cpp).  The passes compute on kernels as kernel.cpp applies them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "bits.hpp"
#include "circuit.hpp"
#include "kernel.hpp"
#include "poll.hpp"

// Hidden: the library exports its entry points only, and the passes call each other directly.
#pragma GCC visibility push(hidden)

namespace tamarin::sim {

namespace passes {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

inline bool is_one(cplx z) { return z == cplx(1.0, 0.0); }

// Calls the poller of the preparation running on this thread (compile.cpp), if any; the passes
// call it for every kernel they look at.
void poll_point();

// ---- lowering (lower.cpp) --------------------------------------------------------------------

// The kernel of one operation; false when it has none (identities, barriers, a phase of 1).
bool emit_gate(const Op& op, Kernel& out);

// ---- kernels (kernel.cpp) ----------------------------------------------------------------------

// Control mask of a kernel (bits that must be 1 for it to act besides its own qubits); a phase
// needs every bit of its mask.
index_t acting_bits(const Kernel& k);

// Applies a kernel to raw amplitudes (also used on tiny scratch states while fusing).
void apply_raw(const Kernel& k, cplx* s, int n, int threads);

// The kernel with its qubits renamed to their ranks within `support` (a superset of them).
Kernel localise(const Kernel& k, index_t support);

// The matrix (row-major, ascending local qubit order) of kernels [b, e) on the qubits of
// `support`, which holds every qubit they touch apart from controls that are taken as 1 (they
// drop out when localised).  `cols` is scratch space.
template <class It>
std::vector<cplx> block_matrix(It b, It e, index_t support, std::vector<cplx>& cols) {
    const int k = std::popcount(support);
    const std::size_t dim = std::size_t{1} << k;
    cols.assign(dim * dim, cplx(0.0));  // column j: image of basis state j
    for (std::size_t j = 0; j < dim; ++j) cols[j * dim + j] = 1.0;
    for (It it = b; it != e; ++it) {
        const Kernel l = localise(*it, support);
        for (std::size_t j = 0; j < dim; ++j) apply_raw(l, cols.data() + j * dim, k, 1);
    }
    std::vector<cplx> m(dim * dim);
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) m[i * dim + j] = cols[j * dim + i];
    return m;
}

// The diagonal of diagonal kernels [b, e) on the qubits of `support` (ascending order).
template <class It>
std::vector<cplx> block_diagonal(It b, It e, index_t support) {
    const int k = std::popcount(support);
    std::vector<cplx> d(std::size_t{1} << k, cplx(1.0));
    for (It it = b; it != e; ++it) apply_raw(localise(*it, support), d.data(), k, 1);
    return d;
}

// ---- small fusion (fuse_small.cpp) -------------------------------------------------------------

// Pass 1: single-qubit gates folded into the next two-qubit gate on their qubit (4x4 blocks).
std::vector<Kernel> fuse_small(std::vector<Kernel> in, int n);
// Pass 2: runs of diagonal gates as one table pass.
std::vector<Kernel> fuse_diagonal(std::vector<Kernel> in);

// ---- dense blocks and the cost model (fuse_blocks.cpp) -----------------------------------------

// Passes over the state a kernel costs, over the fraction of amplitudes its controls allow.
double pass_cost(const Kernel& k);
// Passes over the state the kernels cost, one after the other.
double plan_cost(const std::vector<Kernel>& ks);

// Pass 3: the plan of dense blocks of up to max_k qubits whose cost is least, and that cost
// (`cost` comes in as the cost of the kernels as they are).
std::vector<std::vector<std::size_t>> plan_best_blocks(const std::vector<Kernel>& in, int max_k,
                                                       double& cost);
// The kernels of a block plan: each group one block where the cost model says so.
std::vector<Kernel> build_blocks(std::vector<Kernel> in, const std::vector<std::vector<std::size_t>>& plan);

constexpr std::size_t kLookahead = 512;  // kernels scanned for one block

// Groups of kernel indices, in the order they run (dense blocks and tile programs alike): from
// the first kernel not yet placed, the kernels after it that `holds` accepts join while their
// qubits together satisfy `fits` and they share no qubit with a kernel left out in between (so
// they commute past those).
template <class Holds, class Fits>
std::vector<std::vector<std::size_t>> plan_groups(const std::vector<Kernel>& in, Holds holds, Fits fits) {
    std::vector<std::vector<std::size_t>> plan;
    std::vector<char> placed(in.size(), 0);
    std::vector<index_t> masks(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) masks[i] = touched(in[i]);
    for (std::size_t i = 0; i < in.size(); ++i) {
        poll_point();
        if (placed[i]) continue;
        placed[i] = 1;
        std::vector<std::size_t> members{i};
        if (holds(in[i])) {
            index_t support = masks[i], blocked = 0;
            const std::size_t end = std::min(in.size(), i + kLookahead);
            for (std::size_t j = i + 1; j < end && (support & ~blocked); ++j) {
                if (placed[j]) continue;
                const index_t t = masks[j];
                if ((t & blocked) || !holds(in[j]) || !fits(support | t)) {
                    blocked |= t;
                    continue;
                }
                support |= t;
                placed[j] = 1;
                members.push_back(j);
            }
        }
        plan.push_back(std::move(members));
    }
    return plan;
}

// ---- tile plans (fuse_tiles.cpp) ---------------------------------------------------------------

struct TilePlan {
    std::vector<std::vector<std::size_t>> groups;
    int width = 0;
    index_t low = 0;  // the lowest qubits, in every tile
};

// Tile groups of the kernels on a state of n qubits.
TilePlan plan_tiles(const std::vector<Kernel>& in, int n);
// No more than the cost of the plan once built.
double plan_floor(const std::vector<Kernel>& in, const TilePlan& p);
// The kernels of a tile plan: each group of several kernels a tile program where the cost model
// says so.
std::vector<Kernel> build_tiles(std::vector<Kernel> in, const TilePlan& p);

// ---- repeated segments (fuse_repeats.cpp) ------------------------------------------------------

// Lowers `ops` (measurements left out when skip_measurements) on a state of n qubits, its
// repeated segments fused, and hands each kernel to `out` in the order they run (`out` may move
// from it).  Holds 14 bytes a kernel of the program beside the kernels of one segment.
void fuse_repeats(const OpList& ops, bool skip_measurements, int n, Poller& poll,
                  const std::function<void(Kernel&)>& out);

}  // namespace passes

}  // namespace tamarin::sim

#pragma GCC visibility pop
