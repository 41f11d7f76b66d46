"""Grover search and Grover adaptive search, side by side with public peers.

    PYTHONPATH=src python bench/bench_grover.py [--sizes 8 12 16 20] [--repeat 3] [--gas-runs 5]

1. Grover search of one marked key over n qubits with iter_num(n, 1) iterations, sampled
   with --shots shots: tamarin_alg.Grover (circuit build, simulation, top key) against
   qiskit-algorithms' Grover.amplify on qiskit-aer's SamplerV2 (same oracle, same iteration
   count, same shots). Best of --repeat.
2. Grover adaptive search of a small quadratic function of binary variables with a
   two's-complement value register: GroverAdaptiveSearch against qiskit-optimization's
   GroverOptimizer (same register width, same number of searches without improvement).
   The mean over --gas-runs runs, and the mean per search, since the number of searches of
   a run is random.

Ratios are our time / peer time: below 1 means tamarin_alg is faster. Needs the peers
(pip install qiskit qiskit-aer qiskit-algorithms qiskit-optimization); a missing peer is
reported and its column skipped. Both sides thread with OpenMP; on a machine shared with
other busy processes, OMP_WAIT_POLICY=passive keeps spinning threads from stalling both.
"""
import argparse
import itertools
import math
import os
import platform
import time

import numpy as np

from tamarin3.core import CPUQVM, H, QCircuit, QProg, U1, X, Z, set_random_seed
from tamarin_alg.Grover import Grover, GroverAdaptiveSearch, iter_num
from tamarin_alg.plugin import QFT, measure_all

try:
    from qiskit import QuantumCircuit
    from qiskit.transpiler import generate_preset_pass_manager
    from qiskit_aer import AerSimulator
    from qiskit_aer.primitives import SamplerV2
    HAVE_AER = True
except ImportError as e:  # pragma: no cover - reported in the output
    HAVE_AER, AER_ERROR = False, e
try:
    from qiskit_algorithms import AmplificationProblem
    from qiskit_algorithms import Grover as PeerGrover
except ImportError:
    PeerGrover = None
try:
    from qiskit_optimization import QuadraticProgram
    from qiskit_optimization.algorithms import GroverOptimizer
except ImportError:
    GroverOptimizer = None


def best_of(repeat, fn):
    best, out = math.inf, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def ratio(peer, ours):
    return f"{ours / peer:8.4f}" if peer is not None else "     n/a"


# ---------------------------------------------------------------------------------------
# 1. Grover search
# ---------------------------------------------------------------------------------------

def ours_search(n, key, shots):
    qubits = QProg(n).qubits()
    circuit = Grover(mark_data=key).cir(q_input=qubits, iternum=iter_num(n, 1))
    machine = CPUQVM()
    machine.run(QProg() << circuit << measure_all(qubits, qubits), shots)
    counts = machine.result().get_counts()
    return max(counts, key=counts.get)


def peer_oracle(n, key):
    """Phase flip of the basis state `key` (last character = qubit 0)."""
    qc = QuantumCircuit(n)
    zeros = [q for q in range(n) if key[-1 - q] == "0"]
    if zeros:
        qc.x(zeros)
    qc.h(n - 1)
    qc.mcx(list(range(n - 1)), n - 1)
    qc.h(n - 1)
    if zeros:
        qc.x(zeros)
    return qc


def peer_search(n, key, shots, pass_manager):
    problem = AmplificationProblem(peer_oracle(n, key), is_good_state=[key])
    grover = PeerGrover(iterations=iter_num(n, 1), sampler=SamplerV2(default_shots=shots), transpiler=pass_manager)
    return grover.amplify(problem).top_measurement


