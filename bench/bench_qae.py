"""Amplitude estimation side by side with qiskit-algorithms on qiskit-aer.

    PYTHONPATH=src /work/venv-bench-qae/bin/python bench/bench_qae.py [--repeats N] [--runs N]
        [--peer-runs N] [--threads N] [--skip-timing] [--skip-accuracy] [--skip-peers]
        [--max-precision]

Timing: both estimators at the default precision (epsilon 1e-3: 10 counting qubits for the
canonical one; alpha 0.05 and Chernoff intervals for the iterative one) on one problem, the
preparation RY(pi/3) on qubit 0 then CNOT(0, 1), so a = 1/4: the canonical estimators look
for both qubits at 1, the iterative ones for qubit 1 at 1.  Prints medians, the ratio
ours/peer (below 1: we are faster), the errors, and where our time goes (building the
program in Python vs simulating it).

Accuracy: over seeded runs of the iterative estimator, the fraction whose estimate lies
within epsilon of a and the fraction whose final interval holds a, for a in 0.1, 0.25, 0.5,
0.9 and epsilon 0.01 and 0.001, ours beside the peer's Chernoff estimator.

--max-precision adds the canonical estimators at our limit of 14 counting qubits (16,383
controlled Grover operators; --max-counting N for fewer): ours split into building and
simulating, the peer's once (it takes minutes), with the ratio ours/peer and both errors.

Never part of the test run.  Peers that are not installed are skipped.
"""
import argparse
import os
import statistics
import sys
import time


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--repeats", type=int, default=3, help="timing repeats (median taken)")
    p.add_argument("--runs", type=int, default=200, help="seeded runs per accuracy case, ours")
    p.add_argument("--peer-runs", type=int, default=50, help="seeded runs per accuracy case, peer")
    p.add_argument("--threads", type=int, default=1, help="simulator threads for every library")
    p.add_argument("--skip-timing", action="store_true")
    p.add_argument("--skip-accuracy", action="store_true")
    p.add_argument("--skip-peers", action="store_true")
    p.add_argument("--max-precision", action="store_true",
                   help="also time the canonical estimators at --max-counting counting qubits")
    p.add_argument("--max-counting", type=int, default=14, help="counting qubits of --max-precision (at most 14)")
    return p.parse_args()


ARGS = parse_args()
# Before numpy, the simulators and OpenMP start: every library sees the same thread count.
os.environ["OMP_NUM_THREADS"] = str(ARGS.threads)

import numpy as np  # noqa: E402

from tamarin3.core import CNOT, CPUQVM, QCircuit, RY, set_random_seed  # noqa: E402
from tamarin_alg.QAE import IQAE, QAE  # noqa: E402

AMPLITUDES = (0.1, 0.25, 0.5, 0.9)
EPSILONS = (0.01, 0.001)


# ---- ours ------------------------------------------------------------------------------

class TimedMachine:
    """A simulator that counts the time spent in run(); the rest of an estimator's time is
    building its programs."""

    def __init__(self, threads):
        self.vm = CPUQVM(threads)
        self.seconds = 0.0

    def run(self, prog, shots):
        start = time.perf_counter()
        out = self.vm.run(prog, shots)
        self.seconds += time.perf_counter() - start
        return out

    def result(self):
        return self.vm.result()


def quarter_prep(q):
    c = QCircuit()
    c << RY(q[0], np.pi / 3) << CNOT(q[0], q[1])
    return c


def ry_prep(amplitude):
    angle = 2 * np.arcsin(np.sqrt(amplitude))

    def prep(q):
        c = QCircuit()
        c << RY(q[0], angle)
        return c

    return prep


def ours_canonical(epsilon=1e-3):
    est = QAE(quarter_prep, 2, [0, 1], epsilon, "11")
    est.machine = TimedMachine(ARGS.threads)
    start = time.perf_counter()
    value = est.run()
    return time.perf_counter() - start, float(value), est.machine.seconds


