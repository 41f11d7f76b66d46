"""Memory and the memory-bandwidth limit on a 26-qubit state, side by side with public peers.

    PYTHONPATH=src .venv-bench/bin/python bench/bench_limits.py [--qubits 26] [--threads 1,8]
        [--repeats 5] [--skip-memory] [--skip-limit]

Memory: each library runs the same program (H on every qubit, a CNOT chain, a U3 layer) twice
in a fresh process of its own and reads the probabilities of qubits 0 and n-1 (which depends
on every qubit, so no library can drop any); the script prints the
process's peak resident memory, the state vector's size (16 bytes x 2^n) and their ratio, and
the peak over the peer's peak (ours/peer, below 1: we use less).  The peak includes the
interpreter and the imported libraries, printed too.

Limit: one single-qubit gate on the n-qubit state against a plain read-modify-write sweep over
a buffer of the same size (numpy multiplying a complex128 array in place by a constant; with
several threads, one slice per thread), in the same process and alternating.  Our gate time
is the difference between a run of 8 gates on one qubit (fusion off: 8 passes) and a run of
none (both reuse the previous run's buffer), divided by 8; qulacs applies the same gate to a
state it keeps.  Ratio gate/sweep (1 is the bandwidth limit) and ours/qulacs.
Never part of the test run.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np


def program_ours(n):
    from tamarin3 import core
    prog = core.QProg(n)
    for q in range(n):
        prog << core.H(q)
    for q in range(n - 1):
        prog << core.CNOT(q, q + 1)
    for q in range(n):
        prog << core.U3(q, 0.1 * q, 0.2, 0.3)
    return prog


def memory_worker(name, n):
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if name == "tamarin3":
        from tamarin3 import core
        prog = program_ours(n)
        vm = core.CPUQVM()
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for _ in range(2):
            vm.run(prog, 1)
            vm.result().get_prob_dict([0, n - 1])
    elif name == "qulacs":
        import qulacs
        from qulacs import gate
        circ = qulacs.QuantumCircuit(n)
        for q in range(n):
            circ.add_H_gate(q)
        for q in range(n - 1):
            circ.add_CNOT_gate(q, q + 1)
        for q in range(n):
            circ.add_gate(gate.U3(q, 0.1 * q, 0.2, 0.3))
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for _ in range(2):
            state = qulacs.QuantumState(n)
            circ.update_quantum_state(state)
            state.get_marginal_probability([0] + [2] * (n - 2) + [0])
            del state
    elif name == "qiskit-aer":
        from qiskit import QuantumCircuit
        from qiskit_aer import AerSimulator
        qc = QuantumCircuit(n)
        for q in range(n):
            qc.h(q)
        for q in range(n - 1):
            qc.cx(q, q + 1)
        for q in range(n):
            qc.u(0.1 * q, 0.2, 0.3, q)
        qc.save_probabilities([0, n - 1])  # the last qubit depends on every other one
        sim = AerSimulator(method="statevector")
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for _ in range(2):
            sim.run(qc, shots=1).result().data()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"before": rss_before * 1024, "peak": peak * 1024}))


def memory(args):
    n = args.qubits
    size = 16 * 2**n
    print(f"## Memory: peak resident memory of two {n}-qubit runs (state vector {size / 2**30:.2f} GiB)\n")
    print("| library | before the runs | peak | peak / state size | peak ours/peer |")
    print("|---|---|---|---|---|")
    peaks = {}
    for name in ["tamarin3", "qulacs", "qiskit-aer"]:
        out = subprocess.run([sys.executable, __file__, "--memory-worker", name, "--qubits", str(n)],
                             capture_output=True, text=True)
        if out.returncode != 0:
            print(f"| {name} | skipped: {out.stderr.strip().splitlines()[-1] if out.stderr else 'failed'} | | | |")
            continue
        data = json.loads(out.stdout.strip().splitlines()[-1])
        peaks[name] = data["peak"]
        ratio = "-" if name == "tamarin3" else f"{peaks['tamarin3'] / data['peak']:.2f}"
        print(f"| {name} | {data['before'] / 2**20:.0f} MiB | {data['peak'] / 2**30:.3f} GiB | "
              f"{data['peak'] / size:.3f} | {ratio} |")
    print()


def limit_worker(args):
    import concurrent.futures as cf
    from tamarin3 import core
    n, threads = args.qubits, int(os.environ["OMP_NUM_THREADS"])
    vm = core.CPUQVM(threads=threads, fuse=False)
    empty = core.QProg(n)
    gates = 8
    targets = [0, 1, n // 2, n - 1]
    progs = {}
    for t in targets:
        p = core.QProg(n)
        for g in range(gates):
            p << core.U3(t, 0.3 + g, 0.2, 0.1)
        progs[t] = p
    buf = np.ones(2**n, dtype=np.complex128)
    c = np.complex128(0.6 + 0.8j)
    slices = [buf[i * len(buf) // threads:(i + 1) * len(buf) // threads] for i in range(threads)]
    pool = cf.ThreadPoolExecutor(threads) if threads > 1 else None

    def sweep():
        if pool is None:
            np.multiply(buf, c, out=buf)
        else:
            list(pool.map(lambda a: np.multiply(a, c, out=a), slices))

    try:
        import qulacs
        from qulacs import gate
        qstate = qulacs.QuantumState(n)
        qgates = {t: gate.U3(t, 0.3, 0.2, 0.1) for t in targets}
    except ImportError:
        qulacs = None

    def timed(fn):
        s = time.perf_counter()
        fn()
        return time.perf_counter() - s

    vm.run(empty, 1)
    sweep()
    rows = []
    for t in targets:
        ts, te, tsw, tq = [], [], [], []
        for _ in range(args.repeats):
            te.append(timed(lambda: vm.run(empty, 1)))
            ts.append(timed(lambda: vm.run(progs[t], 1)))
            tsw.append(timed(sweep))
            if qulacs:
                tq.append(timed(lambda: qgates[t].update_quantum_state(qstate)))
        gate_time = (statistics.median(ts) - statistics.median(te)) / gates
        rows.append([t, gate_time, statistics.median(tsw), statistics.median(tq) if tq else None])
    print(json.dumps(rows))


def limit(args):
    n = args.qubits
    print(f"## Limit: one single-qubit gate (U3) on {n} qubits against a read-modify-write sweep over "
          f"{16 * 2**n / 2**30:.2f} GiB (median of {args.repeats})\n")
    print("| threads | target qubit | ours per gate | sweep | ours/sweep | qulacs per gate | ours/qulacs |")
    print("|---|---|---|---|---|---|---|")
    for t in args.threads.split(","):
        out = subprocess.run([sys.executable, __file__, "--limit-worker", "--qubits", str(n),
                              "--repeats", str(args.repeats)],
                             env=dict(os.environ, OMP_NUM_THREADS=t), check=True, capture_output=True, text=True)
        for q, g, s, qul in json.loads(out.stdout.strip().splitlines()[-1]):
            qcols = f"{qul * 1e3:.1f} ms | {g / qul:.2f}" if qul else "- | -"
            print(f"| {t} | {q} | {g * 1e3:.1f} ms | {s * 1e3:.1f} ms | {g / s:.2f} | {qcols} |", flush=True)
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, default=26)
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--skip-memory", action="store_true")
    ap.add_argument("--skip-limit", action="store_true")
    ap.add_argument("--memory-worker", help=argparse.SUPPRESS)
    ap.add_argument("--limit-worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.memory_worker:
        memory_worker(args.memory_worker, args.qubits)
        return
    if args.limit_worker:
        limit_worker(args)
        return
    print(f"machine: {os.cpu_count()} logical cores; load {os.getloadavg()[0]:.1f}\n")
    if not args.skip_memory:
        memory(args)
    if not args.skip_limit:
        limit(args)


if __name__ == "__main__":
    main()
