"""Side-by-side timings of the tamarin3 simulator against public peers (qulacs, qiskit-aer).

    PYTHONPATH=src .venv-bench/bin/python bench/bench_sim.py [--quick] [--repeats N]

Runs every case single-threaded and on all cores (each in its own subprocess, with
OMP_NUM_THREADS set, so every library sees the same thread count), alternating ours and the
peer within each repeat, and prints medians and the ratio ours/peer (below 1: we are faster).
Peers that are not installed are skipped.  Never part of the test run.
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


# ---- circuit descriptions shared by every backend --------------------------------------------

def random_layers(n, layers, seed=1):
    """Layers of random single-qubit U3 gates and CNOTs on alternating neighbour pairs."""
    rng = np.random.default_rng(seed)
    ops = []
    for layer in range(layers):
        for q in range(n):
            ops.append(("u3", q, *map(float, rng.uniform(0, 2 * math.pi, 3))))
        for q in range(layer % 2, n - 1, 2):
            ops.append(("cx", q, q + 1))
    return ops


def qft_ops(n):
    ops = []
    for i in range(n - 1, -1, -1):
        ops.append(("h", i))
        for j in range(i - 1, -1, -1):
            ops.append(("cp", j, i, math.pi / (1 << (i - j))))
    for i in range(n // 2):
        ops.append(("swap", i, n - 1 - i))
    return ops


TINY = [("h", 0), ("h", 1), ("cx", 0, 1), ("rx", 0, 0.3), ("ry", 1, 0.7), ("rz", 0, 1.1), ("cx", 1, 0),
        ("h", 0), ("x", 1), ("ry", 0, 0.2), ("cz", 0, 1), ("rx", 1, 0.9), ("h", 1), ("cx", 0, 1)]


# ---- backends ---------------------------------------------------------------------------------

class Ours:
    name = "tamarin3"

    def __init__(self):
        from tamarin3 import core
        self.c = core
        # The same explicit thread count as the peers (the default would also leave out CPUs
        # that other processes are using at the time).
        threads = int(os.environ.get("OMP_NUM_THREADS", "0"))
        self.vm = core.CPUQVM(threads=threads or None)

    def build(self, n, ops):
        c = self.c
        prog = c.QProg(n)
        table = {"h": c.H, "x": c.X, "cx": c.CNOT, "cz": c.CZ, "cp": c.CR, "swap": c.SWAP,
                 "rx": c.RX, "ry": c.RY, "rz": c.RZ, "u3": c.U3}
        for name, *args in ops:
            prog << table[name](*args)
        return prog

    def simulate(self, n, prog):
        self.vm.run(prog, 1)

    def tiny(self):
        c = self.c
        prog = c.QProg(2)
        prog << c.H(0) << c.H(1) << c.CNOT(0, 1) << c.RX(0, 0.3) << c.RY(1, 0.7) << c.RZ(0, 1.1) \
            << c.CNOT(1, 0) << c.H(0) << c.X(1) << c.RY(0, 0.2) << c.CZ(0, 1) << c.RX(1, 0.9) \
            << c.H(1) << c.CNOT(0, 1)
        self.vm.run(prog, 1)
        return self.vm.result().get_prob_list([0, 1])


class Qulacs:
    name = "qulacs"

    def __init__(self):
        import qulacs
        from qulacs import gate
        self.q = qulacs
        self.g = gate
        self.states = {}

    def build(self, n, ops):
        g = self.g
        circ = self.q.QuantumCircuit(n)
        for name, *a in ops:
            if name == "h":
                circ.add_H_gate(a[0])
            elif name == "x":
                circ.add_X_gate(a[0])
            elif name == "cx":
                circ.add_CNOT_gate(a[0], a[1])
            elif name == "cz":
                circ.add_CZ_gate(a[0], a[1])
            elif name == "swap":
                circ.add_SWAP_gate(a[0], a[1])
            elif name == "cp":
                gt = g.U1(a[1], a[2])
                gt.add_control_qubit(a[0], 1)
                circ.add_gate(gt)
            elif name == "u3":
                circ.add_gate(g.U3(a[0], a[1], a[2], a[3]))
            elif name in ("rx", "ry", "rz"):  # qulacs rotations use the opposite sign
                getattr(circ, "add_R" + name[1].upper() + "_gate")(a[0], -a[1])
        return circ

    def simulate(self, n, circ):
        # Like ours, which takes over the previous run's buffer: a kept state back to |0...0>.
        state = self.states.get(n)
        if state is None:
            state = self.states[n] = self.q.QuantumState(n)
        else:
            state.set_zero_state()
        circ.update_quantum_state(state)

    def tiny(self):
        q = self.q
        circ = q.QuantumCircuit(2)
        circ.add_H_gate(0)
        circ.add_H_gate(1)
        circ.add_CNOT_gate(0, 1)
        circ.add_RX_gate(0, -0.3)
        circ.add_RY_gate(1, -0.7)
        circ.add_RZ_gate(0, -1.1)
        circ.add_CNOT_gate(1, 0)
        circ.add_H_gate(0)
        circ.add_X_gate(1)
        circ.add_RY_gate(0, -0.2)
        circ.add_CZ_gate(0, 1)
        circ.add_RX_gate(1, -0.9)
        circ.add_H_gate(1)
        circ.add_CNOT_gate(0, 1)
        state = q.QuantumState(2)
        circ.update_quantum_state(state)
        return np.abs(state.get_vector()) ** 2


class Aer:
    name = "qiskit-aer"

    def __init__(self):
        from qiskit import QuantumCircuit
        from qiskit_aer import AerSimulator
        self.QC = QuantumCircuit
        threads = int(os.environ.get("OMP_NUM_THREADS", "0"))
        self.sim = AerSimulator(method="statevector", max_parallel_threads=threads)

    def build(self, n, ops):
        qc = self.QC(n)
        for name, *a in ops:
            if name == "u3":
                qc.u(a[1], a[2], a[3], a[0])
            elif name == "cp":
                qc.cp(a[2], a[0], a[1])
            else:
                getattr(qc, name)(*(a[1:] + a[:1]) if name in ("rx", "ry", "rz") else a)
        qc.save_statevector()
        return qc

    def simulate(self, n, qc):
        self.sim.run(qc, shots=1).result()

    def tiny(self):
        qc = self.QC(2)
        qc.h(0)
        qc.h(1)
        qc.cx(0, 1)
        qc.rx(0.3, 0)
        qc.ry(0.7, 1)
        qc.rz(1.1, 0)
        qc.cx(1, 0)
        qc.h(0)
        qc.x(1)
        qc.ry(0.2, 0)
        qc.cz(0, 1)
        qc.rx(0.9, 1)
        qc.h(1)
        qc.cx(0, 1)
        qc.save_probabilities()
        return self.sim.run(qc, shots=1).result().data()["probabilities"]


PEERS = {"qulacs": Qulacs, "qiskit-aer": Aer}


# ---- measurement ------------------------------------------------------------------------------

def timed(fn):
    # Let the other library's idle OpenMP threads stop spinning first: two runtimes spinning
    # on the same cores would charge one library for the other's threads.
    time.sleep(0.02)
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def bench_circuit(ours, peer, n, ops, repeats):
    built = {b.name: b.build(n, ops) for b in (ours, peer)}
    ours.simulate(n, built[ours.name])  # warm-up (page faults, thread start)
    peer.simulate(n, built[peer.name])
    t_ours, t_peer = [], []
    for _ in range(repeats):
        t_ours.append(timed(lambda: ours.simulate(n, built[ours.name])))
        t_peer.append(timed(lambda: peer.simulate(n, built[peer.name])))
    return statistics.median(t_ours), statistics.median(t_peer)


def bench_tiny(ours, peer, calls, repeats):
    a, b = ours.tiny(), peer.tiny()
    np.testing.assert_allclose(a, b, atol=1e-9)  # same circuit, same probabilities
    per = calls if peer.name != "qiskit-aer" else max(1, calls // 20)
    t_ours, t_peer = [], []

    def loop(backend, k):
        for _ in range(k):
            backend.tiny()
    for _ in range(repeats):
        t_ours.append(timed(lambda: loop(ours, calls)) / calls)
        t_peer.append(timed(lambda: loop(peer, per)) / per)
    return statistics.median(t_ours), statistics.median(t_peer)


def cases(quick):
    if quick:
        return [("random 10 layers", 16, random_layers(16, 10)), ("qft", 16, qft_ops(16))]
    return [("random 10 layers", 20, random_layers(20, 10)),
            ("random 10 layers", 24, random_layers(24, 10)),
            ("qft", 20, qft_ops(20)), ("qft", 22, qft_ops(22)), ("qft", 24, qft_ops(24))]


def worker(args):
    from tamarin3 import core
    ours = Ours()
    rows = []
    try:
        peer = PEERS[args.peer]()
    except Exception as exc:  # peer not installed
        print(json.dumps({"threads": core.CPUQVM().threads, "rows": [], "skipped": str(exc)}))
        return
    if True:
        for label, n, ops in cases(args.quick):
            reps = args.repeats if n < 24 else max(3, args.repeats // 2)
            a, b = bench_circuit(ours, peer, n, ops, reps)
            rows.append([f"{label}, n={n}", peer.name, a, b])
        a, b = bench_tiny(ours, peer, args.tiny_calls, 3)
        rows.append([f"tiny 2-qubit 14-gate program x{args.tiny_calls} (per call)", peer.name, a, b])
    print(json.dumps({"threads": core.CPUQVM().threads, "rows": rows}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--tiny-calls", type=int, default=10000)
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}", help="thread counts to run")
    ap.add_argument("--peers", default="qulacs,qiskit-aer")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--peer", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    print(f"machine: {os.cpu_count()} logical cores; {cpu_name()}")
    for t in args.threads.split(","):
        env = dict(os.environ, OMP_NUM_THREADS=t)
        print(f"\n## {t} thread(s)")
        print("| case | peer | ours | peer | ours/peer |\n|---|---|---|---|---|")
        for peer in args.peers.split(","):
            # One process per peer: ours and one peer share it, alternating.
            cmd = [sys.executable, __file__, "--worker", "--peer", peer, "--repeats", str(args.repeats),
                   "--tiny-calls", str(args.tiny_calls)] + (["--quick"] if args.quick else [])
            out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
            data = json.loads(out.stdout.strip().splitlines()[-1])
            if "skipped" in data:
                print(f"| (skipped {peer}: {data['skipped']}) | | | | |")
            for case, name, a, b in data["rows"]:
                print(f"| {case} | {name} | {fmt(a)} | {fmt(b)} | {a / b:.2f} |", flush=True)


def fmt(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.1f} us"


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


if __name__ == "__main__":
    main()
