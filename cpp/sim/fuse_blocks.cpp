// Kernels on few qubits gathered into one pass of a 2^k x 2^k block.  A kernel joins the block
// that an earlier kernel opened when its qubits fit into k and it does not depend on a kernel
// left out of the block in between (it commutes past those, sharing no qubit with them).  The
// cost model counts passes over the state: a one- or two-qubit kernel costs about one pass
// (memory bound), a 2^k block about kBlockCost[k] of them (its arithmetic grows with 2^k); the
// block is built only when it is cheaper than its kernels, and the width whose plan costs least
// overall is taken.
#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

#include "passes.hpp"
#include "tiles.hpp"

namespace tamarin::sim::passes {

namespace {

namespace kn = kernel;

// Cost of a dense block pass on k qubits in plain passes, measured with the AVX2 kernels on one
// thread (bench/README.md); on more threads the arithmetic scales and the memory does not, so
// this is the conservative side.
constexpr double kBlockCost[9] = {1.0, 1.0, 1.2, 1.6, 2.5, 3.2, 5.5, 11.0, 22.0};

// The table's price for a block on k qubits; wider blocks (a user's matrix gate on many qubits)
// double per qubit past the table.
double block_cost(int k) {
    constexpr int last = static_cast<int>(std::size(kBlockCost)) - 1;
    return k <= last ? kBlockCost[k] : std::ldexp(kBlockCost[last], k - last);
}

// A tile program costs a pass over the state (about 2.5 when its tiles are gathered from runs
// far apart) plus its steps, each about a sixth of a pass (a real 2x2 step; tiles::work counts
// the others in those units), measured on one thread with AVX2.
constexpr double kTileStepCost = 0.16;
constexpr double kGatheredPass = 2.5;

}  // namespace

// Passes over the state a kernel costs, over the fraction of amplitudes its controls allow.
double pass_cost(const Kernel& k) {
    const double frac = std::ldexp(1.0, -std::popcount(acting_bits(k)));
    return std::visit(overloaded{
                          [&](const kn::DenseK& x) { return block_cost(std::popcount(x.mask)) * frac; },
                          [&](const kn::Reflect&) { return 2.0; },
                          [&](const kn::ProductPhase&) { return 2.0; },
                          [&](const kn::Tile& x) {
                              const bool in_place = std::countr_one(x.mask) == std::popcount(x.mask);
                              return (in_place ? 1.0 : kGatheredPass) + kTileStepCost * tiles::work(x);
                          },
                          [&](const kn::Measure&) { return 0.0; },
                          [&](const kn::Phase&) { return std::max(frac, 0.25); },
                          [&](const auto&) { return frac; },
                      },
                      k);
}

namespace {

// Kernels a dense block can hold.
bool blockable(const Kernel& k, int max_k) {
    if (std::holds_alternative<kn::Measure>(k) || std::holds_alternative<kn::Reflect>(k) ||
        std::holds_alternative<kn::ProductPhase>(k) || std::holds_alternative<kn::Tile>(k))
        return false;
    return std::popcount(touched(k)) <= max_k;
}

// The blocks of width at most max_k.
std::vector<std::vector<std::size_t>> plan_blocks(const std::vector<Kernel>& in, int max_k) {
    return plan_groups(
        in, [=](const Kernel& k) { return blockable(k, max_k); },
        [=](index_t support) { return std::popcount(support) <= max_k; });
}

// Passes of a planned group: its kernels one by one, or one block when that is cheaper (a
// table pass when they are all diagonal).  `block` tells which.
double group_cost(const std::vector<Kernel>& in, const std::vector<std::size_t>& members, bool& block) {
    double parts = 0;
    index_t support = 0;
    bool diagonal = true;
    for (std::size_t i : members) {
        parts += pass_cost(in[i]);
        support |= touched(in[i]);
        diagonal = diagonal && is_diagonal(in[i]);
    }
    // A lone kernel runs as it is, whatever its width (a many-controlled gate touches more qubits
    // than any block has a price for).
    if (members.size() < 2) {
        block = false;
        return parts;
    }
    const auto width = static_cast<std::size_t>(std::popcount(support));
    const double fused = diagonal ? 1.0 : width < std::size(kBlockCost) ? kBlockCost[width] : parts;
    block = fused < parts;
    return block ? fused : parts;
}

// Another plan of the same blocks, built in one pass: open blocks on disjoint qubits; a kernel
// joins (and merges) the open blocks it touches when their qubits together fit in max_k, else
// those blocks are closed and the kernel opens a new one.  Kernels of different open blocks
// share no qubit, so they commute and each block can run as one pass.
std::vector<std::vector<std::size_t>> plan_open_blocks(const std::vector<Kernel>& in, int max_k) {
    std::vector<std::vector<std::size_t>> plan;
    struct Open {
        index_t support;
        std::vector<std::size_t> members;
    };
    std::vector<Open> open;
    auto close_touching = [&](index_t t) {
        for (std::size_t b = 0; b < open.size();) {
            if (open[b].support & t) {
                plan.push_back(std::move(open[b].members));
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(b));
            } else {
                ++b;
            }
        }
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        poll_point();
        const index_t t = touched(in[i]);
        if (!blockable(in[i], max_k)) {
            close_touching(t);
            plan.push_back({i});
            continue;
        }
        index_t u = t;
        for (const Open& o : open)
            if (o.support & t) u |= o.support;
        if (std::popcount(u) > max_k) {
            close_touching(t);
            open.push_back({t, {i}});
            continue;
        }
        Open merged{u, {}};
        for (std::size_t b = 0; b < open.size();) {
            if (open[b].support & t) {
                merged.members.insert(merged.members.end(), open[b].members.begin(), open[b].members.end());
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(b));
            } else {
                ++b;
            }
        }
        merged.members.push_back(i);
        open.push_back(std::move(merged));
    }
    for (Open& o : open) plan.push_back(std::move(o.members));
    return plan;
}

}  // namespace

