// Compilation of an operation list into kernels: qubit lists become bit masks, gates become
// the cheapest kernel that implements them (phase passes for diagonal gates, swaps for X-type
// gates), and optional fusion merges kernels into fewer passes over the state.
#pragma once

#include <functional>
#include <vector>

#include "circuit.hpp"
#include "kernel.hpp"

namespace tamarin::sim {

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

}  // namespace tamarin::sim
