"""The simulator inside a real program: each library's runs alternate with a numpy matrix
product (1500 x 1500) and with the other library's runs, in one process, every library with its
default thread count.

    PYTHONPATH=src .venv-bench/bin/python bench/bench_program.py [--repeats N] [--peers qulacs,qsim]

Each repeat runs, in this order: a matrix product, ours, the peer, ours, a matrix product, the
peer; so ours follows a matrix product and a peer run once each, and so does the peer.  "All
cores" leaves every library to its default (ours: CPUQVM(); qulacs: OpenMP's; qsim:
cpu_threads = the CPU count); "1 thread" sets OMP_NUM_THREADS=1 (and qsim's cpu_threads=1).
Ours is also timed after half a second of quiet: the last two columns set that against ours
right after the matrix product and right after the peer's run.
qsim runs with max_fused_gate_size=4 in single precision (its default), we in double.
Never part of the test run.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_sim import Ours, Qulacs, fmt, qft_ops, random_layers  # noqa: E402


class Qsim:
    name = "qsim"

    def __init__(self):
        import cirq
        import qsimcirq
        self.cirq = cirq
        threads = int(os.environ.get("OMP_NUM_THREADS", "0")) or os.cpu_count()
        self.sim = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(max_fused_gate_size=4, cpu_threads=threads))

    def build(self, n, ops):
        cirq = self.cirq
        qs = cirq.LineQubit.range(n)
        c = cirq.Circuit()
        for name, *a in ops:
            if name == "u3":
                q, th, ph, lam = a
                ct, st = math.cos(th / 2), math.sin(th / 2)
                u = np.array([[ct, -np.exp(1j * lam) * st], [np.exp(1j * ph) * st, np.exp(1j * (ph + lam)) * ct]])
                c.append(cirq.MatrixGate(u).on(qs[q]))
            elif name == "cx":
                c.append(cirq.CNOT(qs[a[0]], qs[a[1]]))
            elif name == "h":
                c.append(cirq.H(qs[a[0]]))
            elif name == "cp":
                c.append(cirq.CZPowGate(exponent=a[2] / math.pi)(qs[a[0]], qs[a[1]]))
            elif name == "swap":
                c.append(cirq.SWAP(qs[a[0]], qs[a[1]]))
        return c

    def simulate(self, n, c):
        return self.sim.simulate(c)

    def probabilities(self, n, c):
        # cirq orders qubits big-endian (qubit 0 is the highest bit): reverse to our order.
        v = self.simulate(n, c).final_state_vector
        return np.abs(v.reshape([2] * n).transpose(list(range(n))[::-1]).reshape(-1)) ** 2


PEERS = {"qulacs": Qulacs, "qsim": Qsim}


def matmul(a):
    return a @ a


def check_same_circuit(ours, peer):
    """Both sides build the same 10-qubit circuits (probabilities agree)."""
    from tamarin3 import core
    for ops in (random_layers(10, 3), qft_ops(10)):
        prog = ours.build(10, ops)
        vm = core.CPUQVM()
        vm.run(prog, 1)
        a = np.array(vm.result().get_prob_list())
        c = peer.build(10, ops)
        if peer.name == "qsim":
            b = peer.probabilities(10, c)
        else:
            state = peer.q.QuantumState(10)
            c.update_quantum_state(state)
            b = np.abs(state.get_vector()) ** 2
        np.testing.assert_allclose(a, b, atol=1e-5)


def worker(args):
    ours, peer = Ours(), PEERS[args.peer]()
    check_same_circuit(ours, peer)
    a = np.random.default_rng(0).random((1500, 1500))
    rows = []
    for label, n, ops in [("random 10 layers", 20, random_layers(20, 10)), ("qft", 20, qft_ops(20)),
                          ("random 10 layers", 24, random_layers(24, 10)), ("qft", 24, qft_ops(24))]:
        built = {b.name: b.build(n, ops) for b in (ours, peer)}
        ours.simulate(n, built[ours.name])  # warm-up (page faults, thread start)
        peer.simulate(n, built[peer.name])
        t_numpy, t_after_peer, t_peer, t_quiet = [], [], [], []

        def run(backend):
            t = time.perf_counter()
            backend.simulate(n, built[backend.name])
            return time.perf_counter() - t
        for _ in range(args.repeats if n < 24 else max(2, args.repeats // 2)):
            matmul(a)
            t_numpy.append(run(ours))
            t_peer.append(run(peer))
            t_after_peer.append(run(ours))
            matmul(a)
            t_peer.append(run(peer))
            time.sleep(0.5)
            t_quiet.append(run(ours))
        rows.append([f"{label}, n={n}", statistics.median(t_numpy + t_after_peer), statistics.median(t_peer),
                     statistics.median(t_quiet), statistics.median(t_numpy), statistics.median(t_after_peer)])
    print(json.dumps({"rows": rows}))


def loadavg():
    try:
        with open("/proc/loadavg") as f:
            return f.read().strip()
    except OSError:
        return "unknown"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=6)
    ap.add_argument("--peers", default="qulacs,qsim")
    ap.add_argument("--threads", default="all,1", help="'all' (every library's default) and/or 1")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--peer", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    print(f"machine: {os.cpu_count()} logical cores; load average at the start: {loadavg()}")
    print("| threads | case | peer | ours in the program | peer in the program | ours/peer | ours quiet | "
          "ours after numpy / quiet | ours after the peer / quiet |\n|---|---|---|---|---|---|---|---|---|")
    for t in args.threads.split(","):
        env = dict(os.environ)
        env.pop("OMP_NUM_THREADS", None)
        if t != "all":
            env["OMP_NUM_THREADS"] = t
        for peer in args.peers.split(","):
            cmd = [sys.executable, __file__, "--worker", "--peer", peer, "--repeats", str(args.repeats)]
            out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
            for case, a, b, q, after_numpy, after_peer in json.loads(out.stdout.strip().splitlines()[-1])["rows"]:
                print(f"| {t} | {case} | {peer} | {fmt(a)} | {fmt(b)} | {a / b:.2f} | {fmt(q)} | "
                      f"{after_numpy / q:.2f} | {after_peer / q:.2f} |", flush=True)
    print(f"load average at the end: {loadavg()}")


if __name__ == "__main__":
    main()
