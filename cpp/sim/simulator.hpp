// Running programs: unitary simulation, measurements and shot sampling.
#pragma once

#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "circuit.hpp"
#include "compile.hpp"
#include "rng.hpp"
#include "state.hpp"

namespace tamarin::sim {

using IndexHistogram = std::vector<std::pair<index_t, std::uint64_t>>;  // ascending keys

struct RunOutput {
    StateVector state;           // final state (for per-shot runs: that of the last shot)
    bool measured = false;       // the program holds measurements
    std::vector<qubit_t> cbits;  // measured classical bits, ascending
    IndexHistogram qubit_hist;   // measured runs: sampled final basis index -> count
    IndexHistogram cbit_hist;    // measured runs: record (bit j = cbits[j]) -> count
};

struct SimOptions {
    int threads = 1;
    bool fuse = true;
    int max_block_qubits = 5;
    // Called between kernels about every 100 ms of simulation; it may throw to abandon the run
    // (the bindings use it to honour Ctrl-C).
    const std::function<void()>* poll = nullptr;
    // A state no longer needed (the previous result's): run_program takes its buffer when it has
    // the width needed, instead of allocating and faulting in a new one.
    StateVector* recycle = nullptr;
    // Every kernel prepared before the state is touched (evolving a state that must stay as it
    // was when Ctrl-C stops the preparation); otherwise each window of kernels runs as soon as it
    // is prepared, and preparation holds one window at a time.
    bool prepare_first = false;
};

// True when no gate after a measurement touches the measured qubit, so that every measurement
// can be taken from the final state of one simulation.
bool measurements_terminal(const OpList& ops);

// Simulates `ops` on num_qubits qubits from |0...0>.  With measurements, draws `shots` samples
// with a stream seeded by `seed`: one simulation when the measurements are terminal,
// per-shot trajectories otherwise.
RunOutput run_program(const OpList& ops, int num_qubits, std::uint64_t shots, std::uint64_t seed,
                      const SimOptions& options);

// Applies a measurement-free operation list to a state in place.
void evolve(StateVector& state, const OpList& ops, const SimOptions& options);

// `shots` basis indices drawn from the state's distribution in one pass (sorted uniforms
// against the cumulative distribution, or a multinomial draw when the state is small).  The
// counts depend on the state and the stream only, not on `threads`.  `poll` as in SimOptions.
// Refuses (std::domain_error) a state holding nan or inf, or of zero norm.
IndexHistogram sample(const StateVector& state, std::uint64_t shots, Rng& rng, int threads,
                      const std::function<void()>* poll = nullptr);

// Sorts a histogram by outcome and adds up the counts of equal outcomes.  `poll` as in
// SimOptions: a hundred million outcomes take seconds, sorted in pieces merged pairwise.
void sort_histogram(IndexHistogram& h, const std::function<void()>* poll = nullptr);

// Exact distribution of the listed qubits in list index order (position i weighs 2^i); qubits
// at or above the state's width read 0.  One pass over the state, no copy.
std::vector<double> marginal(const StateVector& state, std::span<const qubit_t> qubits, int threads);

// Exact distribution of the measured classical bits of a program whose measurements are
// terminal (record bit j = j-th measured classical bit in ascending order).
std::vector<double> exact_cbit_distribution(const OpList& ops, int num_qubits, const SimOptions& options,
                                            std::vector<qubit_t>& cbits);

}  // namespace tamarin::sim
