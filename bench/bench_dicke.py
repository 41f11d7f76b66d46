"""Dicke-state preparation: circuit size, build time and simulation time for growing n.

    PYTHONPATH=src python3 bench/bench_dicke.py [--max-n 24] [--repeat 3]

For each n the weights k = 1, 2 and n // 2 are built with `prepare_dicke_state` (compressed
controlled rotations), simulated from all zeros with tamarin3's state vector, and checked
against D(n, k). No public peer ships a Dicke-state builder, so only our figures are printed.
"""
import argparse
import math
import time

import numpy as np

from tamarin3.quantum_info import StateVector
from tamarin_alg.QAOA import prepare_dicke_state


def best_time(fn, repeat):
    best, result = math.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def hamming_weights(n):
    index = np.arange(2**n, dtype=np.uint32)
    weight = np.zeros(2**n, dtype=np.uint8)
    for q in range(n):
        weight += ((index >> q) & 1).astype(np.uint8)
    return weight


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-n", type=int, default=24)
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args()

    print(f"{'n':>3} {'k':>3} {'gates':>7} {'depth':>6} {'build ms':>10} {'sim ms':>10} {'max error':>10}")
    for n in range(4, opts.max_n + 1, 4):
        weights = hamming_weights(n)
        for k in sorted({1, 2, n // 2}):
            qubits = list(range(n))
            build, circuit = best_time(lambda: prepare_dicke_state(qubits, k), opts.repeat)
            sim, state = best_time(lambda: StateVector(n).evolve(circuit).ndarray(), opts.repeat)
            expected = np.where(weights == k, 1 / math.sqrt(math.comb(n, k)), 0.0)
            error = float(np.max(np.abs(state - expected)))
            print(f"{n:>3} {k:>3} {circuit.size():>7} {circuit.depth():>6} {build * 1e3:>10.3f} "
                  f"{sim * 1e3:>10.3f} {error:>10.1e}")


if __name__ == "__main__":
    main()
