// Kernels on few qubits gathered into one tile program (tiles.hpp): a pass over the state that
// applies each of them in turn to a cache-sized tile, so that their arithmetic is that of the
// gates themselves (not of a 2^k block) and the state is read and written once.
#include <algorithm>
#include <bit>

#include "passes.hpp"
#include "tiles.hpp"

namespace tamarin::sim::passes {

namespace {

// Qubits of a tile: 2^14 amplitudes (256 KiB) stay in a core's second-level cache while every
// step runs over them; wider tiles mean fewer passes, and tiles on 14 qubits measured best on
// 20 and 24 qubits (bench/README.md).  A state keeps at least 16 tiles, for the threads.
constexpr int kTileQubits = 14;
constexpr int kTileLowQubits = 2;  // every tile holds the lowest qubits: runs of 64 bytes at least

int tile_width(int n) { return std::max(kTileLowQubits + 1, std::min(kTileQubits, n - 4)); }

}  // namespace

TilePlan plan_tiles(const std::vector<Kernel>& in, int n) {
    TilePlan p;
    p.width = tile_width(n);
    p.low = bit(static_cast<unsigned>(std::min(kTileLowQubits, p.width))) - 1;
    const index_t low = p.low;
    const int width = p.width;
    p.groups =
        plan_groups(in, tiles::holds, [=](index_t support) { return std::popcount(support | low) <= width; });
    return p;
}

// No more than the cost of the plan once built: a group costs at least a pass, or its kernels'
// passes when those are fewer.
double plan_floor(const std::vector<Kernel>& in, const TilePlan& p) {
    double total = 0;
    for (const auto& members : p.groups) {
        double parts = 0;
        for (std::size_t i : members) parts += pass_cost(in[i]);
        total += members.size() > 1 ? std::min(1.0, parts) : parts;
    }
    return total;
}

// The kernels of a tile plan: each group of several kernels a tile program where the cost model
// says so.
std::vector<Kernel> build_tiles(std::vector<Kernel> in, const TilePlan& p) {
    std::vector<Kernel> out;
    out.reserve(p.groups.size());
    std::vector<Kernel> group;
    for (const auto& members : p.groups) {
        poll_point();
        if (members.size() > 1) {
            group.clear();
            index_t mask = p.low;
            double parts = 0;
            for (std::size_t i : members) {
                mask |= touched(in[i]);
                parts += pass_cost(in[i]);
                group.push_back(in[i]);
            }
            for (unsigned q = 0; std::popcount(mask) < p.width; ++q) mask |= bit(q);
            Kernel t = tiles::build(mask, group);
            if (pass_cost(t) < parts) {
                out.push_back(std::move(t));
                continue;
            }
        }
        for (std::size_t i : members) out.push_back(std::move(in[i]));
    }
    return out;
}

}  // namespace tamarin::sim::passes