def bench_search(sizes, repeat, shots):
    print(f"\n## Grover search: one marked key, iter_num(n, 1) iterations, {shots} shots, best of {repeat}")
    print(f"{'n':>3} {'iters':>6} {'tamarin_alg s':>14} {'qiskit-alg+aer s':>17} {'ours/peer':>9}")
    pass_manager = generate_preset_pass_manager(backend=AerSimulator(), optimization_level=1) if HAVE_AER else None
    for n in sizes:
        key = "".join("1" if (i * 7 + 3) % 5 < 3 else "0" for i in range(n))
        ours, found = best_of(repeat, lambda: ours_search(n, key, shots))
        assert found == key, (n, found)
        peer = None
        if PeerGrover is not None and HAVE_AER:
            peer, top = best_of(repeat, lambda: peer_search(n, key, shots, pass_manager))
            assert top == key, (n, top)
        print(f"{n:>3} {iter_num(n, 1):>6} {ours:>14.4f} {peer if peer is not None else math.nan:>17.4f} "
              f"{ratio(peer, ours)}")


# ---------------------------------------------------------------------------------------
# 2. Grover adaptive search of Q(x) = x^T A x + b.x + c
# ---------------------------------------------------------------------------------------

def make_problem(n, seed):
    rng = np.random.default_rng(seed)
    A = np.triu(rng.integers(-4, 5, size=(n, n)))
    b = rng.integers(-4, 5, size=n)
    c = int(rng.integers(-3, 4))
    return A, b, c


def q_value(A, b, c, bits):
    x = np.array(bits)
    return int(x @ A @ x + b @ x + c)


def register_width(A, b, c):
    values = [q_value(A, b, c, bits) for bits in itertools.product([0, 1], repeat=len(b))]
    span = max(values) - min(values)
    # every difference Q(x) - threshold lies in [-span, span]; one more qubit for the sign
    return max(2, math.ceil(math.log2(span + 1)) + 1), min(values)


def value_circuit(index, value, A, b, constant):
    """Writes Q(x) - threshold into `value` in two's complement: phases in the Fourier basis
    (qubit j of the register weighs 2^j), then the inverse transform."""
    m = len(value)
    circuit = QCircuit()
    for q in value:
        circuit << H(q)

    def add(amount, controls):
        if amount == 0:
            return
        for j, q in enumerate(value):
            gate = U1(q, 2 * math.pi * amount * 2 ** j / 2 ** m)
            circuit << (gate.control(controls) if controls else gate)

    add(constant, [])
    n = len(index)
    for i in range(n):
        add(int(A[i, i] + b[i]), [index[i]])
    for i in range(n):
        for k in range(i + 1, n):
            add(int(A[i, k] + A[k, i]), [index[i], index[k]])
    return circuit << QFT(value).dagger()


def check_value_circuit(A, b, c, m):
    """The value register holds Q(x) - threshold for every x (checked once per problem)."""
    from tamarin3.quantum_info import StateVector
    n = len(b)
    index, value = list(range(n)), list(range(n, n + m))
    threshold = c + 1
    for bits in itertools.product([0, 1], repeat=n):
        prep = QCircuit()
        for q, bit in zip(index, bits):
            if bit:
                prep << X(q)
        state = StateVector(n + m).evolve(prep << value_circuit(index, value, A, b, c - threshold)).ndarray()
        register = int(np.argmax(np.abs(state))) >> n
        expected = (q_value(A, b, c, bits) - threshold) % 2 ** m
        assert register == expected and abs(state).max() > 1 - 1e-9, (bits, register, expected)


def ours_gas(A, b, c, m, continue_times, counter):
    n = len(b)

    def oracle(qubits, current_min):
        index, value = qubits[:n], qubits[n:]
        circuit = value_circuit(index, value, A, b, c - current_min)
        return QCircuit() << circuit << Z(value[-1]) << circuit.dagger()

    def value_function(key):
        counter[0] += 1
        return q_value(A, b, c, [int(ch) for ch in reversed(key)])

    gas = GroverAdaptiveSearch(init_value=c, n_index=n, oracle_circuit=oracle)
    _, minimum = gas.run(continue_times=continue_times, n_value_function=lambda t: m, value_function=value_function)
    return minimum


