"""Memory of long programs: bytes per gate of the program itself, and the peak a run adds on top
of it (its preparation, and the state), side by side with qulacs.

    PYTHONPATH=src .venv-bench/bin/python bench/bench_memory.py [--cases 12:480000,16:120000]

Each measurement runs in a fresh interpreter: the resident size before and after building the
program (layers of RY on every qubit and a CNOT ladder), then the peak resident size during
one run, reset just before it (/proc/self/clear_refs), less the size before the run. Ratios
are ours / qulacs. Never part of the test run.
"""
import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, sys, time
n, gates, lib = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def rss(field="VmRSS"):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field + ":"))

def angles():
    k = 0
    while k < gates:
        for q in range(n):
            yield "ry", q, 0.1 + 1e-6 * k
            k += 1
        for q in range(n - 1):
            yield "cx", q, q + 1
            k += 1

if lib == "tamarin3":
    from tamarin3.core import CNOT, CPUQVM, RY, QProg
    vm = CPUQVM()
    def build():
        p = QProg(n)
        batch = []
        for name, a, b in angles():
            batch.append(RY(a, b) if name == "ry" else CNOT(a, b))
            if len(batch) == 4096:
                p << batch
                batch = []
        p << batch
        return p
    def run(p):
        vm.run(p, 1)
else:
    from qulacs import QuantumCircuit, QuantumState
    def build():
        c = QuantumCircuit(n)
        for name, a, b in angles():
            if name == "ry":
                c.add_RY_gate(a, b)
            else:
                c.add_CNOT_gate(a, b)
        return c
    def run(c):
        c.update_quantum_state(QuantumState(n))

before = rss()
prog = build()
built = rss()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
t = time.perf_counter()
run(prog)
seconds = time.perf_counter() - t
peak = rss("VmHWM")
print(json.dumps({"program": (built - before) / gates, "run": (peak - built) / gates,
                  "run_mib": (peak - built) / 2**20, "seconds": seconds}))
"""


def measure(n, gates, lib):
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), str(gates), lib], capture_output=True,
                         text=True, check=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", default="12:480000,16:120000", help="qubits:gates, comma-separated")
    args = ap.parse_args()
    print(f"{'case':>18} | {'bytes/gate: program':>20} {'run adds':>9} | {'qulacs: program':>16} "
          f"{'run adds':>9} | {'ratio: program':>14} {'run adds':>9} {'total':>6}")
    for case in args.cases.split(","):
        n, gates = (int(x) for x in case.split(":"))
        ours, peer = measure(n, gates, "tamarin3"), measure(n, gates, "qulacs")
        total = (ours["program"] + ours["run"]) / (peer["program"] + peer["run"])
        print(f"{f'{n} qubits, {gates} gates':>18} | {ours['program']:20.0f} {ours['run']:9.0f} | "
              f"{peer['program']:16.0f} {peer['run']:9.0f} | {ours['program'] / peer['program']:14.2f} "
              f"{ours['run'] / max(peer['run'], 1e-9):9.2f} {total:6.2f}")
        print(f"{'':>18}   run peak above the program: ours {ours['run_mib']:.1f} MiB in "
              f"{ours['seconds']:.2f} s, qulacs {peer['run_mib']:.1f} MiB in {peer['seconds']:.2f} s")


if __name__ == "__main__":
    main()
