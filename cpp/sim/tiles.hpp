// Gate programs for tiles (kernels::tile): kernels on a few qubits turned into steps that run
// on a cache-sized tile of the state at a time.
#pragma once

#include <span>

#include "kernel.hpp"

namespace tamarin::sim::tiles {

// Kernels a tile program can hold: single-target gates, diagonals, flips and exchanges.
bool holds(const Kernel& k);

// The program of kernels `ks` (in the order they run, every qubit they touch inside `mask`) on
// the tile of the qubits of `mask`.
kernel::Tile build(index_t mask, std::span<const Kernel> ks);

// Arithmetic of a program in units of one real 2x2 step (about one multiply-add per amplitude).
double work(const kernel::Tile& t);

}  // namespace tamarin::sim::tiles