class CountingSampler:
    """A SamplerV2 that counts its runs (one per search of the optimiser)."""

    def __init__(self, inner, counter):
        self.inner, self.counter = inner, counter

    def run(self, pubs, shots=None):
        self.counter[0] += 1
        return self.inner.run(pubs, shots=shots)

    def __getattr__(self, name):
        return getattr(self.inner, name)


def peer_gas(A, b, c, m, continue_times, counter, pass_manager):
    from qiskit.primitives import BaseSamplerV2
    n = len(b)
    qp = QuadraticProgram()
    for i in range(n):
        qp.binary_var(f"x{i}")
    qp.minimize(constant=c, linear=[int(v) for v in b],
                quadratic={(f"x{i}", f"x{k}"): int(A[i, k]) for i in range(n) for k in range(i, n) if A[i, k]})
    sampler = CountingSampler(SamplerV2(), counter)
    BaseSamplerV2.register(CountingSampler)
    optimizer = GroverOptimizer(m, num_iterations=continue_times, sampler=sampler, pass_manager=pass_manager)
    return int(round(optimizer.solve(qp).fval))


def bench_gas(sizes, runs, continue_times):
    print(f"\n## Grover adaptive search of x^T A x + b.x + c, continue_times {continue_times}, "
          f"mean of {runs} runs")
    print(f"{'n':>3} {'m':>3} {'ours s/run':>11} {'ours s/search':>14} {'found':>6} "
          f"{'peer s/run':>11} {'peer s/search':>14} {'found':>6} {'ours/peer run':>13} {'ours/peer search':>16}")
    pass_manager = generate_preset_pass_manager(backend=AerSimulator(), optimization_level=1) if HAVE_AER else None
    for n in sizes:
        A, b, c = make_problem(n, seed=n)
        m, exact = register_width(A, b, c)
        check_value_circuit(A, b, c, m)
        counter, hits, t = [0], 0, time.perf_counter()
        for r in range(runs):
            np.random.seed(r)
            set_random_seed(r)
            hits += ours_gas(A, b, c, m, continue_times, counter) == exact
        ours_run = (time.perf_counter() - t) / runs
        ours_search = ours_run * runs / counter[0]
        peer_run = peer_search = None
        peer_hits = 0
        if GroverOptimizer is not None and HAVE_AER:
            counter, t = [0], time.perf_counter()
            for r in range(runs):
                np.random.seed(r)
                peer_hits += peer_gas(A, b, c, m, continue_times, counter, pass_manager) == exact
            peer_run = (time.perf_counter() - t) / runs
            peer_search = peer_run * runs / counter[0]
        print(f"{n:>3} {m:>3} {ours_run:>11.4f} {ours_search:>14.5f} {hits:>3}/{runs:<2} "
              f"{peer_run if peer_run is not None else math.nan:>11.4f} "
              f"{peer_search if peer_search is not None else math.nan:>14.5f} {peer_hits:>3}/{runs:<2} "
              f"{ratio(peer_run, ours_run):>13} {ratio(peer_search, ours_search):>16}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[8, 12, 16, 20])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--shots", type=int, default=1024)
    parser.add_argument("--gas-sizes", type=int, nargs="+", default=[3, 4, 5])
    parser.add_argument("--gas-runs", type=int, default=5)
    parser.add_argument("--continue-times", type=int, default=3)
    args = parser.parse_args()

    print(f"# {platform.processor() or platform.machine()}, {os.cpu_count()} CPUs, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, load {os.getloadavg()[0]:.1f}")
    if not HAVE_AER:
        print(f"# qiskit-aer not available ({AER_ERROR}): peer columns skipped")
    elif PeerGrover is None or GroverOptimizer is None:
        print("# qiskit-algorithms or qiskit-optimization not available: their columns skipped")
    bench_search(args.sizes, args.repeat, args.shots)
    bench_gas(args.gas_sizes, args.gas_runs, args.continue_times)


if __name__ == "__main__":
    main()