double plan_cost(const std::vector<Kernel>& ks) {
    double total = 0;
    for (const Kernel& k : ks) total += pass_cost(k);
    return total;
}

namespace {

double plan_cost(const std::vector<Kernel>& in, const std::vector<std::vector<std::size_t>>& plan) {
    double total = 0;
    bool block;
    for (const auto& members : plan) total += group_cost(in, members, block);
    return total;
}

}  // namespace

// Pass 3: dense blocks of up to max_k qubits, of the width whose plan costs least.
// The plan of dense blocks of up to max_k qubits whose cost is least, and that cost.
std::vector<std::vector<std::size_t>> plan_best_blocks(const std::vector<Kernel>& in, int max_k,
                                                       double& cost) {
    std::vector<std::vector<std::size_t>> best;
    for (int k = 2; k <= max_k; ++k) {
        for (auto planner : {plan_blocks, plan_open_blocks}) {
            auto plan = planner(in, k);
            const double c = plan_cost(in, plan);
            if (best.empty() || c < cost) best = std::move(plan), cost = c;
        }
    }
    return best;
}

// The kernels of a block plan: each group one block where the cost model says so.
std::vector<Kernel> build_blocks(std::vector<Kernel> in, const std::vector<std::vector<std::size_t>>& plan) {
    std::vector<Kernel> out;
    out.reserve(plan.size());
    std::vector<cplx> cols;
    std::vector<Kernel> group;
    for (const auto& members : plan) {
        poll_point();
        bool block;
        group_cost(in, members, block);
        if (!block) {
            for (std::size_t i : members) out.push_back(std::move(in[i]));
            continue;
        }
        group.clear();
        index_t support = 0;
        for (std::size_t i : members) {
            support |= touched(in[i]);
            group.push_back(std::move(in[i]));
        }
        if (std::all_of(group.begin(), group.end(), [](const Kernel& k) { return is_diagonal(k); }))
            out.push_back(kn::DiagTable{support, 0, block_diagonal(group.begin(), group.end(), support)});
        else
            out.push_back(kn::DenseK{support, 0, block_matrix(group.begin(), group.end(), support, cols)});
    }
    return out;
}

}  // namespace tamarin::sim::passes
