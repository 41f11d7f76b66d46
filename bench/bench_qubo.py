"""QUBO minimisation side by side: tamarin_alg.QUBO against qiskit-optimization on qiskit-aer.

    PYTHONPATH=src /work/venv-bench-qubo/bin/python bench/bench_qubo.py [--sizes 4 6 8 10 12] [--seed 1]

The same random integer QUBOs (upper-triangular A, b and c drawn from -5..5) go to
  - Grover adaptive search: QUBO_GAS_kelp.run(continue_times=5) against GroverOptimizer
    (num_iterations=5, a value register of the width that holds every value, aer sampler);
  - QAOA with one and with three layers: QUBO_QAOA.run(layer=...) (exact expectation, SLSQP)
    against MinimumEigenOptimizer over QAOA (reps=..., aer SamplerV2, 1024 shots, COBYLA).
For every solver it prints the wall time, the ratio ours/peer (below 1: we are faster) and
whether it found the exhaustive minimum: for Grover adaptive search the value returned; for
QAOA ours is the most probable key of the returned distribution, qiskit's the best sampled
bit string (a weaker test, so qiskit's flag says less); ours also shows the probability that
its distribution gives to the minimisers. Both sides run on one thread unless
OMP_NUM_THREADS is set: on a busy machine OpenMP teams stall on descheduled threads, and the
timings then measure the machine's load rather than the solvers. Never part of the test run.
"""
import argparse
import math
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")  # before any library starts its thread pool

import numpy as np


def random_qubo(n, rng):
    A = np.triu(rng.integers(-5, 6, (n, n)), 1)
    b = rng.integers(-5, 6, n)
    c = int(rng.integers(-5, 6))
    return A, b, c


def exhaustive(A, b, c):
    n = len(b)
    bits = (np.arange(1 << n)[:, None] >> np.arange(n)[::-1]) & 1  # row i: x_0 is the highest bit
    values = np.einsum("ki,ij,kj->k", bits, A, bits) + bits @ b + c
    return float(values.min())


def q_value(A, b, c, x):
    x = np.asarray(x)
    return float(x @ A @ x + b @ x + c)


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


# ---- ours -------------------------------------------------------------------------------------

def ours_gas(A, b, c, seed):
    from tamarin3.core import set_random_seed
    from tamarin_alg.QUBO import QUBO_GAS_kelp
    np.random.seed(seed)
    set_random_seed(seed)
    _, value = QUBO_GAS_kelp({"quadratic": A, "linear": b, "constant": c}).run(continue_times=5)
    return float(value), ""


def ours_qaoa(A, b, c, seed, layer=None):
    from tamarin_alg.QUBO import QUBO_QAOA
    probabilities = QUBO_QAOA({"quadratic": A, "linear": b, "constant": c}).run(layer=layer)
    top = next(iter(probabilities))
    best = exhaustive(A, b, c)
    on_minimum = sum(p for key, p in probabilities.items() if q_value(A, b, c, [int(ch) for ch in key]) == best)
    return q_value(A, b, c, [int(ch) for ch in top]), f"p(minimum) {on_minimum:.3f}"


# ---- qiskit-optimization ----------------------------------------------------------------------

def program(A, b, c):
    from qiskit_optimization import QuadraticProgram
    qp = QuadraticProgram()
    n = len(b)
    for i in range(n):
        qp.binary_var(f"x{i}")
    qp.minimize(constant=c, linear=[int(v) for v in b],
                quadratic={(f"x{i}", f"x{j}"): int(A[i, j]) for i in range(n) for j in range(n) if A[i, j]})
    return qp


def peer_gas(A, b, c, seed):
    from qiskit.transpiler.preset_passmanagers import generate_preset_pass_manager
    from qiskit_aer import AerSimulator
    from qiskit_aer.primitives import SamplerV2
    from qiskit_optimization.algorithms import GroverOptimizer
    from qiskit_algorithms.utils import algorithm_globals
    algorithm_globals.random_seed = seed
    spread = int(np.abs(A).sum() + np.abs(b).sum() + abs(c))
    width = math.ceil(math.log2(spread + 1)) + 1
    sampler = SamplerV2(seed=seed)
    pm = generate_preset_pass_manager(optimization_level=1, backend=AerSimulator())
    result = GroverOptimizer(width, num_iterations=5, sampler=sampler, pass_manager=pm).solve(program(A, b, c))
    return float(result.fval)


def peer_qaoa(A, b, c, seed, reps=1):
    from qiskit.transpiler.preset_passmanagers import generate_preset_pass_manager
    from qiskit_aer import AerSimulator
    from qiskit_aer.primitives import SamplerV2
    from qiskit_algorithms import QAOA
    from qiskit_algorithms.optimizers import COBYLA
    from qiskit_algorithms.utils import algorithm_globals
    from qiskit_optimization.algorithms import MinimumEigenOptimizer
    algorithm_globals.random_seed = seed
    pm = generate_preset_pass_manager(optimization_level=1, backend=AerSimulator())
    qaoa = QAOA(SamplerV2(seed=seed, default_shots=1024), COBYLA(), reps=reps, transpiler=pm)
    return float(MinimumEigenOptimizer(qaoa).solve(program(A, b, c)).fval)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[4, 6, 8, 10, 12])
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    pairs = [("Grover adaptive search", ours_gas, peer_gas),
             ("QAOA, one layer", ours_qaoa, peer_qaoa),
             ("QAOA, three layers", lambda *a: ours_qaoa(*a, layer=3), lambda *a: peer_qaoa(*a, reps=3))]
    # warm-up: imports and first-call costs of both sides stay out of the timings
    A, b, c = random_qubo(3, np.random.default_rng(0))
    for _, ours, peer in pairs:
        ours(A, b, c, 0)
        peer(A, b, c, 0)
    print(f"{'solver':24} {'n':>3} {'ours s':>9} {'qiskit s':>9} {'ours/qiskit':>11}  found: ours qiskit")
    for n in args.sizes:
        A, b, c = random_qubo(n, rng)
        best = exhaustive(A, b, c)
        for name, ours, peer in pairs:
            t_ours, (v_ours, note) = timed(lambda: ours(A, b, c, args.seed))
            t_peer, v_peer = timed(lambda: peer(A, b, c, args.seed))
            print(f"{name:24} {n:3d} {t_ours:9.3f} {t_peer:9.3f} {t_ours / t_peer:11.4f}  "
                  f"{'yes' if v_ours == best else 'no':>11} {'yes' if v_peer == best else 'no':>6}  {note}")


if __name__ == "__main__":
    main()