def ours_iterative(seed):
    set_random_seed(seed)
    est = IQAE(quarter_prep, 2, -1, 1e-3)
    est.machine = TimedMachine(ARGS.threads)
    start = time.perf_counter()
    value = est.run()
    return time.perf_counter() - start, float(value), est.machine.seconds


def ours_accuracy(amplitude, epsilon, seed):
    set_random_seed(seed)
    est = IQAE(ry_prep(amplitude), 1, 0, epsilon)
    est.machine = CPUQVM(ARGS.threads)
    queries = 0
    measure = est._measure

    def counting_measure(k, n_round):
        nonlocal queries
        queries += k * n_round
        return measure(k, n_round)

    est._measure = counting_measure
    value = est.run()
    return float(value), float(est.a_l), float(est.a_u), est.n_sum, queries


# ---- peer ------------------------------------------------------------------------------

class Peer:
    def __init__(self):
        from qiskit import QuantumCircuit
        from qiskit.transpiler import generate_preset_pass_manager
        from qiskit_aer import AerSimulator
        from qiskit_aer.primitives import SamplerV2
        from qiskit_algorithms import AmplitudeEstimation, EstimationProblem, IterativeAmplitudeEstimation

        self.QuantumCircuit, self.SamplerV2 = QuantumCircuit, SamplerV2
        self.AE, self.IAE, self.Problem = AmplitudeEstimation, IterativeAmplitudeEstimation, EstimationProblem
        self.pm = generate_preset_pass_manager(optimization_level=1, backend=AerSimulator())
        import qiskit_aer
        import qiskit_algorithms
        self.version = f"qiskit-algorithms {qiskit_algorithms.__version__}, qiskit-aer {qiskit_aer.__version__}"

    def sampler(self, seed):
        return self.SamplerV2(seed=seed, options={"backend_options": {"max_parallel_threads": ARGS.threads}})

    def quarter_problem(self, objective):
        qc = self.QuantumCircuit(2)
        qc.ry(np.pi / 3, 0)
        qc.cx(0, 1)
        return self.Problem(state_preparation=qc, objective_qubits=objective)

    def canonical(self, counting=10):
        ae = self.AE(counting, sampler=self.sampler(1), transpiler=self.pm)
        start = time.perf_counter()
        result = ae.estimate(self.quarter_problem([0, 1]))
        return time.perf_counter() - start, float(result.estimation)

    def iterative(self, seed, problem=None, epsilon=1e-3):
        iae = self.IAE(epsilon, 0.05, confint_method="chernoff", sampler=self.sampler(seed), transpiler=self.pm)
        start = time.perf_counter()
        result = iae.estimate(problem or self.quarter_problem([1]))
        lo, hi = result.confidence_interval
        return time.perf_counter() - start, float(result.estimation), float(lo), float(hi), result.num_oracle_queries

    def ry_problem(self, amplitude):
        qc = self.QuantumCircuit(1)
        qc.ry(2 * np.arcsin(np.sqrt(amplitude)), 0)
        return self.Problem(state_preparation=qc, objective_qubits=[0])


def load_peer():
    if ARGS.skip_peers:
        return None
    try:
        return Peer()
    except ImportError as exc:
        print(f"(peer skipped: {exc})")
        return None


# ---- reports ---------------------------------------------------------------------------

