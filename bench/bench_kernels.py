"""Quantum kernel matrices side by side with qiskit-machine-learning on qiskit-aer.

    PYTHONPATH=src /work/venv-bench-kernels/bin/python bench/bench_kernels.py [--repeats N]
        [--threads N] [--cases 2x20,4x20,...] [--skip-peers]

The same data (features uniform in [0, 2)) go to `QuantumKernel_corvid(n_qbits=n).evaluate` and
to qiskit-machine-learning's `FidelityQuantumKernel` (compute-uncompute fidelity, qiskit-aer's
`SamplerV2`, 1024 shots, PSD projection on) over the same feature map: two layers of
H and P(2 x_i) on every qubit, then CX(0, 1), P(2 (pi - x0)(pi - x1)) on qubit 1, CX(0, 1)
(qiskit's `zz_feature_map` with Z terms on every qubit and one ZZ term on qubits 0 and 1).  Each
case times the symmetric matrix of r samples (r(r-1)/2 circuits) and a non-symmetric one of r by
r/2 samples (r^2/2 circuits).

Prints medians, the ratio ours/peer (below 1: we are faster) and the mean absolute error of each
matrix against the exact fidelity computed from state vectors (qiskit's statevector kernel).
Never part of the test run; a peer that is not installed is skipped.
"""
import argparse
import os
import statistics
import time


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--repeats", type=int, default=3, help="timing repeats (median taken)")
    p.add_argument("--threads", type=int, default=1, help="simulator threads for every library")
    p.add_argument("--cases", default="2x20,4x20,8x16",
                   help="comma-separated n_qbits x samples, e.g. 2x20,4x20")
    p.add_argument("--skip-peers", action="store_true")
    return p.parse_args()


ARGS = parse_args()
# Before numpy and the simulators start: every library sees the same thread count.
os.environ["OMP_NUM_THREADS"] = str(ARGS.threads)

import numpy as np  # noqa: E402

from tamarin3.core import set_random_seed  # noqa: E402
from tamarin_alg.QSVM import QuantumKernel_corvid  # noqa: E402


def peer_kernels(n_qbits):
    """(shot-based kernel, exact kernel) of qiskit-machine-learning, or None when missing."""
    try:
        from qiskit.circuit.library import zz_feature_map
        from qiskit.transpiler.preset_passmanagers import generate_preset_pass_manager
        from qiskit_aer import AerSimulator
        from qiskit_aer.primitives import SamplerV2
        from qiskit_machine_learning.kernels import FidelityQuantumKernel, FidelityStatevectorKernel
        from qiskit_machine_learning.state_fidelities import ComputeUncompute
    except ImportError:
        return None
    # Z terms on every qubit, one ZZ term on qubits 0 and 1: the feature map of ours.
    entanglement = {1: [(i,) for i in range(n_qbits)], 2: [(0, 1)]}
    feature_map = zz_feature_map(n_qbits, reps=2, entanglement=entanglement)
    sampler = SamplerV2(default_shots=1024, seed=7,
                        options={"backend_options": {"max_parallel_threads": ARGS.threads}})
    pass_manager = generate_preset_pass_manager(optimization_level=1, backend=AerSimulator())
    fidelity = ComputeUncompute(sampler=sampler, pass_manager=pass_manager)
    return (FidelityQuantumKernel(feature_map=feature_map, fidelity=fidelity),
            FidelityStatevectorKernel(feature_map=feature_map))


def timed(evaluate, repeats):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = evaluate()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    print(f"threads {ARGS.threads}, median of {ARGS.repeats}; ratio ours/peer (below 1: ours faster); "
          "error: mean |K - exact|")
    header = (f"{'case':<28}{'circuits':>9}{'ours s':>10}{'peer s':>10}{'ours/peer':>11}"
              f"{'our error':>11}{'peer error':>12}")
    print(header)
    for case in ARGS.cases.split(","):
        n_qbits, rows = (int(v) for v in case.split("x"))
        rng = np.random.default_rng(n_qbits * 100 + rows)
        x = rng.uniform(0, 2, (rows, n_qbits))
        y = rng.uniform(0, 2, (rows // 2, n_qbits))
        ours = QuantumKernel_corvid(n_qbits=n_qbits)
        peers = None if ARGS.skip_peers else peer_kernels(n_qbits)
        set_random_seed(1)
        for label, args, circuits in [(f"n={n_qbits}, {rows}x{rows} symmetric", (x,), rows * (rows - 1) // 2),
                                      (f"n={n_qbits}, {rows}x{rows // 2}", (x, y), rows * (rows // 2))]:
            ours_s, ours_k = timed(lambda: ours.evaluate(*args), ARGS.repeats)
            if peers is None:
                print(f"{label:<28}{circuits:>9}{ours_s:>10.4f}{'-':>10}{'-':>11}{'-':>11}{'-':>12}")
                continue
            peer, exact_kernel = peers
            peer_s, peer_k = timed(lambda: peer.evaluate(*args), ARGS.repeats)
            exact = exact_kernel.evaluate(*args)
            ours_err = np.abs(ours_k - exact).mean()
            peer_err = np.abs(peer_k - exact).mean()
            print(f"{label:<28}{circuits:>9}{ours_s:>10.4f}{peer_s:>10.4f}{ours_s / peer_s:>11.4f}"
                  f"{ours_err:>11.2e}{peer_err:>12.2e}")


if __name__ == "__main__":
    main()