def timing(peer):
    print(f"## Timing at the default precision (a = 1/4, {ARGS.threads} thread(s), median of {ARGS.repeats})\n")
    print("| estimator | ours s | peer s | ours/peer | our error | peer error | ours: build s / simulate s |")
    print("|---|---|---|---|---|---|---|")
    rows = [("canonical, 10 counting qubits", lambda r: ours_canonical(), peer and (lambda r: peer.canonical())),
            ("iterative, Chernoff, eps 1e-3", ours_iterative, peer and (lambda r: peer.iterative(r)[:2]))]
    for name, ours_fn, peer_fn in rows:
        ours_runs, peer_runs = [], []
        for r in range(ARGS.repeats):  # alternate so that both see the same machine load
            ours_runs.append(ours_fn(r))
            if peer_fn:
                peer_runs.append(peer_fn(r))
        t_ours = statistics.median(x[0] for x in ours_runs)
        sim = statistics.median(x[2] for x in ours_runs)
        err_ours = statistics.median(abs(x[1] - 0.25) for x in ours_runs)
        if peer_runs:
            t_peer = statistics.median(x[0] for x in peer_runs)
            err_peer = statistics.median(abs(x[1] - 0.25) for x in peer_runs)
            peer_cols = f"{t_peer:.4f} | {t_ours / t_peer:.4f} | {err_ours:.2e} | {err_peer:.2e}"
        else:
            peer_cols = f"- | - | {err_ours:.2e} | -"
        print(f"| {name} | {t_ours:.4f} | {peer_cols} | {t_ours - sim:.4f} / {sim:.4f} |")
    print()


def max_precision(peer):
    m = ARGS.max_counting
    print(f"## Canonical estimator at {m} counting qubits ({ARGS.threads} thread(s); ours median of "
          f"{ARGS.repeats}, peer once)\n")
    runs = [ours_canonical(2.0**-m) for _ in range(ARGS.repeats)]
    seconds = statistics.median(r[0] for r in runs)
    sim = statistics.median(r[2] for r in runs)
    value = runs[0][1]
    print("| estimator | ours s | peer s | ours/peer | our error | peer error | ours: build s / simulate s |")
    print("|---|---|---|---|---|---|---|")
    if peer:
        t_peer, v_peer = peer.canonical(m)
        peer_cols = f"{t_peer:.2f} | {seconds / t_peer:.5f} | {abs(value - 0.25):.2e} | {abs(v_peer - 0.25):.2e}"
    else:
        peer_cols = f"- | - | {abs(value - 0.25):.2e} | -"
    print(f"| canonical, {m} counting qubits | {seconds:.3f} | {peer_cols} | {seconds - sim:.3f} / {sim:.3f} |\n")


def accuracy(peer):
    print(f"## Iterative estimator: seeded runs (ours {ARGS.runs}, peer {ARGS.peer_runs} per case)\n")
    print("| a | epsilon | ours within eps | ours interval holds a | ours mean shots | ours mean queries "
          "| peer within eps | peer interval holds a | peer mean queries |")
    print("|---|---|---|---|---|---|---|---|---|")
    for epsilon in EPSILONS:
        for a in AMPLITUDES:
            runs = [ours_accuracy(a, epsilon, seed) for seed in range(ARGS.runs)]
            within = np.mean([abs(v - a) <= epsilon for v, *_ in runs])
            held = np.mean([lo <= a <= hi for _, lo, hi, *_ in runs])
            shots = np.mean([r[3] for r in runs])
            queries = np.mean([r[4] for r in runs])
            cols = f"| {a} | {epsilon} | {within:.3f} | {held:.3f} | {shots:.0f} | {queries:.0f} "
            if peer:
                prs = [peer.iterative(seed, peer.ry_problem(a), epsilon) for seed in range(ARGS.peer_runs)]
                p_within = np.mean([abs(v - a) <= epsilon for _, v, *_ in prs])
                p_held = np.mean([lo <= a <= hi for _, _, lo, hi, _ in prs])
                p_queries = np.mean([q for *_, q in prs])
                cols += f"| {p_within:.3f} | {p_held:.3f} | {p_queries:.0f} |"
            else:
                cols += "| - | - | - |"
            print(cols)
    print()


def main():
    peer = load_peer()
    print(f"# bench_qae: Python {sys.version.split()[0]}, numpy {np.__version__}"
          + (f", {peer.version}" if peer else "") + "\n")
    if not ARGS.skip_timing:
        timing(peer)
    if ARGS.max_precision:
        max_precision(peer)
    if not ARGS.skip_accuracy:
        accuracy(peer)


if __name__ == "__main__":
    main()
